// Two journals in one process, each in its own folder: each has its own
// writer, queue, database and resume, and reports to its own health.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "journal/journal_fixtures.h"
#include "knihovny/generalfce.h"
#include "notifier/health/health.h"
#include "notifier/journal/journal.h"
#include "testutil.h"

namespace {

const time_t NOW = JOURNAL_TEST_NOW;

// One journal with its health and folder.
struct Side {
    std::string dir = temp_dir();
    Health health;
    Journal journal{health};
    std::string db() const { return dir + "/journal.db"; }
    // Commits everything handed over so far.
    void sync() { journal.wait(journal.outcome(Delivery(), DORUCENI_SENT, "")); }
    std::string alarms() const { return dotaz(db(), "SELECT group_concat(alarm_id, ',') FROM events"); }
    // Milliseconds since the writer's last pass as its health sees it; -1 while it does not run.
    int64_t writer_age_ms() { return health.snapshot(ted(), {}).progress_age_ms[SMYCKA_ZURNAL]; }
    // The same once the writer has reported a pass: it reports just after the
    // commit a sync waits for, so give it up to 2 s.
    int64_t writer_age_after_pass() {
        for (int i = 0; i < 200 && writer_age_ms() < 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return writer_age_ms();
    }
};

class TwoJournals : public ::testing::Test {
protected:
    void SetUp() override {
        reset_state();
        use_test_clock(NOW);
    }
    void TearDown() override {
        a.journal.stop();
        b.journal.stop();
        reset_state();
    }
    Side a, b;
};

TEST_F(TwoJournals, EachKeepsItsOwnRecordsWriterAndResume) {
    capture_stdout([&] {
        ASSERT_TRUE(a.journal.start(a.dir, 90));
        ASSERT_TRUE(b.journal.start(b.dir, 90));
    });
    EXPECT_EQ(a.journal.path(), a.db());
    EXPECT_EQ(b.journal.path(), b.db());

    a.journal.event(test_event(17, 1, NOW - 10), "history", true, false);
    a.journal.cursor(NOW - 10, 1);
    b.journal.event(test_event(18, 1, NOW - 5), "history", false, true);
    b.journal.cursor(NOW - 5, 2);
    a.sync();
    b.sync();
    EXPECT_EQ(a.alarms(), "17");
    EXPECT_EQ(b.alarms(), "18");
    EXPECT_GE(a.writer_age_after_pass(), 0) << "a's writer reports to a's health";
    EXPECT_GE(b.writer_age_after_pass(), 0);

    // Stopping one leaves the other writing.
    capture_stdout([&] { a.journal.stop(); });
    EXPECT_FALSE(a.journal.on());
    EXPECT_TRUE(a.journal.path().empty());
    EXPECT_EQ(a.writer_age_ms(), -1) << "a's ended writer is no longer watched by a's health";
    EXPECT_TRUE(b.journal.on());
    EXPECT_EQ(b.journal.path(), b.db());
    EXPECT_GE(b.writer_age_after_pass(), 0) << "b's health still watches b's writer";
    b.journal.event(test_event(19, 1, NOW - 1), "link", false, true);
    b.sync();
    EXPECT_EQ(b.alarms(), "18,19");
    EXPECT_EQ(a.alarms(), "17");
    EXPECT_EQ(b.journal.failing_since(), 0);

    // Each start resumes what its own database holds.
    capture_stdout([&] {
        b.journal.stop();
        ASSERT_TRUE(b.journal.start(b.dir, 90));
        ASSERT_TRUE(a.journal.start(a.dir, 90));
    });
    const JournalResume ra = a.journal.resume(), rb = b.journal.resume();
    ASSERT_TRUE(ra.has_cursor);
    ASSERT_TRUE(rb.has_cursor);
    EXPECT_EQ(ra.cursor_s, NOW - 10);
    EXPECT_EQ(ra.cursor_us, 1);
    EXPECT_EQ(rb.cursor_s, NOW - 5);
    EXPECT_EQ(rb.cursor_us, 2);
    ASSERT_EQ(ra.mail_events.size(), 1u);
    EXPECT_EQ(ra.mail_events[0].id, 17);
    EXPECT_TRUE(ra.sms_events.empty());
    EXPECT_TRUE(rb.mail_events.empty());
    ASSERT_EQ(rb.sms_events.size(), 2u);
    EXPECT_EQ(rb.sms_events[0].id, 18);
    EXPECT_EQ(rb.sms_events[1].id, 19);
}

// A journal that cannot open its database fails alone: the other one's
// failure time and write counts stay its own.
TEST_F(TwoJournals, AFaultOfOneIsNotTheOthers) {
    // a's folder is a file: its database can be neither made nor opened.
    write_file(a.dir + "/blocker", "a file where a folder should be");
    capture_stdout([&] {
        EXPECT_FALSE(a.journal.start(a.dir + "/blocker", 90));
        ASSERT_TRUE(b.journal.start(b.dir, 90));
    });
    b.journal.cursor(NOW, 0);
    b.sync();
    EXPECT_NE(a.journal.failing_since(), 0) << "a cannot open its database";
    EXPECT_EQ(b.journal.failing_since(), 0) << "b writes";
    EXPECT_GE(a.journal.writes().failed, 1u);
    EXPECT_EQ(b.journal.writes().failed, 0u);
    EXPECT_GE(b.journal.writes().written, 1u);
}

}  // namespace
