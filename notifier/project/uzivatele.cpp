#include <json/json.h>

#include <array>
#include <fstream>
#include <map>
#include <vector>

#include "../../knihovny/generalfce.h"
#include "../../knihovny/jsonfce.h"
#include "../../knihovny/konzole.h"
#include "../tervana.h"
#include "projekt.h"

namespace {

// One load of the users file, built here before it is published. Per slot
// only `mail`, `mobil` and `users` are filled.
struct NoviUzivatele {
    std::array<_group, POCET_SKUPIN> skupiny;
    std::vector<_user> uzivatele;  // in file order
    bool s_uzivateli = false;      // the file was read: user_list and users are replaced
};

// Joins the texts with "," into `seznam`; returns 1 when there is a list, 0
// when there is none.
int32_t spoj(const std::vector<std::string>& texty, std::string& seznam) {
    seznam.clear();
    for (const std::string& t : texty) seznam += t + ",";
    if (seznam.size() < 2) return 0;
    seznam.pop_back();  // the trailing comma
    return 1;
}

// Puts the load into the shared table in one step under the lock and returns
// a copy of the table for the dump. Every slot's recipient lists are rebuilt
// whole (which is their reset), so a reload never piles them up.
std::array<_group, POCET_SKUPIN> zverejni(NoviUzivatele& nove) {
    for (int g = 0; g < OBSLUHOVANE_SKUPINY; g++) {
        _group& s = nove.skupiny[g];
        s.use_mail = spoj(s.mail, s.mail_list);
        s.use_mobil = spoj(s.mobil, s.mobil_list);
    }
    MutexLock lock(data_mutex);
    for (int g = 0; g < POCET_SKUPIN; g++) {
        _group& slot = list_group[g];
        _group& s = nove.skupiny[g];
        if (g < OBSLUHOVANE_SKUPINY) {
            slot.group_id = g;
            slot.mail.swap(s.mail);
            slot.mobil.swap(s.mobil);
            slot.mail_list.swap(s.mail_list);
            slot.mobil_list.swap(s.mobil_list);
            slot.use_mail = s.use_mail;
            slot.use_mobil = s.use_mobil;
        } else {
            slot.mail.swap(s.mail);
            slot.mobil.swap(s.mobil);
        }
        if (nove.s_uzivateli) slot.users.swap(s.users);
    }
    if (nove.s_uzivateli) user_list.swap(nove.uzivatele);
    return list_group;
}

// The group dump of the served groups: mail lines for list.acc, user lines
// for users.json.
void vypis_skupiny(const std::array<_group, POCET_SKUPIN>& skupiny, bool z_json) {
    for (int g = 0; g < OBSLUHOVANE_SKUPINY; g++) {
        const _group& s = skupiny[g];
        vypis() << "..............\n"
                << "Group: " << g << "(" << s.groupname << ")\n";
        if (!z_json)
            for (const std::string& m : s.mail) vypis() << "------------> " << m << "\n";
        if (s.use_mail) vypis() << "Mail list: " << s.mail_list << "\n";
        vypis() << "Alarm list: ";
        for (int32_t id : s.alarm_ids) vypis() << " " << id;
        vypis() << "\n";
        if (s.use_mobil) vypis() << "Mobil list: " << s.mobil_list << "\n";
        vypis() << "Use_mail: " << s.use_mail << "\n"
                << "Use_mobil: " << s.use_mobil << "\n"
                << "Max_severity: " << s.max_severity << "\n"
                << "Reporting: " << s.periodic_mail << "\n";
        if (!z_json) continue;
        vypis() << "-> User struct list: \n";
        for (const _user& u : s.users)
            vypis() << "-> Name: " << u.name << "\tMail: " << u.mail << "\tMobil: " << u.mobil
                    << "\tLanguage: " << (u.lang.empty() ? "default" : u.lang) << "\n";
    }
    vypis() << "-----------------------------------------\n";
}

bool platna_skupina(int g) { return g >= 0 && g < POCET_SKUPIN; }

// Reads one element of users.json. On a value of the wrong type returns false
// with the member's name in `chyba`; nothing of the element is used then.
bool cti_uzivatele(const Json::Value& e, _user& u, std::string& chyba) {
    if (!e.isObject()) return chyba = "it is not an object", false;
    if (!j_int(e, "level", u.group)) return chyba = "\"level\" is not an integer", false;
    if (!j_int(e, "id", u.id)) return chyba = "\"id\" is not an integer", false;
    const std::pair<const char*, std::string*> texty[] = {
        {"mail", &u.mail}, {"tel", &u.mobil}, {"name", &u.name}, {"language", &u.lang}};
    for (const auto& t : texty)
        if (!j_text(e, t.first, *t.second))
            return chyba = std::string("\"") + t.first + "\" is not a text", false;
    if (!j_bool(e, "smsControl", u.sms_control))
        return chyba = "\"smsControl\" is not a flag", false;
    return true;
}

void pridej_uzivatele(NoviUzivatele& nove, const _user& u) {
    if (!platna_skupina(u.group)) {
        vypis_problem("users.json: group " + std::to_string(u.group) + " of user " + std::to_string(u.id) +
                      " does not exist (0 to 11), ignored");
        return;
    }
    if (u.mail.empty() && u.mobil.empty()) {  // nobody to reach: no record at all
        vypis_problem("users.json: user " + std::to_string(u.id) + " (" + u.name +
                      ") has neither mail nor mobile number, skipped");
        return;
    }
    _group& s = nove.skupiny[u.group];
    if (!u.mobil.empty()) s.mobil.push_back(u.mobil);
    if (!u.mail.empty()) s.mail.push_back(u.mail);
    s.users.push_back(u);
    nove.uzivatele.push_back(u);
}

// Reads users.json into `nove`. Returns false when the file gave no user
// table (does not parse, or its top level is not an array).
bool cti_users_json(NoviUzivatele& nove) {
    Json::Value root;
    std::string chyby;
    if (!json_nacti_soubor(acc_list_json, root, chyby)) {
        vypis_problem("Failed to JSON parse users.json\n" + chyby);
        return false;
    }
    if (!root.isArray()) {
        vypis_problem("users.json: the top level is not an array, users kept");
        return false;
    }
    std::map<int32_t, Json::ArrayIndex> prvni;  // each id's first element
    for (Json::ArrayIndex i = 0; i < root.size(); i++) {
        _user u;
        std::string chyba;
        if (!cti_uzivatele(root[i], u, chyba)) {
            vypis_problem("users.json: element " + std::to_string(i) + " skipped: " + chyba);
            continue;
        }
        // The id names the user in an acknowledge by SMS: two of a kind
        // cannot be told apart there.
        auto it = prvni.emplace(u.id, i).first;
        if (it->second != i)
            vypis_problem("users.json: id " + std::to_string(u.id) + " of element " + std::to_string(i) +
                          " is the id of element " + std::to_string(it->second) + " as well");
        pridej_uzivatele(nove, u);
    }
    return true;
}

// Reads the lines of list.acc: group in field 3, mail in field 4, mobile
// number in field 5; a single space stands for none.
void cti_list_acc(std::ifstream& f, NoviUzivatele& nove) {
    std::string radek;
    for (int cislo_radku = 1; std::getline(f, radek); cislo_radku++) {
        std::vector<std::string> pole = txt2vector(radek, ";");
        if (pole.size() < 5) continue;
        int g = cti_int(pole[2]);
        if (!plain_whole_number(pole[2]))
            vypis_problem("list.acc: group \"" + pole[2] + "\" on line " + std::to_string(cislo_radku) +
                          " is no whole number, " + std::to_string(g) + " is used");
        if (!platna_skupina(g)) {
            vypis_problem("list.acc: group " + std::to_string(g) + " on line " + std::to_string(cislo_radku) +
                          " does not exist (0 to 11), ignored");
            continue;
        }
        if (pole[3] == " " && pole[4] == " ") {
            vypis_problem("list.acc: line " + std::to_string(cislo_radku) +
                          " has neither mail nor mobile number, skipped");
            continue;
        }
        if (pole[3] != " ") nove.skupiny[g].mail.push_back(pole[3]);
        if (pole[4] != " ") nove.skupiny[g].mobil.push_back(pole[4]);
    }
}

}  // namespace

void readUserJson() {
    vypis() << "Nacitam user.json\n";
    NoviUzivatele nove;
    nove.s_uzivateli = cti_users_json(nove);
    vypis() << "=> List list_group struct\n";
    vypis_skupiny(zverejni(nove), true);
    vypis_flush();
}

void readUser() {
    vypis() << "Nacitam list.acc\n";
    NoviUzivatele nove;
    std::ifstream f(acc_list, std::ios::binary);
    if (!f) {
        vypis_problem("File list.acc not exist!");
    } else {
        vypis() << "-->Prse file list.acc\n";
        cti_list_acc(f, nove);
    }
    vypis_skupiny(zverejni(nove), false);
    vypis_flush();
}
