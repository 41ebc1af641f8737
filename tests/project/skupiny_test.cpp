/*
 * Checks how readGroupJson and readGroup fill the global list_group table from groups.json and
 * groups.csv. Each test calls reset_state and makes a ProjektovaSlozka whose dir receives the
 * file. It then runs the loader under capture_stdout and compares the console text and the slots.
 * Together the tests require that a load writes only the slots its file names and that later
 * entries for a group overwrite earlier ones. Each bad element or line costs one console line,
 * groups outside 0 to 11 are ignored, and an unusable document changes no slot.
 */
#include <gtest/gtest.h>

#include "notifier/project/projekt.h"
#include "projekt_pomocne.h"

// Slot 4 is filled beforehand and no element names it, so it must keep "stara" and 9; the first
// element has no groupNo and still lands in slot 0.
TEST(ReadGroupJson, FillsSlotsWithoutResetting) {
    reset_state();
    ProjektovaSlozka slozka;
    const std::string& dir = slozka.dir;
    list_group[4].groupname = "stara";
    list_group[4].max_severity = 9;
    write_file(dir + "/groups.json",
               R"([{"name": "Bez cisla", "reportingMaxSeverity": 2},
                   {"groupNo": 3, "name": "Prvni", "reporting": true},
                   {"groupNo": 3, "name": "Druha", "reportingMaxSeverity": 7, "reporting": false},
                   {"groupNo": 10, "name": "Desata", "reporting": true},
                   {"groupNo": 6, "name": 15, "reportingMaxSeverity": 1.0, "reporting": 1}])");

    std::string out = capture_stdout(readGroupJson);

    EXPECT_EQ(out, "Nacitam groups.json\n");
    EXPECT_EQ(list_group[0].groupname, "Bez cisla");
    EXPECT_EQ(list_group[0].max_severity, 2);
    EXPECT_EQ(list_group[3].groupname, "Druha");  // the last entry of a group wins
    EXPECT_EQ(list_group[3].max_severity, 7);
    EXPECT_EQ(list_group[3].periodic_mail, 0);
    EXPECT_EQ(list_group[4].groupname, "stara");
    EXPECT_EQ(list_group[4].max_severity, 9);
    EXPECT_EQ(list_group[10].groupname, "Desata");
    EXPECT_EQ(list_group[10].periodic_mail, 1);
    // Loose types are accepted: the number 15 becomes the name "15", 1.0 counts as severity 1 and
    // reporting 1 as true.
    EXPECT_EQ(list_group[6].groupname, "15");
    EXPECT_EQ(list_group[6].max_severity, 1);
    EXPECT_EQ(list_group[6].periodic_mail, 1);
}

// One wrong field rejects the whole element, so slot 2, named only by rejected elements, stays
// empty even where the groupNo itself was valid.
TEST(ReadGroupJson, SkipsBadElementsWithOneLineEach) {
    reset_state();
    ProjektovaSlozka slozka;
    const std::string& dir = slozka.dir;
    write_file(dir + "/groups.json",
               R"([7,
                   {"groupNo": "2", "name": "Text cislo"},
                   {"groupNo": 2, "name": ["a"]},
                   {"groupNo": 2, "reportingMaxSeverity": "vysoka"},
                   {"groupNo": 2, "reporting": "yes"},
                   {"groupNo": 12, "name": "Mimo"},
                   {"groupNo": -1, "name": "Zaporna"},
                   {"groupNo": 1, "name": "Dobra"}])");

    std::string out = capture_stdout(readGroupJson);

    EXPECT_EQ(radky(out),
              radky("Nacitam groups.json\n"
                    "groups.json: element 0 skipped: it is not an object\n"
                    "groups.json: element 1 skipped: \"groupNo\" is not an integer\n"
                    "groups.json: element 2 skipped: \"name\" is not a text\n"
                    "groups.json: element 3 skipped: \"reportingMaxSeverity\" is not an integer\n"
                    "groups.json: element 4 skipped: \"reporting\" is not a flag\n"
                    "groups.json: group 12 does not exist (0 to 11), ignored\n"
                    "groups.json: group -1 does not exist (0 to 11), ignored\n"));
    EXPECT_EQ(list_group[1].groupname, "Dobra");
    EXPECT_EQ(list_group[2].groupname, "");
}

TEST(ReadGroupJson, UnusableDocumentChangesNothing) {
    struct Case {
        const char* file;
        const char* expected_start;
    } cases[] = {
        {"[{\"groupNo\": 1, ", "Nacitam groups.json\nFailed to JSON parse groups.json\n* Line 1"},
        {"{\"groupNo\": 1, \"name\": \"Objekt\"}",
         "Nacitam groups.json\ngroups.json: the top level is not an array, nothing loaded\n"},
    };
    for (const Case& c : cases) {
        reset_state();
        ProjektovaSlozka slozka;
        const std::string& dir = slozka.dir;
        list_group[1].groupname = "stara";
        write_file(dir + "/groups.json", c.file);
        std::string out = capture_stdout(readGroupJson);
        // rfind with position 0 matches only at the start, so this checks a prefix; the parse
        // error goes on with text not pinned here.
        EXPECT_EQ(out.rfind(c.expected_start, 0), 0u) << out;
        EXPECT_EQ(list_group[1].groupname, "stara") << c.file;
    }
}

// Fields split by ";" read as group, severity, YES or NO, then name, and fields after the name are
// ignored. Empty fields are dropped, so "2;;;4;YES;Dva" reads as 2;4;YES;Dva. "3;1;YES" has no
// name and is skipped without a message.
TEST(ReadGroup, ReadsTheCsvLines) {
    reset_state();
    ProjektovaSlozka slozka;
    const std::string& dir = slozka.dir;
    list_group[4].groupname = "stara";
    write_file(dir + "/groups.csv",
               "1;1;YES;Hlavicka\n"
               "1;3;YES;Jedna;navic\n"
               "x;6;NO;Nula\n"
               "2;;;4;YES;Dva\n"
               "3;1;YES\n"
               "12;1;YES;Mimo\n"
               "11;8;NO;Jedenact");  // no line end after the last line

    std::string out = capture_stdout(readGroup);

    // The output starts with the full path of the file; only the group "x" and group 12 lines add
    // messages.
    EXPECT_EQ(radky(out), radky(dir + "/groups.csv\n" +
                                "Nacitam groups.csv\n"
                                "Prse file groups.csv\n"
                                "groups.csv: group \"x\" on line 3 is no whole number, 0 is used\n"
                                "groups.csv: group 12 does not exist (0 to 11), ignored\n"));
    EXPECT_EQ(list_group[1].groupname, "Jedna");
    EXPECT_EQ(list_group[1].max_severity, 3);
    EXPECT_EQ(list_group[1].periodic_mail, 1);
    EXPECT_EQ(list_group[0].groupname, "Nula");  // a group number without digits is 0
    EXPECT_EQ(list_group[0].max_severity, 6);
    EXPECT_EQ(list_group[2].groupname, "Dva");  // empty fields do not exist
    EXPECT_EQ(list_group[2].max_severity, 4);
    EXPECT_EQ(list_group[3].groupname, "");  // three fields: skipped
    EXPECT_EQ(list_group[4].groupname, "stara");
    EXPECT_EQ(list_group[11].groupname, "Jedenact");
    EXPECT_EQ(list_group[11].max_severity, 8);
}

// No groups.csv is written; the message names group.csv as printed, and slot 1 keeps its earlier
// value.
TEST(ReadGroup, MissingFileIsReported) {
    reset_state();
    ProjektovaSlozka slozka;
    const std::string& dir = slozka.dir;
    list_group[1].groupname = "stara";
    std::string out = capture_stdout(readGroup);
    EXPECT_EQ(out, dir + "/groups.csv\nNacitam groups.csv\nFile group.csv not exist!\n");
    EXPECT_EQ(list_group[1].groupname, "stara");
}

// The named slots are those of the last read alone: a reload that names
// other groups, or loads nothing, replaces them, while the slots keep their
// values.
TEST(ReadGroupJson, NamedSlotsAreThoseOfTheLastRead) {
    reset_state();
    ProjektovaSlozka slozka;
    const std::string soubor = slozka.dir + "/groups.json";
    struct Case {
        const char* obsah;
        // Expected group numbers after each read, ascending and each once: 3, 1, 3 gives {1, 3}.
        std::vector<int> jmenovane;
    } cases[] = {
        {R"([{"groupNo": 3, "name": "a"}, {"groupNo": 1, "name": "b"}, {"groupNo": 3, "name": "c"}])", {1, 3}},
        {R"([{"groupNo": 11, "name": "d"}, {"groupNo": 0, "name": "e"}])", {0, 11}},
        {"not json", {}},
        {R"([{"groupNo": 5, "name": "f"}])", {5}},
        {R"({"groupNo": 5})", {}},
    };
    // The cases share one file without reset_state, so each read follows the one before; the "not
    // json" and object cases must empty the named set.
    for (const Case& c : cases) {
        write_file(soubor, c.obsah);
        capture_stdout(readGroupJson);
        EXPECT_EQ(nactene_skupiny(), c.jmenovane) << c.obsah;
    }
    EXPECT_EQ(list_group[3].groupname, "c") << "a slot the file no longer names keeps its values";
    // The tables are globals, so they are reset for whatever test runs next.
    reset_state();
}
