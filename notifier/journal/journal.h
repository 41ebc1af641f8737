// The delivery journal: an SQLite database (journal.db in the state folder)
// that records every routed event, every delivery it causes with its state,
// attempts and last error, the free-text SMS, the received SMS, the SMS
// commands and the history cursor. It is what lets the service resume its
// work after a restart or a crash, and what proves who was told what and when.
//
// One writer thread owns the one writing connection. Callers hand it records
// and go on: nothing here waits for the disk unless asked to (Journal::wait),
// and no caller's lock is ever held while the database is written. Records
// are committed in the order they were handed over; the writer commits
// everything that waits for it in one transaction, so a pass that routes a
// thousand events costs a few commits, not a thousand.
//
// When the database cannot be opened or written, one console line says so
// and then every ten minutes while it lasts, the records meanwhile are lost,
// nobody waits for them, and the service notifies as it would without a
// journal; the writer opens the database again every few seconds and goes on
// once it works.
//
// Its integrity is checked, not assumed. At start-up a quick check reads the
// whole file; a damaged database is set aside (journal.db.damaged-<time>, with
// its log), a fresh one begins, and what can still be read from the old one
// is taken up. A file removed or replaced while the service runs is noticed
// at the writer's next turn and opened again. The journal also keeps in
// memory what is under way (deliveries waiting, queued events, the wait list,
// acknowledge commands waiting for the link, the cursor, the events of the
// last day): whenever a database is opened again after a fault, that is
// written into it first, so a restart after it loses nothing and repeats
// nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../delivery.h"
#include "../silence.h"
#include "../tervana.h"

// Delivery states, as stored and as the journal reader shows them.
extern const char* const DORUCENI_QUEUED;      // "queued"
extern const char* const DORUCENI_SENT;        // "sent"
extern const char* const DORUCENI_RETRYING;    // "failed-retrying"
extern const char* const DORUCENI_EXPIRED;     // "expired"
extern const char* const DORUCENI_SUPPRESSED;  // "suppressed"

// The database's schema version (PRAGMA user_version).
constexpr int JOURNAL_SCHEMA = 4;  // 2: the re-send wait list; 3: the received SMS' keys;
                                   // 4: silences, the switch's changes, escalations, repeats' markers


// The event time, and the key of a delivery of event `e` (re-send number from
// e.notificaion_no for SMS, 0 for mail) to `recipient`. A suppressed delivery
// without an address is keyed by the user's name instead.
int64_t cas_udalosti_s(const _alarm_tag& e);
int64_t cas_udalosti_us(const _alarm_tag& e);
std::string klic_doruceni(const _alarm_tag& e, const std::string& channel, const std::string& recipient,
                          const std::string& user_name);

// The word for an event's state, as mails and the journal reader show it:
// "Deactivate", "Activate", "Acknowledge" (2, and 8 dated by its
// acknowledgement as cas_udalosti_s dates it), "-" for any other state.
const char* state_word(int stat);

// Retry schedule: the pause before attempt n+1 after n failed attempts
// (10 s, 30 s, 1 min, 2 min, then every 5 min).
int64_t pauza_pred_pokusem(int32_t failed_attempts);

// Records committed and records lost (a failed write or commit, a database
// that could not be opened; a failed open counts as one) since start: the
// journal condition judges the share that fails.
struct JournalWrites {
    uint64_t written = 0, failed = 0;
};

// An escalation level of one activation, as the escalations table keeps
// it: due, made, or ended unmade (the alarm was acknowledged or deactivated,
// or activated again).
enum EscalationDone : int32_t { ESCALATION_DUE = 0, ESCALATION_MADE = 1, ESCALATION_ENDED = 2 };
struct EscalationRow {
    int32_t alarm = 0;
    int64_t event_s = 0, event_us = 0;  // the activation's time
    int32_t level = 1;
    int32_t group = -1;  // whose users get it
    int64_t due = 0;
    int32_t done = ESCALATION_DUE;
};
// A level still due at start-up: its activation as routed, and the group
// whose rule it follows (the group of the level before; -1 for level 1).
struct KeptEscalation {
    _alarm_tag activation;
    int32_t level = 1;
    int32_t from_group = -1;
    int32_t to_group = -1;
    int64_t due = 0;
};

// What the journal holds for a restart, read by Journal::start.
struct JournalResume {
    bool has_cursor = false;
    int64_t cursor_s = 0, cursor_us = 0;
    std::vector<_alarm_tag> mail_events;  // routed, not yet expanded to recipients
    std::vector<_alarm_tag> sms_events;
    std::vector<Delivery> deliveries;     // queued or failed-retrying
    struct SeenEvent {
        int32_t id, stat;
        int64_t s, us;
        int64_t routed = 0;  // when it was routed (the service's clock)
    };
    std::vector<SeenEvent> seen;  // events (not re-sends) routed in the last ALARM_TIMEOUT
    struct PendingAck {
        std::string key, line;  // the line for the server link, without its end byte
        int64_t since;
    };
    std::vector<PendingAck> acks;  // acknowledge commands still waiting for the link
    // The re-send wait list: activations waiting for their acknowledgement,
    // each with its re-sends (notificaion_no) and last SMS (last_notifiction).
    std::vector<_alarm_tag> wait_list;
    // The keys of received SMS (klic_sms) of the kept days, oldest first, at
    // most JOURNAL_RECEIVED_KEYS of them: a message the modem shows again
    // after a restart is recognised.
    std::vector<std::string> received_keys;
    // The silences: active, scheduled and those ended within the kept days.
    std::vector<Silence> silences;
    // The escalation levels still due, each with its activation.
    std::vector<KeptEscalation> escalations;
};
constexpr size_t JOURNAL_RECEIVED_KEYS = 10000;

// The deliveries an event of a channel expanded into (Journal::expanded):
// each row's state is `queued` or, with a reason, `suppressed`.
struct NovaDelivery {
    Delivery d;
    const char* state;
    std::string reason;
};

class Health;
struct JournalFacts;
struct Zurnal;

// The journal of one state folder: its writer thread, its queue, what is
// under way, resume, retention and integrity. The service makes one at
// start-up; it reports its writer's passes to `health`.
class Journal {
public:
    explicit Journal(Health& health);
    ~Journal();  // stops the writer
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Opens (creating or upgrading) folder/journal.db and starts the writer.
    // `days`: rows older than this are deleted once a day. False (with the
    // console line) when it cannot be opened; the writer then tries again every
    // ten minutes.
    bool start(const std::string& folder, int32_t days);
    // Commits what is queued, stops the writer and closes the database. Bounded
    // in time: a writer that does not end within a few seconds is left behind
    // (with one console line) and what it had not written is lost.
    void stop();
    // Whether records are being taken.
    bool on() const;
    // Since when (the service's clock) the journal cannot be opened or written,
    // or its writer has committed nothing while a worker waited (wait);
    // 0 while it works or when it is off.
    int64_t failing_since() const;
    JournalWrites writes() const;
    // When (the service's clock) a journal file was last found damaged, removed
    // or replaced in this run; 0 when never.
    int64_t lost_at() const;
    // Seconds (the service's clock, `now`) the oldest record handed to the
    // writer has waited without being committed; 0 when none waits.
    int64_t backlog_age(int64_t now) const;
    // What health judges of the journal at `now`.
    JournalFacts facts(int64_t now) const;
    // folder/journal.db while the journal is on, else empty; for readers that
    // open it on their own connection.
    std::string path() const;
    // Bytes of the database and its write-ahead log; 0 when off.
    int64_t size() const;
    // Where the damaged database found at start-up was set aside (empty when it
    // was sound); what could be read from it is in the resume.
    std::string set_aside() const;
    // Taken once, after start; empty when the journal is off.
    JournalResume resume();

    // --- Main loop ---
    // An event routed into the mail and/or SMS queue (source "history", "link" or
    // "resend"), handed over before the event enters a queue.
    void event(const _alarm_tag& e, const char* source, bool mail, bool sms);
    // The history cursor after a pass moved it.
    void cursor(int64_t s, int64_t us);
    // The re-send wait list: an activation `e` joined it (with its count and
    // time of the last SMS), or alarm `alarm_id` left it. A re-send (an event of
    // source "resend") updates its entry's count and time by itself.
    void wait_list(const _alarm_tag& e);
    void wait_list_end(int32_t alarm_id);

    // --- Workers ---
    // The deliveries an event of `channel` ("mail"/"sms") expanded into; the
    // event no longer waits in that queue.
    void expanded(const _alarm_tag& e, const std::string& channel, const std::vector<NovaDelivery>& rows);
    // A free-text delivery: an SMS taken by the control endpoint (from its
    // client's address), or a health notice by mail or SMS.
    void free_text(const Delivery& d, const std::string& from_ip);
    // The outcome of an attempt (or a suppression or expiry without one).
    // Returns a ticket for wait.
    uint64_t outcome(const Delivery& d, const char* state, const std::string& error);
    // A digest (free text standing for several alarm deliveries of one address or
    // number) and its outcome: "sent", with every folded delivery recorded as sent
    // in it (reason "in the digest <key>"), or "suppressed" with the reason, the
    // folded ones untouched. Returns a ticket for wait.
    uint64_t digest(const Delivery& digest, const char* state, const std::string& reason,
                    const std::vector<Delivery>& folded);
    // Waits until the record with this ticket is committed (or dropped). A
    // writer that is behind but commits is waited for; one that commits nothing
    // for a few seconds counts as stuck (and the journal as failing), and nobody
    // waits for it until it commits again.
    void wait(uint64_t ticket);

    // A received SMS, whether its sender may send commands, and what came of it.
    void received_sms(const std::string& from, const std::string& text, const std::string& path, bool authorized);
    // The key a received SMS is recognised by when the modem shows it again;
    // kept as long as the journal keeps its rows.
    void received_key(const std::string& key);
    // An SMS command (its key from novy_klic), the line it sends to the server
    // link (empty for none) and its outcome: "sent", "waiting for the link",
    // "failed: ...", "not a command".
    void command(const std::string& key, const std::string& from, int32_t user_id, const std::string& command,
                 const std::string& line, const std::string& outcome);
    void command_outcome(const std::string& key, const std::string& outcome);

    // --- The operators' tools ---
    // A silence made or changed (its end, its end handled): the whole record.
    void silence(const Silence& s);
    // The global switch changed at `at` (by "endpoint", "expiry", ...).
    void switch_change(const SwitchState& state, int64_t at, const std::string& source);
    // An escalation level due, made or ended (its row is replaced).
    void escalation(const EscalationRow& row);

private:
    // The writer's state, shared with the writer thread: one left behind by a
    // stop (a disk that does not answer) keeps it alive.
    std::shared_ptr<Zurnal> z_;
};
