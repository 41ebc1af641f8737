// tervana-journal: shows the last deliveries of the delivery journal (who was
// told what, when, and how it went), as a table or as JSON.
//
//   tervana-journal [--alarm ID] [--since TIME] [--failed] [--silenced]
//                   [--escalated] [--user NAME] [--all] [--limit N] [--json]
//                   [-c FILE | --db FILE]
//   tervana-journal silence add|list|expire ... , tervana-journal switch
//                   (the running service's silences and switch: control/operator_cli.h)
//
// Exit status: 0 shown, 2 bad usage or no readable journal.
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "control/operator_cli.h"
#include "journal/reader.h"

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    const std::vector<std::string> args(argv + 1, argv + argc);
    const int64_t now = static_cast<int64_t>(time(nullptr));
    int status = operator_command(args) ? operator_cli(args, now, operator_cli_env(), std::cout, std::cerr)
                                        : journal_main(args, now, std::cout, std::cerr);
    std::cout.flush();
    if (!std::cout && status == 0) {
        std::cerr << "tervana-journal: cannot write the output\n";
        status = 2;
    }
    return status;
}
