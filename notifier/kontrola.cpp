/*
 * Loads a project folder and checks it for routing problems, then reports the result as text whose
 * return value is 0 when no problem was found and 1 otherwise. Every check works on the shared
 * global tables (alarm_def_map, user_list, list_group, projectID) guarded by data_mutex:
 * nacti_ke_kontrole must run first to empty and reload them, and kontrola_tabulek then reads
 * copies of them. The loaders' chatter is sent to /dev/null by TichyVystup, and their problems are
 * gathered by a ProblemCollector that lives across the load. kontrola_alarmu adds, for one alarm,
 * its escalation chain rebuilt from escalation.json and the silences the journal keeps for it.
 */
#include "kontrola.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <sstream>

#include "../knihovny/generalfce.h"
#include "../knihovny/konzole.h"
#include "mail/alarm_mail.h"
#include "sms/sms.h"
#include "health/health.h"
#include "silence.h"
#include "sluzba.h"
#include "tervana.h"
#include "journal/reader.h"
#include "project/escalation_rules.h"
#include "project/nastaveni.h"
#include "project/projekt.h"

namespace {

// Sends standard output to /dev/null while it lives: the loaders print their
// progress and the group dump, which would bury the report.
class TichyVystup {
  public:
    // Flushes pending console output first, so that what was written before still reaches the real
    // stdout. It then keeps a duplicate of fd 1 and points fd 1 at /dev/null. If either dup or
    // open fails, stdout is left as it was.
    TichyVystup() {
        vypis_flush();
        puvodni_ = dup(STDOUT_FILENO);
        int nic = open("/dev/null", O_WRONLY);
        if (puvodni_ >= 0 && nic >= 0) dup2(nic, STDOUT_FILENO);
        if (nic >= 0) close(nic);
    }
    // The second flush sends whatever was buffered while silenced to /dev/null instead of the
    // restored stdout. Copying is deleted because two objects would restore and close the same
    // saved descriptor.
    ~TichyVystup() {
        vypis_flush();
        if (puvodni_ < 0) return;
        dup2(puvodni_, STDOUT_FILENO);
        close(puvodni_);
    }
    TichyVystup(const TichyVystup&) = delete;
    TichyVystup& operator=(const TichyVystup&) = delete;

  private:
    int puvodni_ = -1;
};

// Empties the tables before a load so nothing from an earlier project remains. list_group is a
// fixed set of slots, so each slot is reset to a default group rather than removed.
void vyprazdni_tabulky() {
    MutexLock lock(data_mutex);
    alarm_def_map.clear();
    user_list.clear();
    for (_group& g : list_group) g = _group();
    projectID.clear();
}

// Characters, not bytes, so names with accents line up.
size_t sirka(const std::string& text) {
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). For example, "Šárka" is
    // 7 bytes but 5 characters.
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) n++;
    return n;
}

// Text already `na` characters wide or wider comes back whole, so a long cell widens its line
// instead of being cut.
std::string doplnene(const std::string& text, size_t na) {
    size_t s = sirka(text);
    return s >= na ? text : text + std::string(na - s, ' ');
}

// For example, {3, 7} gives "3, 7", and an empty list gives "".
std::string seznam(const std::vector<int>& cisla) {
    std::string s;
    for (int c : cisla) s += (s.empty() ? "" : ", ") + std::to_string(c);
    return s;
}

// For example, 4 with "Night" gives "group 4 (Night)", and with an empty name just "group 4".
std::string skupina_s_nazvem(int g, const std::string& nazev) {
    return "group " + std::to_string(g) + (nazev.empty() ? "" : " (" + nazev + ")");
}

// A problem's first line after two spaces; the further lines of a parser's
// error report after four more.
void vypis_problemu(std::ostream& out, const std::string& problem) {
    // Blank lines are skipped and do not count as the first line, so a report starting with an
    // empty line still gets the two-space indent on its first real line.
    std::istringstream s(problem);
    bool prvni = true;
    for (std::string radek; std::getline(s, radek);) {
        if (radek.empty()) continue;
        out << (prvni ? "  " : "      ") << radek << "\n";
        prvni = false;
    }
}

// The header line shows the id, the message or "-", and the alarm's recipient groups. One line per
// delivery follows.
void vypis_alarmu(std::ostream& out, int id, const _alarm_def& def) {
    std::vector<int> skupiny;
    for (const _prijemci_skupiny& s : prijemci(id)) skupiny.push_back(s.group);
    out << "Alarm " << id << "  " << (def.message.empty() ? "-" : def.message) << "  ("
        << (skupiny.empty() ? "no group"
                            : (skupiny.size() == 1 ? "group " : "groups ") + seznam(skupiny))
        << ")\n";

    std::vector<_doruceni> zpravy = doruceni(id);
    // With no deliveries, an alarm that has some channel switched on is told apart from one that
    // sends nothing at all.
    if (zpravy.empty()) {
        bool posila = def.email || def.smsact || def.smsdeact || def.smsack;
        out << (posila ? "  nobody receives it\n" : "  no mail and no SMS: email, smsAct, smsDeact and smsAck are off\n")
            << "\n";
        return;
    }
    // The widths are measured over all rows before any row is printed, using the placeholders "-"
    // and "[default]" as they will appear, so every column lines up.
    size_t s_adresa = 0, s_jmeno = 0, s_jazyk = 0;
    auto jmeno = [](const _doruceni& z) { return z.jmeno.empty() ? std::string("-") : z.jmeno; };
    auto jazyk = [](const _doruceni& z) { return "[" + (z.jazyk.empty() ? std::string("default") : z.jazyk) + "]"; };
    for (const _doruceni& z : zpravy) {
        s_adresa = std::max(s_adresa, sirka(z.adresa));
        s_jmeno = std::max(s_jmeno, sirka(jmeno(z)));
        s_jazyk = std::max(s_jazyk, sirka(jazyk(z)));
    }
    for (const _doruceni& z : zpravy)
        out << "  " << (z.sms ? "sms " : "mail") << "  " << doplnene(z.adresa, s_adresa) << "  "
            << doplnene(jmeno(z), s_jmeno) << "  " << doplnene(jazyk(z), s_jazyk) << "  " << z.text << "\n";
    out << "\n";
}

// The end of a routing report: the problems, or that there are none.
int zaver(std::ostream& out, const std::vector<std::string>& problemy) {
    if (problemy.empty()) {
        out << "No problems found.\n";
        return 0;
    }
    out << "Problems:\n";
    for (const std::string& p : problemy) vypis_problemu(out, p);
    return 1;
}

}  // namespace

// The collector is created before the load so it catches what the loaders report. The project
// paths must be set before the project and the escalation rules are read. Output is silenced only
// during loading.
std::vector<std::string> nacti_ke_kontrole(const std::string& slozka) {
    vyprazdni_tabulky();
    ProblemCollector problemy;
    nastav_cesty_projektu(slozka);
    {
        TichyVystup ticho;
        nacti_projekt();
        load_escalation_rules(escalation_file());
    }
    return problemy.problems();
}

// The definition is copied under the lock so the lock is held only for the lookup. An unknown
// alarm gives an empty list.
std::vector<_doruceni> doruceni(int alarmId) {
    _alarm_def def;
    {
        MutexLock lock(data_mutex);
        auto it = alarm_def_map.find(alarmId);
        if (it == alarm_def_map.end()) return {};
        def = it->second;
    }
    // The states the alarm sends by SMS.
    std::vector<int> sms;
    if (def.smsact) sms.push_back(1);
    if (def.smsdeact) sms.push_back(0);
    if (def.smsack) sms.push_back(2);

    std::vector<_doruceni> zpravy;
    // Each user of each recipient group gets a mail entry when the alarm mails and the user has a
    // mail address, plus one SMS entry per SMS state when the user has a mobile number. For
    // example, with email, smsAct and smsAck on and a user with both addresses, that user gets 3
    // entries. `z` is reused, so the group, name and language carry over while the channel,
    // address and text are overwritten.
    for (const _prijemci_skupiny& skupina : prijemci(alarmId)) {
        for (const _user& u : skupina.users) {
            const _langs texty = getTextForLangs(alarmId, u.lang);
            _doruceni z;
            z.group = skupina.group;
            z.jmeno = u.name;
            z.jazyk = u.lang;
            if (def.email && !u.mail.empty()) {
                const _langs ukazane = texty_mailu(texty);
                z.sms = false;
                z.adresa = u.mail;
                // The mail entry shows the message, area and device texts side by side.
                z.text = ukazane.messageLangs + " | " + ukazane.areaLangs + " | " + ukazane.deviceLangs;
                zpravy.push_back(z);
            }
            if (u.mobil.empty()) continue;
            for (int stat : sms) {
                z.sms = true;
                z.adresa = u.mobil;
                z.text = sms_text(stat, alarmId, texty.messageLangs);
                zpravy.push_back(z);
            }
        }
    }
    return zpravy;
}

// Alarms in no group, or in groups that are never notified.
static void alarms_outside_groups(const std::vector<int>& alarmy,
                                  const std::array<_group, POCET_SKUPIN>& skupiny,
                                  std::vector<std::string>& problemy) {
    // For each alarm, the code collects every slot holding it and those of them at or above
    // OBSLUHOVANE_SKUPINY. The cases are: no slot; only unserved slots ("only in"); or some
    // unserved slots ("also in"). For example, an alarm in groups 2 and 11 gives "is also in group
    // 11, which is not notified". An alarm only in served groups gives no problem.
    for (int id : alarmy) {
        std::vector<int> ve_skupinach;  // every slot, served or not
        for (int g = 0; g < POCET_SKUPIN; g++) {
            const std::vector<int32_t>& ids = skupiny[g].alarm_ids;
            if (std::find(ids.begin(), ids.end(), id) != ids.end()) ve_skupinach.push_back(g);
        }
        // The groups outside 0 to 9 it is in: never notified.
        std::vector<int> mimo;
        for (int g : ve_skupinach)
            if (g >= OBSLUHOVANE_SKUPINY) mimo.push_back(g);
        const std::string ktere = mimo.size() == 1 ? "group " + seznam(mimo) + ", which is"
                                                   : "groups " + seznam(mimo) + ", which are";
        if (ve_skupinach.empty())
            problemy.push_back("alarm " + std::to_string(id) + " is in no group");
        else if (mimo.size() == ve_skupinach.size())
            problemy.push_back("alarm " + std::to_string(id) + " is only in " + ktere +
                               " not notified (groups 0 to 9 are)");
        else if (!mimo.empty())
            problemy.push_back("alarm " + std::to_string(id) + " is also in " + ktere +
                               " not notified (groups 0 to 9 are)");
    }
}

// Users of groups 10 and 11 are loaded but no alarm reaches them.
static void unreached_users(const std::array<_group, POCET_SKUPIN>& skupiny,
                            std::vector<std::string>& problemy) {
    // Each user of each unserved slot is reported as a separate problem.
    for (int g = OBSLUHOVANE_SKUPINY; g < POCET_SKUPIN; g++)
        for (const _user& u : skupiny[g].users)
            problemy.push_back("user " + std::to_string(u.id) + " (" + u.name + ") is in group " +
                               std::to_string(g) + ", which no alarm reaches (groups 0 to 9 are notified)");
}

// Groups without users that alarms are routed to, or that the groups file
// names.
static void groups_without_users(const std::array<_group, POCET_SKUPIN>& skupiny,
                                 const std::vector<int>& jmenovane,
                                 std::vector<std::string>& problemy) {
    // An empty group is reported only when it is served and has alarms routed to it, or when the
    // groups file names it. The routed ids are deduplicated in file order: alarm_ids {5, 3, 5}
    // give "alarms 5, 3 are routed to it".
    for (int g = 0; g < POCET_SKUPIN; g++) {
        const _group& s = skupiny[g];
        if (!s.users.empty()) continue;
        const bool smerovana = g < OBSLUHOVANE_SKUPINY && !s.alarm_ids.empty();
        const bool jmenovana = std::find(jmenovane.begin(), jmenovane.end(), g) != jmenovane.end();
        if (!smerovana && !jmenovana) continue;
        std::string problem = skupina_s_nazvem(g, s.groupname) + " has no users";
        if (smerovana) {
            std::vector<int> ids;  // file order, an id named twice once
            for (int32_t id : s.alarm_ids)
                if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
            problem += std::string(ids.size() == 1 ? "; alarm " : "; alarms ") + seznam(ids) +
                       (ids.size() == 1 ? " is" : " are") + " routed to it";
        }
        problemy.push_back(problem);
    }
}

// Checks the files first, then the alarms, users and groups, in that order. The named groups are
// read only when a groups file exists. The tables are copied under the lock and checked from the
// copies, so nacti_ke_kontrole must already have run.
std::vector<std::string> kontrola_tabulek() {
    std::vector<std::string> problemy;
    if (!existuje(cas_list_json) && !existuje(cas_list))
        problemy.push_back("no alarm definitions: neither cas.json nor cas.csv is in " + pFolder);
    if (!existuje(acc_list_json)) {
        if (existuje(acc_list))
            problemy.push_back("users come from list.acc, which makes no user records: nobody is notified "
                               "(users.json is needed)");
        else
            problemy.push_back("no users: neither users.json nor list.acc is in " + pFolder);
    }
    const bool se_skupinami = existuje(group_list_json) || existuje(group_list);
    const std::vector<int> jmenovane = se_skupinami ? nactene_skupiny() : std::vector<int>();

    std::vector<int> alarmy;
    std::array<_group, POCET_SKUPIN> skupiny;
    {
        MutexLock lock(data_mutex);
        for (const auto& a : alarm_def_map) alarmy.push_back(a.first);
        skupiny = list_group;
    }

    alarms_outside_groups(alarmy, skupiny, problemy);
    unreached_users(skupiny, problemy);
    groups_without_users(skupiny, jmenovane, problemy);
    return problemy;
}

// The definitions are copied before printing because doruceni takes data_mutex itself, so no lock
// is held across it. The std::map copy prints alarms by ascending id. A requested id that is not
// defined becomes a problem, and nothing is printed for it.
int kontrola_projektu(const std::string& slozka, std::optional<int> alarmId, std::ostream& out) {
    std::vector<std::string> problemy = nacti_ke_kontrole(slozka);
    for (std::string& p : kontrola_tabulek()) problemy.push_back(std::move(p));

    std::map<int32_t, _alarm_def> definice;
    {
        MutexLock lock(data_mutex);
        definice = alarm_def_map;
    }
    if (alarmId) {
        auto it = definice.find(*alarmId);
        if (it == definice.end())
            problemy.push_back("alarm " + std::to_string(*alarmId) + " is not defined");
        else
            vypis_alarmu(out, it->first, it->second);
    } else {
        for (const auto& d : definice) vypis_alarmu(out, d.first, d.second);
    }

    return zaver(out, problemy);
}

namespace {

// The programs the service starts: a path that is no program is a problem.
void kontrola_programu(std::vector<std::string>& problemy) {
    // access with X_OK checks that the file exists and can be executed by the process.
    const std::string msmtp = binFolder + "/ext/msmtp/msmtp";
    if (access(msmtp.c_str(), X_OK) != 0)
        problemy.push_back("tervana.conf: binFolder \"" + binFolder + "\": " + msmtp +
                           " is no program, no mail can go out");
    if (access(modem_handler.c_str(), X_OK) != 0)
        problemy.push_back("the modem handler " + modem_handler + " is no program, no SMS can go out");
}

}  // namespace

// The configuration is loaded into local settings while output is silenced, and the collector's
// problems are taken inside the block while it still lives. The program checks come next, then the
// project in pFolder, which the configuration set. Unlike zaver, the report ends with a count, for
// example "3 problems found."
int kontrola_konfigurace(std::ostream& out) {
    NastaveniZurnalu zurnal;
    HealthSettings zdravi;
    NastaveniZaplavy zaplava;
    std::vector<std::string> problemy;
    {
        ProblemCollector sber;
        TichyVystup ticho;
        nacti_konfiguraci(&zurnal, &zdravi, &zaplava);
        readSMSset();
        problemy = sber.problems();
    }
    kontrola_programu(problemy);
    out << "Checking " << conf_file << ", " << msmtp_conf_file << ", " << sms_conf_file << ", " << system_setting
        << " and the project folder " << pFolder << "\n";
    for (std::string& p : nacti_ke_kontrole(pFolder)) problemy.push_back(std::move(p));
    for (std::string& p : kontrola_tabulek()) problemy.push_back(std::move(p));
    if (problemy.empty()) {
        out << "No problems found.\n";
        return 0;
    }
    out << "Problems:\n";
    for (const std::string& p : problemy) vypis_problemu(out, p);
    out << problemy.size() << (problemy.size() == 1 ? " problem" : " problems") << " found.\n";
    return 1;
}

// --- one alarm: now, after each escalation step, and its silences

namespace {

// `g` indexes list_group without a range check; callers pass group numbers taken from escalation
// rules.
std::string group_name(int g) {
    MutexLock lock(data_mutex);
    return list_group[static_cast<size_t>(g)].groupname;
}

// Who an escalation to group `g` reaches: as an activation goes, to that
// group's users alone.
void escalated_to(std::ostream& out, const _alarm_def& def, int g) {
    // This follows an activation only: mail when email is on, SMS only when smsAct is on. A user
    // without the matching address is skipped.
    bool anyone = false;
    for (const _prijemci_skupiny& s : prijemci_skupiny(g))
        for (const _user& u : s.users) {
            const std::string who = u.name.empty() ? "-" : u.name;
            if (def.email && !u.mail.empty()) out << "    mail  " << u.mail << "  " << who << "\n";
            if (def.smsact && !u.mobil.empty()) out << "    sms   " << u.mobil << "  " << who << "\n";
            anyone = anyone || (def.email && !u.mail.empty()) || (def.smsact && !u.mobil.empty());
        }
    if (!anyone)
        out << "    nobody: "
            << (def.email || def.smsact ? "no user of it has the address" : "the alarm's email and smsAct are off")
            << "\n";
}

// The escalation steps of the alarm's chain, as the service would make them.
void escalation_steps(std::ostream& out, int id, const _alarm_def& def) {
    // The rules are reloaded with their problems swallowed, because nacti_ke_kontrole has already
    // reported them. The chain starts at the first recipient group, in prijemci order, that has a
    // rule. rule_of takes the first rule for a group.
    std::vector<EscalationRule> rules;
    {
        ProblemCollector quiet;  // said among the problems already
        TichyVystup ticho;
        rules = load_escalation_rules(escalation_file());
    }
    auto rule_of = [&rules](int g) -> const EscalationRule* {
        for (const EscalationRule& r : rules)
            if (r.group == g) return &r;
        return nullptr;
    };
    const EscalationRule* r = nullptr;
    for (const _prijemci_skupiny& s : prijemci(id))
        if ((r = rule_of(s.group))) break;
    if (!r) {
        out << "Escalation: none (" << (rules.empty() ? "no rules in escalation.json" : "no rule for its groups")
            << ")\n\n";
        return;
    }
    out << "Escalation (from " << skupina_s_nazvem(r->group, group_name(r->group)) << "):\n";
    std::vector<int> told = {r->group};
    int64_t total = 0;
    // The chain follows each rule's target until it reaches a group already told (a cycle) or one
    // without a rule, and delays add up. For example, rules 1→3 after 300 and 3→5 after 600 give
    // level 1 at 300 s and level 2 at 900 s ("600 s after level 1"). A further rule 5→1 stops the
    // chain, because 1 has been told.
    for (int level = 1; r && std::find(told.begin(), told.end(), r->to) == told.end(); level++) {
        total += r->after;
        out << "  level " << level << "  unacknowledged " << total << " s after the activation ("
            << (level == 1 ? "" : std::to_string(r->after) + " s after level " + std::to_string(level - 1) + ", ")
            << "at the earliest): " << skupina_s_nazvem(r->to, group_name(r->to)) << "\n";
        escalated_to(out, def, r->to);
        told.push_back(r->to);
        r = rule_of(r->to);
    }
    out << "\n";
}

// Whether a silence the journal keeps holds the alarm at `now`.
void silences_of(std::ostream& out, int id, const std::string& journal, int64_t now) {
    // A silence counts when it names the alarm or any of the alarm's recipient groups.
    // journal_silences yields those holding now or scheduled later, so one that does not hold yet
    // is shown with its start time.
    if (journal.empty()) {
        out << "Silence: cannot tell (silences live in the service's journal: --journal <journal.db>)\n\n";
        return;
    }
    std::vector<Silence> kept;
    std::string error;
    if (!journal_silences(journal, now, kept, error)) {
        out << "Silence: cannot tell (" << error << ")\n\n";
        return;
    }
    std::vector<int> groups;
    for (const _prijemci_skupiny& s : prijemci(id)) groups.push_back(s.group);
    bool any = false;
    for (const Silence& s : kept) {
        const bool by_alarm = std::find(s.alarms.begin(), s.alarms.end(), id) != s.alarms.end();
        const bool by_group = std::any_of(s.groups.begin(), s.groups.end(), [&groups](int32_t g) {
            return std::find(groups.begin(), groups.end(), g) != groups.end();
        });
        if (!by_alarm && !by_group) continue;
        any = true;
        out << "Silence " << s.id
            << (s.holds_at(now) ? " holds it now" : " will hold it from " + cas_asctime(s.from)) << " until "
            << cas_asctime(s.end()) << " (" << s.source << ", " << (s.author.empty() ? "-" : s.author)
            << (s.reason.empty() ? "" : ": " + s.reason) << ")\n";
    }
    if (!any) out << "Silence: none holds it now or is scheduled for it\n";
    out << "\n";
}

}  // namespace

// Like kontrola_projektu for one alarm, with its escalation chain and silences added. An undefined
// alarm yields only that problem in the report, with none of the sections.
int kontrola_alarmu(const std::string& slozka, int alarmId, const std::string& journal, int64_t now,
                    std::ostream& out) {
    std::vector<std::string> problemy = nacti_ke_kontrole(slozka);
    for (std::string& p : kontrola_tabulek()) problemy.push_back(std::move(p));
    _alarm_def def;
    bool defined;
    {
        MutexLock lock(data_mutex);
        auto it = alarm_def_map.find(alarmId);
        defined = it != alarm_def_map.end();
        if (defined) def = it->second;
    }
    if (!defined) {
        problemy.push_back("alarm " + std::to_string(alarmId) + " is not defined");
        return zaver(out, problemy);
    }
    vypis_alarmu(out, alarmId, def);
    escalation_steps(out, alarmId, def);
    silences_of(out, alarmId, journal, now);
    return zaver(out, problemy);
}
