// The journal's integrity: a damaged file found at start-up is set aside and
// what can be read of it taken up; a file removed or replaced while running
// is opened again and given what is under way; the journal condition judges
// the share of writes that fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "knihovny/generalfce.h"
#include "notifier/health/health.h"
#include "notifier/journal/journal.h"
#include "notifier/tervana.h"
#include "journal/journal_fixtures.h"
#include "testutil.h"

namespace {

const time_t NOW = JOURNAL_TEST_NOW;

_alarm_tag aktivace(int id, int64_t s) { return test_event(id, 1, s); }

Delivery doruceni(const _alarm_tag& e, const std::string& channel, const std::string& recipient) {
    Delivery d = test_delivery(e, channel, recipient, NOW);
    d.text = std::string(600, 't');  // a few rows a page: the deliveries span many pages
    return d;
}

void spust(const std::string& db, const std::string& sql) {
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
    sqlite3_busy_timeout(c, 5000);
    char* chyba = nullptr;
    EXPECT_EQ(sqlite3_exec(c, sql.c_str(), nullptr, nullptr, &chyba), SQLITE_OK) << (chyba ? chyba : "");
    sqlite3_free(chyba);
    sqlite3_close(c);
}

// The pages of `name` (a table or an index) of a closed database, by dbstat.
std::vector<int> stranky(const std::string& db, const std::string& name, const char* typ = nullptr) {
    std::string sql = "SELECT pageno FROM dbstat WHERE name = '" + name + "'";
    if (typ) sql += std::string(" AND pagetype = '") + typ + "'";
    std::vector<int> r;
    std::string radky = dotaz(db, sql + " ORDER BY pageno");
    for (size_t i = 0; i < radky.size();) {
        size_t konec = radky.find('\n', i);
        if (konec == std::string::npos) konec = radky.size();
        r.push_back(std::stoi(radky.substr(i, konec - i)));
        i = konec + 1;
    }
    return r;
}

// Garbage over page `n` (from 1) of a 4 KiB-page database.
void poskod(const std::string& db, int n) {
    const int fd = open(db.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string smeti(4096, '\0');
    for (size_t i = 0; i < smeti.size(); i++) smeti[i] = static_cast<char>((i * 7919 + n * 104729) % 251 + 3);
    ASSERT_EQ(pwrite(fd, smeti.data(), smeti.size(), static_cast<off_t>(n - 1) * 4096), 4096);
    close(fd);
}

std::vector<std::string> odlozene(const std::string& dir) {
    std::vector<std::string> r;
    for (const auto& f : std::filesystem::directory_iterator(dir))
        if (f.path().filename().string().rfind("journal.db.damaged-", 0) == 0 &&
            f.path().string().find("-wal") == std::string::npos && f.path().string().find("-shm") == std::string::npos)
            r.push_back(f.path().string());
    std::sort(r.begin(), r.end());
    return r;
}

std::vector<std::string> klice(const JournalResume& r) {
    std::vector<std::string> k;
    for (const Delivery& d : r.deliveries) k.push_back(d.key);
    std::sort(k.begin(), k.end());
    return k;
}

class Integrity : public JournalTest {
protected:
    Delivery prvni, posledni, poslana;
    _alarm_tag cekajici = aktivace(900, NOW - 5);

    // A journal with what a run leaves under way: a delivery waiting for its
    // retry first and one queued last, hundreds sent between them (spanning
    // many pages), an event no worker has taken, an alarm waiting for its
    // acknowledgement, an acknowledge command waiting for the link, the cursor.
    void pod_praci() {
        for (int i = 0; i < 400; i++) {
            const _alarm_tag e = aktivace(i + 1, NOW - 100 + i / 10);
            Delivery d = doruceni(e, "mail", "anna" + std::to_string(i) + "@example.test");
            journal.event(e, "history", true, false);
            journal.expanded(e, "mail", {{d, DORUCENI_QUEUED, ""}});
            if (i == 0) {
                d.attempts = 2;
                d.next_try = NOW + 30;
                journal.outcome(d, DORUCENI_RETRYING, "exit status 75");
                prvni = d;
            } else if (i == 399) {
                posledni = d;
            } else {
                d.attempts = 1;
                journal.outcome(d, DORUCENI_SENT, "");
                if (i == 200) poslana = d;
            }
        }
        journal.event(cekajici, "link", true, false);
        _alarm_tag ceka_na_potvrzeni = aktivace(17, NOW - 60);
        ceka_na_potvrzeni.last_notifiction = NOW - 60;  // the daily clean-up keeps it
        journal.wait_list(ceka_na_potvrzeni);
        journal.command("C1", "+420601", 2, "ACK:17", "t=11&prj=p&id=17&userID=2&ackText=ACK_SMS",
                        "waiting for the link");
        journal.received_key("+420601/1765000000/ACK:17");
        journal.cursor(NOW - 3, 4);
        sync();
    }

    // What pod_praci left under way, as a start-up takes it up.
    void ceka_vse(const JournalResume& r, const std::string& kdy, int64_t cursor_s = NOW - 3) {
        SCOPED_TRACE(kdy);
        EXPECT_EQ(klice(r), (std::vector<std::string>{prvni.key, posledni.key}));
        for (const Delivery& d : r.deliveries) {
            EXPECT_EQ(d.event.msg, "Pump failure") << d.key;
            if (d.key == prvni.key) {
                EXPECT_EQ(d.attempts, 2);
                EXPECT_EQ(d.next_try, NOW + 30);
            }
        }
        ASSERT_EQ(r.mail_events.size(), 1u);
        EXPECT_EQ(r.mail_events[0].id, 900);
        ASSERT_EQ(r.wait_list.size(), 1u);
        EXPECT_EQ(r.wait_list[0].id, 17);
        ASSERT_EQ(r.acks.size(), 1u);
        EXPECT_EQ(r.acks[0].key, "C1");
        EXPECT_EQ(r.received_keys, std::vector<std::string>{"+420601/1765000000/ACK:17"})
            << "a received SMS whose delete failed is still recognised";
        EXPECT_TRUE(r.has_cursor);
        EXPECT_EQ(r.cursor_s, cursor_s);
        EXPECT_EQ(r.cursor_us, cursor_s == NOW - 3 ? 4 : 0);
        EXPECT_EQ(r.seen.size(), 401u) << "every event of the day is known, so none is notified twice";
    }
};

// A damaged journal at start-up: set aside with its time in the name, a
// fresh journal begins, and what can still be read of the old one is taken
// up and written into the fresh one (a second restart still has it).
TEST_F(Integrity, ADamagedFileIsSetAsideAndWhatCanBeReadIsTakenUp) {
    struct Pripad {
        const char* co;
        std::function<void(const std::string&)> poskodit;
        bool vse_citelne;  // everything under way can still be read
    };
    const std::vector<Pripad> pripady = {
        {"an index", [](const std::string& f) {
             for (int p : stranky(f, "deliveries_status")) poskod(f, p);
         }, true},
        {"sent deliveries between those under way", [](const std::string& f) {
             const std::vector<int> listy = stranky(f, "deliveries", "leaf");
             ASSERT_GT(listy.size(), 10u);
             for (size_t i = 3; i + 3 < listy.size(); i++) poskod(f, listy[i]);
         }, true},
        {"the file's header", [](const std::string& f) { poskod(f, 1); }, false},
    };
    for (const Pripad& p : pripady) {
        SCOPED_TRACE(p.co);
        fresh_folder();
        capture_stdout([&] { journal.start(dir, 90); });
        pod_praci();
        journal.stop();
        const auto velikost = std::filesystem::file_size(db);
        p.poskodit(db);
        ASSERT_NE(dotaz(db, "PRAGMA quick_check"), "ok");

        std::string out = capture_stdout([&] { EXPECT_TRUE(journal.start(dir, 90)); });
        const std::vector<std::string> stranou = odlozene(dir);
        ASSERT_EQ(stranou.size(), 1u) << out;
        EXPECT_NE(out.find("Journal: " + db + " is damaged ("), std::string::npos) << out;
        EXPECT_NE(out.find("); set aside as " + stranou[0] + ", a fresh journal begins\n"), std::string::npos) << out;
        EXPECT_EQ(std::filesystem::file_size(stranou[0]), velikost) << "the damaged file is kept as it was";
        EXPECT_NE(journal.lost_at(), 0);
        EXPECT_EQ(journal.set_aside(), stranou[0]);
        EXPECT_EQ(dotaz(db, "PRAGMA quick_check"), "ok");
        const JournalResume r = journal.resume();
        if (p.vse_citelne) ceka_vse(r, "taken up from the damaged file");
        else EXPECT_TRUE(r.deliveries.empty());

        // Written into the fresh journal: the next start has it all again.
        journal.stop();
        out = capture_stdout([&] { EXPECT_TRUE(journal.start(dir, 90)); });
        EXPECT_EQ(odlozene(dir).size(), 1u) << "the fresh journal is sound: " << out;
        if (p.vse_citelne) ceka_vse(journal.resume(), "after the next restart");
        EXPECT_EQ(journal.lost_at(), 0);
        journal.stop();
    }
}

// A file removed or replaced while the journal runs is noticed at the
// writer's next turn and opened again, and what is under way is written into
// it: a restart after it loses nothing and repeats nothing. A replacement
// that is an old copy of the journal does not bring back what was finished
// since (a delivery sent since would be sent again).
TEST_F(Integrity, ALostFileIsOpenedAgainWithWhatIsUnderWay) {
    struct Pripad {
        const char* co;
        std::function<void(const std::string& db, const std::string& stara)> udelat;
    };
    const std::vector<Pripad> pripady = {
        {"removed with its log", [](const std::string& f, const std::string&) {
             for (const char* p : {"", "-wal", "-shm"}) unlink((f + p).c_str());
         }},
        {"removed, its log left behind", [](const std::string& f, const std::string&) { unlink(f.c_str()); }},
        {"moved away", [](const std::string& f, const std::string&) { rename(f.c_str(), (f + ".moved").c_str()); }},
        {"replaced by an old copy", [](const std::string& f, const std::string& stara) {
             rename(stara.c_str(), f.c_str());
         }},
        {"replaced by another database", [](const std::string& f, const std::string& stara) {
             unlink(stara.c_str());
             spust(stara, "CREATE TABLE other(x); INSERT INTO other VALUES(1)");
             rename(stara.c_str(), f.c_str());
         }},
    };
    for (const Pripad& p : pripady) {
        SCOPED_TRACE(p.co);
        fresh_folder();
        capture_stdout([&] { journal.start(dir, 90); });
        pod_praci();
        // An old copy, taken while the sent delivery was still under way.
        const std::string stara = dir + "/old.db";
        Delivery znovu = poslana;
        znovu.attempts = 0;
        journal.outcome(znovu, DORUCENI_QUEUED, "");
        sync();
        spust(db, "VACUUM INTO '" + stara + "'");
        znovu.attempts = 1;
        journal.outcome(znovu, DORUCENI_SENT, "");
        sync();

        std::string out = capture_stdout([&] {
            p.udelat(db, stara);
            // Within a pass: the writer turns at least once a second.
            for (int i = 0; i < 300 && dotaz(db, "SELECT s FROM cursor") != std::to_string(NOW - 1); i++) {
                journal.cursor(NOW - 1, 0);
                sync();
                MySleep(0, 10000000);
            }
        });
        EXPECT_EQ(dotaz(db, "SELECT s FROM cursor"), std::to_string(NOW - 1)) << out;
        EXPECT_NE(out.find("Journal: " + db + " was removed or replaced; opening it again\n"), std::string::npos)
            << out;
        EXPECT_NE(out.find("Journal: what is under way written into " + db +
                           " again (2 deliveries, 1 queued events, 1 alarms waiting for acknowledgement,"
                           " 1 acknowledge commands waiting for the link, 401 events of the last day, the cursor)"),
                  std::string::npos)
            << out;
        EXPECT_NE(journal.lost_at(), 0);
        EXPECT_EQ(dotaz(db, "PRAGMA quick_check"), "ok");
        if (std::string(p.co) == "moved away") {
            EXPECT_EQ(dotaz(db + ".moved", "SELECT count(*) FROM deliveries"), "400")
                << "the moved file keeps what was written into it";
        }
        journal.stop();

        capture_stdout([&] { EXPECT_TRUE(journal.start(dir, 90)); });
        ceka_vse(journal.resume(), "after a restart", NOW - 1);
        journal.stop();
        EXPECT_EQ(dotaz(db, "SELECT status FROM deliveries WHERE key = '" + poslana.key + "'"),
                  std::string(p.co) == "replaced by an old copy" ? "suppressed" : "");
    }
}

// The journal condition judges the share of writes that fail over
// healthAfter: writes that fail now and then start it; one failure, or
// none, does not.
TEST_F(Integrity, TheConditionJudgesTheShareOfFailingWrites) {
    struct Pripad {
        const char* co;
        std::function<bool(int)> selze;  // whether the cursor write of step i fails
        bool aktivni;
    };
    const std::vector<Pripad> pripady = {
        {"none fails", [](int) { return false; }, false},
        {"one fails", [](int i) { return i == 3; }, false},
        {"every other cursor write fails", [](int i) { return i % 2 == 0; }, true},
        {"every cursor write fails", [](int) { return true; }, true},
    };
    for (const Pripad& p : pripady) {
        SCOPED_TRACE(p.co);
        fresh_folder();
        HealthSettings h;
        h.after = 20;
        health.start(h, NOW);
        capture_stdout([&] { journal.start(dir, 90); });
        // A disk that refuses some writes: here the cursor of an odd second.
        spust(db, "CREATE TRIGGER flaky BEFORE INSERT ON cursor WHEN NEW.s % 2 = 1"
                  " BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
        bool aktivni = false;
        capture_stdout([&] {
            for (int i = 0; i < 16; i++) {
                const int64_t t = NOW + i * 5;
                journal.event(aktivace(i + 1, t), "history", false, false);
                journal.cursor(NOW + i * 10 + (p.selze(i) ? 1 : 0), 0);
                sync();
                health.evaluate(t, journal.facts(t));
                aktivni = aktivni || health.snapshot(t, journal.facts(t)).conditions[PODMINKA_ZURNAL].active;
            }
        });
        EXPECT_EQ(aktivni, p.aktivni);
        journal.stop();
    }
}

// A file found removed (or damaged) shows as the journal condition, named
// so, though the fresh file works at once; it ends once it has shown and
// twice healthAfter has passed.
TEST_F(Integrity, ALostFileShowsAsTheCondition) {
    HealthSettings h;
    h.after = 20;
    health.start(h, NOW);
    capture_stdout([&] { journal.start(dir, 90); });
    sync();
    std::string out = capture_stdout([&] {
        unlink(db.c_str());
        for (int i = 0; i < 300 && journal.lost_at() == 0; i++) MySleep(0, 10000000);
        journal.cursor(NOW, 0);
        sync();
    });
    const int64_t L = journal.lost_at();  // the service's clock as the writer keeps it
    ASSERT_GE(L, NOW) << out;
    ASSERT_LE(L, NOW + 2) << out;
    const auto stav = [this](int64_t t) {
        health.evaluate(t, journal.facts(t));
        return health.snapshot(t, journal.facts(t)).conditions[PODMINKA_ZURNAL];
    };
    capture_stdout([&] {
        EXPECT_FALSE(stav(L + 10).active) << "not before healthAfter";
        // The main loop may not look again before twice healthAfter: it still shows once.
        const HealthCondition c = stav(L + 45);
        EXPECT_TRUE(c.active);
        EXPECT_EQ(c.since, L);
        EXPECT_EQ(c.text, "journal file damaged, removed or replaced");
        EXPECT_FALSE(stav(L + 50).active);
    });
    journal.stop();
}

}  // namespace
