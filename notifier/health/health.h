// The service's health: what the watchdog, the metrics, the status page and
// the health notices are made of. Each part of the service reports its own
// facts here (a pass done, a query's outcome, a delivery's outcome, a count
// it owns) and readers take a snapshot. The state has one lock of its own,
// held only to copy or count; nothing here waits, starts a child or reads a
// file, so any thread may call any function.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "../journal/journal.h"

// The conditions, in the order they are shown.
enum Podminka { PODMINKA_HISTORIE, PODMINKA_MAIL, PODMINKA_SMS, PODMINKA_LINKA, PODMINKA_ZURNAL, POCET_PODMINEK };
// "history", "mail", "sms", "link", "journal": the metrics' label values.
const char* nazev_podminky(int podminka);
// "history query failing", "mail delivery failing", ...: console and notices.
const char* popis_podminky(int podminka);

// The loops the watchdog watches.
enum Smycka {
    SMYCKA_HLAVNI,
    SMYCKA_MAIL,
    SMYCKA_SMS,
    SMYCKA_LINKA,     // the server link's reader
    SMYCKA_ZURNAL,    // the journal's writer
    SMYCKA_ENDPOINT,  // the control endpoint
    POCET_SMYCEK
};
// The loops the watchdog requires a pass of (the first ones of Smycka).
constexpr int SLEDOVANE_SMYCKY = SMYCKA_SMS + 1;

// Delivery outcomes counted for the metrics and the chart.
enum Vysledek { VYSLEDEK_SENT, VYSLEDEK_FAILED, VYSLEDEK_EXPIRED, VYSLEDEK_SUPPRESSED, POCET_VYSLEDKU };
// "sent", "failed", "expired", "suppressed"
const char* nazev_vysledku(int vysledek);

struct HealthSettings {
    int64_t after = 180;  // healthAfter: seconds a fault lasts before it is a condition
    int32_t group = -1;   // healthGroup: who gets the notices; -1 nobody
    int32_t heartbeat_at = -1;  // heartbeatAt "HH:MM" as minutes after midnight (local time); -1 off
};
// At start-up, before any report; clears everything (the tests use it too).
void health_start(const HealthSettings& settings, int64_t now);

// --- Reports (any thread) ---
// A loop finished a pass or a step of one (a delivery attempt). Steady clock.
void health_loop_pass(Smycka smycka);
// A history query's outcome; after a good one, the cursor it left.
void health_query(bool ok, int64_t now);
void health_cursor(int64_t s, int64_t us);
// One delivery outcome on "mail" or "sms" (a failed attempt, a success, an
// expiry, a suppression).
void health_delivery(const std::string& channel, Vysledek vysledek, int64_t now);
// Whether the server line link could be reached.
void health_link(bool up, int64_t now);
// Counts owned by others, published after each change or pass.
void health_wait_list(size_t n);                       // main loop
void health_retries(const std::string& channel, size_t n);  // each worker, its own list
void health_sms_minute(int32_t sent, int32_t limit);   // SMS worker

// --- Readers ---
// Whether every loop has finished a pass within `window`.
bool health_loops_alive(std::chrono::steady_clock::duration window);

struct HealthCondition {
    bool active = false;
    int64_t since = 0;  // when the fault began (the first failure); 0 when there is none
};

struct HealthSnapshot {
    int64_t started = 0;  // process start
    int64_t now = 0;
    int64_t after = 180;
    std::array<HealthCondition, POCET_PODMINEK> conditions;
    int64_t last_query_ok = 0;  // 0: none yet
    int64_t cursor_s = 0, cursor_us = 0;
    uint64_t queries_ok = 0, queries_failed = 0;
    bool link_up = false;
    bool link_known = false;  // false until the link was first tried
    size_t queue_mail = 0, queue_sms = 0, queue_text = 0;  // events and free-text SMS waiting
    size_t retries_mail = 0, retries_sms = 0;
    size_t wait_list = 0;
    int32_t sms_minute = 0, sms_limit = 0;
    bool disabled = false;  // notifications switched off by the control endpoint
    // deliveries[channel 0 mail, 1 sms][outcome] since start
    std::array<std::array<uint64_t, POCET_VYSLEDKU>, 2> deliveries{};
    // Outcomes per hour of this run: hours[i] is the hour starting at
    // (first_hour + i) * 3600; the last is the current hour; 24 in all.
    int64_t first_hour = 0;
    std::array<std::array<uint32_t, POCET_VYSLEDKU>, 24> hours{};
};
// Takes the queue lengths and the disable switch as well (under data_mutex).
HealthSnapshot health_snapshot(int64_t now);

// "polling; 0 queued; 2 retrying; link up" and the active conditions.
std::string health_status_line(const HealthSnapshot& s);

// --- Conditions (main loop, once a pass) ---
// Starts and ends the conditions by the reports so far, prints one line for
// each start and end, and queues the health notices for the health group's
// users by every channel that works (see health_take_notices).
struct HealthChange {
    int podminka;
    bool started;   // false: ended
    int64_t since;  // when its fault began
    bool notified;  // a notice went out (at most one start notice per condition an hour)
};
std::vector<HealthChange> health_evaluate(int64_t now);

// The notices waiting for the worker of `channel`, taken out. Each is a
// free-text delivery, recorded in the journal when it was queued.
std::vector<Delivery> health_take_notices(const std::string& channel);
