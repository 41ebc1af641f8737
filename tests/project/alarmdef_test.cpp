/*
 * Tests the loading of alarm definitions into alarm_def_map, and of group membership into
 * list_group, from cas.json or the semicolon-separated cas.csv. The fixture resets global state
 * and points both file paths into a fresh temporary directory. Its helpers write a text and then
 * run the matching reader under stdout capture, so each test checks both the printed lines and the
 * resulting globals. Cases cover fields and translations, reloads that replace definitions, bad or
 * wrongly typed input that is kept or skipped, the CSV field shift, and the JSON file being
 * preferred over the CSV by nacti_projekt.
 */
#include <gtest/gtest.h>

#include "knihovny/konzole.h"
#include "notifier/project/projekt.h"
#include "notifier/tervana.h"
#include "testutil.h"

namespace {

class AlarmDef : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        // State is reset before the paths are set, so definitions and group lists from an earlier
        // test cannot leak in; each test then reads only files in its own directory.
        reset_state();
        dir = temp_dir();
        cas_list_json = dir + "/cas.json";
        cas_list = dir + "/cas.csv";
    }
    std::string load_json(const std::string& text) {
        write_file(cas_list_json, text);
        return capture_stdout(readAlarmDefJson);
    }
    std::string load_csv(const std::string& text) {
        write_file(cas_list, text);
        return capture_stdout(readAlarmDef);
    }
    // Returns a copy of group g's alarm list, where g is the index into an element's "group"
    // array, counted from 0.
    std::vector<int32_t> ids(int g) { return list_group[g].alarm_ids; }
};

TEST_F(AlarmDef, JsonDefinitionsTranslationsAndGroups) {
    // The group array's positions are group slots: [false, true, true] puts 17 in groups 1 and 2.
    // smsAct 1 reads as true, and null smsAck as false. The number 5 in areaLangs becomes the text
    // "5", and an unknown key such as "extra" is ignored. An element without an id is stored under
    // 0.
    std::string out = load_json(R"([
        {"id": 17, "group": [false, true, true], "severity": 3, "area": "Hall", "message": "Pump failure",
         "device": "P1", "tag": "pump1.fail", "email": true, "smsAct": 1, "smsDeact": false, "smsAck": null,
         "messageLangs": {"fr": "Panne", "de": "Pumpenausfall"}, "areaLangs": {"en": 5}, "extra": [1]},
        // comments are accepted
        {"severity": 1, "message": "no id"},
        {"id": 18, "group": [true]}
    ])");
    EXPECT_EQ(out, "Nacitam cas.json\n");
    ASSERT_EQ(alarm_def_map.size(), 3u);
    const _alarm_def& d = alarm_def_map[17];
    EXPECT_EQ(d.severity, 3);
    EXPECT_EQ(d.area, "Hall");
    EXPECT_EQ(d.message, "Pump failure");
    EXPECT_EQ(d.device, "P1");
    EXPECT_EQ(d.tag, "pump1.fail");
    EXPECT_TRUE(d.email);
    EXPECT_TRUE(d.smsact);
    EXPECT_FALSE(d.smsdeact);
    EXPECT_FALSE(d.smsack);
    // Translations are ordered by language key, so "de" comes before "fr" even though "fr" is
    // written first.
    ASSERT_EQ(d.messageLangs.size(), 2u);  // ascending by language key
    EXPECT_EQ(d.messageLangs[0].lang, "de");
    EXPECT_EQ(d.messageLangs[1].text, "Panne");
    ASSERT_EQ(d.areaLangs.size(), 1u);
    EXPECT_EQ(d.areaLangs[0].text, "5");
    EXPECT_TRUE(d.deviceLangs.empty());
    EXPECT_EQ(alarm_def_map[0].message, "no id");
    EXPECT_EQ(ids(0), std::vector<int32_t>({18}));
    EXPECT_EQ(ids(1), std::vector<int32_t>({17}));
    EXPECT_EQ(ids(2), std::vector<int32_t>({17}));
}

TEST_F(AlarmDef, ReloadReplacesDefinitionsAndRebuildsGroups) {
    load_json(R"([{"id": 1, "message": "old", "group": [true]}, {"id": 2, "group": [true]}])");
    // Slot 11 is seeded by hand to show that a reload clears slots no element names.
    list_group[11].alarm_ids = {9};
    // An id named twice: the later definition wins, both memberships stay.
    load_json(R"([{"id": 1, "message": "first", "group": [true]}, {"id": 1, "message": "new", "group": [false, true]}])");
    EXPECT_EQ(alarm_def_map[1].message, "new");
    EXPECT_EQ(alarm_def_map.count(2), 0u) << "a definition the file no longer holds is gone";
    EXPECT_EQ(ids(0), std::vector<int32_t>({1}));
    EXPECT_EQ(ids(1), std::vector<int32_t>({1}));
    // Slots 10 and 11 are rebuilt like the others: reloads never pile up ids.
    EXPECT_EQ(ids(11), std::vector<int32_t>());
    // Twelve flags reach slots 10 and 11, the highest valid slots. The text is loaded twice to
    // show that a second load does not duplicate the ids.
    const std::string s_jedenactkou = R"([{"id": 5, "group": [false, false, false, false, false, false,
                                                              false, false, false, false, true, true]}])";
    load_json(s_jedenactkou);
    load_json(s_jedenactkou);
    EXPECT_EQ(ids(10), std::vector<int32_t>({5}));
    EXPECT_EQ(ids(11), std::vector<int32_t>({5}));
}

TEST_F(AlarmDef, BadJsonKeepsWhatWasLoaded) {
    load_json(R"([{"id": 1, "message": "kept", "group": [true]}])");
    struct Case {
        const char* name;
        std::string text;
        std::string out_prefix;
    } cases[] = {
        {"not JSON", "[{\"id\": 1,", "Nacitam cas.json\nFailed to JSON parse cas.json\n* Line 1"},
        {"top level object", "{\"id\": 2}", "Nacitam cas.json\ncas.json: the top level is not an array, nothing loaded\n"},
    };
    for (const Case& c : cases) {
        std::string out = load_json(c.text);
        // rfind with position 0 returns 0 only when the output starts with the prefix.
        EXPECT_EQ(out.rfind(c.out_prefix, 0), 0u) << c.name << "\n" << out;
        EXPECT_EQ(alarm_def_map[1].message, "kept") << c.name;
        EXPECT_EQ(ids(0), std::vector<int32_t>({1})) << c.name;
    }
    std::string out = capture_stdout([&] {
        // A missing file prints the same parse failure line as broken JSON, and the earlier
        // definitions stay loaded.
        cas_list_json = dir + "/missing.json";
        readAlarmDefJson();
    });
    EXPECT_EQ(out.rfind("Nacitam cas.json\nFailed to JSON parse cas.json\n", 0), 0u) << out;
}

TEST_F(AlarmDef, WronglyTypedElementsAreSkippedWithOneLine) {
    // Each bad element is dropped with one line naming its index and its first wrongly typed
    // field; 1.5e20 counts as not an integer. An out-of-range group is different: alarm 10 is kept
    // and only slot 12 is ignored, while its flag at index 11 still puts it in group 11.
    std::string out = load_json(R"([
        5,
        {"id": "seven"},
        {"id": 3, "group": {"0": true}},
        {"id": 4, "group": ["yes"]},
        {"id": 5, "messageLangs": ["en"]},
        {"id": 6, "messageLangs": {"en": {"t": 1}}},
        {"id": 7, "severity": 1.5e20},
        {"id": 8, "message": ["a"]},
        {"id": 9, "email": "true"},
        {"id": 10, "group": [false, false, false, false, false, false, false, false, false, false, false, true, true]},
        {"id": 11, "group": [true], "message": "good"}
    ])");
    EXPECT_EQ(out,
              "Nacitam cas.json\n"
              "cas.json: element 0 skipped: it is not an object\n"
              "cas.json: element 1 skipped: \"id\" is not an integer\n"
              "cas.json: element 2 skipped: \"group\" is not an array\n"
              "cas.json: element 3 skipped: \"group\" holds a value that is not a flag\n"
              "cas.json: element 4 skipped: \"messageLangs\" is not an object of texts\n"
              "cas.json: element 5 skipped: \"messageLangs\" is not an object of texts\n"
              "cas.json: element 6 skipped: \"severity\" is not an integer\n"
              "cas.json: element 7 skipped: \"message\" is not a text\n"
              "cas.json: element 8 skipped: \"email\" is not a flag\n"
              "cas.json: group 12 of alarm 10 does not exist (0 to 11), ignored\n");
    // Only alarms 10 and 11 survive the skipped elements.
    EXPECT_EQ(alarm_def_map.size(), 2u);
    EXPECT_EQ(alarm_def_map[11].message, "good");
    EXPECT_EQ(ids(11), std::vector<int32_t>({10}));
    EXPECT_EQ(ids(0), std::vector<int32_t>({11}));
}

// 27 fields: severity, area, message, device, tag, 7 unread, 4 flags,
// 10 group memberships, id.
std::string radek(const std::string& flags, const std::string& groups, const std::string& id,
                  const std::string& message = "Pump failure") {
    // The flags argument fills four fields and groups fills ten, so a row has 27 fields with the
    // id last.
    return "2;Hall;" + message + ";P1;tag1;a;b;c;d;e;f;g;" + flags + ";" + groups + ";" + id + "\n";
}
const std::string zadne = "NO;NO;NO;NO;NO;NO;NO;NO;NO;NO";

TEST_F(AlarmDef, CsvFieldsFlagsAndGroups) {
    // The first line is always dropped as a header. "x18" is stored as id 0 with a warning, the
    // three-field line is skipped without one, and "21\r" still reads as 21. Flags are true only
    // for exactly "YES", which puts 17 in groups 1 and 9.
    std::string out = load_csv(radek("YES;YES;NO;NO", zadne, "1") +  // header, dropped though it holds data
                               radek("YES;NO;YES;yes", "NO;YES;NO;NO;NO;NO;NO;NO;NO;YES", "17") +
                               radek("NO;YES; YES;YES ", "YES;NO;NO;NO;NO;NO;NO;NO;NO;NO", "x18") +
                               "1;too;short\n" + radek("YES;NO;NO;NO", zadne, "20", "  spaced text ") +
                               radek("YES;NO;NO;NO", "YES;NO;NO;NO;NO;NO;NO;NO;NO;NO", "21\r"));
    EXPECT_EQ(out, "Nacitam cas.csv\nPrse file cas.csv\ncas.csv: id \"x18\" on line 3 is no whole number, 0 is used\n");
    EXPECT_EQ(alarm_def_map.count(1), 0u);
    const _alarm_def& d = alarm_def_map[17];
    EXPECT_EQ(d.severity, 2);
    EXPECT_EQ(d.area, "Hall");
    EXPECT_EQ(d.message, "Pump failure");
    EXPECT_EQ(d.device, "P1");
    EXPECT_EQ(d.tag, "tag1");
    EXPECT_TRUE(d.email);
    EXPECT_FALSE(d.smsact);
    EXPECT_TRUE(d.smsdeact);
    EXPECT_FALSE(d.smsack) << "lower case is false";
    // Alarm 0 is the row whose id was "x18".
    EXPECT_FALSE(alarm_def_map[0].smsdeact) << "a leading space is false";
    EXPECT_FALSE(alarm_def_map[0].smsack) << "a trailing space is false";
    EXPECT_EQ(alarm_def_map[20].message, "  spaced text ");
    // Group 0 holds alarm 0 (the "x18" row) and alarm 21.
    EXPECT_EQ(ids(0), std::vector<int32_t>({0, 21}));
    EXPECT_EQ(ids(1), std::vector<int32_t>({17}));
    EXPECT_EQ(ids(9), std::vector<int32_t>({17}));
    EXPECT_TRUE(alarm_def_map[17].messageLangs.empty());
}

TEST_F(AlarmDef, CsvEmptyFieldShiftsTheRest) {
    // An empty field vanishes: 27 written fields become 26 and the line is skipped.
    load_csv("header\n" + radek("YES;NO;NO;NO", zadne, "5", ""));
    EXPECT_TRUE(alarm_def_map.empty());
    // With a 28th field written, the shift makes it the id.
    load_csv("header\n2;;Pump;P1;tag1;a;b;c;d;e;f;g;YES;NO;NO;NO;" + zadne + ";31;32\n");
    ASSERT_EQ(alarm_def_map.size(), 1u);
    EXPECT_EQ(alarm_def_map.begin()->second.area, "Pump");
    EXPECT_EQ(alarm_def_map.begin()->first, 32);
}

TEST_F(AlarmDef, MissingCsvEmptiesTheGroupsAlarmLists) {
    // The group list is seeded so the missing file's effect, an emptied list, can be seen.
    list_group[3].alarm_ids = {4};
    std::string out = capture_stdout(readAlarmDef);
    EXPECT_EQ(out, "Nacitam cas.csv\nFile cas.csv not exist!\n");
    EXPECT_TRUE(ids(3).empty());
}

TEST_F(AlarmDef, JsonFileWinsOverCsv) {
    write_file(cas_list_json, R"([{"id": 1, "message": "from json"}])");
    write_file(cas_list, "h\n" + radek("YES;NO;NO;NO", zadne, "2"));
    // nacti_projekt loads from the JSON file whenever it exists, so the CSV row for id 2 never
    // appears.
    capture_stdout(nacti_projekt);
    EXPECT_EQ(alarm_def_map.size(), 1u);
    EXPECT_EQ(alarm_def_map[1].message, "from json");
}

}  // namespace

// A reload after a definition was taken out of the project: the id is gone,
// so an alarm of it is neither mailed nor sent by SMS any more; a file that
// does not parse keeps what was loaded.
TEST_F(AlarmDef, ReloadDropsRemovedDefinitions) {
    // The second load leaves out id 2, and the final unparsable text keeps the two loaded
    // definitions.
    load_json(R"([{"id": 1, "email": true}, {"id": 2, "smsAct": true}, {"id": 3}])");
    ASSERT_EQ(alarm_def_map.size(), 3u);
    load_json(R"([{"id": 1, "email": true}, {"id": 3}])");
    EXPECT_EQ(alarm_def_map.count(2), 0u);
    EXPECT_EQ(alarm_def_map.size(), 2u);
    EXPECT_TRUE(alarm_def_map.at(1).email);
    load_json("[{");
    EXPECT_EQ(alarm_def_map.size(), 2u);
}
