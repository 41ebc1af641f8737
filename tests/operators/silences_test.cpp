// The silences: which alarm a silence holds when, shelving by SMS, ends
// taken once, forgetting; and how they and the alarms' latest states come
// back from the journal after a restart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal/journal_fixtures.h"
#include "notifier/intake/intake.h"
#include "notifier/operators/silences.h"
#include "notifier/tervana.h"
#include "test_services.h"
#include "testutil.h"

namespace {

const int64_t T = 1765890000;

Silence silence(std::vector<int32_t> alarms, std::vector<int32_t> groups, int64_t from, int64_t until) {
    Silence s;
    s.alarms = std::move(alarms);
    s.groups = std::move(groups);
    s.from = from;
    s.until = until;
    s.author = "Eva";
    s.reason = "maintenance";
    s.source = "endpoint";
    return s;
}

// Alarm 17 is listed by groups 1 and 3, alarm 18 by group 2, alarm 19 by none.
void groups(Silences& s) { s.set_groups({{17, {1, 3}}, {18, {2}}}); }

}  // namespace

TEST(Silences, HoldByAlarmGroupAndTime) {
    struct Case {
        const char* name;
        Silence s;
        bool end_early;   // ended at T + 50
        int32_t alarm;
        int64_t at;
        bool holds;
    } cases[] = {
        {"its alarm, inside", silence({17}, {}, T, T + 100), false, 17, T + 10, true},
        {"its alarm, at the start", silence({17}, {}, T, T + 100), false, 17, T, true},
        {"its alarm, at the end (exclusive)", silence({17}, {}, T, T + 100), false, 17, T + 100, false},
        {"another alarm", silence({17}, {}, T, T + 100), false, 18, T + 10, false},
        {"a group listing the alarm", silence({}, {3}, T, T + 100), false, 17, T + 10, true},
        {"a group not listing it", silence({}, {2}, T, T + 100), false, 17, T + 10, false},
        {"an alarm of no group, group silence", silence({}, {1, 2, 3}, T, T + 100), false, 19, T + 10, false},
        {"scheduled, before its start", silence({17}, {}, T + 60, T + 100), false, 17, T + 59, false},
        {"scheduled, once started", silence({}, {1}, T + 60, T + 100), false, 17, T + 60, true},
        {"ended early, before", silence({17}, {}, T, T + 100), true, 17, T + 49, true},
        {"ended early, after", silence({17}, {}, T, T + 100), true, 17, T + 50, false},
        {"ended early, group", silence({}, {2}, T, T + 100), true, 18, T + 60, false},
    };
    for (const Case& c : cases) {
        TestServices sv;
        groups(sv.silences);
        const Silence made = sv.silences.add(c.s, T);
        if (c.end_early) {
            EXPECT_TRUE(sv.silences.end(made.id, T + 50)) << c.name;
        }
        EXPECT_EQ(sv.silences.holding(c.alarm, c.at), c.holds ? made.id : 0) << c.name;
    }
}

// A reload that moves an alarm to another group moves the group silence's hold.
TEST(Silences, GroupsFollowTheReload) {
    TestServices sv;
    groups(sv.silences);
    sv.silences.add(silence({}, {2}, T, T + 100), T);
    EXPECT_EQ(sv.silences.holding(17, T + 1), 0);
    sv.silences.set_groups({{17, {2}}});
    EXPECT_NE(sv.silences.holding(17, T + 1), 0);
    EXPECT_EQ(sv.silences.holding(18, T + 1), 0);
    EXPECT_EQ(sv.silences.alarms_of(silence({19}, {2}, T, T + 1)), (std::vector<int32_t>{17, 19}));
}

TEST(Silences, ShelveReplacesTheEndOfTheSameAlarmsShelve) {
    TestServices sv;
    const Silence a = sv.silences.shelve(17, T, T + 600, "Petr (4)");
    const Silence b = sv.silences.shelve(17, T + 10, T + 60, "Eva (5)");
    EXPECT_EQ(a.id, b.id) << "one shelve per alarm, its end replaced";
    EXPECT_EQ(b.until, T + 60);
    EXPECT_EQ(sv.silences.holding(17, T + 59), a.id);
    EXPECT_EQ(sv.silences.holding(17, T + 60), 0);
    // An endpoint silence of the same alarm is another thing: UNSHELVE leaves it.
    const Silence c = sv.silences.add(silence({17}, {}, T, T + 1000), T);
    const Silence d = sv.silences.shelve(18, T, T + 600, "Petr (4)");
    EXPECT_NE(d.id, a.id);
    EXPECT_EQ(sv.silences.unshelve(17, T + 20), 1);
    EXPECT_EQ(sv.silences.unshelve(17, T + 21), 0) << "nothing left to end";
    EXPECT_EQ(sv.silences.holding(17, T + 30), c.id);
    EXPECT_EQ(sv.silences.holding(18, T + 30), d.id);
}

TEST(Silences, EndsAreTakenOnceAndThenForgotten) {
    TestServices sv;
    groups(sv.silences);
    const Silence a = sv.silences.add(silence({17}, {}, T, T + 100), T);
    const Silence b = sv.silences.add(silence({}, {2}, T, T + 200), T);
    EXPECT_TRUE(sv.silences.take_ended(T + 99).empty());
    std::vector<Silence> ended = sv.silences.take_ended(T + 100);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].id, a.id);
    EXPECT_TRUE(ended[0].end_handled);
    EXPECT_TRUE(sv.silences.take_ended(T + 150).empty()) << "an end is taken once";
    EXPECT_TRUE(sv.silences.end(b.id, T + 150));
    EXPECT_FALSE(sv.silences.end(b.id, T + 151)) << "an ended silence cannot end again";
    EXPECT_FALSE(sv.silences.end(99, T + 151));
    ended = sv.silences.take_ended(T + 150);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(sv.silences.alarms_of(ended[0]), (std::vector<int32_t>{18}));
    EXPECT_TRUE(sv.silences.listed(T + 150).empty());
    // Forgotten only once their end lies before the cut; a new id never reuses one.
    sv.silences.forget(T + 100);
    sv.silences.restore({});
    const Silence c = sv.silences.add(silence({17}, {}, T + 1000, T + 2000), T + 150);
    EXPECT_EQ(c.id, b.id + 1);
    std::vector<Silence> listed = sv.silences.listed(T + 150);
    ASSERT_EQ(listed.size(), 1u) << "scheduled ones are listed";
    sv.silences.forget(T + 151);
    EXPECT_EQ(sv.silences.listed(T + 150).size(), 1u) << "a silence not ended is never forgotten";
    // A scheduled silence ended before it began held nothing: its end is
    // handled, but it has no alarms to notify again.
    EXPECT_TRUE(sv.silences.end(c.id, T + 160));
    EXPECT_TRUE(sv.silences.take_ended(T + 160).empty());
    EXPECT_TRUE(sv.silences.listed(T + 160).empty());
    EXPECT_TRUE(sv.silences.take_ended(T + 3000).empty()) << "and it is not taken later either";
}

// Silences, the global switch's changes and the alarms' latest states survive
// a restart through the journal; those whose end lies before the kept days
// do not come back.
class SilencesJournal : public JournalTest {};

TEST_F(SilencesJournal, RoundTrip) {
    capture_stdout([&] { ASSERT_TRUE(journal.start(dir, 30)); });
    {
        Silences s(journal);
        s.set_groups({{17, {1}}});
        Silence a = s.add(silence({17, 18}, {1, 4}, T - 10, T + 600), T - 10);
        s.add(silence({20}, {}, T + 60, T + 120), T);  // scheduled
        Silence old = s.add(silence({21}, {}, T - 40 * 86400, T - 39 * 86400), T);
        s.take_ended(T);  // the old one's end handled
        s.end(a.id, T + 1);
        (void)old;
        // The alarm's events: the latest by its time, whatever the order it came in.
        journal.event(test_event(17, 1, T - 100), "history", true, false);
        journal.event(test_event(17, 0, T - 50), "history", true, false);
        journal.event(test_event(18, 1, T - 20), "link", false, true);
        journal.event(test_event(18, 2, T - 30), "history", false, true);
        sync();
    }
    journal.stop();
    capture_stdout([&] { ASSERT_TRUE(journal.start(dir, 30)); });
    JournalResume r = journal.resume();
    ASSERT_EQ(r.silences.size(), 2u) << "the one ended 39 days ago is past the kept days";
    const Silence& a = r.silences[0];
    EXPECT_EQ(a.alarms, (std::vector<int32_t>{17, 18}));
    EXPECT_EQ(a.groups, (std::vector<int32_t>{1, 4}));
    EXPECT_EQ(a.from, T - 10);
    EXPECT_EQ(a.until, T + 600);
    EXPECT_EQ(a.ended, T + 1);
    EXPECT_EQ(a.author, "Eva");
    EXPECT_EQ(a.reason, "maintenance");
    EXPECT_EQ(a.source, "endpoint");
    EXPECT_FALSE(a.end_handled);
    EXPECT_EQ(r.silences[1].from, T + 60);
    ASSERT_EQ(r.latest.size(), 2u);
    EXPECT_EQ(r.latest[0].id, 17);
    EXPECT_EQ(r.latest[0].stat, 0) << "deactivated after its activation";
    EXPECT_EQ(r.latest[1].id, 18);
    EXPECT_EQ(r.latest[1].stat, 1) << "the acknowledgement is older than the activation";
    EXPECT_EQ(r.latest[1].msg, "Pump failure");

    // Restored, they hold again, and new ids follow the highest.
    TestServices sv;
    sv.silences.restore(r.silences);
    EXPECT_EQ(sv.silences.holding(18, T), a.id);
    EXPECT_EQ(sv.silences.holding(18, T + 1), 0);
    EXPECT_EQ(sv.silences.holding(20, T + 60), r.silences[1].id);
    EXPECT_EQ(sv.silences.add(silence({1}, {}, T, T + 1), T).id, r.silences[1].id + 1);
}

// A marked repeat has rows and keys of its own: it neither collides with the
// event it repeats nor loses its marker when it resumes queued.
TEST_F(SilencesJournal, RepeatsKeepTheirRowsAndMarkers) {
    capture_stdout([&] { ASSERT_TRUE(journal.start(dir, 30)); });
    const _alarm_tag e = test_event(17, 1, T - 100);
    _alarm_tag repeat = e;
    repeat.marker = MARKER_AFTER_SILENCE;
    repeat.marker_ref = 3;
    journal.event(e, "history", true, true);
    journal.expanded(e, "mail", {});
    journal.expanded(e, "sms", {});
    journal.event(repeat, "after silence", true, true);
    EXPECT_NE(klic_doruceni(e, "mail", "a@x", "Anna"), klic_doruceni(repeat, "mail", "a@x", "Anna"));
    EXPECT_NE(klic_doruceni(e, "sms", "+4201", "Anna"), klic_doruceni(repeat, "sms", "+4201", "Anna"));
    sync();
    journal.stop();
    EXPECT_EQ(dotaz(db, "SELECT count(*) FROM events WHERE alarm_id = 17"), "2");
    EXPECT_EQ(dotaz(db, "SELECT source || ' ' || marker || ' ' || marker_ref FROM events WHERE resend_no <> 0"),
              "after silence 1 3");
    capture_stdout([&] { ASSERT_TRUE(journal.start(dir, 30)); });
    JournalResume r = journal.resume();
    ASSERT_EQ(r.mail_events.size(), 1u);
    ASSERT_EQ(r.sms_events.size(), 1u);
    EXPECT_EQ(r.mail_events[0].marker, MARKER_AFTER_SILENCE);
    EXPECT_EQ(r.mail_events[0].marker_ref, 3);
    EXPECT_EQ(repeat_no(r.sms_events[0]), repeat_no(repeat));
    ASSERT_EQ(r.latest.size(), 1u);
    EXPECT_EQ(r.latest[0].marker, MARKER_NONE) << "a repeat is not the alarm's state";
}
