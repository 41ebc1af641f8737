// The journal stays bounded and never holds up a delivery: its log is
// checkpointed also after a restart, a record that fails costs only itself,
// a writer that is stuck keeps nobody waiting, and the re-send wait list
// comes back after a restart.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "knihovny/generalfce.h"
#include "notifier/intake/intake.h"
#include "notifier/journal/journal.h"
#include "notifier/journal/opakovani.h"
#include "notifier/operators/silences.h"
#include "notifier/tervana.h"
#include "journal/journal_fixtures.h"
#include "testutil.h"

namespace {

const time_t NOW = JOURNAL_TEST_NOW;

_alarm_tag aktivace(int id, int64_t s) { return test_event(id, 1, s); }

int64_t velikost(const std::string& soubor) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(soubor, ec);
    return ec ? -1 : static_cast<int64_t>(n);
}

double sekund_od(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A second connection to the journal, as an operator's tool would have.
struct Spojeni {
    sqlite3* c = nullptr;
    explicit Spojeni(const std::string& db) {
        EXPECT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
        sqlite3_busy_timeout(c, 5000);
    }
    ~Spojeni() { sqlite3_close(c); }
    bool exec(const std::string& sql) { return sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
};

class Bounded : public JournalTest {
protected:
    // Writes `davky` commits of 50 events of about a page each.
    void zaplav(int od, int davky) {
        for (int davka = 0; davka < davky; davka++) {
            for (int i = 0; i < 50; i++) {
                _alarm_tag e = aktivace(od + davka * 50 + i, NOW);
                e.msg = std::string(3000, 'x');
                journal.event(e, "history", true, false);
            }
            sync();
        }
    }
};

// The resume reads the cursor and everything else with statements that are
// reset at once: none keeps a read transaction open, so the checkpoints after
// a restart work as before it, the log stays small and the database grows.
TEST_F(Bounded, TheLogStaysSmallAfterARestart) {
    journal.start(dir, 90);
    journal.cursor(NOW - 10, 8);
    journal.wait_list(aktivace(1, NOW));
    zaplav(0, 2);
    journal.stop();
    capture_stdout([&] { journal.start(dir, 90); });
    const JournalResume r = journal.resume();
    ASSERT_TRUE(r.has_cursor) << "the resume read the cursor";
    const int64_t db_po_startu = velikost(db);
    int64_t nejvic = 0;
    for (int kolo = 0; kolo < 8; kolo++) {
        zaplav(100000 + kolo * 250, 5);
        nejvic = std::max(nejvic, velikost(db + "-wal"));
    }
    // 2,000 pages: without checkpoints the log would hold them all (8 MB).
    EXPECT_LT(nejvic, 4 * 1024 * 1024);
    EXPECT_GT(velikost(db), db_po_startu + 4 * 1024 * 1024) << "the checkpoints copied the log into the database";
    // Idle, the writer empties the log.
    for (int i = 0; i < 300 && velikost(db + "-wal") != 0; i++) MySleep(0, 10000000);
    EXPECT_EQ(velikost(db + "-wal"), 0);
    journal.stop();
    EXPECT_EQ(dotaz(db, "SELECT count(*) FROM events"), "2100");
}

// One record that fails (here a trigger refuses one sender) is retried on
// its own; the records committed together with it are written.
TEST_F(Bounded, AFailingRecordCostsOnlyItself) {
    journal.start(dir, 90);
    journal.stop();
    {
        Spojeni c(db);
        ASSERT_TRUE(c.exec("CREATE TRIGGER refuse BEFORE INSERT ON received_sms WHEN NEW.sender = 'bad'"
                           " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"));
    }
    capture_stdout([&] { journal.start(dir, 90); });
    std::string out = capture_stdout([&] {
        // The writer waits for our lock with the first record, so the next
        // ones are taken together in one batch once it is free.
        Spojeni zamek(db);
        ASSERT_TRUE(zamek.exec("BEGIN IMMEDIATE"));
        journal.received_sms("+1", "first", "/sms/1", true);
        MySleep(0, 200000000);
        journal.received_sms("+2", "second", "/sms/2", true);
        journal.received_sms("bad", "refused", "/sms/3", true);
        journal.received_sms("+3", "third", "/sms/4", true);
        journal.command("C1", "+3", 2, "ACK:17", "t=11", "sent");
        ASSERT_TRUE(zamek.exec("COMMIT"));
        sync();
    });
    EXPECT_NE(out.find("Journal: 1 record of "), std::string::npos) << out;
    EXPECT_NE(out.find(" could not be written (refused by the test), the others were\n"), std::string::npos) << out;
    EXPECT_EQ(journal.failing_since(), 0) << "one bad record is no failing journal";
    journal.stop();
    EXPECT_EQ(dotaz(db, "SELECT sender FROM received_sms ORDER BY id"), "+1\n+2\n+3");
    EXPECT_EQ(dotaz(db, "SELECT key FROM commands"), "C1");
}

// A writer that commits nothing (here it waits for another connection's
// lock) holds a worker up for a few seconds once, not for every delivery:
// the journal counts as failing until it commits again, and then the
// records handed meanwhile are there.
TEST_F(Bounded, AStuckWriterKeepsNobodyWaiting) {
    capture_stdout([&] { journal.start(dir, 90); });
    Spojeni zamek(db);
    ASSERT_TRUE(zamek.exec("BEGIN IMMEDIATE"));
    std::string out = capture_stdout([&] {
        const auto t = std::chrono::steady_clock::now();
        journal.wait(journal.outcome(Delivery(), DORUCENI_SENT, ""));
        EXPECT_LT(sekund_od(t), 4.5);
        EXPECT_NE(journal.failing_since(), 0);
        EXPECT_GE(journal.backlog_age(NOW + 10), 10) << "the record handed at NOW still waits";
        const auto t2 = std::chrono::steady_clock::now();
        journal.received_sms("+1", "meanwhile", "/sms/1", true);
        sync();
        EXPECT_LT(sekund_od(t2), 0.5) << "once stuck, nobody waits for it";
        ASSERT_TRUE(zamek.exec("COMMIT"));
        for (int i = 0; i < 1000 && journal.failing_since() != 0; i++) MySleep(0, 10000000);
    });
    EXPECT_NE(out.find("Journal: nothing committed for 3 s; deliveries go on without waiting for the journal"),
              std::string::npos)
        << out;
    EXPECT_EQ(journal.failing_since(), 0);
    sync();
    EXPECT_EQ(journal.backlog_age(NOW + 10), 0) << "a commit has taken everything handed before it";
    journal.stop();
    EXPECT_EQ(dotaz(db, "SELECT sender FROM received_sms"), "+1");
}

// Journal::stop ends in a few seconds even when the writer cannot; the next
// start waits for that writer to end and then works as before.
TEST_F(Bounded, StopIsBoundedWithAStuckWriter) {
    capture_stdout([&] { journal.start(dir, 90); });
    {
        Spojeni zamek(db);
        ASSERT_TRUE(zamek.exec("BEGIN IMMEDIATE"));
        journal.received_sms("+1", "lost", "/sms/1", true);
        std::string out = capture_stdout([&] {
            const auto t = std::chrono::steady_clock::now();
            journal.stop();
            EXPECT_LT(sekund_od(t), 6.5);
        });
        EXPECT_NE(out.find("Journal: the writer did not end within 5 s; stopping without it"), std::string::npos)
            << out;
        EXPECT_FALSE(journal.on());
        const auto t = std::chrono::steady_clock::now();
        journal.wait(7);
        EXPECT_LT(sekund_od(t), 0.5) << "nobody waits for a writer that was left behind";
        ASSERT_TRUE(zamek.exec("ROLLBACK"));
    }
    capture_stdout([&] { EXPECT_TRUE(journal.start(dir, 90)); });
    journal.received_sms("+2", "written", "/sms/2", true);
    sync();
    journal.stop();
    EXPECT_EQ(dotaz(db, "SELECT count(*) FROM received_sms WHERE sender = '+2'"), "1");
}

// The wait list comes back with each entry's re-sends and last SMS: the
// re-sends go on at the times they would have had without the restart. The
// start-up line counts it and the acknowledge commands waiting for the link.
TEST_F(Bounded, TheWaitListIsRestored) {
    {
        MutexLock lock(data_mutex);
        resend_enable = true;
        resend_period1_timeout = 300;
        resend_period1_quantity = 2;
        resend_period2_timeout = 3600;
        resend_max_quantity = 3;
    }
    capture_stdout([&] { journal.start(dir, 90); });
    capture_stdout([&] {
        alarm_tag = aktivace(17, NOW - 5);
        uloz_alarm_wait_ack(journal, 17, 1);
        alarm_tag = aktivace(18, NOW - 4);
        uloz_alarm_wait_ack(journal, 18, 1);
        alarm_tag = aktivace(19, NOW - 3);
        uloz_alarm_wait_ack(journal, 19, 1);
        alarm_tag.stat = 2;
        uloz_alarm_wait_ack(journal, 18, 2);  // acknowledged: it leaves the list
        test_now = NOW + 301;
        kontrola_wait_for_ack(journal, Silences(journal));  // the first re-sends of 17 and 19
    });
    journal.command("C1", "+420601", 2, "ACK:17", "t=11&prj=p&id=17", "waiting for the link");
    sync();
    journal.stop();
    wait_for_ack.clear();
    {
        MutexLock lock(data_mutex);
        fronta_sms.clear();
    }

    std::string out = capture_stdout([&] { journal.start(dir, 90); });
    EXPECT_NE(out.find(" events to resume; 1 acknowledge commands waiting for the link; 2 alarms waiting for"
                       " acknowledgement)\n"),
              std::string::npos)
        << out;
    JournalResume r = journal.resume();
    ASSERT_EQ(r.wait_list.size(), 2u);
    EXPECT_EQ(r.wait_list[0].id, 17);
    EXPECT_EQ(r.wait_list[0].notificaion_no, 1);
    EXPECT_EQ(r.wait_list[0].last_notifiction, NOW + 301);
    EXPECT_EQ(r.wait_list[0].atm[0], NOW - 5);
    EXPECT_EQ(r.wait_list[0].msg, "Pump failure");
    EXPECT_DOUBLE_EQ(r.wait_list[0].av, 4.5);
    EXPECT_EQ(r.wait_list[1].id, 19);
    restore_wait_list(r.wait_list);
    restore_wait_list(r.wait_list);  // nothing twice
    ASSERT_EQ(wait_for_ack.size(), 2u);

    const auto sms = [] {
        MutexLock lock(data_mutex);
        return fronta_sms.size();
    };
    capture_stdout([&] {
        test_now = NOW + 601;
        kontrola_wait_for_ack(journal, Silences(journal));
        EXPECT_EQ(sms(), 0u) << "300 s after the last SMS, not yet";
        test_now = NOW + 602;
        kontrola_wait_for_ack(journal, Silences(journal));
    });
    ASSERT_EQ(sms(), 2u);
    {
        MutexLock lock(data_mutex);
        EXPECT_EQ(fronta_sms[0].id, 17);
        EXPECT_EQ(fronta_sms[0].notificaion_no, 2);
    }
    sync();
    journal.stop();
    EXPECT_EQ(dotaz(db, "SELECT alarm_id, resends, last_sent FROM wait_list ORDER BY id"),
              "17|2|" + std::to_string(NOW + 602) + "\n19|2|" + std::to_string(NOW + 602));
}

// A journal of schema version 1 gets the wait list (and version 2's
// received SMS' keys) and keeps what it holds.
TEST_F(Bounded, VersionOneIsUpgraded) {
    journal.start(dir, 90);
    journal.received_sms("+1", "kept", "/sms/1", true);
    sync();
    journal.stop();
    {
        Spojeni c(db);
        ASSERT_TRUE(c.exec("DROP TABLE wait_list; DROP TABLE received_keys; PRAGMA user_version=1"));
    }
    capture_stdout([&] { EXPECT_TRUE(journal.start(dir, 90)); });
    _alarm_tag e = aktivace(17, NOW);
    e.last_notifiction = NOW;
    journal.wait_list(e);
    sync();
    journal.stop();
    EXPECT_EQ(dotaz(db, "PRAGMA user_version"), std::to_string(JOURNAL_SCHEMA));
    EXPECT_EQ(dotaz(db, "SELECT alarm_id FROM wait_list"), "17");
    EXPECT_EQ(dotaz(db, "SELECT text FROM received_sms"), "kept");
    EXPECT_EQ(dotaz(db, "SELECT count(*) FROM received_keys"), "0") << "the received SMS' keys added";
}

// The due retries come out by their time, those of the same second in the
// order they came; none before its time.
TEST(RetryList, DueOnesInOrderOfTheirTime) {
    Opakovani o;
    const struct {
        const char* key;
        int64_t next_try;
    } vstup[] = {{"c", 30}, {"a", 10}, {"b1", 20}, {"late", 100}, {"b2", 20}, {"b3", 20}};
    for (const auto& v : vstup) {
        Delivery d;
        d.key = v.key;
        d.next_try = v.next_try;
        o.pridej(d);
    }
    std::string vzate;
    Delivery d;
    while (o.vezmi_splatnou(30, d)) vzate += d.key + " ";
    EXPECT_EQ(vzate, "a b1 b2 b3 c ");
    EXPECT_EQ(o.size(), 1u);
    EXPECT_FALSE(o.vezmi_splatnou(99, d));
    EXPECT_TRUE(o.vezmi_splatnou(100, d));
    EXPECT_EQ(d.key, "late");
}

}  // namespace
