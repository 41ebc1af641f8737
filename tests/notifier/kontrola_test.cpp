/*
 * Tests the project check, which loads a project folder and reports each alarm's routing and every
 * problem in its files. kontrola_projektu writes the report to a stream and returns 0 when nothing
 * is wrong or 1 otherwise. nacti_ke_kontrole loads silently into the shared alarm and group tables
 * and returns the problem lines, which doruceni then reads per alarm. Most cases copy the bundled
 * sample project, break one thing in the copy, and expect exactly the matching problem lines.
 * reset_state runs before each load so that tables from an earlier case do not leak in.
 */
#include "notifier/kontrola.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "knihovny/konzole.h"
#include "../project/projekt_pomocne.h"

namespace {

// TEST_SOURCE_DIR is set at build time, so the sample is read from the source tree and the tests
// below change only copies of it.
const std::string UKAZKA = std::string(TEST_SOURCE_DIR) + "/tools/demo/project";

// A copy of the bundled sample project in the folder of `slozka`.
void kopie_ukazky(const ProjektovaSlozka& slozka) {
    // slozka.dir must not yet hold the project files, since the recursive copy creates them there.
    std::filesystem::copy(UKAZKA, slozka.dir, std::filesystem::copy_options::recursive);
}

// Reads a JSON file of the project, lets `zmena` change it and writes it back.
void uprav(const std::string& dir, const std::string& soubor, const std::function<void(Json::Value&)>& zmena) {
    Json::Value v;
    std::istringstream text(read_file(dir + "/" + soubor));
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &v, nullptr)) << soubor;
    zmena(v);
    write_file(dir + "/" + soubor, Json::writeString(Json::StreamWriterBuilder(), v));
}

// Position i stands for group i. For example, ten false values followed by a true put an alarm in
// group 10 alone.
Json::Value skupiny(std::initializer_list<bool> clenstvi) {
    Json::Value a(Json::arrayValue);
    for (bool b : clenstvi) a.append(b);
    return a;
}

struct Vysledek {
    int status;
    std::string text;
    std::vector<std::string> problemy;  // first line of each problem
};

// The problem lines are read back out of the report text, so the tests check what a user of the
// check would read.
Vysledek zkontroluj(const std::string& dir, std::optional<int> alarm = std::nullopt) {
    std::ostringstream out;
    Vysledek v;
    v.status = kontrola_projektu(dir, alarm, out);
    v.text = out.str();
    bool v_problemech = false;
    for (const std::string& r : radky(v.text)) {
        if (r == "Problems:") v_problemech = true;
        else if (v_problemech && r.rfind("  ", 0) == 0 && r.rfind("   ", 0) != 0) v.problemy.push_back(r.substr(2));
    }
    return v;
}

}  // namespace

TEST(Kontrola, SampleProjectIsCleanAndRoutesEveryAlarm) {
    reset_state();
    // ProjektovaSlozka is held for the whole test, so the project paths changed by the check are
    // restored when it leaves scope.
    ProjektovaSlozka slozka;  // gives the project paths back afterwards
    Vysledek v = zkontroluj(UKAZKA);
    EXPECT_EQ(v.status, 0) << v.text;
    EXPECT_TRUE(v.problemy.empty());
    // This guards the substr below: "\nNo problems found.\n" is exactly 20 characters.
    ASSERT_GE(v.text.size(), 20u);
    EXPECT_EQ(v.text.substr(v.text.size() - 20), "\nNo problems found.\n");
    // Each alarm's heading lists the groups that route it, using "group" or "groups" by count.
    for (const char* hlavicka : {"Alarm 17  High water level  (groups 0, 1)\n", "Alarm 18  Pump 1 failure  (group 1)\n",
                                 "Alarm 19  Mains power lost  (group 0)\n"})
        EXPECT_NE(v.text.find(hlavicka), std::string::npos) << hlavicka;
}

TEST(Kontrola, MessagesOfOneAlarmPerUserLanguageAndFlag) {
    reset_state();
    ProjektovaSlozka slozka;
    // The load fills the shared tables that doruceni reads; the capture keeps its console out of
    // the test output.
    capture_stdout([] { nacti_ke_kontrole(UKAZKA); });
    struct Zprava {
        int group;
        bool sms;
        const char* adresa;
        const char* jazyk;
        const char* text;
    };
    struct Case {
        int alarm;
        std::vector<Zprava> zpravy;
    } cases[] = {
        {18,
         {{1, false, "pat@example.test", "", "Pump 1 failure | Pump station 4 | Pump P1"},
          {1, true, "+420601000004", "cs", "(ACT) Porucha čerpadla 1 /ack:18"}}},
        {19,  // mail only; Jonas has a German message but the base area and device
         {{0, false, "alena@example.test", "cs", "Mains power lost | Pump station 4 | Supply"},
          {0, false, "jonas@example.test", "de", "Netzausfall | Pump station 4 | Supply"}}},
        {99, {}},
    };
    for (const Case& c : cases) {
        // One message per user, channel and flag, in the order the report prints them; an
        // undefined alarm such as 99 gives none.
        std::vector<_doruceni> d = doruceni(c.alarm);
        ASSERT_EQ(d.size(), c.zpravy.size()) << "alarm " << c.alarm;
        for (size_t i = 0; i < d.size(); i++) {
            EXPECT_EQ(d[i].group, c.zpravy[i].group) << c.alarm << "/" << i;
            EXPECT_EQ(d[i].sms, c.zpravy[i].sms) << c.alarm << "/" << i;
            EXPECT_EQ(d[i].adresa, c.zpravy[i].adresa) << c.alarm << "/" << i;
            EXPECT_EQ(d[i].jazyk, c.zpravy[i].jazyk) << c.alarm << "/" << i;
            EXPECT_EQ(d[i].text, c.zpravy[i].text) << c.alarm << "/" << i;
        }
    }
}

TEST(Kontrola, ReportOfOneAlarm) {
    reset_state();
    ProjektovaSlozka slozka;
    Vysledek v = zkontroluj(UKAZKA, 17);
    EXPECT_EQ(v.status, 0);
    // Each user gets one mail and an SMS for each enabled flag (ACT, DEA, ACK), and only the
    // activation carries "/ack:17". A user with no language shows "[default]" and gets the base
    // texts. Lines are compared through radky, so line ends count but the trailing newline split
    // does not.
    EXPECT_EQ(radky(v.text),
              radky("Alarm 17  High water level  (groups 0, 1)\n"
                    "  mail  alena@example.test  Alena Dvořáková  [cs]       "
                    "Vysoká hladina vody | Čerpací stanice 4 | Hladinoměr L1\n"
                    "  sms   +420601000001       Alena Dvořáková  [cs]       (ACT) Vysoká hladina vody /ack:17\n"
                    "  sms   +420601000001       Alena Dvořáková  [cs]       (DEA) Vysoká hladina vody\n"
                    "  sms   +420601000001       Alena Dvořáková  [cs]       (ACK) Vysoká hladina vody\n"
                    "  mail  jonas@example.test  Jonas Weber      [de]       "
                    "Hoher Wasserstand | Pumpstation 4 | Füllstandsensor L1\n"
                    "  sms   +491700000002       Jonas Weber      [de]       (ACT) Hoher Wasserstand /ack:17\n"
                    "  sms   +491700000002       Jonas Weber      [de]       (DEA) Hoher Wasserstand\n"
                    "  sms   +491700000002       Jonas Weber      [de]       (ACK) Hoher Wasserstand\n"
                    "  mail  pat@example.test    Pat Morgan       [default]  "
                    "High water level | Pump station 4 | Level sensor L1\n"
                    "  sms   +420601000004       Karel Novák      [cs]       (ACT) Vysoká hladina vody /ack:17\n"
                    "  sms   +420601000004       Karel Novák      [cs]       (DEA) Vysoká hladina vody\n"
                    "  sms   +420601000004       Karel Novák      [cs]       (ACK) Vysoká hladina vody\n"
                    "\n"
                    "No problems found.\n"));
}

// One fault in a copy of the sample project each; the check names exactly it.
TEST(Kontrola, NamesEachFaultOfABrokenCopy) {
    // zkaz breaks the fresh copy in one way, and problemy is the exact list of problem lines the
    // check must then report.
    struct Case {
        const char* nazev;
        std::function<void(const std::string&)> zkaz;
        std::vector<std::string> problemy;
    } cases[] = {
        {"unparsable JSON",
         [](const std::string& d) { write_file(d + "/cas.json", "[{\"id\": 17,"); },
         {"Failed to JSON parse cas.json"}},
        {"wrong type",
         [](const std::string& d) { uprav(d, "users.json", [](Json::Value& v) { v[2]["level"] = "1"; }); },
         {"users.json: element 2 skipped: \"level\" is not an integer"}},
        {"group number out of range",
         [](const std::string& d) {
             // Group numbers run from 0 to 11, so 12 is rejected and the rest of the file still
             // loads.
             uprav(d, "groups.json", [](Json::Value& v) {
                 Json::Value g;
                 g["groupNo"] = 12;
                 g["name"] = "Night shift";
                 v.append(g);
             });
         },
         {"groups.json: group 12 does not exist (0 to 11), ignored"}},
        {"user without mail and number",
         [](const std::string& d) { uprav(d, "users.json", [](Json::Value& v) { v[3]["tel"] = ""; }); },
         {"users.json: user 4 (Karel Novák) has neither mail nor mobile number, skipped"}},
        {"alarm in no group",
         [](const std::string& d) { uprav(d, "cas.json", [](Json::Value& v) { v[2]["group"] = skupiny({}); }); },
         {"alarm 19 is in no group"}},
        {"alarm only in a group that is not notified",
         [](const std::string& d) {
             uprav(d, "cas.json", [](Json::Value& v) {
                 // Groups 0 to 9 are notified, so membership in only group 10 is reported even
                 // though the alarm does have a group.
                 v[2]["group"] = skupiny({false, false, false, false, false, false, false, false, false, false, true});
             });
         },
         {"alarm 19 is only in group 10, which is not notified (groups 0 to 9 are)"}},
        {"alarms also in groups that are not notified",
         [](const std::string& d) {
             uprav(d, "cas.json", [](Json::Value& v) {
                 // Group 11 is added to the alarm's groups 0 and 1, so only group 11 is named.
                 v[0]["group"] = skupiny({true, true, false, false, false, false, false, false, false, false, false, true});
                 // Two such groups are listed together in the plural form of the message.
                 v[1]["group"] = skupiny({false, true, false, false, false, false, false, false, false, false, true, true});
             });
         },
         {"alarm 17 is also in group 11, which is not notified (groups 0 to 9 are)",
          "alarm 18 is also in groups 10, 11, which are not notified (groups 0 to 9 are)"}},
        {"users in groups no alarm reaches",
         [](const std::string& d) {
             uprav(d, "users.json", [](Json::Value& v) {
                 // The users are moved to groups 10 and 11, which are outside the notified range,
                 // even though alarm 17 now lists group 11.
                 v[0]["level"] = 10;
                 v[2]["level"] = 11;
             });
             // Group 11 holds an alarm: its user is still not reached.
             uprav(d, "cas.json", [](Json::Value& v) {
                 v[0]["group"] = skupiny({true, true, false, false, false, false, false, false, false, false, false, true});
             });
         },
         {"alarm 17 is also in group 11, which is not notified (groups 0 to 9 are)",
          "user 1 (Alena Dvořáková) is in group 10, which no alarm reaches (groups 0 to 9 are notified)",
          "user 3 (Pat Morgan) is in group 11, which no alarm reaches (groups 0 to 9 are notified)"}},
        {"group with alarms but without users",
         [](const std::string& d) {
             // Moving both users of group 1 into group 0 leaves group 1 (Maintenance) with routed
             // alarms but nobody to reach.
             uprav(d, "users.json", [](Json::Value& v) { v[2]["level"] = v[3]["level"] = 0; });
         },
         {"group 1 (Maintenance) has no users; alarms 17, 18 are routed to it"}},
        {"group the groups file names without users",
         [](const std::string& d) {
             // A group with only a number has no name to print, and no user is in it.
             uprav(d, "groups.json", [](Json::Value& v) {
                 Json::Value g;
                 g["groupNo"] = 4;
                 v.append(g);
             });
         },
         {"group 4 has no users"}},
        {"list.acc instead of users.json",
         [](const std::string& d) {
             // With list.acc in place of users.json, the users load without records, so every
             // routed group is reported empty as well.
             std::filesystem::remove(d + "/users.json");
             write_file(d + "/list.acc", "1;Alena;0;alena@example.test;+420601000001\n2;Pat;1;pat@example.test; \n");
         },
         {"users come from list.acc, which makes no user records: nobody is notified (users.json is needed)",
          "group 0 (Operators) has no users; alarms 17, 19 are routed to it",
          "group 1 (Maintenance) has no users; alarms 17, 18 are routed to it"}},
    };
    for (const Case& c : cases) {
        reset_state();
        ProjektovaSlozka slozka;
        // Every case starts from a fresh folder, a fresh copy and cleared tables, so only this
        // case's fault is reported.
        kopie_ukazky(slozka);
        c.zkaz(slozka.dir);
        Vysledek v = zkontroluj(slozka.dir);
        // Status 1 stands for any problem found.
        EXPECT_EQ(v.status, 1) << c.nazev;
        EXPECT_EQ(v.problemy, c.problemy) << c.nazev << "\n" << v.text;
    }
}

TEST(Kontrola, MissingFilesAndUnknownAlarm) {
    reset_state();
    ProjektovaSlozka slozka;  // empty folder
    // In an empty folder both files are missing, and alarm 17 is therefore undefined as well.
    Vysledek v = zkontroluj(slozka.dir, 17);
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(v.problemy, (std::vector<std::string>{
                              "no alarm definitions: neither cas.json nor cas.csv is in " + slozka.dir,
                              "no users: neither users.json nor list.acc is in " + slozka.dir,
                              "alarm 17 is not defined"}));
    // A report with problems starts directly with "Problems:".
    EXPECT_EQ(v.text.rfind("Problems:\n", 0), 0u) << v.text;
}

// The load prints nothing around the report, yet keeps every problem line the
// loaders print, with a parser's report as the further lines of its problem.
TEST(Kontrola, LoadIsSilentAndKeepsTheLoadersProblemLines) {
    reset_state();
    ProjektovaSlozka slozka;
    kopie_ukazky(slozka);
    write_file(slozka.dir + "/setting.json", "{\"projectID\": ");
    uprav(slozka.dir, "users.json", [](Json::Value& v) { v[0]["smsControl"] = "yes"; });

    std::vector<std::string> problemy;
    std::string out = capture_stdout([&] { problemy = nacti_ke_kontrole(slozka.dir); });

    // The load's own console output is empty; its lines go to the returned list instead.
    EXPECT_EQ(out, "");
    ASSERT_EQ(problemy.size(), 2u);
    // rfind with position 0 tests for a prefix, so the parser's further lines after the first are
    // not pinned.
    EXPECT_EQ(problemy[0].rfind("Failed to JSON parse setting.json\n* Line 1, Column 15\n", 0), 0u) << problemy[0];
    EXPECT_EQ(problemy[1], "users.json: element 0 skipped: \"smsControl\" is not a flag");
    // The same lines on the console when the service loads.
    std::string konzole = capture_stdout(nacti_projekt);
    EXPECT_NE(konzole.find(problemy[0] + "\n"), std::string::npos) << konzole;
    EXPECT_NE(konzole.find("\n" + problemy[1] + "\n"), std::string::npos) << konzole;

    std::ostringstream zprava;
    // Alarm 99 is undefined, which adds to the status 1. The parser's report is indented under its
    // problem, six spaces deep.
    EXPECT_EQ(kontrola_projektu(slozka.dir, 99, zprava), 1);
    EXPECT_NE(zprava.str().find("  Failed to JSON parse setting.json\n      * Line 1, Column 15\n"), std::string::npos)
        << zprava.str();
}

// The numbers of the project files that the loaders took as they came: a
// garbled group or id field, a negative severity, an id given twice. Each is
// one problem line; the load goes on.
TEST(Kontrola, NumbersOfTheProjectFilesAreChecked) {
    // Each test row is severity, then this middle, then id. For example, "2" + csv_radek + "17"
    // defines alarm 17 with severity 2, and "high…17a" gives a garbled severity and id on one
    // line.
    const std::string csv_radek = ";Hall;Pump;P1;tag;a;b;c;d;e;f;g;YES;NO;NO;NO;YES;NO;NO;NO;NO;NO;NO;NO;NO;NO;";
    struct Case {
        const char* nazev;
        std::vector<std::pair<std::string, std::string>> soubory;
        std::vector<std::string> problemy;
    } cases[] = {
        {"clean CSV numbers with CR line ends",
         {{"groups.csv", "h\r\n0;3;YES;Ops\r\n"}, {"cas.csv", "h\n2" + csv_radek + "17\r\n"},
          {"setting.txt", "projectID 42\n"}},
         {}},
        {"garbled CSV numbers",
         {{"groups.csv", "h\n0x;-1;YES;Ops\n"},
          {"cas.csv", "h\nhigh" + csv_radek + "17a\n-4" + csv_radek + "18\n"},
          {"setting.txt", "projectID 42x\n"}},
         {"groups.csv: group \"0x\" on line 2 is no whole number, 0 is used",
          "groups.csv: severity \"-1\" on line 2 is no whole number from 0, 0 is used",
          "cas.csv: id \"17a\" on line 2 is no whole number, 17 is used",
          "cas.csv: severity \"high\" on line 2 is no whole number from 0, 0 is used",
          "cas.csv: severity \"-4\" on line 3 is no whole number from 0, 0 is used",
          "setting.txt: projectID \"42x\" is no whole number, 42 is used"}},
        {"alarm ids twice in the CSV",
         {{"cas.csv", "h\n2" + csv_radek + "17\n3" + csv_radek + "17\n"}},
         {"cas.csv: alarm 17 is defined more than once, the last definition is used"}},
        {"negative severities and ids twice in JSON",
         {{"groups.json", R"([{"groupNo": 0, "reportingMaxSeverity": -2}])"},
          {"cas.json", R"([{"id": 17, "group": [true], "severity": -1}, {"id": 17, "group": [true]}])"},
          {"users.json", R"([{"id": 1, "level": 0, "mail": "a@x.cz"}, {"id": 1, "level": 0, "mail": "b@x.cz"}])"}},
         {"groups.json: reportingMaxSeverity -2 of group 0 is below 0, 0 is used",
          "cas.json: severity -1 of alarm 17 is below 0, 0 is used",
          "cas.json: alarm 17 is defined more than once, the last definition is used",
          "users.json: id 1 of element 1 is the id of element 0 as well"}},
    };
    for (const Case& c : cases) {
        reset_state();
        ProjektovaSlozka slozka;
        // Only the listed files are written; the others are missing, which gives no problem line
        // here.
        for (const auto& s : c.soubory) write_file(slozka.dir + "/" + s.first, s.second);
        EXPECT_EQ(nacti_ke_kontrole(slozka.dir), c.problemy) << c.nazev;
        // The shared tables are read under data_mutex.
        MutexLock lock(data_mutex);
        // However the numbers were garbled, every loaded severity is 0 or more.
        for (const auto& d : alarm_def_map) EXPECT_GE(d.second.severity, 0) << c.nazev;
        for (const _group& g : list_group) EXPECT_GE(g.max_severity, 0) << c.nazev;
    }
}
