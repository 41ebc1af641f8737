// Requests 57, 58, 59 and 55 with minutes, through the endpoint's request
// handling: what is made, what is refused (and that a refused body changes
// nothing), and the reply's exact form.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>

#include "knihovny/jsonfce.h"
#include "knihovny/konzole.h"
#include "notifier/control/fcgi.h"
#include "notifier/tervana.h"
#include "test_services.h"
#include "testutil.h"

namespace {

// Fixed test clock. With it, 120 minutes gives an end of 1700000000 + 120 * 60 = 1700007200, the
// figure the first reply must show.
constexpr time_t NOW = 1700000000;

// Each test starts from reset global state, the test clock at NOW and exactly three alarm
// definitions: 17, 18 and 40. Any other id, such as 499 in the refusal cases, is unknown to the
// request handling.
class SilenceRequests : public ::testing::Test {
protected:
    void SetUp() override {
        // Resetting both before and after keeps globals such as disable_notification from leaking
        // from one test into the next.
        reset_state();
        use_test_clock(NOW);
        for (int32_t id : {17, 18, 40}) {
            _alarm_def d;
            d.id = id;
            alarm_def_map[id] = d;
        }
    }
    void TearDown() override { reset_state(); }

    // The reply without its leading line end; the console lines go to `log`.
    std::string ask(const std::string& body) {
        // Every body, refused ones included, must give o.typ true and a reply starting with a line
        // end. The empty check matters because substr(1) on an empty string throws
        // std::out_of_range.
        FcgiOdpoved o;
        log = capture_stdout([&] {
            o = fcgi_zpracuj(s.services, body);
            // The flush is inside the captured block, so whatever it writes ends up in `log`.
            vypis_flush();
        });
        EXPECT_TRUE(o.typ) << body;
        EXPECT_EQ(o.text.substr(0, 1), "\n") << body;
        return o.text.empty() ? "" : o.text.substr(1);
    }

    // Fails the test when the reply is not JSON, and then returns a null value, which makes later
    // member lookups come back null rather than crash.
    Json::Value parsed(const std::string& reply) {
        Json::Value v;
        std::string err;
        EXPECT_TRUE(json_nacti(reply, v, err)) << reply;
        return v;
    }

    TestServices s;
    std::string log;
};

TEST_F(SilenceRequests, MakeListAndEnd) {
    // Ids are handed out from 1 in the order silences are made. No "from" means the silence starts
    // at NOW.
    EXPECT_EQ(ask(R"({"t":57,"alarms":[17,18],"minutes":120,"author":"Novak","reason":"pump swap"})"),
              "{\"r\":57,\"s\":1,\"id\":1,\"from\":1700000000,\"until\":1700007200}\n");
    EXPECT_NE(log.find("Silence 1 (endpoint, Novak): alarms [17,18], groups []"), std::string::npos) << log;
    // A start in the past counts as now; a future one schedules it; no
    // author shows the source.
    EXPECT_EQ(ask(R"({"t":57,"groups":[3],"minutes":1,"from":1600000000})"),
              "{\"r\":57,\"s\":1,\"id\":2,\"from\":1700000000,\"until\":1700000060}\n");
    // The future start is kept as given. 10080 minutes is 604800 s, so until = 1700003600 + 604800
    // = 1700608400. The empty author is replaced by the source, as the list below shows.
    EXPECT_EQ(ask(R"({"t":57,"groups":[0,9],"alarms":[40],"minutes":10080,"from":1700003600,"source":"cli",)"
                  R"("author":"","reason":"say \"x\""})"),
              "{\"r\":57,\"s\":1,\"id\":3,\"from\":1700003600,\"until\":1700608400}\n");
    // Only two are active: silence 3 starts an hour after NOW.
    EXPECT_EQ(s.silences.active(NOW), 2u);
    // Silence 1 covers alarm 17; once it ends, the same call gives 0.
    EXPECT_EQ(s.silences.holding(17, NOW), 1);

    // The list is in id order. Absent alarms or groups come out as [], an absent reason as "". The
    // reason's quotes come back escaped as \".
    EXPECT_EQ(ask(R"({"t":58})"),
              "{\"r\":58,\"s\":1,\"d\":["
              "{\"id\":1,\"alarms\":[17,18],\"groups\":[],\"from\":1700000000,\"until\":1700007200,"
              "\"author\":\"Novak\",\"reason\":\"pump swap\",\"source\":\"endpoint\"},"
              "{\"id\":2,\"alarms\":[],\"groups\":[3],\"from\":1700000000,\"until\":1700000060,"
              "\"author\":\"endpoint\",\"reason\":\"\",\"source\":\"endpoint\"},"
              "{\"id\":3,\"alarms\":[40],\"groups\":[0,9],\"from\":1700003600,\"until\":1700608400,"
              "\"author\":\"cli\",\"reason\":\"say \\\"x\\\"\",\"source\":\"cli\"}]}\n");
    EXPECT_TRUE(parsed(ask(R"({"t":58})"))["d"].isArray());

    // 59 ends one now: the list then shows it no more, and a second 59 for
    // it is refused; an expired one is unknown as well.
    EXPECT_EQ(ask(R"({"t":59,"id":1})"), "{\"r\":59,\"s\":1}\n");
    EXPECT_EQ(s.silences.holding(17, NOW), 0);
    EXPECT_EQ(ask(R"({"t":59,"id":1})"), "{\"r\":59,\"s\":0,\"err\":\"unknown silence\"}\n");
    // One second past silence 2's end (NOW + 60), so it has expired and ending it reports it as
    // unknown.
    test_now = NOW + 61;
    EXPECT_EQ(ask(R"({"t":59,"id":2})"), "{\"r\":59,\"s\":0,\"err\":\"unknown silence\"}\n");
    const Json::Value d = parsed(ask(R"({"t":58})"))["d"];
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0]["id"].asInt(), 3);
    // A scheduled one can be ended before it starts.
    EXPECT_EQ(ask(R"({"t":59,"id":3})"), "{\"r\":59,\"s\":1}\n");
    EXPECT_EQ(ask(R"({"t":58})"), "{\"r\":58,\"s\":1,\"d\":[]}\n");
}

// With the bound lowered to 600 minutes, each case must be refused with exactly its message. The
// empty list afterwards shows that no refused body made a silence.
TEST_F(SilenceRequests, BadBodiesAreRefusedAndMakeNothing) {
    s.silences.set_max_minutes(600);
    const std::string range = "minutes must be a whole number from 1 to 600";
    // Type checks are strict JSON types: 1.5, true, "10" and a missing value all fail the minutes
    // check, and 17.0 fails the alarms check although its value is whole. A negative group id
    // passes the type check and is then refused as unknown.
    struct Case {
        std::string body, err;
    } cases[] = {
        {R"({"t":57,"minutes":10})", "no alarms and no groups"},
        {R"({"t":57,"alarms":[],"groups":[],"minutes":10})", "no alarms and no groups"},
        {R"({"t":57,"alarms":[17],"minutes":0})", range},
        {R"({"t":57,"alarms":[17],"minutes":-5})", range},
        {R"({"t":57,"alarms":[17],"minutes":601})", range},
        {R"({"t":57,"alarms":[17],"minutes":1.5})", range},
        {R"({"t":57,"alarms":[17],"minutes":true})", range},
        {R"({"t":57,"alarms":[17],"minutes":"10"})", range},
        {R"({"t":57,"alarms":[17]})", range},
        {R"({"t":57,"alarms":["17"],"minutes":10})", "alarms must be a list of whole numbers"},
        {R"({"t":57,"alarms":17,"minutes":10})", "alarms must be a list of whole numbers"},
        {R"({"t":57,"alarms":[17.0],"minutes":10})", "alarms must be a list of whole numbers"},
        {R"({"t":57,"groups":[true],"minutes":10})", "groups must be a list of whole numbers"},
        {R"({"t":57,"alarms":[17,499],"minutes":10})", "unknown alarm 499"},
        {R"({"t":57,"groups":[12],"minutes":10})", "unknown group 12"},
        {R"({"t":57,"groups":[-1],"minutes":10})", "unknown group -1"},
        {R"({"t":57,"alarms":[17],"minutes":10,"from":"now"})", "from must be a whole number (seconds since 1970)"},
        {R"({"t":57,"alarms":[17],"minutes":10,"from":1700000000.5})",
         "from must be a whole number (seconds since 1970)"},
        {R"({"t":57,"alarms":[17],"minutes":10,"from":9223372036854775807})", "from is more than a year ahead"},
        {R"({"t":57,"alarms":[17],"minutes":10,"author":5})", "author must be a text"},
        {R"({"t":57,"alarms":[17],"minutes":10,"reason":["x"]})", "reason must be a text"},
        {R"({"t":57,"alarms":[17],"minutes":10,"source":"sms"})", "source must be endpoint or cli"},
        {R"({"t":59})", "id must be a whole number"},
        {R"({"t":59,"id":"1"})", "id must be a whole number"},
        {R"({"t":59,"id":1.0})", "id must be a whole number"},
        {R"({"t":59,"id":77})", "unknown silence"},
    };
    for (const Case& c : cases) {
        // Every body begins with {"t": (five characters), so characters 5 and 6 are the request
        // number, echoed as "r" in the refusal.
        const std::string typ = c.body.substr(5, 2);
        EXPECT_EQ(ask(c.body), "{\"r\":" + typ + ",\"s\":0,\"err\":\"" + c.err + "\"}\n") << c.body;
    }
    EXPECT_EQ(ask(R"({"t":58})"), "{\"r\":58,\"s\":1,\"d\":[]}\n");
    // The bound itself is accepted.
    EXPECT_EQ(parsed(ask(R"({"t":57,"alarms":[17],"minutes":600})"))["until"].asInt64(), NOW + 600 * 60);
}

// Request 55 with minutes switches notifications off until a set time. Refusals must not touch the
// switch, and the expiry runs once when its time is reached.
TEST_F(SilenceRequests, SwitchOffForMinutes) {
    s.silences.set_max_minutes(60);
    const std::string refused = "{\"r\":55,\"s\":0,\"err\":\"minutes must be a whole number from 1 to 60\"}\n";
    // null is refused like any other wrong type. Only a missing "minutes" means no limit, as the
    // end of the test shows.
    for (const char* bad : {R"({"t":55,"minutes":0})", R"({"t":55,"minutes":61})", R"({"t":55,"minutes":2.5})",
                            R"({"t":55,"minutes":"5"})", R"({"t":55,"minutes":null})", R"({"t":55,"minutes":true})"}) {
        EXPECT_EQ(ask(bad), refused) << bad;
        EXPECT_FALSE(disable_notification) << bad;
        EXPECT_FALSE(s.notifications.state().off) << bad;
    }
    // 2 minutes at NOW: since = NOW, until = NOW + 120.
    EXPECT_EQ(ask(R"({"t":55,"minutes":2})"), "{\"r\":55,\"s\":1}\n");
    EXPECT_TRUE(disable_notification);
    EXPECT_EQ(s.notifications.state().since, NOW);
    EXPECT_EQ(s.notifications.state().until, NOW + 120);
    // A refused one leaves the expiry as it was.
    EXPECT_EQ(ask(R"({"t":55,"minutes":0})"), refused);
    EXPECT_EQ(s.notifications.state().until, NOW + 120);

    // The main loop's expiry: not before its time, once at it, with one line.
    EXPECT_FALSE(s.notifications.expire(NOW + 119));
    EXPECT_TRUE(disable_notification);
    std::string line = capture_stdout([&] {
        EXPECT_TRUE(s.notifications.expire(NOW + 120));
        vypis_flush();
    });
    EXPECT_FALSE(disable_notification);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_NE(line.find("Notifications enabled again"), std::string::npos) << line;
    // Already expired, so a later call reports nothing more.
    EXPECT_FALSE(s.notifications.expire(NOW + 200));

    // 55 without minutes after a timed one makes it unlimited; 56 ends any.
    test_now = NOW + 300;
    // Both requests run at NOW + 300, so "since" is that time. until 0 stands for no end, and
    // expire never lifts it.
    ask(R"({"t":55,"minutes":1})");
    ask(R"({"t":55})");
    EXPECT_EQ(s.notifications.state().until, 0);
    EXPECT_EQ(s.notifications.state().since, NOW + 300);
    EXPECT_FALSE(s.notifications.expire(NOW + 100000));
    EXPECT_TRUE(disable_notification);
    // Request 56 ends even a timed switch-off. Afterwards expire finds nothing, and the flag stays
    // false.
    ask(R"({"t":55,"minutes":1})");
    ask(R"({"t":56})");
    EXPECT_FALSE(disable_notification);
    EXPECT_FALSE(s.notifications.state().off);
    EXPECT_FALSE(s.notifications.expire(NOW + 100000));
    EXPECT_FALSE(disable_notification);
}

}  // namespace
