/*
 * Tests how uloz_alarm routes one alarm event into the mail and SMS queues according to the
 * alarm's definition flags and its state. Each test defines alarm 5 with definuj, routes it with
 * routuj, then checks the captured console text, the queue sizes and wait_for_ack. The tests share
 * global maps, queues and switches, so each starts with reset_state. With resend_enable on, an
 * activation adds one wait_for_ack entry, and deactivation or acknowledge removes it even after
 * the switch is turned off.
 */
#include <gtest/gtest.h>

#include "knihovny/konzole.h"
#include "notifier/intake/intake.h"
#include "notifier/tervana.h"
#include "test_services.h"
#include "testutil.h"

namespace {

// Writes into the global alarm_def_map and replaces any earlier definition of the same id.
void definuj(int id, bool email, bool act, bool deact, bool ack) {
    _alarm_def def;
    def.id = id;
    def.email = email;
    def.smsact = act;
    def.smsdeact = deact;
    def.smsack = ack;
    alarm_def_map[id] = def;
}

// Routes one event of alarm `id` in state `stat`; returns the console lines.
std::string routuj(int id, int stat) {
    TestServices sluzby;
    // A fresh tag per call keeps fields set earlier, such as msg, from reaching this event.
    alarm_tag = _alarm_tag();
    alarm_tag.id = id;
    alarm_tag.stat = stat;
    return capture_stdout([&] {
        uloz_alarm(sluzby.services, stat);
        // Flushes buffered console output so it is captured inside the lambda rather than after
        // it.
        vypis_flush();
    });
}

// Every routing prints this line first, even for an unknown id, so each expected text is this
// prefix plus the case's lines.
const char* kontrola = ":: Check alarm (sms,email) if configured for queue...\n";

TEST(Routing, QueuesByDefinitionAndState) {
    struct Case {
        const char* name;
        bool email, act, deact, ack;
        int stat;
        size_t mails, sms;
        std::string lines;
    } cases[] = {
        {"mail only, activation", true, false, false, false, 1, 1, 0, "::-> Saving MAIL into fronta_mail\n"},
        {"mail only, deactivation", true, false, false, false, 0, 1, 0, "::-> Saving MAIL into fronta_mail\n"},
        {"mail only, acknowledge", true, false, false, false, 2, 1, 0, "::-> Saving MAIL into fronta_mail\n"},
        {"mail only, state 8", true, false, false, false, 8, 1, 0, "::-> Saving MAIL into fronta_mail\n"},
        {"all, activation", true, true, true, true, 1, 1, 1,
         "::-> Saving MAIL into fronta_mail\n::-> Saving SMS ACTIVATION into fronta_sms\n"},
        {"all, deactivation", true, true, true, true, 0, 1, 1,
         "::-> Saving MAIL into fronta_mail\n::-> Saving SMS DEACTIVATION into fronta_sms\n"},
        {"all, acknowledge", true, true, true, true, 2, 1, 1,
         "::-> Saving MAIL into fronta_mail\n::-> Saving SMS ACKNOWLEDGE into fronta_sms\n"},
        {"all, state 8 gives no SMS", true, true, true, true, 8, 1, 0, "::-> Saving MAIL into fronta_mail\n"},
        {"activation SMS only, deactivation", false, true, false, false, 0, 0, 0, ""},
        {"nothing set", false, false, false, false, 1, 0, 0, ""},
    };
    for (const Case& c : cases) {
        reset_state();
        definuj(5, c.email, c.act, c.deact, c.ack);
        std::string out = routuj(5, c.stat);
        // kontrola + c.lines is a const char* plus a std::string, which yields a std::string to
        // compare against.
        EXPECT_EQ(out, kontrola + c.lines) << c.name;
        EXPECT_EQ(fronta_mail.size(), c.mails) << c.name;
        EXPECT_EQ(fronta_sms.size(), c.sms) << c.name;
        // Each routing must release thr_lock before it returns.
        EXPECT_FALSE(thr_lock) << c.name;
        // reset_state leaves re-sends switched off, so no case may add to the wait list.
        EXPECT_TRUE(wait_for_ack.empty()) << c.name << ": re-send is off";
    }
}

TEST(Routing, QueuedCopiesAreIndependentAndDuplicatesKept) {
    reset_state();
    definuj(5, true, true, false, false);
    routuj(5, 1);
    // Changing the global after queuing must leave the copy already queued unchanged, so the first
    // SMS keeps its empty msg.
    alarm_tag.msg = "changed afterwards";
    routuj(5, 1);
    ASSERT_EQ(fronta_sms.size(), 2u);
    EXPECT_EQ(fronta_sms.front().msg, "");
    EXPECT_EQ(fronta_mail.size(), 2u);
}

TEST(Routing, UnknownIdIsRoutedNowhere) {
    reset_state();
    EXPECT_EQ(routuj(77, 1), kontrola);
    EXPECT_TRUE(fronta_mail.empty());
    // Uses count rather than operator[], which would insert a default definition.
    EXPECT_EQ(alarm_def_map.count(77), 0u) << "a lookup must not grow the map";
}

TEST(Routing, WaitListFollowsActivationAndItsEnd) {
    reset_state();
    // The test clock makes the entry's last_notifiction exactly 5000.
    use_test_clock(5000);
    resend_enable = true;
    definuj(5, false, true, false, false);
    definuj(6, false, true, false, false);

    EXPECT_EQ(routuj(5, 1), std::string(kontrola) + "::-> Saving SMS ACTIVATION into fronta_sms\n" +
                                ":: Saving alarm into wait_for_ack...\n");
    ASSERT_EQ(wait_for_ack.size(), 1u);
    EXPECT_EQ(wait_for_ack.front().last_notifiction, 5000);
    EXPECT_EQ(wait_for_ack.front().notificaion_no, 0);
    EXPECT_EQ(wait_for_ack.front().stat, 1);

    // A second activation neither adds nor resets the entry.
    wait_for_ack.front().notificaion_no = 2;
    // Moving the clock to 6000 would show up as a changed last_notifiction if the entry were
    // refreshed.
    test_now = 6000;
    routuj(5, 1);
    ASSERT_EQ(wait_for_ack.size(), 1u);
    EXPECT_EQ(wait_for_ack.front().notificaion_no, 2);
    EXPECT_EQ(wait_for_ack.front().last_notifiction, 5000);

    routuj(6, 1);
    routuj(5, 8);  // state 8 changes nothing
    EXPECT_EQ(wait_for_ack.size(), 2u);
    routuj(5, 0);  // deactivation removes
    ASSERT_EQ(wait_for_ack.size(), 1u);
    EXPECT_EQ(wait_for_ack.front().id, 6);
    routuj(6, 2);  // acknowledge removes
    EXPECT_TRUE(wait_for_ack.empty());
}

// Re-sends switched off while an activation waits: its end still takes it
// off the list, so switching them on again sends nothing for it.
TEST(Routing, EndOfAnAlarmLeavesTheWaitListWhateverTheSwitch) {
    TestServices sluzby;
    // Covers both ending states, 0 (deactivation) and 2 (acknowledge).
    for (int konec_stav : {0, 2}) {
        reset_state();
        use_test_clock(5000);
        resend_enable = true;
        definuj(5, false, true, false, false);
        routuj(5, 1);
        ASSERT_EQ(wait_for_ack.size(), 1u);
        resend_enable = false;
        // With the switch off, nothing about wait_for_ack is printed, yet the entry must still go.
        EXPECT_EQ(routuj(5, konec_stav).find("wait_for_ack"), std::string::npos);
        EXPECT_TRUE(wait_for_ack.empty()) << "state " << konec_stav;
        resend_enable = true;
        resend_period1_timeout = 300;
        resend_period1_quantity = resend_max_quantity = 5;
        // At 9000 an entry from 5000 would be 4000 s old, well past the 300 s period, so any
        // surviving entry would be re-sent.
        test_now = 9000;
        const size_t pred = fronta_sms.size();
        capture_stdout([&] { kontrola_wait_for_ack(sluzby.journal, sluzby.silences); });
        EXPECT_EQ(fronta_sms.size(), pred) << "re-sent after state " << konec_stav;
    }
}

TEST(Routing, MailOnlyAlarmNeverEntersTheWaitList) {
    reset_state();
    resend_enable = true;
    definuj(5, true, false, false, false);
    // Without smsact, an activation has no SMS to wait on.
    EXPECT_EQ(routuj(5, 1).find("wait_for_ack"), std::string::npos);
    EXPECT_TRUE(wait_for_ack.empty());
}

}  // namespace
