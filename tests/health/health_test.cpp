#include "notifier/health/health.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <thread>

#include "knihovny/generalfce.h"
#include "notifier/tervana.h"
#include "testutil.h"

namespace {

const int64_t T0 = 1765890000;

class Health : public ::testing::Test {
protected:
    ::Health health;
    void SetUp() override {
        reset_state();
        use_test_clock(T0);
    }
    void TearDown() override { reset_state(); }

    // Users of group 3: Anna with both, Bob with a mail only, Cyril sharing
    // Anna's number.
    void health_group() {
        MutexLock lock(data_mutex);
        _group& g = list_group[3];
        g.group_id = 3;
        _user anna, bob, cyril;
        anna.name = "Anna";
        anna.mail = "anna@example.test";
        anna.mobil = "+420601";
        bob.name = "Bob";
        bob.mail = "bob@example.test";
        cyril.name = "Cyril";
        cyril.mobil = "+420601";
        g.users = {anna, bob, cyril};
    }

    static std::set<std::string> recipients(const std::vector<Delivery>& notices) {
        std::set<std::string> r;
        for (const Delivery& d : notices) {
            EXPECT_TRUE(d.free_text);
            EXPECT_FALSE(d.key.empty());
            EXPECT_LE(d.text.size(), 160u) << d.text;
            r.insert(d.recipient);
        }
        return r;
    }
};

// Each condition starts when its fault has lasted more than healthAfter, is
// dated by its first failure, and ends with the first success.
TEST_F(Health, EachConditionStartsAfterItsDelayAndEndsWithASuccess) {
    struct Case {
        Podminka podminka;
        std::function<void(int64_t)> fail, recover;
    };
    const Case cases[] = {
        {PODMINKA_HISTORIE, [&](int64_t t) { health.query(false, t); }, [&](int64_t t) { health.query(true, t); }},
        {PODMINKA_MAIL, [&](int64_t t) { health.delivery("mail", VYSLEDEK_FAILED, t); },
         [&](int64_t t) { health.delivery("mail", VYSLEDEK_SENT, t); }},
        {PODMINKA_SMS, [&](int64_t t) { health.delivery("sms", VYSLEDEK_FAILED, t); },
         [&](int64_t t) { health.delivery("sms", VYSLEDEK_SENT, t); }},
        {PODMINKA_LINKA, [&](int64_t t) { health.link(false, t); }, [&](int64_t t) { health.link(true, t); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(nazev_podminky(c.podminka));
        HealthSettings s;
        s.after = 60;
        health.start(s, T0);
        // The history answers, but for the history's own case.
        const auto evaluate = [&](int64_t t) {
            if (c.podminka != PODMINKA_HISTORIE) health.query(true, t);
            return health.evaluate(t, {});
        };
        c.fail(T0);
        c.fail(T0 + 30);  // a later failure does not move the start
        EXPECT_TRUE(evaluate(T0 + 60).empty()) << "60 s is not more than healthAfter";
        std::vector<HealthChange> z = evaluate(T0 + 61);
        ASSERT_EQ(z.size(), 1u);
        EXPECT_EQ(z[0].podminka, c.podminka);
        EXPECT_TRUE(z[0].started);
        EXPECT_EQ(z[0].since, T0);
        HealthSnapshot snap = health.snapshot(T0 + 62, {});
        EXPECT_TRUE(snap.conditions[c.podminka].active);
        EXPECT_EQ(snap.conditions[c.podminka].since, T0);
        EXPECT_TRUE(evaluate(T0 + 70).empty()) << "no second start";

        c.recover(T0 + 80);
        z = evaluate(T0 + 81);
        ASSERT_EQ(z.size(), 1u);
        EXPECT_FALSE(z[0].started);
        EXPECT_EQ(z[0].since, T0);
        EXPECT_FALSE(health.snapshot(T0 + 82, {}).conditions[c.podminka].active);
    }
}

// A mail that fails now and then among good ones is no condition: the
// condition means that all of them fail.
TEST_F(Health, ASuccessInBetweenRestartsTheClock) {
    HealthSettings s;
    s.after = 60;
    health.start(s, T0);
    for (int64_t t = 0; t <= 300; t += 50) {
        health.delivery("mail", VYSLEDEK_FAILED, T0 + t);
        health.delivery("mail", VYSLEDEK_SENT, T0 + t + 1);
        health.delivery("mail", VYSLEDEK_EXPIRED, T0 + t + 2);
        health.delivery("mail", VYSLEDEK_SUPPRESSED, T0 + t + 3);
        health.query(true, T0 + t + 4);
        EXPECT_TRUE(health.evaluate(T0 + t + 4, {}).empty()) << t;
    }
}

// Notices go to the health group's users by every channel that works, each
// address and number once, the start and then its end; a second start within
// the hour sends none (and so no end either); after the hour they come again.
TEST_F(Health, NoticesGoByTheWorkingChannelsAtMostOnceAnHour) {
    health_group();
    HealthSettings s;
    s.after = 10;
    s.group = 3;
    health.start(s, T0);
    const auto evaluate = [&](int64_t t) {
        health.query(true, t);
        return health.evaluate(t, {});
    };

    health.delivery("mail", VYSLEDEK_FAILED, T0);
    evaluate(T0 + 11);
    EXPECT_TRUE(health.take_notices("mail").empty()) << "mail is failing: no notice by mail";
    std::vector<Delivery> sms = health.take_notices("sms");
    EXPECT_EQ(recipients(sms), std::set<std::string>({"+420601"}));
    EXPECT_NE(sms[0].text.find("mail delivery failing"), std::string::npos) << sms[0].text;
    EXPECT_TRUE(health.take_notices("sms").empty()) << "taken out";

    health.delivery("mail", VYSLEDEK_SENT, T0 + 20);
    evaluate(T0 + 21);
    EXPECT_EQ(recipients(health.take_notices("mail")),
              std::set<std::string>({"anna@example.test", "bob@example.test"}));
    sms = health.take_notices("sms");
    EXPECT_EQ(recipients(sms), std::set<std::string>({"+420601"}));
    EXPECT_NE(sms[0].text.find("ended"), std::string::npos) << sms[0].text;

    // Again within the hour: the console says so, nobody is told.
    health.delivery("mail", VYSLEDEK_FAILED, T0 + 100);
    std::vector<HealthChange> z;
    const std::string out = capture_stdout([&] { z = evaluate(T0 + 111); });
    ASSERT_EQ(z.size(), 1u);
    EXPECT_FALSE(z[0].notified);
    EXPECT_NE(out.find("no notice"), std::string::npos) << out;
    health.delivery("mail", VYSLEDEK_SENT, T0 + 120);
    z = evaluate(T0 + 121);
    ASSERT_EQ(z.size(), 1u);
    EXPECT_FALSE(z[0].notified);
    EXPECT_TRUE(health.take_notices("mail").empty());
    EXPECT_TRUE(health.take_notices("sms").empty());

    // An hour after the first notice, a start is told again.
    health.delivery("mail", VYSLEDEK_FAILED, T0 + 3600);
    z = evaluate(T0 + 3611);
    ASSERT_EQ(z.size(), 1u);
    EXPECT_TRUE(z[0].notified);
    EXPECT_EQ(health.take_notices("sms").size(), 1u);

    // The hour is per condition: SMS failing now is told by mail alone.
    health.delivery("sms", VYSLEDEK_FAILED, T0 + 3620);
    evaluate(T0 + 3640);
    EXPECT_TRUE(health.take_notices("sms").empty());
    EXPECT_TRUE(health.take_notices("mail").empty()) << "mail is still failing too: no channel works";
    health.delivery("mail", VYSLEDEK_SENT, T0 + 3650);
    health.query(false, T0 + 3650);
    health.evaluate(T0 + 3661, {});  // the last success was at T0 + 3640
    EXPECT_EQ(recipients(health.take_notices("mail")),
              std::set<std::string>({"anna@example.test", "bob@example.test"}))
        << "the end of the mail condition and the history condition's start, by mail";
}

TEST_F(Health, WithoutAHealthGroupNobodyIsTold) {
    health_group();
    HealthSettings s;
    s.after = 0;
    health.start(s, T0);
    health.query(false, T0);
    ASSERT_EQ(health.evaluate(T0 + 1, {}).size(), 1u);
    EXPECT_TRUE(health.take_notices("mail").empty());
    EXPECT_TRUE(health.take_notices("sms").empty());
}

// Counters by channel and outcome, and the last 24 hours by the hour.
TEST_F(Health, OutcomesAreCountedByChannelAndHour) {
    health.start(HealthSettings(), T0);
    const int64_t hodina = T0 / 3600 * 3600;
    health.delivery("mail", VYSLEDEK_SENT, hodina + 10);
    health.delivery("mail", VYSLEDEK_SENT, hodina + 20);
    health.delivery("sms", VYSLEDEK_FAILED, hodina + 30);
    health.delivery("sms", VYSLEDEK_EXPIRED, hodina + 3600 + 5);
    health.delivery("mail", VYSLEDEK_SUPPRESSED, hodina + 2 * 3600);

    HealthSnapshot s = health.snapshot(hodina + 2 * 3600 + 1, {});
    EXPECT_EQ(s.deliveries[0][VYSLEDEK_SENT], 2u);
    EXPECT_EQ(s.deliveries[1][VYSLEDEK_FAILED], 1u);
    EXPECT_EQ(s.deliveries[1][VYSLEDEK_EXPIRED], 1u);
    EXPECT_EQ(s.deliveries[0][VYSLEDEK_SUPPRESSED], 1u);
    EXPECT_EQ((s.first_hour + 23) * 3600, hodina + 2 * 3600) << "the last bar is the current hour";
    EXPECT_EQ(s.hours[21][VYSLEDEK_SENT], 2u);
    EXPECT_EQ(s.hours[21][VYSLEDEK_FAILED], 1u);
    EXPECT_EQ(s.hours[22][VYSLEDEK_EXPIRED], 1u);
    EXPECT_EQ(s.hours[23][VYSLEDEK_SUPPRESSED], 1u);

    // A day later the old hours are gone.
    s = health.snapshot(hodina + 25 * 3600, {});
    uint32_t soucet = 0;
    for (const auto& h : s.hours)
        for (uint32_t n : h) soucet += n;
    EXPECT_EQ(soucet, 1u) << "only the suppression of 23 hours ago is left";
    EXPECT_EQ(s.hours[0][VYSLEDEK_SUPPRESSED], 1u);
}

TEST_F(Health, TheStatusLineSaysWhatWaitsAndWhatFails) {
    HealthSettings s;
    s.after = 5;
    health.start(s, T0);
    {
        MutexLock lock(data_mutex);
        fronta_mail.resize(2);
        fronta_sms_raw.resize(1);
    }
    health.retries("sms", 2);
    EXPECT_EQ(health_status_line(health.snapshot(T0, {})), "polling; 3 queued; 2 retrying; link unknown");
    health.link(false, T0);
    disable_notification = true;
    health.query(true, T0 + 6);
    health.evaluate(T0 + 6, {});
    // The two mails have waited since the first look at T0.
    EXPECT_EQ(health_status_line(health.snapshot(T0 + 6, {})),
              "polling; 3 queued; 2 retrying; link down; notifications disabled; server link down; "
              "mail deliveries overdue");
}

// The watchdog's question: has every thread that runs made progress within
// the window? The answer names the one that has not.
TEST_F(Health, LoopsAreAliveWhileEachPassesWithinTheWindow) {
    health.start(HealthSettings(), T0);
    EXPECT_EQ(health.stuck_thread(std::chrono::seconds(30)).thread, -1) << "start counts as a pass";
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    for (Smycka s : {SMYCKA_HLAVNI, SMYCKA_SMS, SMYCKA_ENDPOINT, THREAD_INBOX}) health.loop_pass(s);
    EXPECT_EQ(health.stuck_thread(std::chrono::milliseconds(50)).thread, SMYCKA_MAIL) << "the mail worker is stale";
    health.loop_pass(SMYCKA_MAIL);
    EXPECT_EQ(health.stuck_thread(std::chrono::milliseconds(50)).thread, -1)
        << "the link reader and the journal writer have not run: not watched";
}

// Notifications switched off without an expiry for longer than
// disabledWarnAfter: the condition starts once with its notice, the health
// group is reminded after each further disabledWarnAfter (no new start), and
// switching on ends it with its end notice. A switch with an expiry is not
// forgotten; a new forgotten switch within the hour is told again.
TEST_F(Health, AForgottenSwitchIsToldRemindedAndEnded) {
    health_group();
    HealthSettings s;
    s.after = 100000;  // no other condition within the test
    s.group = 3;
    s.disabled_warn_after = 10;
    health.start(s, T0);
    struct Step {
        std::vector<HealthChange> changes;
        std::vector<Delivery> mail, sms;
        std::string out;
    };
    const auto evaluate = [&](int64_t t) {
        Step r;
        r.out = capture_stdout([&] { r.changes = health.evaluate(t, {}); });
        r.mail = health.take_notices("mail");
        r.sms = health.take_notices("sms");
        return r;
    };
    const auto active = [&](int64_t t) {
        return health.snapshot(t, {}).conditions[CONDITION_NOTIFICATIONS_DISABLED].active;
    };
    EXPECT_STREQ(nazev_podminky(CONDITION_NOTIFICATIONS_DISABLED), "notifications_disabled");
    EXPECT_STREQ(popis_podminky(CONDITION_NOTIFICATIONS_DISABLED), "notifications disabled");

    health.notifications_switch(true, T0, 0);
    Step st = evaluate(T0 + 10);
    EXPECT_TRUE(st.changes.empty());
    EXPECT_TRUE(st.mail.empty() && st.sms.empty());

    st = evaluate(T0 + 11);
    ASSERT_EQ(st.changes.size(), 1u);
    EXPECT_EQ(st.changes[0].podminka, CONDITION_NOTIFICATIONS_DISABLED);
    EXPECT_TRUE(st.changes[0].started);
    EXPECT_TRUE(st.changes[0].notified);
    EXPECT_EQ(st.changes[0].since, T0);
    EXPECT_EQ(recipients(st.mail), std::set<std::string>({"anna@example.test", "bob@example.test"}));
    ASSERT_EQ(recipients(st.sms), std::set<std::string>({"+420601"}));
    EXPECT_NE(st.sms[0].text.find("notifications disabled since"), std::string::npos) << st.sms[0].text;
    EXPECT_NE(st.out.find("(more than 10 s)"), std::string::npos) << st.out;
    EXPECT_TRUE(active(T0 + 11));

    // Nothing new until the next disabledWarnAfter; then one reminder, which
    // is no new start.
    st = evaluate(T0 + 20);
    EXPECT_TRUE(st.changes.empty());
    EXPECT_TRUE(st.mail.empty() && st.sms.empty());
    st = evaluate(T0 + 21);
    EXPECT_TRUE(st.changes.empty());
    ASSERT_EQ(recipients(st.sms), std::set<std::string>({"+420601"}));
    EXPECT_EQ(recipients(st.mail).size(), 2u);
    EXPECT_NE(st.sms[0].text.find("(reminder)"), std::string::npos) << st.sms[0].text;
    EXPECT_EQ(st.out.rfind("Health: notifications disabled since ", 0), 0u) << st.out;
    EXPECT_EQ(st.out.find("(reminder)\n"), st.out.size() - 11) << "one line: " << st.out;
    st = evaluate(T0 + 25);
    EXPECT_TRUE(st.changes.empty());
    EXPECT_TRUE(st.mail.empty() && st.sms.empty());

    // Switched on: it ends, with its end notice.
    health.notifications_switch(false, 0, 0);
    st = evaluate(T0 + 26);
    ASSERT_EQ(st.changes.size(), 1u);
    EXPECT_FALSE(st.changes[0].started);
    EXPECT_TRUE(st.changes[0].notified);
    ASSERT_EQ(st.sms.size(), 1u);
    EXPECT_NE(st.sms[0].text.find("notifications disabled ended"), std::string::npos) << st.sms[0].text;
    EXPECT_FALSE(active(T0 + 26));
    st = evaluate(T0 + 40);
    EXPECT_TRUE(st.changes.empty());
    EXPECT_TRUE(st.mail.empty() && st.sms.empty()) << "no reminder once it ended";

    // Off with an expiry: not forgotten, however long.
    health.notifications_switch(true, T0 + 50, T0 + 100000);
    st = evaluate(T0 + 500);
    EXPECT_TRUE(st.changes.empty());
    EXPECT_FALSE(active(T0 + 500));

    // The expiry dropped (55 without minutes): counted from when it went off.
    health.notifications_switch(true, T0 + 50, 0);
    st = evaluate(T0 + 501);
    ASSERT_EQ(st.changes.size(), 1u);
    EXPECT_TRUE(st.changes[0].notified) << "a forgotten switch is told however soon after the last";
    EXPECT_EQ(st.changes[0].since, T0 + 50);
    EXPECT_EQ(st.sms.size(), 1u);
}

}  // namespace
