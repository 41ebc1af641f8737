// tervana-routecheck: shows who receives which alarm of a project folder, by
// mail and by SMS, with the texts, and names the problems of the files.
//
//   tervana-routecheck <project folder> [alarm id]
//
// Exit status: 0 no problem found, 1 problems found, 2 bad usage.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "kontrola.h"

namespace {

const char* const POUZITI = "Usage: tervana-routecheck <project folder> [alarm id]\n";
const char* const POPIS =
    "Shows which users receive each alarm of the project (or only the given\n"
    "one) by mail and by SMS, in which language and with which texts, and\n"
    "lists the problems found in the project files.\n"
    "Exit status: 0 no problems, 1 problems found, 2 bad usage.\n";

int spatne(const std::string& zprava) {
    std::cerr << "tervana-routecheck: " << zprava << "\n" << POUZITI;
    return 2;
}

bool cislo(const char* text, int& out) {
    errno = 0;
    char* konec = nullptr;
    long v = strtol(text, &konec, 10);
    if (errno != 0 || konec == text || *konec != '\0' || v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        std::cout << POUZITI << POPIS;
        return 0;
    }
    if (argc < 2 || argc > 3) return spatne("expects a project folder and at most one alarm id");
    struct stat st;
    if (stat(argv[1], &st) != 0 || !S_ISDIR(st.st_mode))
        return spatne(std::string("not a folder: ") + argv[1]);
    std::optional<int> alarm;
    if (argc == 3) {
        int id;
        if (!cislo(argv[2], id)) return spatne(std::string("not an alarm id: ") + argv[2]);
        alarm = id;
    }
    int status = kontrola_projektu(argv[1], alarm, std::cout);
    std::cout.flush();
    return status;
}
