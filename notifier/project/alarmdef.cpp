#include <json/json.h>

#include <fstream>
#include <map>

#include "../../knihovny/generalfce.h"
#include "../../knihovny/jsonfce.h"
#include "../../knihovny/konzole.h"
#include "../tervana.h"
#include "projekt.h"

namespace {

// A load is built here first and then put into the shared tables in one step
// under the lock, so a worker never sees a half-loaded table.
struct NoveDefinice {
    std::vector<_alarm_def> definice;                        // in file order
    std::array<std::vector<int32_t>, POCET_SKUPIN> skupiny;  // ids per group slot
};

// An id defined twice: the later definition replaces the earlier one.
void hlas_dvojite(const NoveDefinice& nove, const char* soubor) {
    std::map<int32_t, int> pocet;
    for (const _alarm_def& def : nove.definice)
        if (++pocet[def.id] == 2)
            vypis_problem(std::string(soubor) + ": alarm " + std::to_string(def.id) +
                          " is defined more than once, the last definition is used");
}

// The load replaces the whole map: a definition the file no longer holds is
// gone (an id named twice: the later definition wins).
void zverejni(const NoveDefinice& nove) {
    std::map<int32_t, _alarm_def> mapa;
    for (const _alarm_def& def : nove.definice) mapa[def.id] = def;
    MutexLock lock(data_mutex);
    alarm_def_map.swap(mapa);
    // Every slot is rebuilt by every load, so a reload never piles up ids.
    for (int g = 0; g < POCET_SKUPIN; g++) list_group[g].alarm_ids = nove.skupiny[g];
}

bool cti_preklady(const Json::Value& obj, std::vector<_translate>& preklady) {
    if (obj.isNull()) return true;
    if (!obj.isObject()) return false;
    for (const std::string& jazyk : obj.getMemberNames()) {  // ascending key order
        _translate t;
        t.lang = jazyk;
        if (!j_text(obj[jazyk], t.text)) return false;
        preklady.push_back(t);
    }
    return true;
}

// Reads one element of cas.json. On a value of the wrong type returns false
// with the member's name in `chyba`; nothing of the element is used then.
bool cti_definici(const Json::Value& e, _alarm_def& def, std::vector<int>& skupiny, std::string& chyba) {
    if (!e.isObject()) return chyba = "it is not an object", false;
    if (!j_int(e, "id", def.id)) return chyba = "\"id\" is not an integer", false;
    const Json::Value& group = j_clen(e, "group");
    if (!group.isNull() && !group.isArray()) return chyba = "\"group\" is not an array", false;
    for (Json::ArrayIndex g = 0; g < group.size(); g++) {
        bool clen;
        if (!j_bool(group[g], clen)) return chyba = "\"group\" holds a value that is not a flag", false;
        if (clen) skupiny.push_back(static_cast<int>(g));
    }
    if (!cti_preklady(j_clen(e, "areaLangs"), def.areaLangs))
        return chyba = "\"areaLangs\" is not an object of texts", false;
    if (!cti_preklady(j_clen(e, "deviceLangs"), def.deviceLangs))
        return chyba = "\"deviceLangs\" is not an object of texts", false;
    if (!cti_preklady(j_clen(e, "messageLangs"), def.messageLangs))
        return chyba = "\"messageLangs\" is not an object of texts", false;
    if (!j_int(e, "severity", def.severity)) return chyba = "\"severity\" is not an integer", false;
    if (def.severity < 0) {
        vypis_problem("cas.json: severity " + std::to_string(def.severity) + " of alarm " + std::to_string(def.id) +
                      " is below 0, 0 is used");
        def.severity = 0;
    }
    const std::pair<const char*, std::string*> texty[] = {
        {"area", &def.area}, {"message", &def.message}, {"device", &def.device}, {"tag", &def.tag}};
    for (const auto& t : texty)
        if (!j_text(e, t.first, *t.second)) return chyba = std::string("\"") + t.first + "\" is not a text", false;
    const std::pair<const char*, bool*> priznaky[] = {
        {"email", &def.email}, {"smsAct", &def.smsact}, {"smsDeact", &def.smsdeact}, {"smsAck", &def.smsack}};
    for (const auto& p : priznaky)
        if (!j_bool(e, p.first, *p.second)) return chyba = std::string("\"") + p.first + "\" is not a flag", false;
    return true;
}

// Adds the id to the group slot, or reports a group number the table lacks.
void do_skupiny(NoveDefinice& nove, const char* soubor, int g, int32_t id) {
    if (g < 0 || g >= POCET_SKUPIN) {
        vypis_problem(std::string(soubor) + ": group " + std::to_string(g) + " of alarm " + std::to_string(id) +
                      " does not exist (0 to 11), ignored");
        return;
    }
    nove.skupiny[g].push_back(id);
}

}  // namespace

void readAlarmDefJson() {
    vypis() << "Nacitam cas.json\n";
    Json::Value root;
    std::string chyby;
    if (!json_nacti_soubor(cas_list_json, root, chyby)) {
        vypis_problem("Failed to JSON parse cas.json\n" + chyby);
        vypis_flush();
        return;
    }
    if (!root.isArray()) {
        vypis_problem("cas.json: the top level is not an array, nothing loaded");
        vypis_flush();
        return;
    }
    NoveDefinice nove;
    for (Json::ArrayIndex i = 0; i < root.size(); i++) {
        _alarm_def def;
        std::vector<int> skupiny;
        std::string chyba;
        if (!cti_definici(root[i], def, skupiny, chyba)) {
            vypis_problem("cas.json: element " + std::to_string(i) + " skipped: " + chyba);
            continue;
        }
        for (int g : skupiny) do_skupiny(nove, "cas.json", g, def.id);
        nove.definice.push_back(def);
    }
    hlas_dvojite(nove, "cas.json");
    zverejni(nove);
    vypis_flush();
}

void readAlarmDef() {
    NoveDefinice nove;
    vypis() << "Nacitam cas.csv\n";
    std::ifstream f(cas_list, std::ios::binary);
    if (!f) {
        vypis_problem("File cas.csv not exist!");
        zverejni(nove);  // the definitions and the groups' alarm lists are emptied all the same
        vypis_flush();
        return;
    }
    vypis() << "Prse file cas.csv\n";
    std::string radek;
    std::getline(f, radek);  // header
    for (int cislo_radku = 2; std::getline(f, radek); cislo_radku++) {
        std::vector<std::string> pole = txt2vector(radek, ";");
        if (pole.size() < 27) continue;
        _alarm_def def;
        def.id = cti_int(pole[26]);
        const std::string radku = " on line " + std::to_string(cislo_radku);
        if (!plain_whole_number(pole[26]))
            vypis_problem("cas.csv: id \"" + pole[26] + "\"" + radku + " is no whole number, " +
                          std::to_string(def.id) + " is used");
        for (int g = 0; g < OBSLUHOVANE_SKUPINY; g++)
            if (pole[16 + g] == "YES") nove.skupiny[g].push_back(def.id);
        def.severity = cti_int(pole[0]);
        if (!plain_whole_number(pole[0]) || def.severity < 0) {
            vypis_problem("cas.csv: severity \"" + pole[0] + "\"" + radku + " is no whole number from 0, 0 is used");
            def.severity = 0;
        }
        def.area = pole[1];
        def.message = pole[2];
        def.device = pole[3];
        def.tag = pole[4];
        def.email = pole[12] == "YES";
        def.smsact = pole[13] == "YES";
        def.smsdeact = pole[14] == "YES";
        def.smsack = pole[15] == "YES";
        nove.definice.push_back(def);
    }
    hlas_dvojite(nove, "cas.csv");
    zverejni(nove);
    vypis_flush();
}
