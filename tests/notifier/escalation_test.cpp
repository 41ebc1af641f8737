// Escalation chains: when each level is due, what ends or restarts a chain,
// what holds a level back, that no level is made twice, and what a restart
// takes up from the journal.
#include "notifier/operators/escalation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knihovny/generalfce.h"
#include "knihovny/konzole.h"
#include "notifier/deliveries.h"
#include "notifier/sms/sms.h"
#include "test_services.h"
#include "testutil.h"

namespace {

const time_t T = 1765890000;  // the activation's time

_alarm_tag event_of(int32_t id, int32_t stat, int64_t at) {
    _alarm_tag e;
    e.id = id;
    e.stat = stat;
    (stat == 1 ? e.atm : stat == 0 ? e.dtm : e.acktm)[0] = at;
    return e;
}

// Alarm 17 starts in group 1: 1 -> 2 after 60 s, 2 -> 3 after 120 s.
struct Chains : testing::Test {
    TestServices sv;
    Escalations x{sv.journal};
    void SetUp() override {
        reset_state();
        use_test_clock(T);
        x.set_rules({{1, 60, 2}, {2, 120, 3}}, {{17, 1}, {18, 1}});
    }
    void TearDown() override { reset_state(); }
    std::vector<_alarm_tag> due(int64_t now, bool held = false) {
        return x.take_due(now, [held](int32_t) { return held; });
    }
    // "alarm/level/from>to@due" of the pending levels, "held" when held.
    std::vector<std::string> pending() {
        std::vector<std::string> v;
        for (const PendingEscalation& p : x.pending())
            v.push_back(std::to_string(p.alarm) + "/" + std::to_string(p.level) + "/" + std::to_string(p.from_group) +
                        ">" + std::to_string(p.to_group) + "@" + std::to_string(p.due - T) + (p.held ? " held" : ""));
        return v;
    }
};

TEST_F(Chains, LevelsFallDueFromTheActivationThenFromTheLevelBeforeEachOnce) {
    x.event(event_of(17, 1, T));
    EXPECT_EQ(pending(), std::vector<std::string>{"17/1/1>2@60"});
    EXPECT_TRUE(due(T + 59).empty());
    std::vector<_alarm_tag> made = due(T + 65);  // a pass a little after the due time
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].id, 17);
    EXPECT_EQ(made[0].stat, 1);
    EXPECT_EQ(made[0].atm[0], T);  // the activation's own time: its delivery keys are the event's
    EXPECT_EQ(made[0].marker, MARKER_ESCALATED);
    EXPECT_EQ(made[0].level, 1);
    EXPECT_EQ(made[0].target_group, 2);
    EXPECT_EQ(made[0].origin_group, 1);
    EXPECT_EQ(made[0].marker_ref, 1);  // minutes since the activation
    EXPECT_NE(repeat_no(made[0]), 0);
    // The next level counts from when this one was made.
    EXPECT_EQ(pending(), std::vector<std::string>{"17/2/2>3@185"});
    EXPECT_TRUE(due(T + 184).empty());
    made = due(T + 185);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].level, 2);
    EXPECT_EQ(made[0].target_group, 3);
    EXPECT_EQ(made[0].origin_group, 1);
    EXPECT_NE(repeat_no(made[0]), 0);
    // Group 3 has no rule: the chain is through, nothing is made again.
    EXPECT_TRUE(pending().empty());
    EXPECT_TRUE(due(T + 100000).empty());
}

TEST_F(Chains, AcknowledgementOrDeactivationEndsANewActivationRestarts) {
    struct Case {
        const char* what;
        int32_t stat;
        int64_t at;
        std::vector<std::string> left;
    } cases[] = {
        {"acknowledged", 2, T + 10, {}},
        {"acknowledged (state 8)", 8, T + 10, {}},
        {"deactivated", 0, T + 10, {}},
        {"an end older than the activation is an earlier one's", 2, T - 5, {"17/1/1>2@60"}},
        {"activated again", 1, T + 30, {"17/1/1>2@90"}},
        {"the same activation met again", 1, T, {"17/1/1>2@60"}},
        {"another alarm's end", 2, T + 10, {"17/1/1>2@60"}},
    };
    for (const Case& c : cases) {
        Escalations fresh(sv.journal);
        fresh.set_rules({{1, 60, 2}, {2, 120, 3}}, {{17, 1}, {18, 1}});
        fresh.event(event_of(17, 1, T));
        _alarm_tag e = event_of(17, c.stat, c.at);
        if (std::string(c.what) == "another alarm's end") e.id = 18;
        fresh.event(e);
        std::vector<std::string> left;
        for (const PendingEscalation& p : fresh.pending())
            left.push_back(std::to_string(p.alarm) + "/" + std::to_string(p.level) + "/" +
                           std::to_string(p.from_group) + ">" + std::to_string(p.to_group) + "@" +
                           std::to_string(p.due - T));
        EXPECT_EQ(left, c.left) << c.what;
    }
    // A new activation after level 1 was made starts again at level 1.
    x.event(event_of(17, 1, T));
    ASSERT_EQ(due(T + 60).size(), 1u);
    x.event(event_of(17, 1, T + 100));
    EXPECT_EQ(pending(), std::vector<std::string>{"17/1/1>2@160"});
}

TEST_F(Chains, NoChainWithoutARuleForTheAlarmsGroupOrForAnEventTooOld) {
    x.event(event_of(99, 1, T));                      // no group with a rule lists it
    x.event(event_of(18, 1, T - ALARM_TIMEOUT - 1));  // history brought it back from long ago
    EXPECT_TRUE(pending().empty());
    EXPECT_TRUE(due(T + 100000).empty());
}

TEST_F(Chains, AHeldLevelWaitsForTheHoldToEndAndIsMadeOnce) {
    x.event(event_of(17, 1, T));
    EXPECT_TRUE(due(T + 60, true).empty());
    EXPECT_EQ(pending(), std::vector<std::string>{"17/1/1>2@60 held"});
    EXPECT_TRUE(due(T + 80, true).empty());
    std::vector<_alarm_tag> made = due(T + 90);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].level, 1);
    EXPECT_EQ(pending(), std::vector<std::string>{"17/2/2>3@210"});
    // Acknowledged while level 2 is held: nothing more.
    EXPECT_TRUE(due(T + 210, true).empty());
    x.event(event_of(17, 2, T + 215));
    EXPECT_TRUE(due(T + 100000).empty());
    // Only the held alarm waits; another one's level is made.
    x.event(event_of(17, 1, T + 1000));
    x.event(event_of(18, 1, T + 1000));
    made = x.take_due(T + 1060, [](int32_t alarm) { return alarm == 17; });
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].id, 18);
}

TEST_F(Chains, RulesThatLeadBackToAGroupToldAlreadyEndTheChain) {
    // The loader refuses such a file; rules changed under a chain could
    // still lead back, and no group is told twice.
    x.set_rules({{1, 60, 2}, {2, 60, 1}}, {{17, 1}});
    x.event(event_of(17, 1, T));
    ASSERT_EQ(due(T + 60).size(), 1u);
    EXPECT_TRUE(pending().empty());
    EXPECT_TRUE(due(T + 100000).empty());
}

TEST_F(Chains, AnEscalationExpandsToItsGroupsUsersAlone) {
    _user anna, bob;
    anna.name = "Anna";
    anna.mobil = "+1";
    bob.name = "Bob";
    bob.mobil = "+2";
    alarm_def_map[17].id = 17;
    list_group[1].alarm_ids = {17};
    list_group[1].users = {anna};
    list_group[2].users = {bob};  // group 2 does not list the alarm
    x.event(event_of(17, 1, T));
    const std::vector<_alarm_tag> made = due(T + 60);
    ASSERT_EQ(made.size(), 1u);
    std::vector<std::string> sent;
    capture_stdout([&] {
        for (const Krok& k : expand_event(made[0], SMS_CHANNEL, T + 60).steps)
            if (k.posli) sent.push_back(k.d.recipient + " " + std::to_string(k.d.group));
        vypis_flush();
    });
    EXPECT_EQ(sent, std::vector<std::string>{"+2 2"});
    // Its key differs from the activation's own to the same number.
    _alarm_tag plain = made[0];
    plain.marker = MARKER_NONE;
    EXPECT_NE(klic_doruceni(made[0], "sms", "+2", "Bob"), klic_doruceni(plain, "sms", "+2", "Bob"));
    EXPECT_NE(klic_doruceni(made[0], "mail", "b@x", "Bob"), klic_doruceni(plain, "mail", "b@x", "Bob"));
}

// The journal keeps each level's row; a restart takes up the levels still
// due (with their activation) and not those made or ended.
TEST(EscalationJournal, ARestartTakesUpTheDueLevelsOnly) {
    reset_state();
    use_test_clock(T);
    const std::string dir = temp_dir();
    const std::vector<EscalationRule> rules = {{1, 60, 2}, {2, 120, 3}};
    const std::map<int32_t, int32_t> first = {{17, 1}, {18, 1}, {19, 1}};
    {
        TestServices sv;
        capture_stdout([&] { sv.journal.start(dir, 90); });
        Escalations x(sv.journal);
        x.set_rules(rules, first);
        for (int32_t id : {17, 18, 19}) {
            _alarm_tag e = event_of(id, 1, T);
            e.msg = "Pump " + std::to_string(id);
            sv.journal.event(e, "history", true, false);
            x.event(e);
        }
        x.take_due(T + 60, [](int32_t alarm) { return alarm == 19; });  // 17 and 18 made, 19 held
        x.event(event_of(18, 2, T + 70));                              // 18 acknowledged
        capture_stdout([&] { sv.journal.stop(); });
    }
    TestServices sv;
    capture_stdout([&] { sv.journal.start(dir, 90); });
    const JournalResume r = sv.journal.resume();
    Escalations x(sv.journal);
    x.set_rules(rules, first);
    x.restore(r.escalations);
    std::vector<std::string> left;
    for (const PendingEscalation& p : x.pending())
        left.push_back(std::to_string(p.alarm) + "/" + std::to_string(p.level) + "/" + std::to_string(p.from_group) +
                       ">" + std::to_string(p.to_group) + "@" + std::to_string(p.due - T));
    EXPECT_EQ(left, (std::vector<std::string>{"17/2/2>3@180", "19/1/1>2@60"}));
    const std::vector<_alarm_tag> made = x.take_due(T + 180, [](int32_t) { return false; });
    ASSERT_EQ(made.size(), 2u);
    for (const _alarm_tag& e : made) {
        EXPECT_EQ(e.msg, "Pump " + std::to_string(e.id));  // the activation as routed
        EXPECT_EQ(e.origin_group, 1);
        EXPECT_EQ(e.level, e.id == 17 ? 2 : 1);
    }
    capture_stdout([&] { sv.journal.stop(); });
}

}  // namespace
