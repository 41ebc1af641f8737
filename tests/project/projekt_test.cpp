/*
 * Tests nacti_projekt end to end on a fresh project folder, checking the console dump line by line
 * through radky as well as projectID, user_list and list_group. zapis_oba_tvary writes the JSON
 * files and the older CSV, text and list.acc files with different groups, alarms and contacts, so
 * the dump shows which form was read. The JSON form is chosen when both exist. With the JSON files
 * removed, the older form is read. With no files at all, the output is empty and the earlier state
 * stays.
 */
#include "notifier/project/projekt.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "projekt_pomocne.h"

namespace {

// One project in both forms. The older form names other groups, alarms and
// addresses, so the dump shows which form was read.
void zapis_oba_tvary(const std::string& dir) {
    write_file(dir + "/groups.json",
               R"([{"groupNo": 0, "name": "Udrzba", "reportingMaxSeverity": 3, "reporting": true},
                   {"groupNo": 2, "name": "Vedeni", "reportingMaxSeverity": 5, "reporting": false}])");
    // Each "group" array is indexed by group number: alarm 17 lands in group 2 only, alarm 20 in
    // groups 0 and 2.
    write_file(dir + "/cas.json",
               R"([{"id": 17, "group": [false, false, true], "message": "Porucha"},
                   {"id": 20, "group": [true, false, true], "message": "Pozar"}])");
    write_file(dir + "/setting.json", R"({"projectID": "abc"})");
    // A user's level is the group it joins, so level 2 users go to group 2 and level 0 to group 0.
    // A user with neither mail nor a mobile number is skipped with a line, and an empty tel adds
    // no mobile number.
    write_file(dir + "/users.json",
               R"([{"id": 1, "level": 2, "name": "Jan", "mail": "a@x.cz", "tel": "+420111",
                    "language": "en", "smsControl": true},
                   {"id": 2, "level": 2, "name": "Eva", "mail": "b@x.cz", "tel": ""},
                   {"id": 3, "level": 0, "name": "Petr", "tel": "+420222"},
                   {"id": 4, "level": 1, "name": "Bez kontaktu"}])");

    // The header line of groups.csv holds data that must not be used.
    write_file(dir + "/groups.csv", "5;9;YES;Hlavicka\n0;4;YES;Servis\n2;1;yes;Sklad\n");
    // After the header, the only YES among the ten group columns is the third one, so alarm 30
    // lands in group 2 alone.
    write_file(dir + "/cas.csv",
               "header\n"
               // severity..tag; 7 unread; email, SMS act/deact/ack; groups 0..9; id
               "2;Hala;Porucha;Cerpadlo;T1;x;x;x;x;x;x;x;YES;YES;NO;NO;"
               "NO;NO;YES;NO;NO;NO;NO;NO;NO;NO;30\n");
    write_file(dir + "/setting.txt", "projectID 0042\n");
    // Per line: third field is the group, fourth the mail, fifth the mobile number. A blank mail
    // or mobile field adds nothing. The last line, which lacks a mobile field, adds nothing to
    // group 2.
    write_file(dir + "/list.acc",
               "a;b;2;c@x.cz;+420333\n"
               "a;b;2; ;+420444\n"
               "a;b;0;d@x.cz; \n"
               "a;b;2;e@x.cz\n");
}

// The empty-group blocks for groups od to po, both included.
std::string prazdne_skupiny(int od, int po, bool z_json) {
    std::string s;
    for (int g = od; g <= po; g++) s += prazdna_skupina(g, z_json);
    return s;
}

}  // namespace

// Groups missing from groups.json still appear as empty blocks. user_list keeps file order without
// the skipped user, so index 2 is the third user. A user without a language shows "default".
TEST(NactiProjekt, ReadsTheJsonFormWhenBothExist) {
    reset_state();
    ProjektovaSlozka slozka;
    const std::string& dir = slozka.dir;
    zapis_oba_tvary(dir);

    std::string out = capture_stdout(nacti_projekt);

    std::string expected =
        "Nacitam groups.json\n"
        "Nacitam cas.json\n"
        "Nacitam setting.json\n"
        "Project ID: abc\n"
        "Nacitam user.json\n"
        "users.json: user 4 (Bez kontaktu) has neither mail nor mobile number, skipped\n"
        "=> List list_group struct\n"
        "..............\n"
        "Group: 0(Udrzba)\n"
        "Alarm list:  20\n"
        "Mobil list: +420222\n"
        "Use_mail: 0\n"
        "Use_mobil: 1\n"
        "Max_severity: 3\n"
        "Reporting: 1\n"
        "-> User struct list: \n"
        "-> Name: Petr\tMail: \tMobil: +420222\tLanguage: default\n" +
        prazdna_skupina(1, true) +
        "..............\n"
        "Group: 2(Vedeni)\n"
        "Mail list: a@x.cz,b@x.cz\n"
        "Alarm list:  17 20\n"
        "Mobil list: +420111\n"
        "Use_mail: 1\n"
        "Use_mobil: 1\n"
        "Max_severity: 5\n"
        "Reporting: 0\n"
        "-> User struct list: \n"
        "-> Name: Jan\tMail: a@x.cz\tMobil: +420111\tLanguage: en\n"
        "-> Name: Eva\tMail: b@x.cz\tMobil: \tLanguage: default\n" +
        prazdne_skupiny(3, 9, true) + KONEC_VYPISU;
    EXPECT_EQ(radky(out), radky(expected));

    EXPECT_EQ(projectID, "abc");
    ASSERT_EQ(user_list.size(), 3u);
    EXPECT_EQ(user_list[0].id, 1);
    EXPECT_EQ(user_list[0].group, 2);
    EXPECT_EQ(user_list[0].mobil, "+420111");
    EXPECT_TRUE(user_list[0].sms_control);
    EXPECT_EQ(user_list[0].lang, "en");
    EXPECT_EQ(user_list[2].name, "Petr");
    EXPECT_EQ(list_group[2].group_id, 2);
    EXPECT_EQ(list_group[2].mail, (std::vector<std::string>{"a@x.cz", "b@x.cz"}));
    ASSERT_EQ(list_group[2].users.size(), 2u);
    EXPECT_EQ(list_group[2].users[1].name, "Eva");
    EXPECT_TRUE(list_group[1].users.empty());
}

// With the four JSON files removed, the older form is read. The first line of groups.csv names no
// group, so group 5 stays nameless. Lowercase "yes" gives Reporting 0. setting.txt "0042" gives
// "42". list.acc fills no user_list.
TEST(NactiProjekt, ReadsTheOlderFormWithoutJsonFiles) {
    reset_state();
    ProjektovaSlozka slozka;
    const std::string& dir = slozka.dir;
    zapis_oba_tvary(dir);
    for (const char* f : {"groups.json", "cas.json", "setting.json", "users.json"})
        std::remove((dir + "/" + f).c_str());

    std::string out = capture_stdout(nacti_projekt);

    // The older reader prints the groups.csv path before its "Nacitam" line.
    std::string expected = dir + "/groups.csv\n" +
                           "Nacitam groups.csv\n"
                           "Prse file groups.csv\n"
                           "Nacitam cas.csv\n"
                           "Prse file cas.csv\n"
                           "Nacitam setting.txt\n"
                           "Project ID: 42\n"
                           "Nacitam list.acc\n"
                           "-->Prse file list.acc\n"
                           "..............\n"
                           "Group: 0(Servis)\n"
                           "------------> d@x.cz\n"
                           "Mail list: d@x.cz\n"
                           "Alarm list: \n"
                           "Use_mail: 1\n"
                           "Use_mobil: 0\n"
                           "Max_severity: 4\n"
                           "Reporting: 1\n" +
                           prazdna_skupina(1, false) +
                           "..............\n"
                           "Group: 2(Sklad)\n"
                           "------------> c@x.cz\n"
                           "Mail list: c@x.cz\n"
                           "Alarm list:  30\n"
                           "Mobil list: +420333,+420444\n"
                           "Use_mail: 1\n"
                           "Use_mobil: 1\n"
                           "Max_severity: 1\n"
                           "Reporting: 0\n" +
                           prazdne_skupiny(3, 9, false) + KONEC_VYPISU;
    EXPECT_EQ(radky(out), radky(expected));

    EXPECT_EQ(projectID, "42");
    EXPECT_TRUE(user_list.empty());
    EXPECT_TRUE(list_group[2].users.empty());
    EXPECT_EQ(list_group[5].groupname, "");
}

// An empty folder prints nothing, and projectID and a group's mail list keep what was set before
// the call.
TEST(NactiProjekt, WithoutProjectFilesChangesNothing) {
    reset_state();
    ProjektovaSlozka slozka;
    projectID = "prev";
    list_group[3].mail = {"keep@x.cz"};
    std::string out = capture_stdout(nacti_projekt);
    EXPECT_EQ(out, "");
    EXPECT_EQ(projectID, "prev");
    EXPECT_EQ(list_group[3].mail, std::vector<std::string>{"keep@x.cz"});
}
