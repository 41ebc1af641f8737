// Health judged by outcomes: no successful history query, deliveries and
// journal writes left waiting beyond their due time, threads that make no
// progress, and the daily heartbeat.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "knihovny/generalfce.h"
#include "notifier/control/status.h"
#include "notifier/health/health.h"
#include "notifier/operators/escalation.h"
#include "notifier/operators/silences.h"
#include "notifier/health/watchdog.h"
#include "notifier/journal/journal.h"
#include "notifier/sms/sms.h"
#include "notifier/tervana.h"
#include "notifier/workers.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;
using Mono = std::chrono::steady_clock::time_point;

const int64_t T0 = 1765890000;  // 2025-12-16 13:00:00 UTC

class Outcome : public ::testing::Test {
protected:
    ::Health health;
    void SetUp() override {
        reset_state();
        setenv("TZ", "UTC", 1);
        tzset();
        use_test_clock(T0);
    }
    void TearDown() override {
        reset_state();
        unsetenv("TZ");
        tzset();
    }
    // Starts with healthAfter `after`, health group 3 (Anna: mail and SMS).
    void start(int64_t after, int32_t heartbeat_at = -1) {
        MutexLock lock(data_mutex);
        _user anna;
        anna.name = "Anna";
        anna.mail = "anna@example.test";
        anna.mobil = "+420601";
        list_group[3].users = {anna};
        HealthSettings s;
        s.after = after;
        s.group = 3;
        s.heartbeat_at = heartbeat_at;
        health.start(s, T0);
    }
    // The changes of an evaluation at `now` with the history answering, so
    // that only the condition under test moves.
    std::vector<HealthChange> evaluate(int64_t now, Mono mono = std::chrono::steady_clock::now()) {
        health.query(true, now);
        return health.evaluate(now, {}, {}, mono);
    }
    static std::vector<std::string> texts(const std::vector<Delivery>& v) {
        std::vector<std::string> r;
        for (const Delivery& d : v) r.push_back(d.text);
        return r;
    }
};

// Whatever keeps the history from answering, the condition is dated by the
// last success (or the start) and ends with the next success.
TEST_F(Outcome, NoSuccessfulQueryWhateverTheCause) {
    struct Case {
        const char* cause;
        std::function<void()> reports;  // between T0 and T0 + 100
        int64_t since;
    };
    const Case cases[] = {
        {"never attempted (a stalled link holds the query back)", [&] {}, T0},
        {"every query fails", [&] { for (int64_t t = 0; t <= 100; t += 5) health.query(false, T0 + t); }, T0},
        {"one success, then queries that never end", [&] { health.query(true, T0 + 20); }, T0 + 20},
        {"a success, then failures", [&] {
             health.query(true, T0 + 30);
             health.query(false, T0 + 95);
         }, T0 + 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cause);
        start(60);
        c.reports();
        EXPECT_TRUE(capture_stdout([&] { EXPECT_TRUE(health.evaluate(c.since + 60, {}).empty()); }).empty());
        std::vector<HealthChange> z;
        const std::string out = capture_stdout([&] { z = health.evaluate(c.since + 61, {}); });
        ASSERT_EQ(z.size(), 1u);
        EXPECT_EQ(z[0].podminka, PODMINKA_HISTORIE);
        EXPECT_TRUE(z[0].started);
        EXPECT_EQ(z[0].since, c.since);
        EXPECT_EQ(out.rfind("Health: no successful history query since ", 0), 0u) << out;
        EXPECT_EQ(texts(health.take_notices("sms")),
                  std::vector<std::string>{"Tervana health: no successful history query since " +
                                           std::string(c.since == T0 ? "2025-12-16 13:00:00"
                                                                     : c.since == T0 + 20 ? "2025-12-16 13:00:20"
                                                                                          : "2025-12-16 13:00:30")});
        health.query(true, c.since + 200);
        z = health.evaluate(c.since + 200, {});
        ASSERT_EQ(z.size(), 1u);
        EXPECT_FALSE(z[0].started);
        EXPECT_EQ(z[0].since, c.since);
        health.take_notices("mail");
        health.take_notices("sms");
    }
}

// Each queue's oldest due entry: its age beyond the due time is measured;
// past healthAfter its channel's condition starts, dated by the due time,
// and it ends once nothing waits that long.
TEST_F(Outcome, OverdueQueuesStartTheirChannelsCondition) {
    _alarm_tag e;
    e.id = 17;
    _sms_raw raw;
    raw.created = T0;
    struct Case {
        const char* name;
        Queue queue;
        Podminka podminka;
        std::function<void()> queue_it, clear;
    };
    const Case cases[] = {
        {"mail queue", QUEUE_MAIL, CONDITION_MAIL_OVERDUE,
         [&] { fronta_mail.push_back(e); }, [] { fronta_mail.clear(); }},
        {"SMS queue", QUEUE_SMS, CONDITION_SMS_OVERDUE,
         [&] { fronta_sms.push_back(e); }, [] { fronta_sms.clear(); }},
        {"free-text SMS", QUEUE_SMS_TEXT, CONDITION_SMS_OVERDUE,
         [&] { fronta_sms_raw.push_back(raw); }, [] { fronta_sms_raw.clear(); }},
        {"mail retries", QUEUE_MAIL_RETRIES, CONDITION_MAIL_OVERDUE,
         [&] { health.retries("mail", 3, T0); }, [&] { health.retries("mail", 3, T0 + 1000); }},
        {"SMS waiting list", QUEUE_SMS_WAITING, CONDITION_SMS_OVERDUE,
         [&] { health.retries("sms", 2, T0); }, [&] { health.retries("sms", 0, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(60);
        {
            MutexLock lock(data_mutex);
            c.queue_it();
        }
        // Queued events are dated by the first look at their queue.
        EXPECT_EQ(health.snapshot(T0, {}).overdue[c.queue], 0);
        EXPECT_EQ(metrics_text(health.snapshot(T0 + 40, {}), 0)
                      .find(std::string("tervana_queue_oldest_due_age_seconds{queue=\"") + queue_label(c.queue) +
                            "\"} 40\n") != std::string::npos,
                  true);
        EXPECT_TRUE(capture_stdout([&] { EXPECT_TRUE(evaluate(T0 + 60).empty()); }).empty());
        std::vector<HealthChange> z;
        const std::string out = capture_stdout([&] { z = evaluate(T0 + 61); });
        ASSERT_EQ(z.size(), 1u) << out;
        EXPECT_EQ(z[0].podminka, c.podminka);
        EXPECT_TRUE(z[0].started);
        EXPECT_EQ(z[0].since, T0);
        EXPECT_EQ(out, std::string("Health: ") + popis_podminky(c.podminka) +
                           " since 2025-12-16 13:00:00 (more than 60 s)\n");
        EXPECT_EQ(health.snapshot(T0 + 62, {}).overdue[c.queue], 62);
        {
            MutexLock lock(data_mutex);
            c.clear();
        }
        z = evaluate(T0 + 70);
        ASSERT_EQ(z.size(), 1u);
        EXPECT_FALSE(z[0].started);
        EXPECT_EQ(health.snapshot(T0 + 70, {}).overdue[c.queue], 0);
        health.take_notices("mail");
        health.take_notices("sms");
    }
}

// An event is dated by the first look at its queue after it was pushed, not
// by the first look at the queue: one queued late is young.
TEST_F(Outcome, EventsAreDatedWhenTheyAreFirstSeen) {
    start(60);
    _alarm_tag e;
    {
        MutexLock lock(data_mutex);
        fronta_sms.push_back(e);
    }
    health.snapshot(T0, {});
    {
        MutexLock lock(data_mutex);
        fronta_sms.pop_front();  // the worker took it
        fronta_sms.push_back(e);
    }
    EXPECT_EQ(health.snapshot(T0 + 50, {}).overdue[QUEUE_SMS], 0);
    EXPECT_EQ(health.snapshot(T0 + 80, {}).overdue[QUEUE_SMS], 30);
    // A retry that is not due yet is not late.
    health.retries("mail", 1, T0 + 500);
    EXPECT_EQ(health.snapshot(T0 + 80, {}).overdue[QUEUE_MAIL_RETRIES], 0);
}

// A thread that has made no progress for more than healthAfter is named by
// the condition, the console, the notice and the status line; the link
// reader and the journal writer count only while they run.
TEST_F(Outcome, AThreadWithoutProgressIsNamed) {
    start(5);
    std::this_thread::sleep_for(60ms);
    for (Smycka s : {SMYCKA_HLAVNI, SMYCKA_SMS, SMYCKA_ENDPOINT, SMYCKA_ZURNAL, THREAD_INBOX}) health.loop_pass(s);
    // 5.99 s after the others' progress: the mail worker's is 6 s old.
    const Mono mono = std::chrono::steady_clock::now() + 5990ms;
    std::vector<HealthChange> z;
    const std::string out = capture_stdout([&] { z = evaluate(T0 + 6, mono); });
    ASSERT_EQ(z.size(), 1u) << out;
    EXPECT_EQ(z[0].podminka, CONDITION_THREAD_STUCK);
    EXPECT_EQ(z[0].text, "mail worker stuck");
    EXPECT_EQ(z[0].since, T0);
    EXPECT_EQ(out, "Health: mail worker stuck since 2025-12-16 13:00:00 (more than 5 s)\n");
    EXPECT_EQ(texts(health.take_notices("sms")),
              std::vector<std::string>{"Tervana health: mail worker stuck since 2025-12-16 13:00:00"});
    const HealthSnapshot s = health.snapshot(T0 + 6, {}, mono);
    EXPECT_EQ(s.conditions[CONDITION_THREAD_STUCK].text, "mail worker stuck");
    EXPECT_EQ(s.progress_age_ms[SMYCKA_LINKA], -1) << "the link reader does not run";
    EXPECT_EQ(s.progress_age_ms[SMYCKA_MAIL] / 1000, 6);
    EXPECT_EQ(health_status_line(s), "polling; 0 queued; 0 retrying; link unknown; mail worker stuck for 6 s");
    const std::string metriky = metrics_text(s, 0);
    EXPECT_NE(metriky.find("tervana_thread_progress_age_seconds{thread=\"mail\"} 6\n"), std::string::npos);
    EXPECT_NE(metriky.find("tervana_thread_progress_age_seconds{thread=\"link\"} NaN\n"), std::string::npos);
    EXPECT_NE(metriky.find("tervana_health_condition{condition=\"thread_stuck\"} 1\n"), std::string::npos);

    // The watchdog's own question names the same thread at its own window.
    const StuckThread st = health.stuck_thread(5s, mono);
    EXPECT_EQ(st.thread, SMYCKA_MAIL);
    EXPECT_EQ(stuck_text(st), "mail worker stuck for 6 s");
    EXPECT_EQ(health.stuck_thread(7s, mono).thread, -1);

    // Progress again: the condition ends and says which thread it was.
    health.loop_pass(SMYCKA_MAIL);
    std::string konec_;
    konec_ = capture_stdout([&] { z = evaluate(T0 + 8); });
    ASSERT_EQ(z.size(), 1u);
    EXPECT_FALSE(z[0].started);
    EXPECT_EQ(konec_, "Health: mail worker stuck ended (since 2025-12-16 13:00:00)\n");

    // A link reader that ran and ended is not watched; one that runs is.
    health.loop_pass(SMYCKA_LINKA);
    health.loop_idle(SMYCKA_LINKA);
    EXPECT_EQ(health.stuck_thread(1s, std::chrono::steady_clock::now() + 1h).thread != SMYCKA_LINKA, true);
    health.loop_pass(SMYCKA_LINKA);
    for (Smycka s2 : {SMYCKA_HLAVNI, SMYCKA_MAIL, SMYCKA_SMS, SMYCKA_ENDPOINT, SMYCKA_ZURNAL, THREAD_INBOX}) health.loop_pass(s2);
    std::this_thread::sleep_for(30ms);
    for (Smycka s2 : {SMYCKA_HLAVNI, SMYCKA_MAIL, SMYCKA_SMS, SMYCKA_ENDPOINT, SMYCKA_ZURNAL, THREAD_INBOX}) health.loop_pass(s2);
    EXPECT_EQ(health.stuck_thread(20ms).thread, SMYCKA_LINKA);
}

// A pass the SMS worker skips while the main loop routes is no progress;
// the first pass that runs is.
TEST_F(Outcome, ASkippedPassIsNoProgress) {
    system_setting = temp_dir() + "/settings.json";
    write_file(system_setting, R"({"modem": {"smspeermin": 7}})");
    start(180);
    thr_lock = true;
    // The worker reports to this test's health; its journal stays off.
    Journal journal(health);
    ::Watchdog watchdog(health);
    Silences silences{journal};
    NotificationSwitch notifications{journal};
    Escalations escalations{journal};
    Services sluzby{journal, health, watchdog, silences, notifications, escalations};
    SmsDispatcher sms(sluzby);
    auto* w = new MyThread2(sluzby, sms);
    const std::string out = capture_stdout([&] {
        w->NastavUkonceni(&konec);
        ASSERT_EQ(w->Start(0), 0);
        std::this_thread::sleep_for(300ms);
        for (Smycka s : {SMYCKA_HLAVNI, SMYCKA_MAIL, SMYCKA_ENDPOINT, THREAD_INBOX}) health.loop_pass(s);
        EXPECT_EQ(health.stuck_thread(250ms).thread, SMYCKA_SMS) << "skipped passes counted as progress";
        thr_lock = false;
        w->vzbud();
        const auto limit = std::chrono::steady_clock::now() + 5s;
        while (health.stuck_thread(250ms).thread == SMYCKA_SMS && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(health.stuck_thread(250ms).thread, -1) << "the pass that ran was no progress";
        konec = true;
        delete w;
    });
    EXPECT_NE(out.find("Koncim Vlakno sms"), std::string::npos) << out;
}

// The heartbeat's time: the next HH:MM in local time, daylight saving time
// included.
TEST_F(Outcome, TheHeartbeatComesAtItsLocalTime) {
    const int32_t sedm = 7 * 60;
    struct Case {
        const char* tz;
        const char* from;  // local time
        int32_t minutes;
        const char* next;  // local time
    };
    const Case cases[] = {
        {"UTC", "2025-12-16 06:59:59", sedm, "2025-12-16 07:00:00"},
        {"UTC", "2025-12-16 07:00:00", sedm, "2025-12-16 07:00:00"},
        {"UTC", "2025-12-16 07:00:01", sedm, "2025-12-17 07:00:00"},
        {"UTC", "2025-12-31 23:59:00", 0, "2026-01-01 00:00:00"},
        {"UTC", "2025-12-16 13:00:00", 23 * 60 + 59, "2025-12-16 23:59:00"},
        // The night the clocks go forward is an hour short.
        {"Europe/Prague", "2026-03-28 07:00:01", sedm, "2026-03-29 07:00:00"},
        {"Europe/Prague", "2026-10-24 20:00:00", sedm, "2026-10-25 07:00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.from);
        setenv("TZ", c.tz, 1);
        tzset();
        auto cas = [](const char* text) {
            struct tm tm = {};
            strptime(text, "%Y-%m-%d %H:%M:%S", &tm);
            tm.tm_isdst = -1;
            return static_cast<int64_t>(mktime(&tm));
        };
        EXPECT_EQ(next_heartbeat(cas(c.from), c.minutes), cas(c.next));
    }
    setenv("TZ", "Europe/Prague", 1);
    tzset();
    EXPECT_EQ(next_heartbeat(1774760400 /* 2026-03-29 07:00 CEST */ + 1, sedm) - 1774760400, 86400);
    EXPECT_EQ(next_heartbeat(1774677600 /* 2026-03-28 07:00 CET */ + 1, sedm) - 1774677600, 23 * 3600);
}

TEST_F(Outcome, TheHeartbeatTextFitsOneSms) {
    HeartbeatCounts c;
    c.events = {12, 9};
    c.deliveries[0] = {30, 0, 0, 2};
    c.deliveries[1] = {9, 1, 0, 0};
    c.conditions = 1;
    EXPECT_EQ(heartbeat_text(c, T0 - 6 * 3600),
              "Tervana heartbeat since 12-16 07:00: events mail 12, SMS 9; mail 30 sent, 2 suppressed; "
              "SMS 9 sent, 1 failed; conditions 1");
    EXPECT_EQ(heartbeat_text(HeartbeatCounts(), T0),
              "Tervana heartbeat since 12-16 13:00: events mail 0, SMS 0; mail none; SMS none; conditions 0");
    HeartbeatCounts velke;
    velke.events = {123456789, 123456789};
    for (auto& k : velke.deliveries) k = {123456789, 123456789, 123456789, 123456789};
    velke.conditions = 123456789;
    EXPECT_LE(heartbeat_text(velke, T0).size(), 160u);
}

// Once a day at heartbeatAt the health group hears the counts since the last
// heartbeat (the first: since the start) by every channel that works; the
// counts start again from there.
TEST_F(Outcome, TheHeartbeatGoesOnceADayWithTheDaysCounts) {
    const int64_t sedm = T0 + 18 * 3600;  // 2025-12-17 07:00:00
    start(60, 7 * 60);
    health.event("mail");
    health.event("sms");
    health.event("sms");
    health.delivery("mail", VYSLEDEK_SENT, T0 + 10);
    health.delivery("sms", VYSLEDEK_SENT, T0 + 10);
    health.delivery("sms", VYSLEDEK_SUPPRESSED, T0 + 10);
    health.delivery("mail", VYSLEDEK_FAILED, T0 + 20);  // mail fails from here on
    capture_stdout([&] { evaluate(T0 + 100); });  // the mail condition starts
    health.take_notices("sms");

    capture_stdout([&] { evaluate(sedm - 1); });
    EXPECT_TRUE(health.take_notices("sms").empty());
    std::string out = capture_stdout([&] { evaluate(sedm + 4); });
    const std::string text =
        "Tervana heartbeat since 12-16 13:00: events mail 1, SMS 2; mail 1 sent, 1 failed; SMS 1 sent, "
        "1 suppressed; conditions 1";
    EXPECT_EQ(out, "Health: " + text + "\n");
    EXPECT_EQ(texts(health.take_notices("sms")), std::vector<std::string>{text});
    EXPECT_TRUE(health.take_notices("mail").empty()) << "mail is failing: no heartbeat by mail";
    capture_stdout([&] { evaluate(sedm + 9); });
    EXPECT_TRUE(health.take_notices("sms").empty()) << "once a day";

    // The next day: mail works again, the counts are the new day's.
    health.delivery("mail", VYSLEDEK_SENT, sedm + 100);
    capture_stdout([&] { evaluate(sedm + 200); });
    health.take_notices("sms");
    health.take_notices("mail");
    out = capture_stdout([&] { evaluate(sedm + 86400 + 3); });
    const std::string druhy =
        "Tervana heartbeat since 12-17 07:00: events mail 0, SMS 0; mail 1 sent; SMS none; conditions 0";
    EXPECT_EQ(texts(health.take_notices("sms")), std::vector<std::string>{druhy});
    const std::vector<Delivery> maily = health.take_notices("mail");
    ASSERT_EQ(maily.size(), 1u);
    EXPECT_EQ(maily[0].text, druhy);
    EXPECT_EQ(maily[0].recipient, "anna@example.test");
    EXPECT_TRUE(maily[0].free_text);
}

TEST_F(Outcome, WithoutHeartbeatAtNoHeartbeat) {
    start(60);
    for (int64_t t = 0; t <= 2 * 86400; t += 3600) capture_stdout([&] { evaluate(T0 + t); });
    EXPECT_TRUE(health.take_notices("sms").empty());
    EXPECT_TRUE(health.take_notices("mail").empty());
}

}  // namespace
