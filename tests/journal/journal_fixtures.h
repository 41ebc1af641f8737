// Events and deliveries as the journal's tests write them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "notifier/health/health.h"
#include "notifier/journal/journal.h"
#include "notifier/tervana.h"
#include "testutil.h"

// The journal tests' clock.
constexpr time_t JOURNAL_TEST_NOW = 1765890000;

// An event of alarm `id` in state `stat`, dated `s`.`us` by that state.
inline _alarm_tag test_event(int id, int stat, int64_t s, int64_t us = 0) {
    _alarm_tag e;
    e.id = id;
    e.stat = stat;
    e.msg = "Pump failure";
    e.area = "Station 4";
    (stat == 1 ? e.atm : stat == 0 ? e.dtm : e.acktm)[0] = s;
    (stat == 1 ? e.atm : stat == 0 ? e.dtm : e.acktm)[1] = us;
    e.av = 4.5;
    return e;
}

// A delivery of `e` to Anna by `channel`, with its key.
inline Delivery test_delivery(const _alarm_tag& e, const std::string& channel, const std::string& recipient,
                              time_t created) {
    Delivery d;
    d.channel = channel;
    d.event = e;
    d.group = 1;
    d.recipient = recipient;
    d.user_name = "Anna";
    d.lang = "de";
    d.text = "Hochwasser";
    d.created = created;
    d.key = klic_doruceni(e, channel, recipient, d.user_name);
    return d;
}

// A journal of the test's own (reporting to a health of its own) in a folder
// of its own, at JOURNAL_TEST_NOW on the test clock.
class JournalTest : public ::testing::Test {
protected:
    std::string dir, db;
    ::Health health;
    ::Journal journal{health};
    void SetUp() override { fresh_folder(); }
    // Everything put back (the journal stopped), and a new empty folder for it.
    void fresh_folder() {
        journal.stop();
        reset_state();
        use_test_clock(JOURNAL_TEST_NOW);
        dir = temp_dir();
        db = dir + "/journal.db";
    }
    void TearDown() override {
        journal.stop();
        reset_state();
    }
    // Commits everything handed over so far.
    void sync() { journal.wait(journal.outcome(Delivery(), DORUCENI_SENT, "")); }
};
