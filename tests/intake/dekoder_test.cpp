/*
 * Feeds JSON history and link documents to json_parse and checks three things: what it prints,
 * which alarms land in fronta_mail, and where it leaves the time cursor held in last_timestamp and
 * last_timestamp_ms. The fixture defines one alarm, 17, that asks for mail and SMS activation, and
 * sets the cursor to 1000.0. zaznam and dokument build the documents. Table tests call SetUp again
 * for each case, so every case starts from that same state with a fresh History. A History kept
 * across calls is what lets a record already notified be recognised and not routed twice.
 */
#include <gtest/gtest.h>

#include <memory>

#include "notifier/intake/intake.h"
#include "notifier/tervana.h"
#include "test_services.h"
#include "testutil.h"

namespace {

class Dekoder : public ::testing::Test {
protected:
    TestServices sluzby;
    std::unique_ptr<History> historie;  // a fresh one per case, as a start without a journal
    // reset_state runs first, so queues, definitions and a cursor left by an earlier test or case
    // do not leak in. The definition of 17 and the cursor 1000.0 are set after it.
    void SetUp() override {
        reset_state();
        historie = std::make_unique<History>();
        _alarm_def def;
        def.id = 17;
        def.severity = 3;
        def.area = "Pumps";
        def.message = "Pump failure";
        def.device = "P1";
        def.email = true;
        def.smsact = true;
        alarm_def_map[17] = def;
        last_timestamp = 1000;
        last_timestamp_ms = 0;
    }
};

// One record of alarm `id` in state `stat`, dated `s`.`us` by that state.
std::string zaznam(int id, int stat, long s, long us) {
    // States 0 and 1 are dated by dtm and atm, and every other state falls to acktm. For example,
    // zaznam(17, 8, 1003, 0) gives {"id":17,"cell":{"stat":8,"acktm":[1003,0]}}.
    const char* pole = stat == 0 ? "dtm" : stat == 1 ? "atm" : "acktm";
    return "{\"id\":" + std::to_string(id) + ",\"cell\":{\"stat\":" + std::to_string(stat) + ",\"" + pole +
           "\":[" + std::to_string(s) + "," + std::to_string(us) + "]}}";
}

std::string dokument(std::initializer_list<std::string> zaznamy) {
    std::string d = "{\"d\":[";
    // A comma goes before each record except the first, which is found by the text still ending in
    // '['. An empty list gives {"d":[]}.
    for (const std::string& z : zaznamy) d += (d.back() == '[' ? "" : ",") + z;
    return d + "]}";
}

TEST_F(Dekoder, WritesTheDocumentAndTheEventDump) {
    std::string doc =
        "{\"d\":[{\"id\":17,\"cell\":{\"acktm\":[0,0],\"ackv\":0,\"atm\":[1765890000,250],"
        "\"av\":2.5,\"dtm\":[0,0],\"dv\":0,\"stat\":1,\"user\":\"bob\"}}]}";
    // json_parse echoes the document, reports the routing to both queues and dumps the record with
    // the definition's area, device and severity filled in. Times print as seconds.microseconds
    // followed by a double in brackets.
    std::string out = capture_stdout([&] { json_parse(sluzby.services, *historie, doc); });
    EXPECT_EQ(out,
              "JSON : " + doc +
                  "\n"
                  ":: Check alarm (sms,email) if configured for queue...\n"
                  "::-> Saving MAIL into fronta_mail\n"
                  "::-> Saving SMS ACTIVATION into fronta_sms\n"
                  "---------------NEW ALARM-----------------------\n"
                  "id: 17\n"
                  "acktm: 0.0(0)\n"
                  "ackv: 0\n"
                  "area: Pumps\n"
                  "atm: 1765890000.250(1.76589e+09)\n"
                  "av: 2.5\n"
                  "dev: P1\n"
                  "dtm: 0.0(0)\n"
                  "dv: 0\n"
                  "stat: 1\n"
                  "sv: 3\n"
                  "user: bob\n"
                  "--------------------------------------------\n");
    ASSERT_EQ(fronta_mail.size(), 1u);
    EXPECT_EQ(fronta_mail.front().msg, "Pump failure");
    EXPECT_EQ(fronta_mail.front().av, 2.5);
    // The cursor takes the record's atm, the dating time for state 1.
    EXPECT_EQ(last_timestamp, 1765890000);
    EXPECT_EQ(last_timestamp_ms, 250);
}

// Every case starts from the cursor 1000.0. A record at 991.0 is still routed while one at
// 989.999999 is not, so records a little older than the cursor are checked again. Routing and
// moving the cursor are separate: the state-3 record moves it to 2000 without being routed. The
// cursor keeps the latest time seen rather than the last record's, so 1009 then 1001 leaves it at
// 1009.
TEST_F(Dekoder, NewEventsAndTheCursor) {
    struct Case {
        const char* name;
        std::string doc;
        size_t routed;  // entries in fronta_mail afterwards
        int64_t s, us;  // cursor afterwards
    } cases[] = {
        {"two activations are routed, the cursor at the second",
         dokument({zaznam(17, 1, 1001, 5), zaznam(17, 1, 1002, 7)}), 2, 1002, 7},
        // The cursor is the last record's time itself: a record written later
        // with that time is fetched and notified.
        {"a time equal to the cursor not notified yet is new", dokument({zaznam(17, 1, 1000, 0)}), 1, 1000, 0},
        {"one microsecond after the cursor is new", dokument({zaznam(17, 1, 1000, 1)}), 1, 1000, 1},
        {"a record written late within the overlap is new", dokument({zaznam(17, 1, 991, 0)}), 1, 1000, 0},
        {"a record before the overlap is not", dokument({zaznam(17, 1, 989, 999999)}), 0, 1000, 0},
        {"a last record of state 3 is skipped and the cursor passes it",
         dokument({zaznam(17, 1, 1005, 0), "{\"id\":17,\"cell\":{\"stat\":3,\"atm\":[2000,0]}}"}), 1, 2000, 0},
        {"an older last record does not move the cursor back",
         dokument({zaznam(17, 1, 1009, 0), zaznam(17, 0, 1001, 0)}), 2, 1009, 0},
        {"state 8 is dated by the acknowledge time", dokument({zaznam(17, 8, 1003, 0)}), 1, 1003, 0},
        {"microseconds stay microseconds", dokument({zaznam(17, 2, 1004, 999999)}), 1, 1004, 999999},
        {"an empty document changes nothing", "{\"d\":[]}", 0, 1000, 0},
        // Without its dating time a record must not send the cursor to 1970.
        {"a last record without its dating time leaves the cursor",
         dokument({zaznam(17, 1, 1005, 0), "{\"id\":18,\"cell\":{\"stat\":1}}"}), 1, 1005, 0},
        {"a dating time of null is missing",
         dokument({zaznam(17, 1, 1005, 0), "{\"id\":17,\"cell\":{\"stat\":0,\"dtm\":null,\"atm\":[1006,0]}}"}), 1,
         1005, 0},
        {"a record without cell has no dating time", dokument({"{\"id\":17}"}), 0, 1000, 0},
        {"a document without d changes nothing", "{}", 0, 1000, 0},
    };
    for (const Case& c : cases) {
        // SetUp restores the fixture state and a fresh History, so no case sees the records routed
        // by the one before.
        SetUp();
        capture_stdout([&] { json_parse(sluzby.services, *historie, c.doc); });
        EXPECT_EQ(fronta_mail.size(), c.routed) << c.name;
        EXPECT_EQ(last_timestamp, c.s) << c.name;
        EXPECT_EQ(last_timestamp_ms, c.us) << c.name;
    }
}

// A record pushed over the link is notified at once but leaves the cursor:
// the history may hold older records that were not fetched yet. When the
// history then brings the same record, nobody is notified twice.
TEST_F(Dekoder, LinkRecordsAreNotifiedOnceAndLeaveTheCursor) {
    // Zdroj::linka marks the document as pushed over the link: the record goes to fronta_mail at
    // once, yet the cursor stays at 1000.0.
    capture_stdout([&] { json_parse(sluzby.services, *historie, dokument({zaznam(17, 2, 1010, 0)}), Zdroj::linka); });
    EXPECT_EQ(fronta_mail.size(), 1u);
    EXPECT_EQ(last_timestamp, 1000);
    EXPECT_EQ(last_timestamp_ms, 0);

    // Without the source argument the document is read as history. The state-2 record at 1010.0
    // matches the one notified from the link, so only the activation at 1005.0 is added, and the
    // cursor still moves to 1010.0.
    std::string out =
        capture_stdout([&] { json_parse(sluzby.services, *historie, dokument({zaznam(17, 1, 1005, 0), zaznam(17, 2, 1010, 0)})); });
    ASSERT_EQ(fronta_mail.size(), 2u) << "the older activation is fetched, the acknowledgement not again";
    EXPECT_EQ(fronta_mail.back().stat, 1);
    EXPECT_NE(out.find("JSON: record 1 (alarm 17, state 2) was notified already\n"), std::string::npos) << out;
    EXPECT_EQ(last_timestamp, 1010);
    EXPECT_EQ(last_timestamp_ms, 0);

    // Another state or another time is another event.
    capture_stdout([&] { json_parse(sluzby.services, *historie, dokument({zaznam(17, 0, 1011, 0), zaznam(17, 2, 1010, 5)}), Zdroj::linka); });
    // State 0 at 1011 and state 2 at 1010.000005 each differ from the notified record in state or
    // time, so both are routed: 2 + 2 = 4.
    EXPECT_EQ(fronta_mail.size(), 4u);
    // So is the same record after the events were forgotten (a start without
    // a journal).
    historie = std::make_unique<History>();
    // The record at 1010.000005 was routed just above. With a fresh History it is routed again,
    // which shows the duplicate check lives in the History.
    capture_stdout([&] { json_parse(sluzby.services, *historie, dokument({zaznam(17, 2, 1010, 5)})); });
    EXPECT_EQ(fronta_mail.size(), 5u);
}

TEST_F(Dekoder, RecordsAreTestedAgainstTheCursorOfTheirDocument) {
    // The first record moves nothing: the second is compared with the old cursor.
    capture_stdout([&] { json_parse(sluzby.services, *historie, dokument({zaznam(17, 1, 1010, 0), zaznam(17, 1, 1005, 0)})); });
    EXPECT_EQ(fronta_mail.size(), 2u);
    // The same range asked again is not routed again.
    last_timestamp = 1010;
    last_timestamp_ms = 1;
    capture_stdout([&] { json_parse(sluzby.services, *historie, dokument({zaznam(17, 1, 1010, 0)})); });
    EXPECT_EQ(fronta_mail.size(), 2u);
}

TEST_F(Dekoder, RecordWithoutDatingTimeIsReportedWithOneLine) {
    std::string out = capture_stdout([&] { json_parse(sluzby.services, *historie, dokument({"{\"id\":18,\"cell\":{\"stat\":1}}"})); });
    // A state-1 record without atm gets one line naming its index 0 and alarm 18, and the cursor
    // stays at 1000.0.
    EXPECT_NE(out.find("JSON: record 0 (alarm 18) has no \"atm\" time, the cursor stays\n"), std::string::npos) << out;
    EXPECT_EQ(last_timestamp, 1000);
    EXPECT_EQ(last_timestamp_ms, 0);
}

// Unknown ids reported by the server must not grow the definitions map.
TEST_F(Dekoder, UnknownIdIsRoutedNowhereAndAddsNoDefinition) {
    // Alarm 99 has no definition. It is still dumped, with an empty area, and moves the cursor to
    // 1001, but it reaches neither queue.
    std::string out = capture_stdout([&] { json_parse(sluzby.services, *historie, dokument({zaznam(99, 1, 1001, 0)})); });
    EXPECT_TRUE(fronta_mail.empty());
    EXPECT_TRUE(fronta_sms.empty());
    EXPECT_EQ(alarm_def_map.count(99), 0u);
    // Looking up the unknown id must not insert it, so the map keeps only 17.
    EXPECT_EQ(alarm_def_map.size(), 1u);
    EXPECT_NE(out.find("id: 99\n"), std::string::npos);
    EXPECT_NE(out.find("area: \n"), std::string::npos);
    EXPECT_EQ(last_timestamp, 1001);
}

TEST_F(Dekoder, TextThatIsNotJsonIsDropped) {
    std::string out = capture_stdout([&] { json_parse(sluzby.services, *historie, "{\"d\":[ garbage"); });
    // rfind at position 0 matches only at the start, so this checks that the output begins with
    // the echo and the parse failure. The line and column text the parser reports after that is
    // left unchecked.
    EXPECT_EQ(out.rfind("JSON : {\"d\":[ garbage\nFailed to parse JSON\n* Line 1, Column", 0), 0u) << out;
    EXPECT_EQ(last_timestamp, 1000);
    EXPECT_TRUE(fronta_mail.empty());
}

// Each bad record is skipped alone: a good record beside it, before or after, is still routed and
// sets the cursor. Times must lie from 1970 to the end of 9999, with microseconds from 0 to
// 999999. 253402300800 is the first second of the year 10000 and is refused. Every time field is
// checked, not only the dating one. A stat beyond 32-bit range reads as not an integer.
TEST_F(Dekoder, WronglyTypedValuesAreSkippedWithOneLine) {
    struct Case {
        const char* name;
        std::string doc;
        std::string line;  // the console line that names the problem
        size_t routed;
        int64_t s;  // cursor seconds afterwards
    } cases[] = {
        {"top level array", "[1,2]", "JSON: the document is not an object, dropped\n", 0, 1000},
        {"d is an object", "{\"d\":{}}", "JSON: \"d\" is not an array, document dropped\n", 0, 1000},
        {"record not an object", dokument({"7", zaznam(17, 1, 1001, 0)}),
         "JSON: record 0 skipped: the record is not an object\n", 1, 1001},
        {"id is text", dokument({"{\"id\":\"x\",\"cell\":{}}", zaznam(17, 1, 1001, 0)}),
         "JSON: record 0 skipped: \"id\" is not an integer\n", 1, 1001},
        {"time is text", dokument({zaznam(17, 1, 1001, 0), "{\"id\":17,\"cell\":{\"stat\":1,\"atm\":\"now\"}}"}),
         "JSON: record 1 skipped: \"atm\" is not [seconds, microseconds]\n", 1, 1001},
        {"time element is an object",
         dokument({"{\"id\":17,\"cell\":{\"stat\":1,\"atm\":[{},0]}}", zaznam(17, 1, 1002, 0)}),
         "JSON: record 0 skipped: \"atm\" is not [seconds, microseconds]\n", 1, 1002},
        // Times outside any real range: the cursor must not move back and no
        // age test may overflow.
        {"time near the lowest 64-bit value",
         dokument({zaznam(17, 1, 1001, 0), "{\"id\":17,\"cell\":{\"stat\":1,\"atm\":[-9223372036854775807,0]}}"}),
         "JSON: record 1 skipped: \"atm\" is no time between 1970 and 9999\n", 1, 1001},
        {"time before 1970", dokument({"{\"id\":17,\"cell\":{\"stat\":0,\"dtm\":[-1,0]}}"}),
         "JSON: record 0 skipped: \"dtm\" is no time between 1970 and 9999\n", 0, 1000},
        {"time past the year 9999", dokument({"{\"id\":17,\"cell\":{\"stat\":2,\"acktm\":[253402300800,0]}}"}),
         "JSON: record 0 skipped: \"acktm\" is no time between 1970 and 9999\n", 0, 1000},
        {"microseconds beyond a second", dokument({"{\"id\":17,\"cell\":{\"stat\":1,\"atm\":[1003,1000000]}}"}),
         "JSON: record 0 skipped: \"atm\" is no time between 1970 and 9999\n", 0, 1000},
        {"negative microseconds", dokument({"{\"id\":17,\"cell\":{\"stat\":1,\"atm\":[1003,-1]}}"}),
         "JSON: record 0 skipped: \"atm\" is no time between 1970 and 9999\n", 0, 1000},
        {"a time that is not the dating one counts too",
         dokument({"{\"id\":17,\"cell\":{\"stat\":1,\"atm\":[1003,0],\"dtm\":[-5,0]}}"}),
         "JSON: record 0 skipped: \"dtm\" is no time between 1970 and 9999\n", 0, 1000},
        {"stat out of range", dokument({"{\"id\":17,\"cell\":{\"stat\":99999999999,\"atm\":[1003,0]}}"}),
         "JSON: record 0 skipped: \"stat\" is not an integer\n", 0, 1000},
        {"value is an array", dokument({"{\"id\":17,\"cell\":{\"stat\":1,\"av\":[],\"atm\":[1003,0]}}"}),
         "JSON: record 0 skipped: \"av\" is not a number\n", 0, 1000},
        {"user is an object", dokument({"{\"id\":17,\"cell\":{\"stat\":1,\"user\":{},\"atm\":[1003,0]}}"}),
         "JSON: record 0 skipped: \"user\" is not a text\n", 0, 1000},
        {"cell is an array", dokument({"{\"id\":17,\"cell\":[]}"}),
         "JSON: record 0 skipped: \"cell\" is not an object\n", 0, 1000},
    };
    for (const Case& c : cases) {
        SetUp();
        std::string out = capture_stdout([&] { json_parse(sluzby.services, *historie, c.doc); });
        EXPECT_NE(out.find(c.line), std::string::npos) << c.name << "\n" << out;
        EXPECT_EQ(fronta_mail.size(), c.routed) << c.name;
        EXPECT_EQ(last_timestamp, c.s) << c.name;
    }
}

TEST_F(Dekoder, MissingMembersReadAsZero) {
    // A null member reads as 0 like an absent one: the null microseconds of atm and the null av
    // become 0, and the absent dtm and user stay 0 and empty.
    capture_stdout([&] { json_parse(sluzby.services, *historie, "{\"d\":[{\"id\":17,\"cell\":{\"stat\":1,\"atm\":[1001,null],\"av\":null}}]}"); });
    ASSERT_EQ(fronta_mail.size(), 1u);
    const _alarm_tag& t = fronta_mail.front();
    EXPECT_EQ(t.atm[0], 1001);
    EXPECT_EQ(t.atm[1], 0);
    EXPECT_EQ(t.dtm[0], 0);
    EXPECT_EQ(t.av, 0.0);
    EXPECT_EQ(t.user, "");
}

}  // namespace
