// The administrators' command line for silences and the switch, a part of
// tervana-journal:
//
//   tervana-journal silence add --alarm 17 [--alarm ID ...] [--group 1 ...] --minutes 120
//                               [--from EPOCH|+MINUTES] [--author A] [--reason R]
//   tervana-journal silence list
//   tervana-journal silence expire ID
//   tervana-journal switch
//
// It asks the running service through its control endpoint (the same
// requests 57, 58 and 59, marked as the command line's, and the status
// document for the switch), so the service stays the one source of truth.
// --address A (before or after the command) names the endpoint; otherwise
// TERVANA_CONTROL_ADDRESS, otherwise the default.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

// Whether `args` (without the program name) is one of these commands.
bool operator_command(const std::vector<std::string>& args);

// What the commands need from outside: the endpoint's answer to a request
// (body "" and `get` a GET of the status document), the environment.
struct OperatorCliEnv {
    // Puts `body` (a control request) to `address`, or GETs the status
    // document when `get`; the reply's body in `reply`. False with `err`
    // when the service cannot be reached.
    std::function<bool(const std::string& address, const std::string& body, bool get, std::string& reply,
                       std::string& err)>
        call;
    std::string control_address;  // TERVANA_CONTROL_ADDRESS, "" when unset
    std::string user;              // $USER, "" when unset
};

// The real endpoint by FastCGI, and the real environment.
OperatorCliEnv operator_cli_env();

// Runs one command. Exit status: 0 done, 1 the service refused it (its reason
// on `err`), 2 bad usage or the service cannot be reached.
int operator_cli(const std::vector<std::string>& args, int64_t now, const OperatorCliEnv& env, std::ostream& out,
                 std::ostream& err);
