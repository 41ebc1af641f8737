#include <json/json.h>

#include <fstream>
#include <vector>

#include "../../knihovny/generalfce.h"
#include "../../knihovny/jsonfce.h"
#include "../../knihovny/konzole.h"
#include "../tervana.h"
#include "projekt.h"

namespace {

// One entry of the group file: the slot and the three values it sets.
struct ZaznamSkupiny {
    int g = 0;
    std::string groupname;
    int32_t max_severity = 0;
    int32_t periodic_mail = 0;
};

// Writes the entries into their slots in one step under the lock, in file
// order, so a group named twice ends with its last entry. Only the slots this
// read filled are marked as named.
void zverejni(const std::vector<ZaznamSkupiny>& zaznamy) {
    MutexLock lock(data_mutex);
    for (_group& slot : list_group) slot.named = false;
    for (const ZaznamSkupiny& z : zaznamy) {
        _group& slot = list_group[z.g];
        slot.groupname = z.groupname;
        slot.max_severity = z.max_severity;
        slot.periodic_mail = z.periodic_mail;
        slot.named = true;
    }
}

// Keeps the entry when its group number names a slot of the table.
void pridej(std::vector<ZaznamSkupiny>& zaznamy, const ZaznamSkupiny& z, const char* soubor) {
    if (z.g < 0 || z.g >= POCET_SKUPIN) {
        vypis_problem(std::string(soubor) + ": group " + std::to_string(z.g) + " does not exist (0 to 11), ignored");
        return;
    }
    zaznamy.push_back(z);
}

// Reads one element of groups.json. On a value of the wrong type returns false
// with the member's name in `chyba`; nothing of the element is used then.
bool cti_skupinu(const Json::Value& e, ZaznamSkupiny& z, std::string& chyba) {
    if (!e.isObject()) return chyba = "it is not an object", false;
    if (!j_int(e, "groupNo", z.g)) return chyba = "\"groupNo\" is not an integer", false;
    if (!j_text(e, "name", z.groupname)) return chyba = "\"name\" is not a text", false;
    if (!j_int(e, "reportingMaxSeverity", z.max_severity))
        return chyba = "\"reportingMaxSeverity\" is not an integer", false;
    if (z.max_severity < 0) {
        vypis_problem("groups.json: reportingMaxSeverity " + std::to_string(z.max_severity) + " of group " +
                      std::to_string(z.g) + " is below 0, 0 is used");
        z.max_severity = 0;
    }
    bool reporting;
    if (!j_bool(e, "reporting", reporting)) return chyba = "\"reporting\" is not a flag", false;
    z.periodic_mail = reporting ? 1 : 0;
    return true;
}

}  // namespace

std::vector<int> nactene_skupiny() {
    std::vector<int> cisla;
    MutexLock lock(data_mutex);
    for (int g = 0; g < POCET_SKUPIN; g++)
        if (list_group[static_cast<size_t>(g)].named) cisla.push_back(g);
    return cisla;
}

void readGroupJson() {
    vypis() << "Nacitam groups.json\n";
    Json::Value root;
    std::string chyby;
    if (!json_nacti_soubor(group_list_json, root, chyby)) {
        vypis_problem("Failed to JSON parse groups.json\n" + chyby);
        zverejni({});
        vypis_flush();
        return;
    }
    if (!root.isArray()) {
        vypis_problem("groups.json: the top level is not an array, nothing loaded");
        zverejni({});
        vypis_flush();
        return;
    }
    std::vector<ZaznamSkupiny> zaznamy;
    for (Json::ArrayIndex i = 0; i < root.size(); i++) {
        ZaznamSkupiny z;
        std::string chyba;
        if (!cti_skupinu(root[i], z, chyba)) {
            vypis_problem("groups.json: element " + std::to_string(i) + " skipped: " + chyba);
            continue;
        }
        pridej(zaznamy, z, "groups.json");
    }
    zverejni(zaznamy);
    vypis_flush();
}

void readGroup() {
    vypis() << group_list << "\n"
            << "Nacitam groups.csv\n";
    std::ifstream f(group_list, std::ios::binary);
    if (!f) {
        vypis_problem("File group.csv not exist!");
        zverejni({});
        vypis_flush();
        return;
    }
    vypis() << "Prse file groups.csv\n";
    std::vector<ZaznamSkupiny> zaznamy;
    std::string radek;
    std::getline(f, radek);  // header, dropped even when it holds data
    for (int cislo_radku = 2; std::getline(f, radek); cislo_radku++) {
        std::vector<std::string> pole = txt2vector(radek, ";");
        if (pole.size() < 4) continue;
        ZaznamSkupiny z;
        z.g = cti_int(pole[0]);
        z.max_severity = cti_int(pole[1]);
        const std::string radku = " on line " + std::to_string(cislo_radku);
        if (!plain_whole_number(pole[0]))
            vypis_problem("groups.csv: group \"" + pole[0] + "\"" + radku + " is no whole number, " +
                          std::to_string(z.g) + " is used");
        if (!plain_whole_number(pole[1]) || z.max_severity < 0) {
            vypis_problem("groups.csv: severity \"" + pole[1] + "\"" + radku + " is no whole number from 0, 0 is used");
            z.max_severity = 0;
        }
        z.periodic_mail = pole[2] == "YES" ? 1 : 0;
        z.groupname = pole[3];
        pridej(zaznamy, z, "groups.csv");
    }
    zverejni(zaznamy);
    vypis_flush();
}
