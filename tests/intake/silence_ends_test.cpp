// Routing under silences: a held event is queued for nobody and counted,
// a held re-send waits, and a silence's end notifies again exactly the
// alarms still active that no other silence holds.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "knihovny/konzole.h"
#include "notifier/intake/intake.h"
#include "notifier/operators/silences.h"
#include "notifier/tervana.h"
#include "test_services.h"
#include "testutil.h"

namespace {

const time_t T = 1765890000;

class SilencedRouting : public ::testing::Test {
protected:
    TestServices sv;
    History historie;
    void SetUp() override {
        reset_state();
        use_test_clock(T);
        MutexLock lock(data_mutex);
        for (int id : {17, 18, 19}) {
            _alarm_def def;
            def.id = id;
            def.email = def.smsact = true;
            alarm_def_map[id] = def;
        }
        _user anna;
        anna.id = 1;
        anna.name = "Anna";
        anna.mail = "anna@example.test";
        anna.mobil = "+491701";
        list_group[0].alarm_ids = {17, 18, 19};
        _user bob;  // no number: his SMS rows are left out as always, not held
        bob.id = 2;
        bob.name = "Bob";
        bob.mail = "bob@example.test";
        list_group[0].users = {anna, bob};
        resend_enable = true;
        resend_period1_timeout = 1;
        resend_period1_quantity = 5;
        resend_max_quantity = 5;
    }
    void TearDown() override { reset_state(); }
    // Alarm `id` reported in state `stat` now, routed as the decoder does.
    void route(int id, int stat) {
        alarm_tag = _alarm_tag();
        alarm_tag.id = id;
        alarm_tag.stat = stat;
        (stat == 1 ? alarm_tag.atm : alarm_tag.dtm)[0] = test_now;
        remember_latest(historie, alarm_tag);
        capture_stdout([&] {
            uloz_alarm(sv.services, stat);
            vypis_flush();
        });
    }
    Silence silence(std::vector<int32_t> alarms, std::vector<int32_t> groups, int64_t until) {
        Silence s;
        s.alarms = std::move(alarms);
        s.groups = std::move(groups);
        s.from = T;
        s.until = until;
        s.source = "endpoint";
        return sv.silences.add(s, T);
    }
    static std::deque<_alarm_tag> queued(bool mail) {
        MutexLock lock(data_mutex);
        std::deque<_alarm_tag> q = mail ? fronta_mail : fronta_sms;
        fronta_mail.clear();
        fronta_sms.clear();
        return q;
    }
};

}  // namespace

TEST_F(SilencedRouting, HeldEventsQueueNothingAndEndsNotifyWhatIsStillActive) {
    sv.silences.set_groups({{17, {0}}, {18, {0}}, {19, {0}}});
    const Silence a = silence({17}, {}, T + 60);
    const Silence b = silence({}, {0}, T + 30);  // the group: 17, 18 and 19
    route(17, 1);
    route(18, 1);
    route(19, 1);
    EXPECT_TRUE(queued(true).empty());
    EXPECT_TRUE(queued(false).empty());
    EXPECT_EQ(sv.silences.held(), 9u) << "two mails and Anna's SMS of each of three events";
    EXPECT_EQ(wait_for_ack.size(), 3u) << "activations still wait for their acknowledgement";

    // Re-sends wait while held: none is made and none is counted.
    test_now = T + 10;
    capture_stdout([&] { kontrola_wait_for_ack(sv.journal, sv.silences); });
    EXPECT_TRUE(queued(false).empty());
    for (const _alarm_tag& w : wait_for_ack) EXPECT_EQ(w.notificaion_no, 0) << w.id;

    test_now = T + 20;
    route(19, 0);  // cleared during the silence
    queued(true);

    // The group silence ends: 18 is notified again; 17 waits for silence a;
    // 19 is no longer active.
    test_now = T + 30;
    capture_stdout([&] { silence_ends(sv.services, historie); });
    std::deque<_alarm_tag> mails = queued(true);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].id, 18);
    EXPECT_EQ(mails[0].marker, MARKER_AFTER_SILENCE);
    EXPECT_EQ(mails[0].marker_ref, b.id);
    EXPECT_EQ(mails[0].stat, 1);
    // Re-sends of 18 start again from now.
    for (const _alarm_tag& w : wait_for_ack) {
        if (w.id == 18) {
            EXPECT_EQ(w.last_notifiction, T + 30);
        }
    }
    capture_stdout([&] { silence_ends(sv.services, historie); });
    EXPECT_TRUE(queued(true).empty()) << "an end is handled once";

    // Ended early, silence a lets 17 go.
    test_now = T + 40;
    ASSERT_TRUE(sv.silences.end(a.id, T + 40));
    capture_stdout([&] { silence_ends(sv.services, historie); });
    mails = queued(true);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].id, 17);
    EXPECT_EQ(mails[0].marker_ref, a.id);
    EXPECT_NE(repeat_no(mails[0]), repeat_no(_alarm_tag())) << "its own rows and keys";
}

// A late record does not undo a newer state.
TEST_F(SilencedRouting, TheLatestStateIsTheNewestEvent) {
    test_now = T + 10;
    route(17, 0);
    test_now = T + 5;
    route(17, 1);
    EXPECT_EQ(historie.latest.at(17).stat, 0);
}
