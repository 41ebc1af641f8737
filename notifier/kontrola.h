// Routing check of a project folder for the people who set a project up: who
// receives which alarm by mail and by SMS, in which language and with which
// texts, and every problem found in the project files. It loads the folder
// with the service's own loaders into the shared tables, so it reads the
// files exactly as the service would; it is meant for a process of its own
// (the tervana-routecheck command) and for tests, never for the running
// service.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

// One message that one user would get for one alarm.
struct _doruceni {
    int group = 0;
    bool sms = false;    // false: a mail
    std::string adresa;  // mail address or mobile number
    std::string jmeno;
    std::string jazyk;   // the user's language key; empty: the base texts
    std::string text;    // mail: message | area | device as the mail shows them; SMS: the SMS text
};

// Empties the project tables, points the project paths at `slozka`, loads the
// project with standard output sent to /dev/null, and returns the problems the
// loaders reported while loading (vypis_problem, collected meanwhile).
std::vector<std::string> nacti_ke_kontrole(const std::string& slozka);

// The messages of alarm `alarmId` in the loaded tables, in the order the
// workers send them: groups ascending, users in file order, per user the mail
// and then the SMS of activation, deactivation and acknowledgement, each only
// where the alarm's flags send it and the user has the address for it.
std::vector<_doruceni> doruceni(int alarmId);

// The problems of the loaded tables that no loader can see: a missing alarm
// or users file, users from list.acc (which makes no user records), alarms in
// no notified group or in a group outside 0 to 9 beside notified ones, users
// of groups 10 and 11 (which no alarm reaches), and groups without users that
// alarms are routed to or that the groups file names. One line each.
std::vector<std::string> kontrola_tabulek();

// The whole check: loads `slozka`, writes the routing report of alarm
// `alarmId` (of every alarm when there is none) and then the problems, or
// "No problems found.", to `out`. Returns 0 when it found no problem, 1
// otherwise (an alarm id the project does not define is a problem too).
int kontrola_projektu(const std::string& slozka, std::optional<int> alarmId, std::ostream& out);

// One alarm in full (tervana-routecheck --alarm): who gets it now (as
// kontrola_projektu shows it), who after each step of its escalation chain
// (escalation.json), and which silence of the journal at `journal` holds it
// at `now` or is scheduled for it (an empty `journal`: it cannot tell); then
// the problems. Returns as kontrola_projektu.
int kontrola_alarmu(const std::string& slozka, int alarmId, const std::string& journal, int64_t now,
                    std::ostream& out);

// The configuration check of `tervana-notifier -T`: reads the three
// configuration files (paths as the command line left them), the settings file
// and the project folder as the service would, without starting anything, and
// writes each problem with its file, key and value to `out`. Returns 0 when it
// found none, 1 otherwise.
int kontrola_konfigurace(std::ostream& out);
