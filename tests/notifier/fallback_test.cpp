// The fallback channel: which failed deliveries fall back and to what, the
// stand-in handed to the other worker once, and the journal that keeps a
// failed delivery from falling back again after a restart.
#include "notifier/operators/fallback.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal/journal_fixtures.h"
#include "notifier/health/health.h"
#include "notifier/mail/alarm_mail.h"
#include "notifier/sms/sms.h"
#include "notifier/deliveries.h"
#include "notifier/tervana.h"
#include "test_services.h"
#include "testutil.h"

namespace {

// The fixed clock of this file; the failed deliveries are made 5 s before it.
const int64_t T0 = 1765890000;

_user user(const std::string& mail, const std::string& mobil) {
    _user u;
    u.name = "Anna";
    u.mail = mail;
    u.mobil = mobil;
    u.lang = "cs";
    return u;
}

Delivery failed_delivery(const std::string& channel) {
    Delivery d = test_delivery(test_event(17, 1, T0 - 5), channel,
                               channel == "sms" ? "+420601" : "anna@example.test", T0 - 5);
    d.attempts = 1;
    return d;
}

// Which failed deliveries fall back, on both channels.
TEST(Fallback, ADeliveryFallsBackOnlyWhileItsChannelFailsToAUserTheOtherChannelReachesOnlySo) {
    // Three reach profiles: mail and number, mail only, and number only.
    const _user both = user("anna@example.test", "+420601");
    const _user mail_only = user("anna@example.test", "");
    const _user sms_only = user("", "+420601");
    struct Case {
        const char* what;
        std::string channel;
        bool condition;
        const _user* u;
        bool other_anyway;
        // change adjusts the failed delivery before the check. It is a plain function pointer, so
        // only captureless lambdas such as none fit.
        void (*change)(Delivery&);
        bool falls_back;
    };
    // none leaves the delivery as made, which is the case that can fall back.
    const auto none = [](Delivery&) {};
    const Case cases[] = {
        {"SMS failing, user has mail, no mail anyway", "sms", true, &both, false, none, true},
        {"SMS failing but no condition (yet)", "sms", false, &both, false, none, false},
        {"user without a mail address", "sms", true, &sms_only, false, none, false},
        {"the alarm mails that user anyway", "sms", true, &both, true, none, false},
        {"user gone from the groups", "sms", true, nullptr, false, none, false},
        {"fell back already", "sms", true, &both, false, [](Delivery& d) { d.fell_back = true; }, false},
        {"a stand-in never falls back", "sms", true, &both, false, [](Delivery& d) { d.fallback_of = "A1"; },
         false},
        {"free text (a health notice)", "sms", true, &both, false, [](Delivery& d) { d.free_text = true; }, false},
        {"a digest", "sms", true, &both, false, [](Delivery& d) { d.digest = true; }, false},
        {"mail failing, user has a number, no SMS anyway", "mail", true, &both, false, none, true},
        {"mail failing, user without a number", "mail", true, &mail_only, false, none, false},
        {"mail failing, the alarm sends that user an SMS anyway", "mail", true, &both, true, none, false},
        {"mail failing but no condition", "mail", false, &both, false, none, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Delivery d = failed_delivery(c.channel);
        c.change(d);
        FallbackFacts f;
        f.condition = c.condition;
        // A null user means the failed delivery's user is no longer in any group.
        f.user = c.u;
        f.other_anyway = c.other_anyway;
        Delivery out;
        out.key = "untouched";
        ASSERT_EQ(stand_in_for(d, f, out), c.falls_back);
        if (!c.falls_back) {
            EXPECT_EQ(out.key, "untouched");
            continue;
        }
        // A failed SMS is replaced by mail and a failed mail by SMS, each marked with the failed
        // channel's marker.
        const bool to_mail = c.channel == "sms";
        EXPECT_EQ(out.channel, to_mail ? "mail" : "sms");
        EXPECT_EQ(out.recipient, to_mail ? "anna@example.test" : "+420601");
        EXPECT_EQ(out.event.marker, to_mail ? MARKER_SMS_FAILED : MARKER_MAIL_FAILED);
        EXPECT_EQ(out.event.id, 17);
        EXPECT_EQ(out.fallback_of, d.key);
        EXPECT_NE(out.key, d.key);
        EXPECT_NE(out.key, klic_doruceni(d.event, out.channel, out.recipient, "Anna"))
            << "the user's own delivery of the event on that channel keeps its key";
        EXPECT_EQ(out.attempts, 0);
        EXPECT_EQ(out.user_name, "Anna");
        EXPECT_EQ(out.lang, "cs");
        EXPECT_EQ(out.group, d.group);
    }
}

// "The alarm's flags give that user this event on the other channel".
TEST(Fallback, TheOtherChannelAnywayFollowsTheAlarmsFlagsAndTheEvent) {
    struct Case {
        const char* what;
        bool email, smsact, smsdeact, smsack;
        int stat;
        int32_t resend;
        std::string failed;
        bool anyway;
    };
    // Mail follows the email flag for any event. An SMS follows the flag of the event's state:
    // smsact for 1, smsdeact for 0 and smsack for 2. A re-send, where notificaion_no is not 0, is
    // never mailed.
    const Case cases[] = {
        {"mailed alarm, its SMS failed", true, true, false, false, 1, 0, "sms", true},
        {"SMS-only alarm", false, true, false, false, 1, 0, "sms", false},
        {"a re-send is never mailed", true, true, false, false, 1, 2, "sms", false},
        {"activation with the SMS flag", true, true, false, false, 1, 0, "mail", true},
        {"deactivation without its SMS flag", true, true, false, false, 0, 0, "mail", false},
        {"deactivation with its SMS flag", true, false, true, false, 0, 0, "mail", true},
        {"acknowledgement with its SMS flag", true, false, false, true, 2, 0, "mail", true},
        {"mail-only alarm", true, false, false, false, 1, 0, "mail", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        _alarm_def def;
        def.email = c.email;
        def.smsact = c.smsact;
        def.smsdeact = c.smsdeact;
        def.smsack = c.smsack;
        _alarm_tag e = test_event(17, c.stat, T0);
        // notificaion_no carries the re-send number, and 0 marks the first sending.
        e.notificaion_no = c.resend;
        EXPECT_EQ(other_channel_anyway(def, e, c.failed), c.anyway);
    }
}

// The service's object: the groups and alarms as loaded, the health's
// condition, the stand-in handed over once with its text.
class FallbackService : public ::testing::Test {
protected:
    TestServices t;
    Fallback fallback{t.services, MAIL_CHANNEL.text, SMS_CHANNEL.text};
    int woken[2] = {0, 0};

    void SetUp() override {
        reset_state();
        use_test_clock(T0);
        {
            MutexLock lock(data_mutex);
            _alarm_def def;
            def.id = 17;
            def.message = "Pump failure";
            def.messageLangs = {{"cs", "Porucha cerpadla"}};
            // With only smsact set, a failed mail still falls back, because mail is not sent for
            // this alarm anyway.
            def.smsact = true;  // SMS only: a failed SMS is mailed, a failed mail goes by SMS
            alarm_def_map[17] = def;
            list_group[1].alarm_ids = {17};
            list_group[1].users = {user("anna@example.test", "+420601")};
        }
        HealthSettings s;
        // A channel counts as failing once its deliveries have failed for longer than 5 s.
        s.after = 5;
        t.health.start(s, T0 - 100);
        fallback.wake_with([this] { woken[0]++; }, [this] { woken[1]++; });
    }
    void TearDown() override { reset_state(); }

    // The channel's deliveries have failed for longer than healthAfter.
    void channel_fails(const std::string& channel) {
        // The failure 20 s before T0 is past the 5 s limit, so evaluate at T0 raises the condition
        // for that channel only.
        t.health.delivery(channel, VYSLEDEK_FAILED, T0 - 20);
        t.health.query(true, T0);
        t.health.evaluate(T0, {});
        ASSERT_TRUE(t.health.condition_active(channel == "sms" ? PODMINKA_SMS : PODMINKA_MAIL));
    }
};

TEST_F(FallbackService, AFailedSmsIsMailedOnceWhileTheSmsChannelFails) {
    Delivery d = failed_delivery("sms");
    // A single failure raises no condition, so nothing falls back and fell_back stays unset.
    EXPECT_FALSE(fallback.after_failure(d)) << "no condition yet: a single failure";
    EXPECT_FALSE(d.fell_back);
    channel_fails("sms");

    std::string out = capture_stdout([&] { EXPECT_TRUE(fallback.after_failure(d)); });
    EXPECT_NE(out.find("Fallback: the SMS channel is failing, the mail to anna@example.test stands in for the failed "
                       "SMS to +420601 (alarm 17)"),
              std::string::npos)
        << out;
    EXPECT_TRUE(d.fell_back);
    EXPECT_EQ(woken[0], 1);
    EXPECT_EQ(woken[1], 0);
    EXPECT_TRUE(fallback.take("sms").empty());
    std::vector<Delivery> mails = fallback.take("mail");
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].text, "Porucha cerpadla") << "the alarm's message in the user's language";
    EXPECT_EQ(mails[0].event.marker, MARKER_SMS_FAILED);
    EXPECT_EQ(mails[0].fallback_of, d.key);
    EXPECT_EQ(mails[0].created, T0);
    EXPECT_TRUE(fallback.take("mail").empty()) << "taken out";
    EXPECT_EQ(t.health.snapshot(T0, {}).fallbacks[0], 1u);

    // Its next failure, and a failure of the stand-in itself, fall back no more.
    EXPECT_FALSE(fallback.after_failure(d));
    EXPECT_FALSE(fallback.after_failure(mails[0]));
    EXPECT_TRUE(fallback.take("mail").empty());
    EXPECT_TRUE(fallback.take("sms").empty());
    EXPECT_EQ(t.health.snapshot(T0, {}).fallbacks[0], 1u);
}

TEST_F(FallbackService, AFailedMailGoesAsTheAlarmsSmsTextWhileTheMailChannelFails) {
    {
        MutexLock lock(data_mutex);
        // Mail only is enabled, so a failed mail may go by SMS.
        alarm_def_map[17].smsact = false;
        alarm_def_map[17].email = true;
    }
    Delivery d = failed_delivery("mail");
    channel_fails("sms");
    // Only the failing channel's own condition counts; a failing SMS channel does not let mail
    // fall back.
    EXPECT_FALSE(fallback.after_failure(d)) << "the SMS channel's condition says nothing of mail";
    channel_fails("mail");
    EXPECT_TRUE(fallback.after_failure(d));
    EXPECT_EQ(woken[1], 1);
    std::vector<Delivery> sms = fallback.take("sms");
    ASSERT_EQ(sms.size(), 1u);
    EXPECT_EQ(sms[0].text, "(ACT) Porucha cerpadla /ack:17");
    EXPECT_EQ(sms[0].recipient, "+420601");
    EXPECT_EQ(sms[0].event.marker, MARKER_MAIL_FAILED);
    EXPECT_EQ(t.health.snapshot(T0, {}).fallbacks[1], 1u);
}

// A user no longer listed (the groups were loaded again), or after the wake-ups
// were stopped: no stand-in for one, and the other is still handed over.
TEST_F(FallbackService, AUserGoneFromTheGroupsGetsNoStandInAndStoppedWakeUpsStaySilent) {
    channel_fails("sms");
    Delivery gone = failed_delivery("sms");
    // No group lists this user name, so there is no user to reach on the other channel.
    gone.user_name = "Bob";
    EXPECT_FALSE(fallback.after_failure(gone));
    fallback.stop_waking();
    Delivery d = failed_delivery("sms");
    EXPECT_TRUE(fallback.after_failure(d));
    EXPECT_EQ(woken[0], 0);
    EXPECT_EQ(fallback.take("mail").size(), 1u);
}

// The journal: the stand-in's row names the failed delivery; after a restart
// the resumed stand-in is marked and the failed delivery does not fall back
// a second time.
class FallbackJournal : public JournalTest {};

TEST_F(FallbackJournal, AFailedDeliveryFallsBackAtMostOnceAcrossARestart) {
    // The journal starts in the fixture's folder; the second argument is handed on to it
    // unchanged.
    ASSERT_TRUE(journal.start(dir, 90));
    const _alarm_tag e = test_event(17, 1, JOURNAL_TEST_NOW - 20);
    journal.event(e, "history", false, true);
    Delivery failed = test_delivery(e, "sms", "+420601", JOURNAL_TEST_NOW);
    Delivery other = test_delivery(e, "sms", "+420602", JOURNAL_TEST_NOW);
    other.user_name = "Bob";
    other.key = klic_doruceni(e, "sms", other.recipient, other.user_name);
    // Both SMS deliveries are journalled as queued, with no reason, under the event's expansion.
    journal.expanded(e, "sms", {{failed, DORUCENI_QUEUED, ""}, {other, DORUCENI_QUEUED, ""}});
    for (Delivery* d : {&failed, &other}) {
        d->attempts = 1;
        d->next_try = JOURNAL_TEST_NOW + 10;
        // Both are left as retrying after one attempt; only the first falls back, which is what
        // tells the two apart after the restart.
        journal.outcome(*d, DORUCENI_RETRYING, "exit status 1: modemHandler: no modem");
    }
    FallbackFacts f;
    f.condition = true;
    const _user anna = user("anna@example.test", "+420601");
    f.user = &anna;
    Delivery stand_in;
    ASSERT_TRUE(stand_in_for(failed, f, stand_in));
    stand_in.text = "Pump failure";
    stand_in.created = JOURNAL_TEST_NOW;
    journal.fallback(failed, stand_in);
    sync();
    EXPECT_EQ(dotaz(db, "SELECT channel, recipient, status, fallback_of FROM deliveries WHERE fallback_of IS NOT NULL"),
              "mail|anna@example.test|queued|" + failed.key);
    journal.stop();

    ASSERT_TRUE(journal.start(dir, 90));
    const JournalResume r = journal.resume();
    ASSERT_EQ(r.deliveries.size(), 3u);
    for (const Delivery& d : r.deliveries) {
        SCOPED_TRACE(d.key);
        if (d.key == failed.key) {
            EXPECT_TRUE(d.fell_back);
            EXPECT_TRUE(d.fallback_of.empty());
            FallbackFacts again = f;
            Delivery second;
            EXPECT_FALSE(stand_in_for(d, again, second)) << "fell back before the restart";
        } else if (d.key == other.key) {
            EXPECT_FALSE(d.fell_back) << "only the delivery that fell back is marked";
            EXPECT_TRUE(d.fallback_of.empty());
        } else {
            EXPECT_EQ(d.key, stand_in.key);
            EXPECT_EQ(d.channel, "mail");
            EXPECT_EQ(d.fallback_of, failed.key);
            EXPECT_EQ(d.event.marker, MARKER_SMS_FAILED);
            EXPECT_EQ(d.event.id, 17);
            EXPECT_EQ(d.text, "Pump failure");
        }
    }
}

}  // namespace
