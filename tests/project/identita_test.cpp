/*
 * Tests how nacti_projekt takes the project ID, first from setting.json and otherwise from
 * setting.txt, and that the readers readProjectIdJson and readProjectId return an ID without
 * setting the global projectID. Each case resets state, builds a fresh project folder and writes
 * the files. It then checks the captured console output and projectID. The global is set to "prev"
 * first, so each case shows that the load always replaces the earlier value, even with an empty
 * one.
 */
#include <gtest/gtest.h>

#include "notifier/project/projekt.h"
#include "projekt_pomocne.h"

// setting.json is read through nacti_projekt, which also sets projectID.
TEST(ProjectIdentity, FromSettingJson) {
    // A numeric ID becomes its text, and a text ID is kept exactly, spaces and "&" included. A
    // missing key gives an empty ID. An object value or a non-object top level gives an empty ID
    // plus one line.
    struct Case {
        const char* file;
        const char* id;
        const char* output;
    } cases[] = {
        {R"({"projectID": 7})", "7", "Nacitam setting.json\nProject ID: 7\n"},
        {R"({"projectID": " prj&x=1 ", "other": [1]})", " prj&x=1 ",
         "Nacitam setting.json\nProject ID:  prj&x=1 \n"},
        {R"({"name": "bez id"})", "", "Nacitam setting.json\nProject ID: \n"},
        {R"({"projectID": {"a": 1}})", "",
         "Nacitam setting.json\n"
         "setting.json: \"projectID\" is not a text or number, no project ID\n"},
        {R"(["abc"])", "",
         "Nacitam setting.json\nsetting.json: the top level is not an object, no project ID\n"},
    };
    for (const Case& c : cases) {
        reset_state();
        ProjektovaSlozka slozka;
        const std::string& dir = slozka.dir;
        projectID = "prev";
        write_file(dir + "/setting.json", c.file);
        // setting.txt beside setting.json is never read: no case shows 99.
        write_file(dir + "/setting.txt", "projectID 99\n");  // ignored beside setting.json
        std::string out = capture_stdout(nacti_projekt);
        EXPECT_EQ(out, c.output) << c.file;
        EXPECT_EQ(projectID, c.id) << c.file;
    }
}

TEST(ProjectIdentity, UnparsableSettingJsonEmptiesTheId) {
    reset_state();
    ProjektovaSlozka slozka;
    const std::string& dir = slozka.dir;
    projectID = "prev";
    write_file(dir + "/setting.json", "{\"projectID\": ");
    std::string out = capture_stdout(nacti_projekt);
    EXPECT_EQ(out.rfind("Nacitam setting.json\nFailed to JSON parse setting.json\n* Line 1", 0), 0u)
        << out;
    EXPECT_EQ(projectID, "");
}

// Without setting.json, setting.txt is read as a decimal whole number and projectID gets its
// normalised text, so "0042" becomes "42". A non-number or an empty value gives 0 with a line,
// while a file without the key gives 0 silently.
TEST(ProjectIdentity, FromSettingTxtAsDecimalText) {
    struct Case {
        const char* file;
        const char* id;
        std::string line;  // the problem line, if any
    } cases[] = {
        {"projectID 0042\n", "42", ""},
        {"projectID abc\n", "0", "setting.txt: projectID \"abc\" is no whole number, 0 is used\n"},
        {"projectID -3\n", "-3", ""},
        {"projectID 0\n", "0", ""},
        {"projectID \n", "0", "setting.txt: projectID \"\" is no whole number, 0 is used\n"},
        {"other 5\n", "0", ""},
    };
    for (const Case& c : cases) {
        reset_state();
        ProjektovaSlozka slozka;
        const std::string& dir = slozka.dir;
        write_file(dir + "/setting.txt", c.file);
        std::string out = capture_stdout(nacti_projekt);
        EXPECT_EQ(out, "Nacitam setting.txt\n" + c.line + "Project ID: " + c.id + "\n") << c.file;
        EXPECT_EQ(projectID, c.id) << c.file;
    }
}

// Both readers run inside one capture. projectID still reading "prev" shows that neither of them
// stores what it returns.
TEST(ProjectIdentity, ReadersReturnWithoutSettingProjectId) {
    reset_state();
    ProjektovaSlozka slozka;
    const std::string& dir = slozka.dir;
    projectID = "prev";
    write_file(dir + "/setting.json", R"({"projectID": "abc"})");
    write_file(dir + "/setting.txt", "projectID 12\n");
    std::string json_id;
    int txt_id = 0;
    capture_stdout([&] {
        json_id = readProjectIdJson();
        txt_id = readProjectId();
    });
    EXPECT_EQ(json_id, "abc");
    EXPECT_EQ(txt_id, 12);
    EXPECT_EQ(projectID, "prev");
}
