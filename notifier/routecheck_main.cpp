// tervana-routecheck: shows who receives which alarm of a project folder, by
// mail and by SMS, with the texts, and names the problems of the files.
//
//   tervana-routecheck <project folder> [alarm id]
//   tervana-routecheck <project folder> --alarm <id> [--journal <journal.db>]
//
// The second form answers for one alarm: who gets it now, who after each
// escalation step, and whether a silence (kept in the service's journal)
// holds it.
//
// Exit status: 0 no problem found, 1 problems found, 2 bad usage.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>

#include "kontrola.h"

namespace {

const char* const POUZITI =
    "Usage: tervana-routecheck <project folder> [alarm id]\n"
    "       tervana-routecheck <project folder> --alarm <id> [--journal <journal.db>]\n";
const char* const POPIS =
    "Shows which users receive each alarm of the project (or only the given\n"
    "one) by mail and by SMS, in which language and with which texts, and\n"
    "lists the problems found in the project files.\n"
    "With --alarm: who gets that alarm now, who after each step of its\n"
    "escalation (escalation.json), and whether a silence holds it (read from\n"
    "the journal given by --journal; without it that cannot be told).\n"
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

// The --alarm form: a folder, --alarm <id>, optionally --journal <path>, in
// any order.
int one_alarm(int argc, char** argv) {
    std::string folder, journal;
    std::optional<int> alarm;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--alarm" || a == "--journal") {
            if (i + 1 >= argc) return spatne(a + " expects a value");
            const char* v = argv[++i];
            int id;
            if (a == "--journal") journal = v;
            else if (cislo(v, id)) alarm = id;
            else return spatne(std::string("not an alarm id: ") + v);
        } else if (folder.empty()) {
            folder = a;
        } else {
            return spatne("expects one project folder");
        }
    }
    if (!alarm) return spatne("--journal goes with --alarm <id>");
    struct stat st;
    if (folder.empty() || stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return spatne("not a folder: " + folder);
    int status = kontrola_alarmu(folder, *alarm, journal, static_cast<int64_t>(time(nullptr)), std::cout);
    std::cout.flush();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        std::cout << POUZITI << POPIS;
        return 0;
    }
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--alarm") == 0 || strcmp(argv[i], "--journal") == 0) return one_alarm(argc, argv);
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
