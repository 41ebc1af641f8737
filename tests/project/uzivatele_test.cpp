/*
 * Checks how readUserJson and readUser load recipients from users.json and list.acc into the
 * global user_list and the users, mail and mobil fields of list_group. In every tested load each
 * group's mail and mobile data and use flags end up cleared. An unusable users.json or a missing
 * list.acc leaves user_list and the group user records as they were. The tests also require one
 * console line per rejected element and no duplicates after a second load. They also require that
 * a thread holding data_mutex sees a load only whole.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "notifier/project/projekt.h"
#include "projekt_pomocne.h"

namespace {

// Sets only id, name, group and mail; every other field keeps the _user default.
_user uzivatel(int id, const std::string& name, int group, const std::string& mail) {
    _user u;
    u.id = id;
    u.name = name;
    u.group = group;
    u.mail = mail;
    return u;
}

// Recipient data of an earlier load, which every users load must reset.
void stara_data() {
    // Group 3 gets a user plus mail and mobile lists, texts and flags, so a test can tell which of
    // them a load resets and which it keeps.
    _user u = uzivatel(9, "Stary", 3, "old@x.cz");
    user_list = {u};
    list_group[3].users = {u};
    list_group[3].mail = {"old@x.cz"};
    list_group[3].mail_list = "old@x.cz";
    list_group[3].use_mail = 1;
    list_group[3].mobil = {"+420999"};
    list_group[3].mobil_list = "+420999";
    list_group[3].use_mobil = 1;
}

// Expected dump after a load that kept Stary: groups 0 to OBSLUHOVANE_SKUPINY-1 empty as
// prazdna_skupina prints them, and in the JSON form only, group 3 followed by its kept user with
// an empty mobile and the default language.
std::string dump_s_starym(bool z_json) {
    std::string skupina3 = prazdna_skupina(3, z_json);
    if (z_json) skupina3 += "-> Name: Stary\tMail: old@x.cz\tMobil: \tLanguage: default\n";
    std::string s;
    for (int g = 0; g < OBSLUHOVANE_SKUPINY; g++)
        s += g == 3 ? skupina3 : prazdna_skupina(g, z_json);
    return s + KONEC_VYPISU;
}

}  // namespace

// Both files are unusable as a whole; the old user stays in user_list and group 3, yet the group's
// mail and mobile data are cleared and the dump is still printed.
TEST(ReadUserJson, UnusableDocumentKeepsUsersButResetsGroups) {
    struct Case {
        const char* file;
        const char* message;
    } cases[] = {
        {"[{\"id\": 1,", "Failed to JSON parse users.json\n"},
        {"{\"id\": 1, \"level\": 3, \"mail\": \"new@x.cz\"}",
         "users.json: the top level is not an array, users kept\n"},
    };
    for (const Case& c : cases) {
        reset_state();
        ProjektovaSlozka slozka;
        const std::string& dir = slozka.dir;
        stara_data();
        write_file(dir + "/users.json", c.file);

        std::string out = capture_stdout(readUserJson);

        std::string hlavicka = std::string("Nacitam user.json\n") + c.message;
        EXPECT_EQ(out.rfind(hlavicka, 0), 0u) << out;
        std::string dump = "=> List list_group struct\n" + dump_s_starym(true);
        // Without this guard out.size() - dump.size() would wrap around in size_t on a short
        // output.
        ASSERT_GE(out.size(), dump.size());
        // Head and tail are compared apart, since the text between them is not pinned.
        EXPECT_EQ(radky(out.substr(out.size() - dump.size())), radky(dump)) << c.file;
        ASSERT_EQ(user_list.size(), 1u);
        EXPECT_EQ(user_list[0].name, "Stary");
        EXPECT_EQ(list_group[3].users.size(), 1u);
        EXPECT_TRUE(list_group[3].mail.empty());
        EXPECT_EQ(list_group[3].mail_list, "");
        EXPECT_EQ(list_group[3].use_mail, 0);
        EXPECT_TRUE(list_group[3].mobil.empty());
        EXPECT_EQ(list_group[3].use_mobil, 0);
    }
}

// Elements 0 to 5 each carry one field of a wrong type and are rejected whole. Users 10 and 11
// name groups outside 0 to 11, and user 14 has only empty contacts. Of the rest, user 12 goes to
// group 10, and user 13 shows that 42 becomes the name "42" and smsControl 1 the flag true.
TEST(ReadUserJson, SkipsBadElementsAndGroupsOutsideTheTable) {
    reset_state();
    ProjektovaSlozka slozka;
    const std::string& dir = slozka.dir;
    write_file(dir + "/users.json",
               R"(["user",
                   {"id": "5", "level": 1, "mail": "a@x.cz"},
                   {"id": 6, "level": [1], "mail": "b@x.cz"},
                   {"id": 7, "level": 1, "mail": {"a": 1}},
                   {"id": 8, "level": 1, "tel": ["+420"]},
                   {"id": 9, "level": 1, "mail": "c@x.cz", "smsControl": "yes"},
                   {"id": 10, "level": 12, "mail": "d@x.cz"},
                   {"id": 11, "level": -1, "tel": "+420555"},
                   {"id": 12, "level": 10, "mail": "e@x.cz", "tel": "+420666"},
                   {"id": 13, "level": 1, "mail": "f@x.cz", "name": 42, "smsControl": 1},
                   {"id": 14, "level": 1, "name": "Nikdo", "mail": "", "tel": ""}])");

    std::string out = capture_stdout(readUserJson);

    std::string start =
        "Nacitam user.json\n"
        "users.json: element 0 skipped: it is not an object\n"
        "users.json: element 1 skipped: \"id\" is not an integer\n"
        "users.json: element 2 skipped: \"level\" is not an integer\n"
        "users.json: element 3 skipped: \"mail\" is not a text\n"
        "users.json: element 4 skipped: \"tel\" is not a text\n"
        "users.json: element 5 skipped: \"smsControl\" is not a flag\n"
        "users.json: group 12 of user 10 does not exist (0 to 11), ignored\n"
        "users.json: group -1 of user 11 does not exist (0 to 11), ignored\n"
        "users.json: user 14 (Nikdo) has neither mail nor mobile number, skipped\n"
        "=> List list_group struct\n";
    EXPECT_EQ(radky(out.substr(0, start.size())), radky(start));
    // Group 10 holds its user, but the dump shows groups 0..9 only.
    EXPECT_EQ(out.find("e@x.cz"), std::string::npos);
    // Accepted users keep file order: 12, then 13.
    ASSERT_EQ(user_list.size(), 2u);
    EXPECT_EQ(user_list[0].id, 12);
    EXPECT_EQ(user_list[1].name, "42");
    EXPECT_TRUE(user_list[1].sms_control);
    ASSERT_EQ(list_group[10].users.size(), 1u);
    EXPECT_EQ(list_group[10].mail, std::vector<std::string>{"e@x.cz"});
    EXPECT_EQ(list_group[10].mail_list, "");  // slots 10 and 11 are not completed
    EXPECT_EQ(list_group[1].mail_list, "f@x.cz");
}

// A second read of the same file replaces the records of the first instead of adding to them, in
// group 2 and slot 11 alike.
TEST(ReadUserJson, LoadingTwiceKeepsEachUserOnce) {
    reset_state();
    ProjektovaSlozka slozka;
    const std::string& dir = slozka.dir;
    write_file(dir + "/users.json",
               R"([{"id": 1, "level": 2, "mail": "a@x.cz"},
                   {"id": 2, "level": 11, "tel": "+420111"}])");
    capture_stdout(readUserJson);
    capture_stdout(readUserJson);
    EXPECT_EQ(user_list.size(), 2u);
    EXPECT_EQ(list_group[2].users.size(), 1u);
    EXPECT_EQ(list_group[2].mail, std::vector<std::string>{"a@x.cz"});
    EXPECT_EQ(list_group[2].mail_list, "a@x.cz");
    EXPECT_EQ(list_group[11].users.size(), 1u);
    EXPECT_EQ(list_group[11].mobil, std::vector<std::string>{"+420111"}) << "slot 11 piles up on reload";
}

// No list.acc is written; group 3 loses its mail and mobile data, while its user record and
// user_list stay, and the dump has no user line.
TEST(ReadUser, MissingFileResetsAndPrintsEmptyGroups) {
    reset_state();
    ProjektovaSlozka slozka;
    stara_data();
    std::string out = capture_stdout(readUser);
    EXPECT_EQ(radky(out),
              radky("Nacitam list.acc\nFile list.acc not exist!\n" + dump_s_starym(false)));
    EXPECT_EQ(user_list.size(), 1u);  // list.acc makes no user records
    EXPECT_EQ(list_group[3].users.size(), 1u);
    EXPECT_EQ(list_group[3].use_mail, 0);
    EXPECT_EQ(list_group[3].mobil_list, "");
}

TEST(ReadUser, GroupOutsideTheTableAndLineWithoutContactAreReported) {
    reset_state();
    ProjektovaSlozka slozka;
    const std::string& dir = slozka.dir;
    write_file(dir + "/list.acc",
               "a;b;1;a@x.cz; \n"
               "a;b;12;b@x.cz;+420111\n"
               "a;b;1; ; \n"
               "a;b;x;c@x.cz;+420222");  // no digits: group 0; no line end
    std::string out = capture_stdout(readUser);
    std::string start =
        "Nacitam list.acc\n"
        "-->Prse file list.acc\n"
        "list.acc: group 12 on line 2 does not exist (0 to 11), ignored\n"
        "list.acc: line 3 has neither mail nor mobile number, skipped\n"
        "list.acc: group \"x\" on line 4 is no whole number, 0 is used\n"
        "..............\n";
    EXPECT_EQ(radky(out.substr(0, start.size())), radky(start));
    EXPECT_EQ(list_group[1].mail_list, "a@x.cz");
    EXPECT_EQ(list_group[0].mail_list, "c@x.cz");
    EXPECT_EQ(list_group[0].mobil_list, "+420222");
    EXPECT_EQ(out.find("b@x.cz"), std::string::npos);
}

// A worker that looks at the tables between two lock steps of a reload must
// find either the one load or the other whole, never a part of one.
TEST(ReadUserJson, ReaderNeverSeesHalfLoadedTables) {
    // File a gives three users, two in group 2 and one in group 4; file b gives one user in group
    // 2. The reader checks every view against the whole state of a or of b while 200 loads
    // alternate.
    reset_state();
    ProjektovaSlozka slozka;
    const std::string& dir = slozka.dir;
    const std::string a = dir + "/a.json", b = dir + "/b.json";
    write_file(a, R"([{"id": 1, "level": 2, "mail": "a@x.cz", "tel": "+1"},
                      {"id": 2, "level": 2, "mail": "b@x.cz", "tel": "+2"},
                      {"id": 3, "level": 4, "mail": "c@x.cz"}])");
    write_file(b, R"([{"id": 1, "level": 2, "mail": "a@x.cz"}])");
    // acc_list_json picks the file readUserJson reads; loading a first gives the reader a whole
    // state from the start.
    acc_list_json = a;
    capture_stdout(readUserJson);

    std::atomic<bool> hotovo{false};
    std::atomic<int> pohledu{0};
    // chyb is a plain int written only by the reader and read after join, which makes its writes
    // visible here.
    int chyb = 0;
    std::thread ctenar([&] {
        while (!hotovo) {
            MutexLock lock(data_mutex);
            pohledu++;
            const _group& g2 = list_group[2];
            const _group& g4 = list_group[4];
            bool cele_a = user_list.size() == 3 && g2.users.size() == 2 && g4.users.size() == 1 &&
                          g2.mail_list == "a@x.cz,b@x.cz" && g2.mobil_list == "+1,+2" &&
                          g4.use_mail == 1;
            bool cele_b = user_list.size() == 1 && g2.users.size() == 1 && g4.users.empty() &&
                          g2.mail_list == "a@x.cz" && g2.use_mobil == 0 && g4.use_mail == 0;
            if (!cele_a && !cele_b) chyb++;
        }
    });
    while (pohledu == 0) std::this_thread::yield();  // the reader runs before the loads start
    capture_stdout([&] {
        for (int i = 0; i < 200; i++) {
            acc_list_json = i % 2 ? a : b;
            readUserJson();
        }
    });
    // hotovo ends the reader's loop; the join must come before chyb is read.
    hotovo = true;
    ctenar.join();
    EXPECT_EQ(chyb, 0) << "of " << pohledu << " views";
}
