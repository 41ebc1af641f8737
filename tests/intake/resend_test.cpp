/*
 * Drives kontrola_wait_for_ack on a test clock and checks when it re-sends an unacknowledged alarm
 * from wait_for_ack into fronta_sms and when it drops the entry. priprav fixes the schedule:
 * re-sends come 300 s after the previous notification while the count is below 2, then 3600 s, and
 * the third re-send is the last. Each entry keeps its last notification time and count, which the
 * scan updates on every re-send. The printed table shows the values the scan read. The last test
 * runs a whole main-loop pass to see when the scan is printed.
 */
#include <gtest/gtest.h>

#include "notifier/intake/intake.h"
#include "notifier/sluzba.h"
#include "notifier/tervana.h"
#include "test_services.h"
#include "testutil.h"

namespace {

const time_t T0 = 1700000000;
const std::string CARA = "-------------------------------------------------\n";

// Period 1: 300 s twice, period 2: 3600 s once, so at most 3 re-sends.
void priprav() {
    reset_state();
    use_test_clock(T0);
    MutexLock lock(data_mutex);
    resend_period1_timeout = 300;
    resend_period1_quantity = 2;
    resend_period2_timeout = 3600;
    resend_period2_quantity = 1;
    resend_max_quantity = 3;
}

// Puts alarm `id` in the list as an activation raised at T0 - 10, last notified at `last` and
// already re-sent `pocet` times.
void cekajici(int32_t id, int64_t last, int32_t pocet) {
    _alarm_tag t;
    t.id = id;
    t.stat = 1;
    t.atm[0] = T0 - 10;
    t.last_notifiction = last;
    t.notificaion_no = pocet;
    wait_for_ack.push_back(t);
}

// Copies the SMS queue under data_mutex, so the checks read a snapshot.
std::deque<_alarm_tag> sms() {
    MutexLock lock(data_mutex);
    return fronta_sms;
}

std::string sken() {
    // Each scan gets its own TestServices and is passed only their journal and silences.
    TestServices sluzby;
    return capture_stdout([&] { kontrola_wait_for_ack(sluzby.journal, sluzby.silences); });
}

std::string hlavicka(size_t velikost) {
    return CARA + "| Queue WAIT_FOR_ACK size: " + std::to_string(velikost) + "\n" + CARA +
           "| id\t| last notif\t|count\t|actual timeout\t|\n" + CARA;
}

}  // namespace

TEST(ResendScan, ResendsAfter300And600And4200SecondsThenDrops) {
    priprav();
    cekajici(17, T0, 0);
    struct Krok {
        time_t po;      // seconds after registration
        int pocet;      // re-sends made, -1 when the entry has left the list
        size_t v_sms;   // entries in fronta_sms
    } kroky[] = {
        {300, 0, 0}, {301, 1, 1}, {601, 1, 1}, {602, 2, 2}, {4202, 2, 2}, {4203, -1, 3},
    };
    for (const Krok& k : kroky) {
        test_now = T0 + k.po;
        sken();
        if (k.pocet < 0) {
            EXPECT_TRUE(wait_for_ack.empty()) << k.po;
        } else {
            ASSERT_EQ(wait_for_ack.size(), 1u) << k.po;
            EXPECT_EQ(wait_for_ack.front().notificaion_no, k.pocet) << k.po;
        }
        EXPECT_EQ(sms().size(), k.v_sms) << k.po;
    }
    std::deque<_alarm_tag> odeslane = sms();
    // Each queued SMS is a copy carrying the count and time of its own re-send, while id, state
    // and atm stay those of the entry.
    const int64_t kdy[] = {T0 + 301, T0 + 602, T0 + 4203};
    for (size_t i = 0; i < odeslane.size(); i++) {
        EXPECT_EQ(odeslane[i].id, 17);
        EXPECT_EQ(odeslane[i].stat, 1);
        EXPECT_EQ(odeslane[i].atm[0], T0 - 10);
        EXPECT_EQ(odeslane[i].notificaion_no, static_cast<int32_t>(i + 1));
        EXPECT_EQ(odeslane[i].last_notifiction, kdy[i]);
    }
    EXPECT_FALSE(thr_lock);
}

TEST(ResendScan, EntryNotDueIsListedAndLeftAlone) {
    priprav();
    cekajici(17, T0, 1);
    test_now = T0 + 100;
    std::string out = sken();
    // Count 1 is still under the first period's quantity of 2, so the actual timeout shown is 300.
    // Only 100 s have passed, so nothing is due.
    EXPECT_EQ(out, hlavicka(1) + "| 17\t|" + std::to_string(T0) + "\t|1\t|300\t\t|\n" + CARA);
    ASSERT_EQ(wait_for_ack.size(), 1u);
    EXPECT_EQ(wait_for_ack.front().last_notifiction, T0);
    EXPECT_EQ(wait_for_ack.front().notificaion_no, 1);
    EXPECT_TRUE(sms().empty());
    EXPECT_FALSE(thr_lock);
}

TEST(ResendScan, AdjacentEntriesReachingTheLimitAreBothRemoved) {
    priprav();
    // Two entries at count 2 use the 3600 s timeout, and 4000 s have passed, so both are re-sent
    // and reach the limit of 3. Placing them next to each other checks that removing one does not
    // skip the other. The table shows their counts as read, before the re-send.
    cekajici(1, T0 - 4000, 2);
    cekajici(2, T0 - 4000, 2);
    cekajici(3, T0, 0);
    std::string out = sken();
    const std::string stary = std::to_string(T0 - 4000);
    EXPECT_EQ(out, hlavicka(3) + "| 1\t|" + stary + "\t|2\t|3600\t\t|\n" + "| 2\t|" + stary +
                       "\t|2\t|3600\t\t|\n" + "| 3\t|" + std::to_string(T0) + "\t|0\t|300\t\t|\n" + CARA);
    ASSERT_EQ(wait_for_ack.size(), 1u);
    EXPECT_EQ(wait_for_ack.front().id, 3);
    std::deque<_alarm_tag> odeslane = sms();
    ASSERT_EQ(odeslane.size(), 2u);
    EXPECT_EQ(odeslane[0].id, 1);
    EXPECT_EQ(odeslane[1].id, 2);
}

TEST(ResendScan, MainLoopCheckRunsTheScanOnlyForAFilledList) {
    TestServices sluzby;
    struct Case {
        bool zaznam;
        std::string ocekavany;
    } cases[] = {
        {false, "--> Check Re-Send Queue\n"},
        {true, "--> Check Re-Send Queue\n" + hlavicka(1) + "| 5\t|" + std::to_string(T0) + "\t|0\t|300\t\t|\n" +
                   CARA},
    };
    for (const Case& c : cases) {
        priprav();
        // With readok false the pass does no intake, only the re-send check. It stamps last_resend
        // with the clock even when the list is empty, and prints the table only when the list has
        // entries.
        readok = false;  // no intake in this pass
        if (c.zaznam) cekajici(5, T0, 0);
        History historie;
        EXPECT_EQ(capture_stdout([&] { jeden_pruchod(sluzby.services, historie); }), c.ocekavany) << c.zaznam;
        EXPECT_EQ(last_resend, T0);
    }
}
