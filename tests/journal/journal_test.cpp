#include "notifier/journal/journal.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "knihovny/generalfce.h"
#include "notifier/tervana.h"
#include "journal/journal_fixtures.h"
#include "testutil.h"

namespace {

const time_t NOW = JOURNAL_TEST_NOW;



using Journal = JournalTest;

// What was under way when the service stopped comes back at the next start:
// the deliveries that wait for a retry with their attempts, the events no
// worker has expanded yet, the events already routed (so a record decoded
// again is not routed twice), the cursor and the acknowledge commands that
// wait for the link.
TEST_F(Journal, ResumesWhatWasUnderWay) {
    std::string out = capture_stdout([&] { EXPECT_TRUE(journal.start(dir, 90)); });
    EXPECT_NE(out.find("Journal: " + db + " (0 deliveries and 0 queued events to resume; 0 acknowledge commands"
                       " waiting for the link; 0 alarms waiting for acknowledgement)"),
              std::string::npos)
        << out;

    const _alarm_tag hotova = test_event(17, 1, NOW - 20, 5);
    const _alarm_tag cekajici = test_event(18, 0, NOW - 10, 7);
    journal.event(hotova, "history", true, true);
    journal.event(cekajici, "link", true, false);
    journal.cursor(NOW - 10, 8);
    Delivery poslana = test_delivery(hotova, "mail", "anna@example.test", NOW);
    Delivery selhana = test_delivery(hotova, "sms", "+420601", NOW);
    journal.expanded(hotova, "mail", {{poslana, DORUCENI_QUEUED, ""}});
    journal.expanded(hotova, "sms", {{selhana, DORUCENI_QUEUED, ""}});
    poslana.attempts = 1;
    journal.outcome(poslana, DORUCENI_SENT, "");
    selhana.attempts = 2;
    selhana.next_try = NOW + 30;
    journal.outcome(selhana, DORUCENI_RETRYING, "exit status 1: modemHandler: no modem");
    journal.command("C1", "+420601", 2, "ACK:17", "t=11&prj=p&id=17&userID=2&ackText=ACK_SMS",
                    "waiting for the link");
    journal.command("C2", "+420601", 2, "ACK:18", "t=11&prj=p&id=18&userID=2&ackText=ACK_SMS", "sent");
    journal.stop();

    out = capture_stdout([&] { EXPECT_TRUE(journal.start(dir, 90)); });
    EXPECT_NE(out.find("(1 deliveries and 1 queued events to resume; 1 acknowledge commands waiting for the link;"),
              std::string::npos)
        << out;
    JournalResume r = journal.resume();
    EXPECT_TRUE(r.has_cursor);
    EXPECT_EQ(r.cursor_s, NOW - 10);
    EXPECT_EQ(r.cursor_us, 8);
    ASSERT_EQ(r.mail_events.size(), 1u);
    EXPECT_EQ(r.mail_events[0].id, 18);
    EXPECT_EQ(r.mail_events[0].dtm[0], NOW - 10);
    EXPECT_EQ(r.mail_events[0].dtm[1], 7);
    EXPECT_TRUE(r.sms_events.empty());
    ASSERT_EQ(r.deliveries.size(), 1u);
    const Delivery& d = r.deliveries[0];
    EXPECT_EQ(d.key, selhana.key);
    EXPECT_EQ(d.channel, "sms");
    EXPECT_EQ(d.recipient, "+420601");
    EXPECT_EQ(d.attempts, 2);
    EXPECT_EQ(d.next_try, NOW + 30);
    EXPECT_EQ(d.event.id, 17);
    EXPECT_EQ(d.event.atm[0], NOW - 20);
    EXPECT_EQ(d.event.msg, "Pump failure");
    EXPECT_DOUBLE_EQ(d.event.av, 4.5);
    ASSERT_EQ(r.seen.size(), 2u);
    ASSERT_EQ(r.acks.size(), 1u);
    EXPECT_EQ(r.acks[0].key, "C1");
    EXPECT_EQ(r.acks[0].line, "t=11&prj=p&id=17&userID=2&ackText=ACK_SMS");
    journal.stop();

    // Every state change has its row, the last error stays with the delivery.
    EXPECT_EQ(dotaz(db, "SELECT status, attempts, last_error FROM deliveries ORDER BY id"),
              "sent|1|NULL\nfailed-retrying|2|exit status 1: modemHandler: no modem");
    EXPECT_EQ(dotaz(db, "SELECT d.channel, c.status FROM changes c JOIN deliveries d ON d.id = c.delivery"
                        " ORDER BY c.rowid"),
              "mail|queued\nsms|queued\nmail|sent\nsms|failed-retrying");
    EXPECT_EQ(dotaz(db, "PRAGMA user_version"), std::to_string(JOURNAL_SCHEMA));
    EXPECT_EQ(dotaz(db, "PRAGMA journal_mode"), "wal");
}

// The same delivery met twice (an event expanded again after a crash) keeps
// one row and its history.
TEST_F(Journal, ADeliveryHasOneRowByItsKey) {
    journal.start(dir, 90);
    const _alarm_tag e = test_event(17, 1, NOW);
    Delivery d = test_delivery(e, "mail", "anna@example.test", NOW);
    journal.event(e, "history", true, false);
    journal.expanded(e, "mail", {{d, DORUCENI_QUEUED, ""}});
    d.attempts = 1;
    journal.outcome(d, DORUCENI_SENT, "");
    journal.event(e, "history", true, false);
    journal.expanded(e, "mail", {{d, DORUCENI_QUEUED, ""}});
    sync();
    journal.stop();
    EXPECT_EQ(dotaz(db, "SELECT count(*), status FROM deliveries"), "1|sent");
    EXPECT_EQ(dotaz(db, "SELECT count(*) FROM events"), "1");

    // The key tells apart what must be told apart.
    _alarm_tag opakovani = e;
    opakovani.notificaion_no = 1;
    const std::string k = klic_doruceni(e, "sms", "+420601", "Anna");
    EXPECT_NE(k, klic_doruceni(opakovani, "sms", "+420601", "Anna"));
    EXPECT_NE(k, klic_doruceni(test_event(17, 1, NOW, 1), "sms", "+420601", "Anna"));
    EXPECT_NE(k, klic_doruceni(test_event(17, 2, NOW), "sms", "+420601", "Anna"));
    EXPECT_NE(k, klic_doruceni(e, "mail", "+420601", "Anna"));
    EXPECT_NE(klic_doruceni(e, "mail", "", "Anna"), klic_doruceni(e, "mail", "", "Bob"));
    EXPECT_EQ(klic_doruceni(opakovani, "mail", "a@x", "Anna"), klic_doruceni(e, "mail", "a@x", "Anna"))
        << "a mail is never a re-send";
}

// The writer copies the log into the database between its commits, so the
// log stays small however long the service writes.
TEST_F(Journal, TheLogIsCheckpointedBetweenCommits) {
    journal.start(dir, 90);
    for (int davka = 0; davka < 40; davka++) {
        for (int i = 0; i < 50; i++) {
            _alarm_tag e = test_event(davka * 50 + i, 1, NOW);
            e.msg = std::string(3000, 'x');  // about a page each
            journal.event(e, "history", true, false);
        }
        sync();
    }
    // Measured while the service runs: closing the journal removes the log.
    const auto wal = std::filesystem::file_size(db + "-wal");
    journal.stop();
    EXPECT_EQ(dotaz(db, "SELECT count(*) FROM events"), "2000");
    // Without checkpoints the log would hold all ~2000 pages (8 MB).
    EXPECT_LT(wal, 4u * 1024 * 1024);
}

TEST(RetrySchedule, TenThirtySixtyOneHundredTwentyThenEveryFiveMinutes) {
    const int64_t pauzy[] = {10, 30, 60, 120, 300, 300, 300};
    for (int i = 0; i < 7; i++) EXPECT_EQ(pauza_pred_pokusem(i + 1), pauzy[i]) << i + 1;
}

// A journal that cannot be opened costs one line and nothing else: every
// call is taken and dropped.
TEST_F(Journal, AFolderThatCannotHoldItGivesOneLine) {
    const std::string soubor = dir + "/not-a-folder";
    write_file(soubor, "");
    bool ok = true;
    std::string out = capture_stdout([&] { ok = journal.start(soubor, 90); });
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("Journal: cannot open " + soubor + "/journal.db: "), std::string::npos) << out;
    EXPECT_NE(out.find("; notifying without a journal (tried again every 5 s)\n"), std::string::npos) << out;
    EXPECT_TRUE(journal.resume().deliveries.empty());
    out = capture_stdout([&] {
        journal.event(test_event(17, 1, NOW), "history", true, true);
        sync();
    });
    EXPECT_EQ(out, "") << "the warning is not repeated for every record";
    journal.stop();
}

// A database written by a newer service is left alone.
TEST_F(Journal, ANewerSchemaIsNotTouched) {
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
    sqlite3_exec(c, "CREATE TABLE future(x); PRAGMA user_version=99", nullptr, nullptr, nullptr);
    sqlite3_close(c);
    std::string out = capture_stdout([&] { EXPECT_FALSE(journal.start(dir, 90)); });
    EXPECT_NE(out.find("its schema version 99 is newer than this service's " + std::to_string(JOURNAL_SCHEMA)),
              std::string::npos)
        << out;
    journal.stop();
    EXPECT_EQ(dotaz(db, "SELECT count(*) FROM sqlite_master WHERE name = 'deliveries'"), "0");
}

// Finished rows older than journalDays go; what is still under way stays,
// however old.
TEST_F(Journal, RetentionKeepsTheDaysAndWhatIsUnderWay) {
    use_test_clock(std::time(nullptr) - 10 * 86400);
    journal.start(dir, 90);
    const _alarm_tag stara = test_event(17, 1, ted());
    Delivery a = test_delivery(stara, "mail", "old@example.test", NOW);
    Delivery b = test_delivery(stara, "sms", "+420601", NOW);
    journal.event(stara, "history", true, true);
    journal.expanded(stara, "mail", {{a, DORUCENI_QUEUED, ""}});
    journal.expanded(stara, "sms", {{b, DORUCENI_QUEUED, ""}});
    a.attempts = 1;
    journal.outcome(a, DORUCENI_SENT, "");
    journal.received_sms("+420601", "ACK:17", "/sms/1", true);
    journal.received_key("+420601 old");
    sync();
    journal.stop();
    use_test_clock(std::time(nullptr));
    journal.start(dir, 90);
    const _alarm_tag nova = test_event(18, 1, ted());
    journal.event(nova, "history", true, false);
    journal.received_key("+420601 new");
    sync();
    journal.stop();
    EXPECT_EQ(dotaz(db, "SELECT count(*) FROM deliveries"), "2") << "90 days keep a 10-day-old row";

    journal.start(dir, 5);  // the clean-up runs right after the start
    for (int i = 0; i < 500 && dotaz(db, "SELECT count(*) FROM received_sms") != "0"; i++) MySleep(0, 10000000);
    journal.stop();
    EXPECT_EQ(dotaz(db, "SELECT recipient, status FROM deliveries"), "+420601|queued");
    EXPECT_EQ(dotaz(db, "SELECT alarm_id FROM events ORDER BY alarm_id"), "17\n18")
        << "the old event still waits for its SMS";
    EXPECT_EQ(dotaz(db, "SELECT count(*) FROM received_sms"), "0");
    EXPECT_EQ(dotaz(db, "SELECT key FROM received_keys"), "+420601 new") << "kept as long as the rows";
    EXPECT_EQ(dotaz(db, "SELECT count(*) FROM changes"), "0");
}

}  // namespace
