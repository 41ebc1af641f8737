// Each retry list is its own: two lists, and two of each worker's dispatch
// objects, side by side in one process share nothing.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>

#include "notifier/journal/opakovani.h"
#include "notifier/mail/alarm_mail.h"
#include "notifier/sms/sms.h"
#include "notifier/tervana.h"
#include "test_services.h"
#include "testutil.h"

namespace {

// Fixed instant that SetUp puts on the test clock; every delivery below is dated relative to it,
// so due and not-due cases differ only by these offsets.
const time_t NOW = 1765890000;

// Builds one pending delivery of alarm 17 (state 1, raised and created at NOW - 10) for user Anna;
// the key is derived from the event, channel, recipient and user name, so deliveries to different
// recipients get different keys. SMS text carries the acknowledgement suffix that the modem call
// is expected to receive.
Delivery delivery(const std::string& channel, const std::string& recipient, int attempts, int64_t next_try) {
    _alarm_tag e;
    e.id = 17;
    e.stat = 1;
    e.atm[0] = NOW - 10;
    Delivery d;
    d.channel = channel;
    d.event = e;
    d.group = 1;
    d.recipient = recipient;
    d.user_name = "Anna";
    d.text = channel == "sms" ? "(ACT) High water /ack:17" : "High water";
    d.key = klic_doruceni(e, channel, recipient, d.user_name);
    d.created = NOW - 10;
    d.attempts = attempts;
    d.next_try = next_try;
    return d;
}

// Counts the runs of the recording program by looking for args0, args1, … in order; it stops at
// the first missing file, so the runs must be numbered without gaps.
int runs(const std::string& dir) {
    int n = 0;
    while (std::filesystem::exists(dir + "/args" + std::to_string(n))) n++;
    return n;
}

// Each test starts from reset global state, the clock at NOW and a definition of alarm 17 whose
// message the delivery texts match.
class TwoRetryLists : public ::testing::Test {
protected:
    TestServices sluzby;
    void SetUp() override {
        reset_state();
        use_test_clock(NOW);
        _alarm_def def;
        def.id = 17;
        def.message = "High water";
        alarm_def_map[17] = def;
    }
};

TEST_F(TwoRetryLists, WhatOneListHoldsTheOtherDoesNot) {
    Opakovani a, b;
    a.pridej(delivery("mail", "a@x.test", 1, NOW + 5));
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(b.size(), 0u);
    Delivery d;
    // A list that was never filled has nothing due even with the largest possible deadline.
    EXPECT_FALSE(b.vezmi_splatnou(INT64_MAX, d));
    b.pridej(delivery("mail", "b@x.test", 1, NOW + 3));
    EXPECT_EQ(a.oldest_due(), NOW + 5) << "the other list's earlier one is not this list's";
    ASSERT_TRUE(a.vezmi_splatnou(INT64_MAX, d));
    EXPECT_EQ(d.recipient, "a@x.test");
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(b.size(), 1u);
}

// Only the two SMS entries count as waiting; the one with one attempt is the retry. The expected
// oldest_due of NOW - 10 is the creation time both SMS entries share, not the retry's next_try of
// NOW + 100.
TEST_F(TwoRetryLists, TwoSmsDispatchersKeepTheirOwnListAndWindow) {
    const std::string dir = temp_dir();
    modem_handler = dir + "/modemHandler.sh";
    recording_program(modem_handler, dir);
    smspeermin = 10;
    SmsDispatcher a(sluzby.services), b(sluzby.services);
    // A failed SMS due later and one never tried; the mail is not the SMS
    // worker's.
    a.resume({delivery("sms", "+4201", 1, NOW + 100), delivery("sms", "+4202", 0, 0),
              delivery("mail", "a@x.test", 1, NOW)});
    EXPECT_EQ(a.waiting(), 2u);
    EXPECT_EQ(a.retries(), 1u);
    EXPECT_EQ(a.oldest_due(), NOW - 10);
    EXPECT_EQ(b.waiting(), 0u);
    EXPECT_EQ(b.retries(), 0u);
    EXPECT_EQ(b.oldest_due(), 0);

    capture_stdout([&] { b.pass(); });
    EXPECT_EQ(runs(dir), 0) << "the other's list is not this one's";
    EXPECT_EQ(a.waiting(), 2u);
    // Only +4202 is sent: the retry of +4201 is due at NOW + 100, while the clock stands at NOW.
    capture_stdout([&] { a.pass(); });
    ASSERT_EQ(runs(dir), 1);
    EXPECT_EQ(read_file(dir + "/args0"), "sendSms\n+4202\n(ACT) High water /ack:17\n");
    EXPECT_EQ(a.in_window(), 1);
    EXPECT_EQ(b.in_window(), 0) << "an SMS one sent counts in its own window only";
    EXPECT_EQ(a.waiting(), 1u);
    EXPECT_EQ(b.waiting(), 0u);
}

TEST_F(TwoRetryLists, TwoMailDispatchersKeepTheirOwnRetries) {
    const std::string dir = temp_dir();
    binFolder = dir;
    recording_program(dir + "/ext/msmtp/msmtp", dir);
    mail_from = "alarm@example.test";
    MailDispatcher a(sluzby.services, 1, 20), b(sluzby.services, 1, 20);
    // The SMS entry is not counted as a mail retry, so a's only retry is the mail due at NOW + 10.
    a.resume({delivery("mail", "a@x.test", 1, NOW + 10), delivery("sms", "+4201", 1, NOW)});
    EXPECT_EQ(a.retries(), 1u);
    EXPECT_EQ(a.oldest_due(), NOW + 10);
    EXPECT_EQ(b.retries(), 0u);
    EXPECT_EQ(b.oldest_due(), 0);

    // Moves the clock onto the retry's next_try so that a's mail is due in this pass.
    test_now = NOW + 10;
    capture_stdout([&] { b.pass(); });
    EXPECT_EQ(runs(dir), 0) << "the other's retry is not this one's";
    EXPECT_EQ(a.retries(), 1u);
    capture_stdout([&] { a.pass(); });
    EXPECT_EQ(runs(dir), 1);
    EXPECT_EQ(a.retries(), 0u);
    EXPECT_EQ(b.retries(), 0u);
}

}  // namespace
