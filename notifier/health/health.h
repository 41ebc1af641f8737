// The service's health: what the watchdog, the metrics, the status page and
// the health notices are made of. Each part of the service reports its own
// facts here (a pass done, a query's outcome, a delivery's outcome, a count
// it owns) and readers take a snapshot. The state has one lock of its own,
// held only to copy or count; nothing here waits, starts a child or reads a
// file, so any thread may call any function. A thread's sign of progress is
// an atomic time stamp alone: no lock and no wake-up.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../delivery.h"

// The conditions, in the order they are shown.
enum Podminka {
    PODMINKA_HISTORIE,  // no history query has succeeded (failing, stalled or never made)
    PODMINKA_MAIL,
    PODMINKA_SMS,
    PODMINKA_LINKA,
    PODMINKA_ZURNAL,
    CONDITION_MAIL_OVERDUE,     // a due mail (queued event or retry) waits
    CONDITION_SMS_OVERDUE,      // a due SMS (queued event, free text, waiting list) waits
    CONDITION_JOURNAL_OVERDUE,  // a journal write waits
    CONDITION_THREAD_STUCK,     // a thread makes no progress
    CONDITION_MODEM_SILENT,     // readSms/delSms runs of the modem handler time out or cannot run
    CONDITION_SMS_DELETE,       // a received SMS cannot be deleted from the modem
    CONDITION_RECORDS_AHEAD,    // history records keep coming dated ahead of this machine's clock
    CONDITION_NOTIFICATIONS_DISABLED,  // switched off without an expiry for longer than disabledWarnAfter
    POCET_PODMINEK
};
// "history", "mail", "sms", "link", "journal", "mail_overdue", "sms_overdue",
// "journal_overdue", "thread_stuck", "modem", "sms_delete", "records_ahead",
// "notifications_disabled": the metrics' label values.
const char* nazev_podminky(int podminka);
// "no successful history query", "mail delivery failing", ...: console and notices.
const char* popis_podminky(int podminka);

// The service's threads, each of which reports its progress.
enum Smycka {
    SMYCKA_HLAVNI,
    SMYCKA_MAIL,
    SMYCKA_SMS,
    SMYCKA_LINKA,     // the server link's reader; runs only while the link is connected
    SMYCKA_ZURNAL,    // the journal's writer; runs only while the journal is on
    SMYCKA_ENDPOINT,  // the control endpoint
    THREAD_INBOX,     // the SMS inbox reader
    POCET_SMYCEK
};
// "main loop", "mail worker", ...: console, status line and notices.
const char* thread_name(int smycka);
// "main", "mail", "sms", "link", "journal", "endpoint", "inbox": the metrics'
// label values.
const char* thread_label(int smycka);

// The queues whose oldest due entry is measured, in the metrics' order.
enum Queue {
    QUEUE_MAIL,          // fronta_mail: events for the mail worker
    QUEUE_SMS,           // fronta_sms: events for the SMS worker
    QUEUE_SMS_TEXT,      // fronta_sms_raw: free-text SMS
    QUEUE_MAIL_RETRIES,  // the mail worker's failed deliveries
    QUEUE_SMS_WAITING,   // the SMS worker's waiting list (limit, flood, retries)
    QUEUE_JOURNAL,       // records waiting for the journal's writer
    QUEUE_COUNT
};
// "mail", "sms", "sms_text", "mail_retries", "sms_waiting", "journal"
const char* queue_label(int queue);

// Delivery outcomes counted for the metrics and the chart.
enum Vysledek { VYSLEDEK_SENT, VYSLEDEK_FAILED, VYSLEDEK_EXPIRED, VYSLEDEK_SUPPRESSED, POCET_VYSLEDKU };
// "sent", "failed", "expired", "suppressed"
const char* nazev_vysledku(int vysledek);

struct HealthSettings {
    int64_t after = 180;  // healthAfter: seconds a fault lasts before it is a condition
    int32_t group = -1;   // healthGroup: who gets the notices; -1 nobody
    int32_t heartbeat_at = -1;  // heartbeatAt "HH:MM" as minutes after midnight (local time); -1 off
    // disabledWarnAfter: seconds notifications may stay switched off without
    // an expiry before the health group is told, and again after each as long
    int64_t disabled_warn_after = 14400;
};

// The watched thread that has made no progress for the longest time beyond
// `window`, or none (thread -1).
struct StuckThread {
    int thread = -1;
    std::chrono::milliseconds age{0};
};
// "mail worker stuck for 95 s"
std::string stuck_text(const StuckThread& s);

struct HealthCondition {
    bool active = false;
    int64_t since = 0;  // when the fault began (the first failure); 0 when there is none
    std::string text;   // what the console and the notices say, e.g. "mail worker stuck"
};

struct HealthSnapshot {
    int64_t started = 0;  // process start
    int64_t now = 0;
    int64_t after = 180;
    std::array<HealthCondition, POCET_PODMINEK> conditions;
    // Seconds the oldest due entry of each queue has waited beyond its due
    // time; 0 when none is due.
    std::array<int64_t, QUEUE_COUNT> overdue{};
    // Milliseconds since each thread's last progress; -1 while it does not run.
    std::array<int64_t, POCET_SMYCEK> progress_age_ms{};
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
    int64_t disabled_since = 0, disabled_until = 0;  // ... since when, until when (0: no expiry)
    // deliveries[channel 0 mail, 1 sms][outcome] since start
    std::array<std::array<uint64_t, POCET_VYSLEDKU>, 2> deliveries{};
    // The operators' tools since start: escalations made by level (index 0 is
    // level 1; the last counts every level beyond), and fallback deliveries by
    // the channel they went on instead ([0] mail for a failed SMS, [1] SMS for
    // a failed mail).
    std::array<uint64_t, 5> escalations{};
    std::array<uint64_t, 2> fallbacks{};
    // Outcomes per hour of this run: hours[i] is the hour starting at
    // (first_hour + i) * 3600; the last is the current hour; 24 in all.
    int64_t first_hour = 0;
    std::array<std::array<uint32_t, POCET_VYSLEDKU>, 24> hours{};
};

// "polling; 0 queued; 2 retrying; link up" and the active conditions.
std::string health_status_line(const HealthSnapshot& s);

// A change of a condition that Health::evaluate made.
struct HealthChange {
    int podminka;
    bool started;   // false: ended
    int64_t since;  // when its fault began
    bool notified;  // a notice went out (at most one start notice per condition an hour)
    std::string text;  // what it is, e.g. "mail delivery failing", "mail worker stuck"
};

// The heartbeat's text: the counts since `from` (events each worker took,
// deliveries by channel and outcome, conditions started), at most one SMS.
struct HeartbeatCounts {
    std::array<uint64_t, 2> events{};  // [mail, sms]
    std::array<std::array<uint64_t, POCET_VYSLEDKU>, 2> deliveries{};
    uint64_t conditions = 0;
};
std::string heartbeat_text(const HeartbeatCounts& c, int64_t from);
// The first time at or after `after` that is `minutes` after a local midnight.
int64_t next_heartbeat(int64_t after, int32_t minutes);

// What health judges of the journal, handed to it by the main loop (the
// journal's own facts; health knows nothing else of it).
struct JournalFacts {
    int64_t backlog_age = 0;  // seconds the oldest record handed to its writer has waited; 0: none waits
    uint64_t written = 0, failed = 0;  // records committed and lost since its start
    int64_t failing_since = 0;  // since when it cannot be opened or written; 0 while it works or is off
    int64_t lost_at = 0;  // when a journal file was last found damaged, removed or replaced; 0: never
};

struct Zdravi;

// The service's health state. The service makes one at start-up and hands it
// to every thread that reports; readers take snapshots.
class Health {
public:
    Health();
    ~Health();
    Health(const Health&) = delete;
    Health& operator=(const Health&) = delete;

    // At start-up, before any report; clears everything.
    // Every thread counts as having made progress now, except the link reader
    // and the journal writer, which are watched from their first turn on.
    void start(const HealthSettings& settings, int64_t now);

    // --- Reports (any thread) ---
    // A thread made progress: it finished a pass or a step of one (a delivery
    // attempt, a read, a wait that ended normally). A skipped pass is none. One
    // atomic store of the steady clock.
    void loop_pass(Smycka smycka);
    // A thread stops running for now (the link reader when its connection
    // closes): it is not watched until its next pass.
    void loop_idle(Smycka smycka);
    // A history query's outcome; after a good one, the cursor it left.
    void query(bool ok, int64_t now);
    void cursor(int64_t s, int64_t us);
    // Whether a history answer held a record dated more than futureSlack ahead
    // of the service's clock. The fault lasts from the first answer that held one
    // until one holds none (an answer cut at the limit tells nothing: its records
    // ahead would come after the cut).
    void records_ahead(bool held, int64_t now);
    // One delivery outcome on "mail" or "sms" (a failed attempt, a success, an
    // expiry, a suppression).
    void delivery(const std::string& channel, Vysledek vysledek, int64_t now);
    // Whether the server line link could be reached.
    void link(bool up, int64_t now);
    // Counts owned by others, published after each change or pass.
    void wait_list(size_t n);  // main loop
    // Each worker, its own list: how many wait, and the earliest time one of them
    // is due (seconds; 0 when the list is empty).
    void retries(const std::string& channel, size_t n, int64_t oldest_due = 0);
    void sms_minute(int32_t sent, int32_t limit);  // SMS worker
    // An escalation of `level` (1, 2, ...) was made.
    void escalation(int level);
    // A failed delivery fell back to `channel` ("mail" or "sms").
    void fallback(const std::string& channel);
    // An event the worker of `channel` took from its queue (the heartbeat's count).
    void event(const std::string& channel);
    // The inbox reader: whether a readSms or delSms run that started at `started`
    // got an answer from the handler (it ran and ended by itself; a readSms also
    // with exit status 0). The first run without one starts the fault, any run
    // with one ends it.
    void modem(bool answered, int64_t started);
    // The inbox reader: since when a received SMS cannot be deleted (0: none).
    void sms_delete(int64_t failing_since);
    // Main loop, each pass: the global switch as it stands (off since when,
    // until when; 0: until switched on). Switched off without an expiry for
    // longer than disabledWarnAfter is a condition, told again after each
    // further disabledWarnAfter while it lasts.
    void notifications_switch(bool off, int64_t since, int64_t until);

    // --- Readers ---
    StuckThread stuck_thread(std::chrono::steady_clock::duration window,
                             std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::now()) const;
    // Takes the queue lengths, their oldest entries and the disable switch as
    // well (under data_mutex). `now` is the service's clock, `mono` the steady
    // clock the threads' progress is stamped with; `journal` the journal's facts.
    HealthSnapshot snapshot(int64_t now, const JournalFacts& journal,
                            std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::now());

    // --- Conditions (main loop, once a pass) ---
    // Starts and ends the conditions by the reports so far and `journal`'s
    // facts, prints one line for each start and end, and queues the health
    // notices for the health group's users by every channel that works (see
    // take_notices), each handed to `record` first (the service records it in
    // the journal). At heartbeatAt it queues the daily heartbeat the same way.
    using NoticeRecorder = std::function<void(const Delivery&)>;
    std::vector<HealthChange> evaluate(int64_t now, const JournalFacts& journal, const NoticeRecorder& record = {},
                                       std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::now());

    // The notices waiting for the worker of `channel`, taken out. Each is a
    // free-text delivery, recorded in the journal when it was queued.
    std::vector<Delivery> take_notices(const std::string& channel);

private:
    std::unique_ptr<Zdravi> z_;
};
