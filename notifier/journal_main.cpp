// tervana-journal: shows the last deliveries of the delivery journal (who was
// told what, when, and how it went), as a table or as JSON.
//
//   tervana-journal [--alarm ID] [--since TIME] [--failed] [--silenced]
//                   [--escalated] [--user NAME] [--all] [--limit N] [--json]
//                   [-c FILE | --db FILE]
//
// Exit status: 0 shown, 2 bad usage or no readable journal.
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "journal/reader.h"

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    const std::vector<std::string> args(argv + 1, argv + argc);
    int status = journal_main(args, static_cast<int64_t>(time(nullptr)), std::cout, std::cerr);
    std::cout.flush();
    if (!std::cout && status == 0) {
        std::cerr << "tervana-journal: cannot write the output\n";
        status = 2;
    }
    return status;
}
