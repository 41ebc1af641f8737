// The journal reader behind tervana-journal: shows the last deliveries of the
// delivery journal as a table or as JSON. It opens the database read-only,
// so it can run beside the service while the service writes, and it never
// creates one.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// A delivery held back by a silence (its reason "silence N").

// The reasons of deliveries suppressed only because the user has no address
// for the channel (the mail and the SMS channel's `no_address`). Such rows
// say nothing new and fill the lists: the journal's views leave them out
// unless asked for them.
extern const char* const NO_ADDRESS_REASONS[2];
// An SQL condition over the deliveries table, true for such a row.
std::string no_address_sql();

// Which deliveries to show. The filters combine (all must hold).
struct JournalQuery {
    std::optional<int32_t> alarm;     // alarm_id
    std::optional<std::string> user;  // user_name
    std::optional<int64_t> since;     // updated at most this many seconds before now
    bool failed = false;              // failed-retrying or expired
    bool silenced = false;            // held back by a silence
    bool escalated = false;           // an escalation's deliveries
    bool all = false;                 // also the rows suppressed for want of an address
    int64_t limit = 50;               // the newest this many; 0 = every selected row
    // The table's column widths need every row before the first line: up to
    // this many rows (some 15 MB) are kept from the read that measures them;
    // a longer table is read a second time instead.
    size_t rows_held = 100000;
};

// "90", "90s", "15m", "2h", "7d" in seconds; false for anything else
// (no sign, no fraction, no blank, no other unit, nothing that overflows).
bool journal_duration(const std::string& text, int64_t& seconds);

// The name to open the journal at `path` by, read-only and with
// SQLITE_OPEN_URI: the path itself while the service writes (its write-ahead
// log exists), otherwise a URI that reads the file as it lies ("immutable": a
// read-only connection would still make the log and shared-memory files).
std::string journal_read_address(const std::string& path);

struct sqlite3;

// Opens the journal at `path` by journal_read_address, read-only, waiting up
// to `busy_ms` for the writer's lock. False with `db` null and `error`
// ("cannot open PATH: why") when it cannot be opened.
bool journal_open_read(const std::string& path, int busy_ms, sqlite3*& db, std::string& error);

struct sqlite3_stmt;

// One delivery as a statement over JOURNAL_ROW_COLUMNS holds it: the texts
// point into SQLite's row and last until the statement's next step.
struct Radek {
    std::string_view key, channel, recipient, user, status, reason, last_error;
    int64_t created = 0, updated = 0, attempts = 0;
    bool text = false;  // a free-text SMS
    std::optional<int64_t> alarm, state;
    int64_t repeat = 0;               // the event's repeat number (repeat_no)
    std::optional<int64_t> silence;   // the silence that held it back
};

// What marks a delivery of the service's own repeat of an event, read from
// its repeat number (repeat_no's ranges): "escalated L2", "after silence 4",
// "for a failed SMS", "for a failed mail"; empty for an ordinary one.
std::string repeat_mark(int64_t repeat);

// The columns of the deliveries table a Radek is read from, in the order
// radek_z reads them (columns 0 to 15; a statement may select more after).
extern const char* const JOURNAL_ROW_COLUMNS;
Radek radek_z(sqlite3_stmt* st);

// The SELECT of a query, rows oldest first, parameters :alarm, :user, :from
// and :limit as the query uses them. Every filter but --escalated (rare rows,
// found among the newest by the time index) is served by an index of the
// deliveries table; the rows without an address are left out by the same
// read, not by an index of their own.
// `silence_column`: the journal has the deliveries' silence column (version
// 4); without it the rows are read as held by none.
std::string journal_sql(const JournalQuery& q, bool silence_column = true);

// Writes the selected deliveries of the journal at `db_path` to `out`, as the
// aligned table or (json) as one JSON array. `now` is the time --since counts
// back from. False with `error` (one line) when the database cannot be read.
bool journal_print(const std::string& db_path, const JournalQuery& q, int64_t now, bool json,
                   std::ostream& out, std::string& error);

// The whole program: `args` without the program name. Returns the exit
// status: 0 shown (also when nothing matched), 2 bad usage or no readable
// journal, with one line on `err`.
int journal_main(const std::vector<std::string>& args, int64_t now, std::ostream& out,
                 std::ostream& err);

// The silences the journal at `path` keeps that hold at `now` or are
// scheduled after it, by id. False with `error` (one line) when it cannot be
// read.
struct Silence;
bool journal_silences(const std::string& path, int64_t now, std::vector<Silence>& out, std::string& error);
