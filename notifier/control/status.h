// What the control endpoint tells anyone who asks how the service is doing:
// the metrics in the Prometheus text format (GET .../metrics) and the status
// document the status page reads (GET .../status.json), which adds the last
// deliveries and the hours before this run from the journal.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../health/health.h"
#include "../silence.h"

// Appends `text` as the contents of a JSON string: the double quote, the
// backslash and the control characters escaped, valid UTF-8 copied as it is,
// and a byte that starts no valid UTF-8 sequence written as U+FFFD, so the
// document stays valid JSON whatever a modem, a program or a project file
// delivered.
void json_retezec(std::string& out, const std::string& text);

// What the operators' tools hold back at the moment of a request: the
// silences active and scheduled (Silences::listed), the escalations due and
// the deliveries held by a silence since start.
struct OperatorStatus {
    std::vector<Silence> silences;
    size_t silences_active = 0;  // of `silences`, those that hold now
    std::vector<PendingEscalation> escalations;
    uint64_t held = 0;
};

// The metrics of snapshot `s`, every family with its HELP and TYPE lines.
// `journal_bytes`: the size of the journal's files (Journal::size).
std::string metrics_text(const HealthSnapshot& s, int64_t journal_bytes, const OperatorStatus& o = {});

// One delivery of the journal as the status page lists it.
struct RecentDelivery {
    int64_t time = 0;                     // its last change
    std::optional<int64_t> alarm, state;  // none for a free-text SMS
    bool text = false;                    // a free-text SMS (control endpoint, health notice)
    std::string channel, recipient, user;
    std::string message;  // what was sent: the SMS, or the alarm's message in the user's language
    // The journal's state: "queued", "sent", "failed-retrying", "expired", "suppressed".
    std::string outcome;
    int64_t attempts = 0;
    std::string error;  // the last attempt's error; for a suppressed or silenced delivery, why
    std::string mark;   // the service's own repeat: "escalated L1", "after silence 3", ... (repeat_mark)
};

// Outcomes per hour, by the hour's number (its start / 3600).
using HourCounts = std::map<int64_t, std::array<uint32_t, POCET_VYSLEDKU>>;

// What the status document shows of the journal.
struct JournalStatus {
    bool on = false;                     // the service keeps a journal
    std::vector<RecentDelivery> recent;  // newest first, at most STATUS_DELIVERIES
    HourCounts before_start;             // the deliveries last changed in the 24 h before the start
    std::string error;                   // why a read failed; empty when none did
};

constexpr int STATUS_DELIVERIES = 50;

// Reads the journal for the status document on a read-only connection of its
// own, opened at the first call and kept: the last deliveries at every call,
// the hours before `started` once per start (they no longer change). A
// journal that is busy for more than a moment or cannot be read gives what
// was read and the reason in `error`: the endpoint never waits long for it.
// Each calling thread has a connection of its own (the endpoint's handlers
// run at once). `db_path`: the database to read instead of `journal`'s
// file (a benchmark's, which nothing may write); empty: the journal's.
class Journal;
// Deliveries suppressed only because the user has no address for the
// channel fill the list without telling anything: they are left out unless
// `all` asks for them.
JournalStatus journal_status(const Journal& journal, int64_t started, const std::string& db_path, bool all = false);

// The status document (the format is the one the status page reads). The
// chart's hours add the journal's hours before the start to this run's.
// The silences and escalations come from `o` (they are there also without a
// journal).
std::string status_json(const HealthSnapshot& s, const JournalStatus& j, const OperatorStatus& o = {});
