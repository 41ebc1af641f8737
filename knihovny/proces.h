// Starting outside programs. A program is always started directly with an
// argument list (never through a shell), so no byte of an argument is ever
// interpreted, and the caller waits for it to end, at most for a time limit.
#pragma once

#include <chrono>
#include <string>
#include <vector>

// How one run of an outside program ended.
struct RunResult {
    enum Outcome { not_started, exited, killed_by_signal, timed_out };
    Outcome outcome = not_started;
    // not_started: the errno of the failed start; exited: the exit status;
    // killed_by_signal: the signal number.
    int code = 0;
    std::chrono::milliseconds limit{0};  // timed_out: the limit the run exceeded
    std::string program;
    // The last lines of the child's standard error that the caller asked
    // for, joined by "; " (empty when none were asked for or written).
    std::string stderr_tail;

    // Exited by itself with status 0.
    bool ok() const { return outcome == exited && code == 0; }
    // One line for the console: "exit status 75: msmtp: ...", "killed by
    // signal 9 (SIGKILL)", "killed after 60 s", "cannot start /x: No such
    // file or directory".
    std::string popis() const;
};

// Runs `program` with `args` as argv[1...] and waits for it to end.
// - `vstup`: when not null, written to the child's standard input, which is
//   then closed; otherwise the child's standard input is /dev/null.
// - `vystup`: when not null, receives the child's whole standard output;
//   otherwise the child writes to the service's own standard output.
// - `limit`: a child still running after it is sent SIGTERM, and SIGKILL two
//   seconds later (it and whatever it started: the child leads a process
//   group of its own), and is always reaped.
// - `radky_chyb`: how many of the last non-empty lines of the child's
//   standard error to keep in stderr_tail. With 0 the child writes straight
//   to the service's standard error; otherwise it goes through a pipe and
//   every line is copied on to the service's standard error as it comes.
// Whichever thread starts it, the child gets no signal blocked, every signal
// at its default and no descriptor of ours beyond these three. A child that
// has ended is not waited for beyond it: what it started may keep its pipes
// open.
RunResult spust_program(const std::string& program, const std::vector<std::string>& args,
                        const std::string* vstup, std::string* vystup,
                        std::chrono::milliseconds limit = std::chrono::seconds(60), size_t radky_chyb = 0);
