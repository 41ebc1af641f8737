// Alarm intake: decoding the server's alarm records, routing new events into
// the notification queues, and the history query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "../services.h"
#include "../tervana.h"

// Where a document came from. Records pushed over the line link are
// notified at once but never move the history cursor: the history may hold
// older records the query has not fetched yet.
enum class Zdroj { historie, linka };

// The most records one history answer holds (the query's `limit`): an answer
// this long is cut, and more records may follow its last one.
constexpr size_t HISTORY_LIMIT = 10000;

// The history cursor's rules. The cursor (last_timestamp/last_timestamp_ms)
// is the time of the newest record the history has brought that is not more
// than `future_slack` seconds ahead of the service's clock; it never moves
// back. Each query asks again from `overlap` seconds before it, so records a
// server writes late or with an equal time are fetched too; the routed events
// of that stretch are recognised and not notified twice. After a cut answer
// the next query starts at its last record's time, without going back.
struct HistorySettings {
    int64_t overlap = 10;        // historyOverlap, seconds
    int64_t future_slack = 300;  // futureSlack, seconds
};

// The intake's own state: the history's rules and where its next query
// starts, the routed events a query may still bring again, and the HTTPS
// handle of the query. The main loop owns it (the service makes it and hands
// it to the intake functions below, the only ones that touch its members);
// main thread only, no lock. The cap on the events only matters for a server
// that pushes absurd numbers of records ahead of its history.
struct History {
    History() = default;
    ~History();  // releases the handle (uvolni_https)
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // Routed events: id, state, seconds, microseconds.
    std::set<std::tuple<int32_t, int32_t, int64_t, int64_t>> videne;
    HistorySettings nastaveni;
    int64_t od_us = 0;      // no query asks for records before this time
    bool useknuta = false;  // the last answer was cut at the limit
    int64_t dalsi_us = 0;   // where the query after a cut answer starts
    void* curl = nullptr;   // the query's handle (priprav_https)
    // The latest routed event of each alarm (by its time), restored at start
    // from the journal: what a silence's end judges still active.
    std::map<int32_t, _alarm_tag> latest;
    int64_t silences_forgotten = 0;  // when ended silences were last forgotten
    int32_t kept_days = 90;          // the journal's retention, which ended silences follow
};

// Decodes one document {"d":[records]} from the history query or the line
// link: completes each record from its definition, routes new events (each
// event once, however often it is decoded) and, for the history, advances the
// history cursor. Writes its console lines and flushes them.
void json_parse(Services& sv, History& historie, const std::string& dokument,
                Zdroj zdroj = Zdroj::historie);

// At start-up, before the first query: the settings and the earliest time
// (seconds, microseconds) any query asks from (the start of the service, or
// catchupSeconds back). The cursor itself is last_timestamp/_ms.
void history_start(History& historie, const HistorySettings& settings, int64_t floor_s, int64_t floor_us);
// The next query's start= value: the server answers the records strictly
// after it.
void history_query_start(const History& historie, int64_t& s, int64_t& us);

// Routes the current event `alarm_tag` (its state is `stat`) into the mail and
// SMS queues as its definition asks, records it in the journal and keeps the
// wait list. Pauses the workers (`thr_lock`) meanwhile; the pause ends with
// the routing, also when it fails.
// An event a silence holds is journaled and recorded `silenced` for its
// recipients instead, and counted.
void uloz_alarm(Services& sv, int stat, const char* zdroj = "history");
// A repeat the service makes of an alarm's event `e` (marked): journaled
// with source `zdroj` and queued on mail and SMS as the alarm's definition
// asks for an event of its state.
void route_repeat(Services& sv, const _alarm_tag& e, const char* zdroj);
// The latest state of alarm e.id is `e` unless a newer event is known.
void remember_latest(History& historie, const _alarm_tag& e);
// Once a pass: for each silence that ended, its alarms whose latest state is
// an activation and that no other silence holds are notified again (marked
// as still active after the silence; source "after silence"), and their
// re-sends resume from now. Once a day silences ended before the journal's
// kept days are forgotten.
void silence_ends(Services& sv, History& historie);
// At start-up: each alarm's latest event as the journal kept it.
void restore_latest(History& historie, const std::vector<_alarm_tag>& latest);

// Events already routed, so that a record met again (over the link and then
// in the history, or decoded again after a restart) notifies nobody twice.
// Only events the next history query can bring again are kept (from its start
// on): older ones are never routed again.
struct VidenaUdalost {
    int32_t id, stat;
    int64_t s, us;
};
void zapamatuj_udalosti(History& historie, const std::vector<VidenaUdalost>& udalosti);
void uloz_alarm_wait_ack(Journal& journal, int alarm_id, int stat);
// At start-up: the wait list as the journal kept it (each entry with its
// re-sends and the time of its last SMS), behind what it holds already; an
// alarm already on it is not added twice.
void restore_wait_list(const std::vector<_alarm_tag>& entries);

// Re-send scan of the wait list, run by the main loop's re-send check: lists
// every entry and puts an activation whose interval has run out into
// `fronta_sms` again; an entry leaves the list once its re-sends reach
// `resend_max_quantity`. Pauses the workers (`thr_lock`) for the whole scan;
// the pause ends with the scan, also when it fails.
// Writes its console lines and flushes them.
// An entry a silence holds is postponed: no re-send, its count not used up.
void kontrola_wait_for_ack(Journal& journal, const Silences& silences);

// History query over HTTPS. priprav_https() makes the one handle used for the
// whole run; dotaz_historie() makes one request from the cursor and decodes
// the answer; uvolni_https() releases the handle at shutdown.
void priprav_https(History& historie);
void dotaz_historie(Services& sv, History& historie);
void uvolni_https(History& historie);
