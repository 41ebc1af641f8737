/*
 * Holds the helpers shared by the project loaders: a whole-number text check, a file-exists test,
 * and the file paths derived from the project folder. It also holds nacti_projekt, which loads
 * groups, alarm definitions, identity and users in that order. Each item comes from its JSON file
 * when present, else from its older text file.
 */
#include "projekt.h"

#include <sys/stat.h>

#include <cstdint>

#include "../../knihovny/generalfce.h"

#include "../tervana.h"

bool plain_whole_number(const std::string& text) {
    // Spaces, tabs and CR around the number are ignored. "  -12\r" passes; "", "   ", "+" and "1
    // 2" fail.
    const size_t od = text.find_first_not_of(" \t\r");
    if (od == std::string::npos) return false;
    const size_t po = text.find_last_not_of(" \t\r") + 1;
    const size_t cislice = text[od] == '-' || text[od] == '+' ? od + 1 : od;
    if (cislice == po || text.find_first_not_of("0123456789", cislice) < po) return false;
    const long long n = cti_cislo(text);
    // A text of digits beyond 32 bits, such as "3000000000", is refused here.
    return n >= INT32_MIN && n <= INT32_MAX;
}

bool existuje(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void nastav_cesty_projektu(const std::string& slozka) {
    pFolder = slozka;
    project_file = pFolder + "/setting.txt";
    project_file_json = pFolder + "/setting.json";
    acc_list = pFolder + "/list.acc";
    acc_list_json = pFolder + "/users.json";
    group_list = pFolder + "/groups.csv";
    group_list_json = pFolder + "/groups.json";
    cas_list = pFolder + "/cas.csv";
    cas_list_json = pFolder + "/cas.json";
}

// The project identity from setting.json, else setting.txt (as the decimal
// text of its number); with neither file projectID keeps its value. The file
// is read before the lock is taken.
static void nacti_identitu() {
    std::string id;
    // The JSON file wins when both exist.
    if (existuje(project_file_json))
        id = readProjectIdJson();
    else if (existuje(project_file))
        id = std::to_string(readProjectId());
    else
        return;
    // The lock is taken only after the read, and swap puts the new identifier in place.
    MutexLock lock(data_mutex);
    projectID.swap(id);
}

void nacti_projekt() {
    if (existuje(group_list_json))
        readGroupJson();
    else if (existuje(group_list))
        readGroup();

    if (existuje(cas_list_json))
        readAlarmDefJson();
    else if (existuje(cas_list))
        readAlarmDef();

    nacti_identitu();

    if (existuje(acc_list_json))
        readUserJson();
    else if (existuje(acc_list))
        readUser();
}
