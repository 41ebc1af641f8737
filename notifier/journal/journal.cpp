#include "journal.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <thread>

#include "../../knihovny/generalfce.h"
#include "../../knihovny/konzole.h"
#include "../../knihovny/thread_annotations.h"
#include "../health/health.h"
#include "columns.h"

const char* const DORUCENI_QUEUED = "queued";
const char* const DORUCENI_SENT = "sent";
const char* const DORUCENI_RETRYING = "failed-retrying";
const char* const DORUCENI_EXPIRED = "expired";
const char* const DORUCENI_SUPPRESSED = "suppressed";
const char* const DORUCENI_SILENCED = "silenced";

// The write-ahead log is copied into the database once it holds this many
// pages, by the writer between two commits (SQLite's own checkpoint would run
// inside the commit that a delivery waits for).
constexpr int WAL_CHECKPOINT = 500;
// After a checkpoint the log file is cut back to this size; when the writer
// is idle it is emptied (TRUNCATE). With at most MAX_TRANSAKCE records per
// commit the log stays well below 8 MB.
constexpr int64_t WAL_LIMIT = 4 * 1024 * 1024;
// Records committed together at most: a flood is written in several commits,
// and whoever waits for an early one is let go before the rest is written.
constexpr size_t MAX_TRANSAKCE = 1000;
// Page caches of the writer's connection (KiB, SQLite's "-N" form): enough
// for the indexes a flood touches, small enough that a flood does not leave
// megabytes behind.
static const char* const VELIKOST_CACHE = "PRAGMA cache_size=-512";

// A warning about the journal is repeated this often while the fault lasts.
static const int64_t OPAKOVANI_VAROVANI = 600;
// A database that cannot be opened or written is tried again this often.
static const int64_t OPAKOVANI_OTEVRENI = 5;
// Records waiting for the writer beyond this are dropped (a disk that stalls
// must not grow our memory).
static const size_t MAX_FRONTA = 200000;
// Rows deleted per retention step; the writer commits between steps.
static const int RETENCE_KROK = 5000;
// A worker waits this long for a commit; a writer that has committed nothing
// for that long is taken as stuck and nobody waits for it until it commits
// again.
static const auto MAX_CEKANI = std::chrono::seconds(3);
// Journal::stop waits this long for the writer to write what is queued and end.
static const auto MAX_ZASTAVENI = std::chrono::seconds(5);
// How long the idle writer's TRUNCATE checkpoint waits for readers (ms).
static const int CEKANI_CTENARU_MS = 100;
// How long a statement waits for another connection's lock (ms).
static const int CEKANI_ZAMKU_MS = 10000;

static const char* const SCHEMA = R"(
CREATE TABLE IF NOT EXISTS events(
  id INTEGER PRIMARY KEY,
  alarm_id INTEGER NOT NULL, state INTEGER NOT NULL,
  event_s INTEGER NOT NULL, event_us INTEGER NOT NULL, resend_no INTEGER NOT NULL,
  source TEXT NOT NULL, routed INTEGER NOT NULL,
  area TEXT, message TEXT, device TEXT, user TEXT, severity INTEGER,
  atm_s INTEGER, atm_us INTEGER, dtm_s INTEGER, dtm_us INTEGER, acktm_s INTEGER, acktm_us INTEGER,
  av REAL, dv REAL, ackv REAL,
  mail_waiting INTEGER NOT NULL, sms_waiting INTEGER NOT NULL,
  UNIQUE(alarm_id, state, event_s, event_us, resend_no));
CREATE INDEX IF NOT EXISTS events_routed ON events(routed);
CREATE INDEX IF NOT EXISTS events_waiting ON events(id) WHERE mail_waiting <> 0 OR sms_waiting <> 0;
CREATE TABLE IF NOT EXISTS deliveries(
  id INTEGER PRIMARY KEY,
  key TEXT NOT NULL UNIQUE,
  channel TEXT NOT NULL, kind TEXT NOT NULL,
  alarm_id INTEGER, state INTEGER, event_s INTEGER, event_us INTEGER, resend_no INTEGER,
  grp INTEGER, recipient TEXT NOT NULL, user_name TEXT, lang TEXT, text TEXT, from_ip TEXT,
  status TEXT NOT NULL, reason TEXT, attempts INTEGER NOT NULL DEFAULT 0, next_try INTEGER,
  created INTEGER NOT NULL, updated INTEGER NOT NULL, last_error TEXT);
CREATE INDEX IF NOT EXISTS deliveries_updated ON deliveries(updated);
CREATE INDEX IF NOT EXISTS deliveries_alarm ON deliveries(alarm_id, updated);
CREATE INDEX IF NOT EXISTS deliveries_user ON deliveries(user_name, updated);
CREATE INDEX IF NOT EXISTS deliveries_status ON deliveries(status, updated);
CREATE TABLE IF NOT EXISTS changes(
  delivery INTEGER NOT NULL, at INTEGER NOT NULL, status TEXT NOT NULL, attempts INTEGER, error TEXT);
CREATE INDEX IF NOT EXISTS changes_delivery ON changes(delivery);
CREATE INDEX IF NOT EXISTS changes_at ON changes(at);
CREATE TABLE IF NOT EXISTS received_sms(
  id INTEGER PRIMARY KEY, at INTEGER NOT NULL, sender TEXT, text TEXT, path TEXT, authorized INTEGER);
CREATE INDEX IF NOT EXISTS received_at ON received_sms(at);
CREATE TABLE IF NOT EXISTS commands(
  id INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE, at INTEGER NOT NULL, updated INTEGER NOT NULL,
  sender TEXT, user_id INTEGER, command TEXT, line TEXT, outcome TEXT);
CREATE INDEX IF NOT EXISTS commands_updated ON commands(updated);
CREATE TABLE IF NOT EXISTS cursor(
  k INTEGER PRIMARY KEY CHECK (k = 1), s INTEGER NOT NULL, us INTEGER NOT NULL, at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS wait_list(
  id INTEGER PRIMARY KEY, alarm_id INTEGER NOT NULL UNIQUE, state INTEGER NOT NULL,
  area TEXT, message TEXT, device TEXT, user TEXT, severity INTEGER,
  atm_s INTEGER, atm_us INTEGER, dtm_s INTEGER, dtm_us INTEGER, acktm_s INTEGER, acktm_us INTEGER,
  av REAL, dv REAL, ackv REAL,
  resends INTEGER NOT NULL, last_sent INTEGER NOT NULL);
)";

// Version 3: the keys of received SMS, so a message the modem shows again
// (its delete failed) is not carried out twice, also across a restart.
static const char* const SCHEMA_RECEIVED_KEYS = R"(
CREATE TABLE IF NOT EXISTS received_keys(key TEXT PRIMARY KEY, at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS received_keys_at ON received_keys(at);
)";

// Version 4: the operators' tools. Silences with their ends, the global
// switch's changes, the escalations made and due, and the markers of the
// service's own repeats of an event (after a silence, escalated, fallback).
static const char* const SCHEMA_OPERATORS = R"(
CREATE TABLE IF NOT EXISTS silences(
  id INTEGER PRIMARY KEY, alarms TEXT NOT NULL, groups TEXT NOT NULL,
  from_s INTEGER NOT NULL, until_s INTEGER NOT NULL, ended_s INTEGER NOT NULL DEFAULT 0,
  author TEXT, reason TEXT, source TEXT NOT NULL, end_handled INTEGER NOT NULL DEFAULT 0,
  created INTEGER NOT NULL, updated INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS silences_updated ON silences(updated);
CREATE TABLE IF NOT EXISTS switch_changes(
  id INTEGER PRIMARY KEY, at INTEGER NOT NULL, off INTEGER NOT NULL, since INTEGER NOT NULL,
  until_s INTEGER NOT NULL, source TEXT);
CREATE INDEX IF NOT EXISTS switch_changes_at ON switch_changes(at);
CREATE TABLE IF NOT EXISTS escalations(
  alarm_id INTEGER NOT NULL, event_s INTEGER NOT NULL, event_us INTEGER NOT NULL,
  level INTEGER NOT NULL, grp INTEGER NOT NULL, due INTEGER NOT NULL, done INTEGER NOT NULL DEFAULT 0,
  updated INTEGER NOT NULL, PRIMARY KEY(alarm_id, event_s, event_us, level));
CREATE INDEX IF NOT EXISTS escalations_updated ON escalations(updated);
)";
// Columns version 4 adds to tables of the earlier versions: table, column
// and its declaration.
static const char* const SCHEMA_OPERATORS_COLUMNS[][3] = {
    {"events", "marker", "INTEGER NOT NULL DEFAULT 0"},
    {"events", "target_group", "INTEGER NOT NULL DEFAULT -1"},
    {"events", "level", "INTEGER NOT NULL DEFAULT 0"},
    {"events", "marker_ref", "INTEGER NOT NULL DEFAULT 0"},
    {"events", "origin_group", "INTEGER NOT NULL DEFAULT -1"},
    {"deliveries", "silence", "INTEGER"},
    {"deliveries", "fallback_of", "TEXT"},
};

// ---------------------------------------------------------------- keys

int64_t cas_udalosti_s(const _alarm_tag& e) {
    switch (e.stat) {
        case 0: return e.dtm[0];
        case 1: return e.atm[0];
        case 2:
        case 8: return e.acktm[0];
        default: return std::max({e.atm[0], e.dtm[0], e.acktm[0]});
    }
}

int64_t cas_udalosti_us(const _alarm_tag& e) {
    switch (e.stat) {
        case 0: return e.dtm[1];
        case 1: return e.atm[1];
        case 2:
        case 8: return e.acktm[1];
        default: return 0;
    }
}

const char* state_word(int stat) {
    switch (stat) {
        case 0: return "Deactivate";
        case 1: return "Activate";
        case 2:
        case 8: return "Acknowledge";
        default: return "-";
    }
}

static int32_t cislo_opakovani(const _alarm_tag& e, const std::string& channel) {
    // A marked repeat (escalated, after a silence, a fallback) has a number
    // of its own on both channels: its rows are not the event's first ones.
    if (e.marker != MARKER_NONE) return repeat_no(e);
    return channel == "sms" ? e.notificaion_no : 0;
}

std::string klic_doruceni(const _alarm_tag& e, const std::string& channel, const std::string& recipient,
                          const std::string& user_name) {
    std::string k = "A" + std::to_string(e.id) + "/" + std::to_string(e.stat) + "/" +
                    std::to_string(cas_udalosti_s(e)) + "." + std::to_string(cas_udalosti_us(e)) + "/" +
                    std::to_string(cislo_opakovani(e, channel)) + "/" + channel + "/";
    return recipient.empty() ? k + "-" + user_name : k + recipient;
}

int64_t pauza_pred_pokusem(int32_t failed_attempts) {
    static const int64_t pauzy[] = {10, 30, 60, 120};
    if (failed_attempts >= 1 && failed_attempts <= 4) return pauzy[failed_attempts - 1];
    return failed_attempts < 1 ? 0 : 300;
}

std::string novy_klic(const char* prefix) {
    static const int64_t start = ted_us();
    static std::atomic<uint64_t> citac{0};
    return prefix + std::to_string(start) + "-" + std::to_string(citac++);
}

// ---------------------------------------------------------------- database

namespace {

// The writer's connection with its prepared statements, one per SQL text.
struct Databaze {
    sqlite3* db = nullptr;
    std::map<const char*, sqlite3_stmt*> prikazy;

    ~Databaze() { zavri(); }
    // `checkpoint` false: the log is left as it is (a damaged file is set
    // aside with its log, not written into).
    void zavri(bool checkpoint = true) {
        for (auto& p : prikazy) sqlite3_finalize(p.second);
        prikazy.clear();
        if (db && !checkpoint) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, static_cast<int*>(nullptr));
        if (db) sqlite3_close(db);
        db = nullptr;
    }
    std::string chyba() const { return db ? sqlite3_errmsg(db) : "no database"; }
    bool exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    // The statement for `sql` (a string literal), reset and with no values bound.
    sqlite3_stmt* prikaz(const char* sql) {
        auto it = prikazy.find(sql);
        if (it != prikazy.end()) {
            sqlite3_reset(it->second);
            sqlite3_clear_bindings(it->second);
            return it->second;
        }
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) return nullptr;
        prikazy[sql] = st;
        return st;
    }
};

// Binds values to positions 1, 2, ... and runs the statement to its end.
struct Vazba {
    sqlite3_stmt* st;
    int i = 1;
    Vazba& operator()(int64_t v) { sqlite3_bind_int64(st, i++, v); return *this; }
    Vazba& operator()(int32_t v) { sqlite3_bind_int64(st, i++, v); return *this; }
    Vazba& operator()(double v) { sqlite3_bind_double(st, i++, v); return *this; }
    Vazba& operator()(const std::string& v) {
        sqlite3_bind_text(st, i++, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Vazba& operator()(const char* v) {
        if (v) sqlite3_bind_text(st, i++, v, -1, SQLITE_TRANSIENT);
        else sqlite3_bind_null(st, i++);
        return *this;
    }
    Vazba& operator()(std::nullptr_t) { sqlite3_bind_null(st, i++); return *this; }
};

// A step of a statement that returns no rows; false on failure. The
// statement is reset at once, so it holds no transaction open after it.
bool proved(sqlite3_stmt* st) {
    if (!st) return false;
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

// Resets a statement that returns rows when the scope that reads it ends,
// however it ends: a statement left at a row keeps its read transaction, and
// no checkpoint can then pass it.
struct ResetOnExit {
    sqlite3_stmt* st;
    ~ResetOnExit() {
        if (st) sqlite3_reset(st);
    }
};

// A record handed to the writer: a function of the connection that returns
// false when a statement failed.
using Zapis = std::function<bool(Databaze&)>;

// What is under way, as the records handed over so far say. A database
// opened again after a fault (a fresh file in place of one removed, replaced
// or damaged, or records lost while it could not be written) is given it at
// once, so that a restart after it resumes exactly this.
struct PendingState {
    bool has_cursor = false;
    int64_t cursor_s = 0, cursor_us = 0;
    struct Event {
        _alarm_tag e;
        std::string source;
        int64_t routed = 0;
        bool mail = false, sms = false;
    };
    std::map<std::string, Event> events;         // waiting for a worker, by event_key
    std::map<std::string, Delivery> deliveries;  // queued or failed-retrying, by key
    std::map<int32_t, _alarm_tag> wait_list;     // by alarm, with its re-sends and last SMS
    struct Command {
        std::string sender, command, line;
        int32_t user_id = 0;
        int64_t at = 0;
    };
    std::map<std::string, Command> commands;  // acknowledge commands waiting for the link, by key
    std::deque<JournalResume::SeenEvent> seen;  // events (not re-sends) of the last ALARM_TIMEOUT, oldest first
    std::deque<std::string> received;  // keys of received SMS, oldest first, at most JOURNAL_RECEIVED_KEYS
    std::map<int64_t, Silence> silences;  // every silence the service keeps, by id
};

// An event's row in the events table: alarm, state, event time, re-send number.
std::string event_key(const _alarm_tag& e, int32_t resend_no) {
    return std::to_string(e.id) + "/" + std::to_string(e.stat) + "/" + std::to_string(cas_udalosti_s(e)) + "." +
           std::to_string(cas_udalosti_us(e)) + "/" + std::to_string(resend_no);
}

// A record and when it was handed over (the service's clock).
struct QueuedRecord {
    Zapis zapis;
    int64_t handed = 0;
};

}  // namespace

struct Zurnal {
    explicit Zurnal(Health& h) : health(h) {}
    Health& health;  // told of the writer's passes
    std::atomic<bool> zapnuto{false};  // records are taken
    Mutex m;  // guards the queue and the tickets below
    std::condition_variable prace, hotovo_cv;
    std::vector<QueuedRecord> fronta GUARDED_BY(m);
    uint64_t podano GUARDED_BY(m) = 0;
    uint64_t hotovo GUARDED_BY(m) = 0;
    bool konci GUARDED_BY(m) = false;
    bool bezi GUARDED_BY(m) = false;   // the writer thread runs (until it has ended)
    bool stuck GUARDED_BY(m) = false;  // a wait for a commit ran out; nobody waits until the writer commits again
    // When the oldest record the writer took and has not finished was handed.
    int64_t oldest_taken GUARDED_BY(m) = 0;
    uint64_t taken_up_to GUARDED_BY(m) = 0;  // the ticket of the last record the writer took
    // Started, stopped and joined by the owner's thread alone.
    std::thread writer;
    // Set under m while no writer runs; that writer reads it without the
    // lock, Journal::path with it.
    std::string cesta;

    // The writer's alone once it runs.
    Databaze db;
    int32_t dny = 90;
    int64_t posun_hodin = 0;  // the service's clock minus the system clock, taken at start
    int64_t pristi_pokus_otevrit = 0;
    std::atomic<int64_t> posledni_varovani{0};
    int64_t posledni_varovani_kontroly = 0;  // of a checkpoint that failed
    int64_t pristi_retence = 0;
    bool retence_bezi = false;
    int stran_wal = 0;        // pages in the write-ahead log since its last checkpoint
    bool log_written = false;  // committed since the log was last emptied
    struct stat soubor{};     // the database file as opened, to notice it replaced or removed
    struct stat soubor_wal{}, soubor_shm{};  // its log and shared memory, as opened
    bool damaged = false;        // a write found the file damaged: it is set aside at the next open
    bool needs_rewrite = false;  // records were lost: the next database opened is given what is under way
    std::string set_aside;       // where the damaged file found at start-up went
    std::atomic<uint64_t> written_ok{0}, written_failed{0};
    std::atomic<int64_t> lost_at{0};  // when a file was last found damaged, removed or replaced
    // Since when (the service's clock) it cannot be opened or written; 0 while it works.
    std::atomic<int64_t> vadny_od{0};
    JournalResume resume;

    Mutex pending_m;  // taken by callers and the writer only to copy
    PendingState pending GUARDED_BY(pending_m);
};

namespace {

// The writer keeps its own times by the system clock: retries of the open,
// warnings and the daily clean-up do not follow a clock set by hand.
int64_t ted_zapisu() { return static_cast<int64_t>(std::time(nullptr)); }

void varuj(Zurnal& j, const std::string& radek) {
    j.posledni_varovani = ted_zapisu();
    vypis() << radek << "\n";
    vypis_flush();
}

// Whether an SQLite result says the file is damaged rather than unwritable.
bool poskozeni(int rc) {
    rc &= 0xff;
    return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
}

// Opens the connection at the journal's path and counts the log's pages for
// the writer, which checkpoints the log itself when it has nothing to write
// (see writer_loop), not inside the commit a delivery is waiting for.
int open_connection(Zurnal& j) {
    const int rc = sqlite3_open_v2(j.cesta.c_str(), &j.db.db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) return rc;
    sqlite3_busy_timeout(j.db.db, CEKANI_ZAMKU_MS);
    j.stran_wal = 0;
    sqlite3_wal_hook(
        j.db.db,
        [](void* p, sqlite3*, const char*, int stran) {
            static_cast<Zurnal*>(p)->stran_wal = stran;
            return SQLITE_OK;
        },
        &j);
    return SQLITE_OK;
}

// Sets the connection's pragmas and reads the schema version into `verze`
// (-1 when there is no row); false when a statement fails.
bool set_up_connection(Zurnal& j, int& verze) {
    sqlite3_stmt* st = nullptr;
    verze = -1;
    const bool ok = j.db.exec("PRAGMA journal_mode=WAL") && j.db.exec("PRAGMA synchronous=NORMAL") &&
                    j.db.exec(("PRAGMA journal_size_limit=" + std::to_string(WAL_LIMIT)).c_str()) &&
                    j.db.exec(VELIKOST_CACHE) &&
                    sqlite3_prepare_v2(j.db.db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK;
    if (ok && sqlite3_step(st) == SQLITE_ROW) verze = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return ok;
}

// Runs the quick check into `vysledek` ("ok" for a sound file); false when
// the check itself cannot run. The first problem found is enough to know.
bool run_quick_check(Zurnal& j, std::string& vysledek) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(j.db.db, "PRAGMA quick_check(1)", -1, &st, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) vysledek = sloupec_text(st, 0);
    sqlite3_finalize(st);
    return rc == SQLITE_ROW;
}

// A quick check's problem on one line: "*** in database main ***\nPage 11: ..."
// reads "Page 11: ...".
std::string one_line_problem(std::string vysledek) {
    const size_t zacatek = vysledek.rfind("***\n");
    if (zacatek != std::string::npos) vysledek.erase(0, zacatek + 4);
    std::replace(vysledek.begin(), vysledek.end(), '\n', ' ');
    return vysledek;
}

// Creates the schema and sets its version. Version 0 is a new file; version
// 1 lacks the wait list, which the schema's CREATE ... IF NOT EXISTS adds.
// Adds a column the table lacks; true when it is there afterwards.
static bool add_missing_column(Databaze& db, const char* table, const char* column, const char* declaration) {
    sqlite3_stmt* st = nullptr;
    const std::string dotaz = std::string("SELECT 1 FROM pragma_table_info('") + table + "') WHERE name = ?";
    if (sqlite3_prepare_v2(db.db, dotaz.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
    sqlite3_bind_text(st, 1, column, -1, SQLITE_STATIC);
    const int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) return false;
    return db.exec((std::string("ALTER TABLE ") + table + " ADD COLUMN " + column + " " + declaration).c_str());
}

bool write_schema(Zurnal& j, int verze) {
    if (!(j.db.exec("BEGIN IMMEDIATE") && j.db.exec(SCHEMA) && j.db.exec(SCHEMA_RECEIVED_KEYS) &&
          j.db.exec(SCHEMA_OPERATORS)))
        return false;
    if (verze < 4)
        for (const auto& c : SCHEMA_OPERATORS_COLUMNS)
            if (!add_missing_column(j.db, c[0], c[1], c[2])) return false;
    return j.db.exec(("PRAGMA user_version=" + std::to_string(JOURNAL_SCHEMA)).c_str()) && j.db.exec("COMMIT");
}

// Notes the files as opened, to notice them replaced or removed later.
void note_files_opened(Zurnal& j) {
    if (stat(j.cesta.c_str(), &j.soubor) != 0) j.soubor = {};
    if (stat((j.cesta + "-wal").c_str(), &j.soubor_wal) != 0) j.soubor_wal = {};
    if (stat((j.cesta + "-shm").c_str(), &j.soubor_shm) != 0) j.soubor_shm = {};
}

// Opens, sets up and migrates the database; false with `chyba` otherwise,
// `damaged` telling whether the file is damaged (not a database, a page that
// cannot be read, or with `check` a quick check that fails). The quick check
// reads every page of the file, so it runs at start-up only.
bool otevri(Zurnal& j, std::string& chyba, bool check, bool& damaged) {
    j.db.zavri();
    damaged = false;
    auto selhalo = [&](const std::string& proc) {
        damaged = damaged || (j.db.db && poskozeni(sqlite3_extended_errcode(j.db.db)));
        chyba = proc;
        j.db.zavri(!damaged);  // a damaged file keeps its log as it is
        return false;
    };
    const int rc = open_connection(j);
    if (rc != SQLITE_OK) return selhalo(j.db.db ? sqlite3_errmsg(j.db.db) : sqlite3_errstr(rc));
    int verze = -1;
    if (!set_up_connection(j, verze)) return selhalo(j.db.chyba());
    if (verze > JOURNAL_SCHEMA)
        return selhalo("its schema version " + std::to_string(verze) + " is newer than this service's " +
                       std::to_string(JOURNAL_SCHEMA));
    if (check) {
        std::string vysledek;
        if (!run_quick_check(j, vysledek)) return selhalo(j.db.chyba());
        if (vysledek != "ok") {
            damaged = true;
            return selhalo("quick check: " + one_line_problem(vysledek));
        }
    }
    if (!write_schema(j, verze)) return selhalo(j.db.chyba());
    note_files_opened(j);
    j.log_written = true;  // whatever an earlier run left in the log
    return true;
}

void oznac_vadu(Zurnal& j) {
    int64_t zadna = 0;
    j.vadny_od.compare_exchange_strong(zadna, ted_zapisu() + j.posun_hodin);
}

// A write or an open worked: a fault that was on has ended.
void zapis_funguje(Zurnal& j) {
    if (j.vadny_od.exchange(0) != 0) {
        vypis() << "Journal: " << j.cesta << " is written again\n";
        vypis_flush();
    }
}

// "20261217-201500" in local time.
std::string razitko(int64_t t) {
    const time_t tt = static_cast<time_t>(t);
    struct tm tm;
    char buf[32];
    if (!localtime_r(&tt, &tm) || strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm) == 0) return std::to_string(t);
    return buf;
}

// Moves the damaged database at the journal's path aside with its log and
// shared-memory files: journal.db.damaged-20261217-201500 (-2, -3, ... when
// that name is taken). Returns the new name; empty with `chyba` when it
// could not be moved.
std::string odloz(Zurnal& j, std::string& chyba) {
    const std::string zaklad = j.cesta + ".damaged-" + razitko(ted_zapisu() + j.posun_hodin);
    std::string kam = zaklad;
    struct stat st;
    for (int i = 2; stat(kam.c_str(), &st) == 0 && i < 100; i++) kam = zaklad + "-" + std::to_string(i);
    if (rename(j.cesta.c_str(), kam.c_str()) != 0) {
        chyba = "cannot set it aside as " + kam + ": " + strerror(errno);
        return "";
    }
    for (const char* pripona : {"-wal", "-shm"}) {
        const std::string z = j.cesta + pripona, na = kam + pripona;
        if (rename(z.c_str(), na.c_str()) != 0 && errno != ENOENT)
            vypis() << "Journal: cannot move " << z << " to " << na << ": " << strerror(errno) << "\n";
    }
    return kam;
}

bool prepis(Zurnal& j) EXCLUDES(j.pending_m);
template <class F>
void uprav(Zurnal& j, F zmena) EXCLUDES(j.pending_m);

// Opens the database (`start`: with the quick check, and what is under way
// is not written yet: Journal::start takes it up first). A damaged one is set
// aside with one line and a fresh one begins. After a fault the database
// opened is given what is under way (prepis).
bool zkus_otevrit(Zurnal& j, bool start = false) {
    std::string chyba;
    j.pristi_pokus_otevrit = ted_zapisu() + OPAKOVANI_OTEVRENI;
    // A missing state folder is made (an installation without the unit's
    // state directory); one that cannot be made shows in the open's error.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(j.cesta).parent_path(), ec);
    bool damaged = j.damaged;
    bool ok = !damaged && otevri(j, chyba, start, damaged);
    if (!ok && damaged) {
        j.damaged = false;
        const std::string proc = chyba.empty() ? "a write found it damaged" : chyba;
        const std::string kam = odloz(j, chyba);
        if (!kam.empty()) {
            j.lost_at = ted_zapisu() + j.posun_hodin;
            j.needs_rewrite = true;
            if (start) j.set_aside = kam;
            vypis() << "Journal: " << j.cesta << " is damaged (" << proc << "); set aside as " << kam
                    << ", a fresh journal begins\n";
            vypis_flush();
            bool znovu = false;
            ok = otevri(j, chyba, false, znovu);
        }
    }
    if (ok) {
        zapis_funguje(j);
        if (start || !j.needs_rewrite) return true;
        j.needs_rewrite = false;
        if (prepis(j)) return true;
        chyba = j.db.chyba();
        j.db.zavri();
    }
    j.needs_rewrite = true;
    j.written_failed++;
    oznac_vadu(j);
    if (ted_zapisu() >= j.posledni_varovani + OPAKOVANI_VAROVANI)
        varuj(j, "Journal: cannot open " + j.cesta + ": " + chyba +
                     "; notifying without a journal (tried again every " + std::to_string(OPAKOVANI_OTEVRENI) +
                     " s)");
    return false;
}

// The database failed: the connection is closed, and opened again (from a
// fresh start: the file may have been replaced, the disk may have been
// full) at the next try. What is lost meanwhile is written again then.
void zavri_vadnou(Zurnal& j, const std::string& radek) {
    oznac_vadu(j);
    if (ted_zapisu() >= j.posledni_varovani + OPAKOVANI_VAROVANI) varuj(j, radek);
    j.db.zavri(!j.damaged);
    j.needs_rewrite = true;
    j.pristi_pokus_otevrit = ted_zapisu() + OPAKOVANI_OTEVRENI;
}

bool stejny(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the file at the journal's path is still the one the connection
// writes: one removed or replaced (a folder cleaned up, a file restored)
// would take every later record into a file nobody reads.
bool soubor_na_miste(const Zurnal& j) {
    if (j.soubor.st_ino == 0) return true;  // not known: nothing to compare
    struct stat st;
    if (stat(j.cesta.c_str(), &st) != 0) return false;
    return stejny(st, j.soubor);
}

// The file was removed or replaced: the old file (wherever it went) is
// given its log before the connection lets go, and the log and shared-memory
// files the connection leaves at the path are removed, since a database
// opened there next would take them for its own. Opened again at once.
void pust_ztraceny(Zurnal& j) {
    sqlite3_wal_checkpoint_v2(j.db.db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    j.db.zavri();
    for (const auto& soubor : {std::make_pair(j.cesta + "-wal", j.soubor_wal), std::make_pair(j.cesta + "-shm", j.soubor_shm)}) {
        struct stat st;
        if (soubor.second.st_ino != 0 && stat(soubor.first.c_str(), &st) == 0 && stejny(st, soubor.second))
            unlink(soubor.first.c_str());
    }
    j.lost_at = ted_zapisu() + j.posun_hodin;
    j.needs_rewrite = true;
    j.pristi_pokus_otevrit = 0;
    vypis() << "Journal: " << j.cesta << " was removed or replaced; opening it again\n";
    vypis_flush();
}

// One retention step: deletes a block of rows older than the kept days.
// Returns whether more may be left.
bool krok_retence(Zurnal& j) {
    // Rows are dated by the service's clock; the writer never reads that
    // clock itself, it applies the difference taken at start.
    const int64_t hranice = ted_zapisu() + j.posun_hodin - static_cast<int64_t>(j.dny) * 86400;
    static const char* const mazani[] = {
        "DELETE FROM changes WHERE rowid IN (SELECT rowid FROM changes WHERE at < ?1 LIMIT ?2)",
        "DELETE FROM deliveries WHERE id IN (SELECT id FROM deliveries WHERE updated < ?1"
        " AND status NOT IN ('queued','failed-retrying') LIMIT ?2)",
        // An event stays while a delivery of it is under way: a restart
        // makes the delivery again from it.
        "DELETE FROM events WHERE id IN (SELECT id FROM events e WHERE routed < ?1"
        " AND mail_waiting = 0 AND sms_waiting = 0 AND NOT EXISTS (SELECT 1 FROM deliveries d"
        " WHERE d.alarm_id = e.alarm_id AND d.state = e.state AND d.event_s = e.event_s"
        " AND d.event_us = e.event_us AND d.resend_no = e.resend_no"
        " AND d.status IN ('queued','failed-retrying')) LIMIT ?2)",
        "DELETE FROM received_sms WHERE id IN (SELECT id FROM received_sms WHERE at < ?1 LIMIT ?2)",
        "DELETE FROM received_keys WHERE key IN (SELECT key FROM received_keys WHERE at < ?1 LIMIT ?2)",
        "DELETE FROM commands WHERE id IN (SELECT id FROM commands WHERE updated < ?1 LIMIT ?2)",
        // An alarm nobody acknowledged and nothing re-sent for so long.
        "DELETE FROM wait_list WHERE id IN (SELECT id FROM wait_list WHERE last_sent < ?1 LIMIT ?2)",
        // Escalation levels made or ended; one still due stays with its chain.
        "DELETE FROM escalations WHERE rowid IN (SELECT rowid FROM escalations WHERE updated < ?1 AND done <> 0"
        " LIMIT ?2)",
        // Silences whose end was handled before the cut; the switch's old changes.
        "DELETE FROM silences WHERE id IN (SELECT id FROM silences WHERE end_handled <> 0 AND"
        " (CASE WHEN ended_s > 0 AND ended_s < until_s THEN ended_s ELSE until_s END) < ?1 LIMIT ?2)",
        "DELETE FROM switch_changes WHERE id IN (SELECT id FROM switch_changes WHERE at < ?1 LIMIT ?2)",
    };
    bool vic = false;
    if (!j.db.exec("BEGIN IMMEDIATE")) return false;
    for (const char* sql : mazani) {
        sqlite3_stmt* st = j.db.prikaz(sql);
        if (!st) {
            j.db.exec("ROLLBACK");
            return false;
        }
        Vazba{st}(hranice)(static_cast<int64_t>(RETENCE_KROK));
        if (!proved(st)) {
            j.db.exec("ROLLBACK");
            return false;
        }
        if (sqlite3_changes(j.db.db) >= RETENCE_KROK) vic = true;
    }
    j.db.exec("COMMIT");
    j.log_written = true;
    return vic;
}

// Copies the log into the database. `idle`: nothing waits for the writer,
// so the log is also emptied (TRUNCATE), waiting a moment for readers;
// otherwise a PASSIVE checkpoint that waits for nobody. A checkpoint that
// fails gets one line (every ten minutes while it lasts) and is tried again
// at the next commit or idle turn; readers that are in the way are no fault.
void checkpoint(Zurnal& j, bool idle) {
    int log = 0, hotove = 0;
    if (idle) sqlite3_busy_timeout(j.db.db, CEKANI_CTENARU_MS);
    const int rc = sqlite3_wal_checkpoint_v2(j.db.db, nullptr, idle ? SQLITE_CHECKPOINT_TRUNCATE
                                                                     : SQLITE_CHECKPOINT_PASSIVE,
                                             &log, &hotove);
    if (idle) sqlite3_busy_timeout(j.db.db, CEKANI_ZAMKU_MS);
    if (rc == SQLITE_OK) {
        j.stran_wal = 0;
        if (idle) {
            j.log_written = false;
            // What the flood brought into the page cache goes back.
            sqlite3_db_release_memory(j.db.db);
        }
        return;
    }
    if (rc == SQLITE_BUSY) return;  // a reader is in the way; the next turn tries again
    if (ted_zapisu() >= j.posledni_varovani_kontroly + OPAKOVANI_VAROVANI) {
        j.posledni_varovani_kontroly = ted_zapisu();
        vypis() << "Journal: checkpoint of " << j.cesta << " failed: " << j.db.chyba()
                << "; tried again later\n";
        vypis_flush();
    }
}

// Runs records [od, do_) of `davka` in one transaction. False when the
// transaction could not be begun or committed (the database failed);
// `failed` tells whether a record failed.
// `chyba`: SQLite's message of what failed.
bool transakce(Zurnal& j, std::vector<QueuedRecord>& davka, size_t od, size_t do_, bool& failed,
               std::string& chyba) {
    failed = false;
    // A write that finds the file damaged has it set aside at the next open.
    auto chyba_zapisu = [&] {
        chyba = j.db.chyba();
        if (poskozeni(sqlite3_extended_errcode(j.db.db))) j.damaged = true;
    };
    if (!j.db.exec("BEGIN IMMEDIATE")) {
        chyba_zapisu();
        return false;
    }
    for (size_t i = od; i < do_ && !failed; i++) failed = !davka[i].zapis(j.db);
    if (failed) {
        chyba_zapisu();
        j.db.exec("ROLLBACK");
        return !j.damaged;
    }
    if (j.db.exec("COMMIT")) return true;
    chyba_zapisu();
    j.db.exec("ROLLBACK");
    return false;
}

// Writes records [od, do_) of `davka`, together when it can. A record that
// fails is taken out: the others are written again one by one, each in its
// own transaction, so one bad record costs only itself. Returns false when
// the database failed (the rest of the records is lost).
bool zapis_cast(Zurnal& j, std::vector<QueuedRecord>& davka, size_t od, size_t do_) {
    if (!j.db.db && ted_zapisu() >= j.pristi_pokus_otevrit) zkus_otevrit(j);
    if (!j.db.db) {
        j.written_failed += do_ - od;
        return false;
    }
    bool failed = false;
    std::string chyba;
    auto selhala = [&](size_t ztraceno) {
        j.written_failed += ztraceno;
        zavri_vadnou(j, "Journal: cannot write " + j.cesta + ": " + chyba + "; " + std::to_string(ztraceno) +
                            " records lost, notifying goes on");
        return false;
    };
    if (!transakce(j, davka, od, do_, failed, chyba)) return selhala(do_ - od);
    j.log_written = true;
    if (!failed) {
        j.written_ok += do_ - od;
        return true;
    }
    size_t lost = 0;
    std::string prvni_chyba;
    for (size_t i = od; i < do_; i++) {
        bool this_failed = false;
        if (!transakce(j, davka, i, i + 1, this_failed, chyba)) return selhala(do_ - i);
        if (this_failed && lost++ == 0) prvni_chyba = chyba;
        (this_failed ? j.written_failed : j.written_ok)++;
    }
    vypis() << "Journal: " << lost << (lost == 1 ? " record" : " records") << " of " << do_ - od
            << " could not be written (" << prvni_chyba << "), the others were\n";
    vypis_flush();
    return true;
}

// One turn of the writer: takes what is queued and writes it, a block of
// records per commit, letting go of those who wait after each commit.
// Returns false once the journal stops.
bool writer_turn(Zurnal& j) EXCLUDES(j.m) {
    std::vector<QueuedRecord> davka;
    uint64_t do_cisla;
    bool konec_zapisu;
    {
        MutexLock lock(j.m);
        lock.wait_for(j.prace, std::chrono::seconds(j.retence_bezi ? 0 : 1),
                      [&]() REQUIRES(j.m) { return j.konci || !j.fronta.empty(); });
        davka.swap(j.fronta);
        do_cisla = j.podano;
        konec_zapisu = j.konci;
        j.oldest_taken = davka.empty() ? 0 : davka.front().handed;
        j.taken_up_to = do_cisla;
    }
    // A file removed or replaced under the connection: open it again.
    if (j.db.db && !soubor_na_miste(j)) pust_ztraceny(j);
    const uint64_t prvni = do_cisla + 1 - davka.size();
    for (size_t od = 0; od < davka.size(); od += MAX_TRANSAKCE) {
        const size_t do_ = std::min(davka.size(), od + MAX_TRANSAKCE);
        if (zapis_cast(j, davka, od, do_)) zapis_funguje(j);
        else oznac_vadu(j);
        {
            MutexLock lock(j.m);
            j.hotovo = std::max<uint64_t>(j.hotovo, prvni + do_ - 1);
            j.oldest_taken = do_ < davka.size() ? davka[do_].handed : 0;
            j.stuck = false;
        }
        j.hotovo_cv.notify_all();
        // Those waiting for their commit have been let go: the log is
        // copied into the database now, outside any commit.
        if (j.db.db && j.stran_wal >= WAL_CHECKPOINT) checkpoint(j, false);
    }
    j.health.loop_pass(SMYCKA_ZURNAL);
    if (konec_zapisu) return false;
    if (!j.db.db) {
        if (ted_zapisu() >= j.pristi_pokus_otevrit) zkus_otevrit(j);
        return true;
    }
    // Idle: the log is emptied, so it does not keep the size a flood gave it.
    if (davka.empty() && j.log_written) checkpoint(j, true);
    if (ted_zapisu() >= j.pristi_retence) {
        j.pristi_retence = ted_zapisu() + 86400;
        j.retence_bezi = true;
    }
    if (j.retence_bezi) j.retence_bezi = krok_retence(j);
    return true;
}

void writer_loop(Zurnal& j) {
    // Whatever ends the loop, nobody waits for it any longer.
    struct Ended {
        Zurnal& j;
        ~Ended() {
            j.db.zavri();
            j.health.loop_idle(SMYCKA_ZURNAL);  // a writer that has ended is not waited for
            MutexLock lock(j.m);
            // Ended without being asked: the journal no longer writes.
            if (!j.konci) oznac_vadu(j);
            j.bezi = false;
            j.hotovo = j.podano;
            j.fronta.clear();
            j.oldest_taken = 0;
            // Under the lock: a writer left behind by a stop touches nothing
            // once whoever waits for its end has seen it.
            j.hotovo_cv.notify_all();
        }
    } ended{j};
    bool dal = true;
    while (dal) {
        // An exception ends the turn (its records are lost, as on a failed
        // write), never the writer.
        dal = false;
        try {
            dal = writer_turn(j);
        } catch (const std::exception& e) {
            oznac_vadu(j);
            vypis_chyba(std::string("Journal writer: unexpected error, going on: ") + e.what() + "\n");
            {
                MutexLock lock(j.m);
                j.hotovo = std::max(j.hotovo, j.taken_up_to);
                j.oldest_taken = 0;
            }
            j.hotovo_cv.notify_all();
            dal = true;
        }
        if (!dal) break;
    }
}

// Hands records to the writer; returns the ticket of the last.
uint64_t podej(Zurnal& j, std::vector<Zapis>&& zapisy) EXCLUDES(j.m) {
    uint64_t ticket;
    {
        MutexLock lock(j.m);
        if (!j.zapnuto || !j.bezi || zapisy.empty()) return 0;
        if (j.fronta.size() + zapisy.size() > MAX_FRONTA) {
            if (ted_zapisu() >= j.posledni_varovani + OPAKOVANI_VAROVANI) {
                j.posledni_varovani = ted_zapisu();
                vypis() << "Journal: the writer is " << MAX_FRONTA << " records behind, records dropped\n";
            }
            return 0;
        }
        // Every record of one call goes into one transaction: they are one
        // element of the queue.
        std::vector<Zapis> spolu = std::move(zapisy);
        j.fronta.push_back({[spolu](Databaze& db) {
                                for (const Zapis& zapis : spolu)
                                    if (!zapis(db)) return false;
                                return true;
                            },
                            static_cast<int64_t>(ted())});
        ticket = ++j.podano;
    }
    j.prace.notify_one();
    return ticket;
}

uint64_t podej(Zurnal& j, Zapis zapis) {
    std::vector<Zapis> v;
    v.push_back(std::move(zapis));
    return podej(j, std::move(v));
}

// ---------------------------------------------------------------- resume

_alarm_tag udalost_z_radku(sqlite3_stmt* st, int i) {
    // alarm_id, state, resend_no, area, message, device, user, severity,
    // atm_s, atm_us, dtm_s, dtm_us, acktm_s, acktm_us, av, dv, ackv
    _alarm_tag e;
    e.id = sqlite3_column_int(st, i);
    e.stat = sqlite3_column_int(st, i + 1);
    e.notificaion_no = sqlite3_column_int(st, i + 2);
    e.area = sloupec_text(st, i + 3);
    e.msg = sloupec_text(st, i + 4);
    e.dev = sloupec_text(st, i + 5);
    e.user = sloupec_text(st, i + 6);
    e.sv = sqlite3_column_int(st, i + 7);
    e.atm[0] = sqlite3_column_int64(st, i + 8);
    e.atm[1] = sqlite3_column_int64(st, i + 9);
    e.dtm[0] = sqlite3_column_int64(st, i + 10);
    e.dtm[1] = sqlite3_column_int64(st, i + 11);
    e.acktm[0] = sqlite3_column_int64(st, i + 12);
    e.acktm[1] = sqlite3_column_int64(st, i + 13);
    e.av = sqlite3_column_double(st, i + 14);
    e.dv = sqlite3_column_double(st, i + 15);
    e.ackv = sqlite3_column_double(st, i + 16);
    return e;
}

#define SLOUPCE_UDALOSTI                                                                                  \
    "e.alarm_id, e.state, e.resend_no, e.area, e.message, e.device, e.user, e.severity, e.atm_s, e.atm_us, " \
    "e.dtm_s, e.dtm_us, e.acktm_s, e.acktm_us, e.av, e.dv, e.ackv"

// The marker columns of an event's row (SLOUPCE_ZNACKY) from column `i` on:
// a queued repeat resumes marked.
#define SLOUPCE_ZNACKY "e.marker, e.target_group, e.level, e.marker_ref, e.origin_group"
void znacka_z_radku(sqlite3_stmt* st, int i, _alarm_tag& e) {
    e.marker = sqlite3_column_int(st, i);
    e.target_group = sqlite3_column_int(st, i + 1);
    e.level = sqlite3_column_int(st, i + 2);
    e.marker_ref = sqlite3_column_int64(st, i + 3);
    e.origin_group = sqlite3_column_int(st, i + 4);
    // Its row's number is the repeat's own (repeat_no), not a re-send count.
    if (e.marker != MARKER_NONE) e.notificaion_no = 0;
}

// A delivery's own columns from column `i` on, in the order "key, channel,
// kind, grp, recipient, user_name, lang, text, attempts, next_try, created";
// its event is read apart.
Delivery doruceni_z_radku(sqlite3_stmt* st, int i) {
    Delivery d;
    d.key = sloupec_text(st, i);
    d.channel = sloupec_text(st, i + 1);
    d.free_text = sloupec_text(st, i + 2) == "text";
    d.group = sqlite3_column_int(st, i + 3);
    d.recipient = sloupec_text(st, i + 4);
    d.user_name = sloupec_text(st, i + 5);
    d.lang = sloupec_text(st, i + 6);
    d.text = sloupec_text(st, i + 7);
    d.attempts = sqlite3_column_int(st, i + 8);
    d.next_try = sqlite3_column_int64(st, i + 9);
    d.created = sqlite3_column_int64(st, i + 10);
    return d;
}

// The steps of nacti_resume, one table each. Every statement is reset when
// its block ends (ResetOnExit): one left at a row would keep a read
// transaction open for the whole run.

void read_cursor(Databaze& db, JournalResume& r) {
    sqlite3_stmt* st = db.prikaz("SELECT s, us FROM cursor WHERE k = 1");
    ResetOnExit reset{st};
    if (st && sqlite3_step(st) == SQLITE_ROW) {
        r.has_cursor = true;
        r.cursor_s = sqlite3_column_int64(st, 0);
        r.cursor_us = sqlite3_column_int64(st, 1);
    }
}

void read_waiting_events(Databaze& db, JournalResume& r) {
    sqlite3_stmt* st = db.prikaz("SELECT " SLOUPCE_UDALOSTI ", e.mail_waiting, e.sms_waiting, " SLOUPCE_ZNACKY
                                 " FROM events e WHERE e.mail_waiting <> 0 OR e.sms_waiting <> 0 ORDER BY e.id");
    ResetOnExit reset{st};
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        _alarm_tag e = udalost_z_radku(st, 0);
        znacka_z_radku(st, 19, e);
        if (sqlite3_column_int(st, 17)) r.mail_events.push_back(e);
        if (sqlite3_column_int(st, 18)) r.sms_events.push_back(e);
    }
}

void read_open_deliveries(Databaze& db, JournalResume& r) {
    sqlite3_stmt* st = db.prikaz(
        "SELECT d.key, d.channel, d.kind, d.grp, d.recipient, d.user_name, d.lang, d.text, d.attempts,"
        " d.next_try, d.created, " SLOUPCE_UDALOSTI ", " SLOUPCE_ZNACKY
        " FROM deliveries d LEFT JOIN events e ON e.alarm_id = d.alarm_id AND e.state = d.state"
        " AND e.event_s = d.event_s AND e.event_us = d.event_us"
        // A fallback has no event row of its own: it comes with the one of the
        // delivery it stands in for.
        " AND e.resend_no = CASE WHEN d.fallback_of IS NULL THEN d.resend_no"
        " ELSE (SELECT o.resend_no FROM deliveries o WHERE o.key = d.fallback_of) END"
        " WHERE d.status IN ('queued','failed-retrying') ORDER BY d.id");
    ResetOnExit reset{st};
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        Delivery d = doruceni_z_radku(st, 0);
        if (!d.free_text) {
            // An alarm delivery whose event row is gone cannot be made again.
            if (sqlite3_column_type(st, 11) == SQLITE_NULL) continue;
            d.event = udalost_z_radku(st, 11);
            znacka_z_radku(st, 28, d.event);
        }
        r.deliveries.push_back(d);
    }
}

void read_seen_events(Databaze& db, JournalResume& r) {
    sqlite3_stmt* st =
        db.prikaz("SELECT alarm_id, state, event_s, event_us, routed FROM events WHERE resend_no = 0 AND routed >= ?1"
                  " ORDER BY routed");
    ResetOnExit reset{st};
    if (st) Vazba{st}(static_cast<int64_t>(ted() - ALARM_TIMEOUT));
    while (st && sqlite3_step(st) == SQLITE_ROW)
        r.seen.push_back({sqlite3_column_int(st, 0), sqlite3_column_int(st, 1), sqlite3_column_int64(st, 2),
                          sqlite3_column_int64(st, 3), sqlite3_column_int64(st, 4)});
}

void read_waiting_acks(Databaze& db, JournalResume& r) {
    sqlite3_stmt* st =
        db.prikaz("SELECT key, line, at FROM commands WHERE outcome = 'waiting for the link' ORDER BY id");
    ResetOnExit reset{st};
    while (st && sqlite3_step(st) == SQLITE_ROW)
        r.acks.push_back({sloupec_text(st, 0), sloupec_text(st, 1), sqlite3_column_int64(st, 2)});
}

void read_wait_list(Databaze& db, JournalResume& r) {
    sqlite3_stmt* st = db.prikaz(
        "SELECT e.alarm_id, e.state, e.resends, e.area, e.message, e.device, e.user, e.severity, e.atm_s,"
        " e.atm_us, e.dtm_s, e.dtm_us, e.acktm_s, e.acktm_us, e.av, e.dv, e.ackv, e.last_sent"
        " FROM wait_list e ORDER BY e.id");
    ResetOnExit reset{st};
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        _alarm_tag e = udalost_z_radku(st, 0);
        e.last_notifiction = sqlite3_column_int64(st, 17);
        r.wait_list.push_back(e);
    }
}

void read_received_keys(Databaze& db, JournalResume& r) {
    sqlite3_stmt* st = db.prikaz("SELECT key FROM (SELECT key, at FROM received_keys ORDER BY at DESC LIMIT ?1)"
                                 " ORDER BY at");
    ResetOnExit reset{st};
    if (st) Vazba{st}(static_cast<int64_t>(JOURNAL_RECEIVED_KEYS));
    while (st && sqlite3_step(st) == SQLITE_ROW) r.received_keys.push_back(sloupec_text(st, 0));
}

// The escalation levels still due, with their activations (an activation
// whose row is gone cannot be escalated).
void read_escalations(Databaze& db, JournalResume& r) {
    sqlite3_stmt* st = db.prikaz(
        "SELECT x.level, x.grp, x.due, (SELECT p.grp FROM escalations p WHERE p.alarm_id = x.alarm_id"
        " AND p.event_s = x.event_s AND p.event_us = x.event_us AND p.level = x.level - 1), " SLOUPCE_UDALOSTI
        " FROM escalations x JOIN events e ON e.alarm_id = x.alarm_id AND e.state = 1 AND e.event_s = x.event_s"
        " AND e.event_us = x.event_us AND e.resend_no = 0 WHERE x.done = 0 ORDER BY x.due");
    ResetOnExit reset{st};
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        KeptEscalation k;
        k.level = sqlite3_column_int(st, 0);
        k.to_group = sqlite3_column_int(st, 1);
        k.due = sqlite3_column_int64(st, 2);
        k.from_group = sqlite3_column_type(st, 3) == SQLITE_NULL ? -1 : sqlite3_column_int(st, 3);
        k.activation = udalost_z_radku(st, 4);
        r.escalations.push_back(k);
    }
}

// The silences not yet over and those whose end falls within the kept days.
void read_silences(Databaze& db, JournalResume& r, int64_t cut) {
    sqlite3_stmt* st = db.prikaz(
        "SELECT " SLOUPCE_TICHA ", end_handled, created"
        " FROM silences WHERE end_handled = 0 OR"
        " (CASE WHEN ended_s > 0 AND ended_s < until_s THEN ended_s ELSE until_s END) >= ?1 ORDER BY id");
    ResetOnExit reset{st};
    if (st) Vazba{st}(cut);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        Silence s = ticho_z_radku(st);
        s.end_handled = sqlite3_column_int(st, 9) != 0;
        s.created = sqlite3_column_int64(st, 10);
        r.silences.push_back(s);
    }
}

// The latest event (by its time) of each alarm routed since `cut`; a
// repeat is no new state.
void read_latest(Databaze& db, JournalResume& r, int64_t cut) {
    sqlite3_stmt* st = db.prikaz("SELECT " SLOUPCE_UDALOSTI ", MAX(e.event_s * 1000000 + e.event_us) FROM events e"
                                 " WHERE e.resend_no = 0 AND e.routed >= ?1 GROUP BY e.alarm_id ORDER BY e.alarm_id");
    ResetOnExit reset{st};
    if (st) Vazba{st}(cut);
    while (st && sqlite3_step(st) == SQLITE_ROW) r.latest.push_back(udalost_z_radku(st, 0));
}

void read_fallbacks(Databaze& db, JournalResume& r);  // the fallback channel's block

void nacti_resume(Databaze& db, JournalResume& r, int64_t cut) {
    read_silences(db, r, cut);
    read_latest(db, r, cut);
    read_cursor(db, r);
    read_waiting_events(db, r);
    read_open_deliveries(db, r);
    read_fallbacks(db, r);
    read_seen_events(db, r);
    read_waiting_acks(db, r);
    read_wait_list(db, r);
    read_received_keys(db, r);
    read_escalations(db, r);
}

// Every row of a table that can still be read, in rowid order: `sql`
// selects the rowid first and takes the rowid to go on after as ?1. Past a
// page that cannot be read the scan starts again further on (1, 2, 4, ...
// rowids on, then halving back towards the rows after the bad pages once
// it has gone past the end), so a bad page costs the rows on it, not the
// rest of the table. Returns the stretches of rows that could not be read.
template <class F>
int zachran_radky(Databaze& db, const char* sql, F kazdy) {
    int mezery = 0;
    // Offsets after the last row read: `spatny` is known to fail (-1: none
    // since the last row), `za_koncem` to find nothing (0: not known).
    int64_t posledni = 0, skok = 0, spatny = -1, za_koncem = 0;
    for (;;) {
        sqlite3_stmt* st = db.prikaz(sql);
        if (!st) {
            // A table an older schema did not have is no damage.
            return std::string(db.chyba()).rfind("no such table", 0) == 0 ? mezery : mezery + 1;
        }
        ResetOnExit reset{st};
        Vazba{st}(posledni + skok);
        int rc;
        bool precteno = false;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            posledni = sqlite3_column_int64(st, 0);
            precteno = true;
            kazdy(st);
        }
        if (precteno) {
            if (rc == SQLITE_DONE) return mezery;
            mezery++;  // the rows after the last one read are on a bad page
            spatny = 0;
            za_koncem = 0;
            skok = 1;
            continue;
        }
        if (rc == SQLITE_DONE) {
            if (spatny < 0) return mezery;  // the table ended
            za_koncem = skok;
        } else {
            if (spatny < 0) mezery++;  // the first rows of the table are on a bad page
            spatny = skok;
        }
        skok = za_koncem ? spatny + (za_koncem - spatny) / 2 : std::max<int64_t>(1, skok * 2);
        if (skok <= spatny || skok > (int64_t{1} << 40)) return mezery;
    }
}

// The steps of zachran, each a table (or two) of the damaged database at
// `db`, read past its bad pages; each returns the stretches of rows that
// could not be read.

// Opens the damaged database at `soubor`, read-write only so that its log
// can be read; nothing is written into it, and its log is left as it is.
bool open_set_aside(const std::string& soubor, Databaze& db) {
    if (sqlite3_open_v2(soubor.c_str(), &db.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
        return false;
    sqlite3_db_config(db.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, static_cast<int*>(nullptr));
    db.exec("PRAGMA query_only=1");
    return true;
}

int rescue_cursor(Databaze& db, JournalResume& r) {
    return zachran_radky(db, "SELECT rowid, s, us FROM cursor WHERE rowid > ?1 ORDER BY rowid", [&](sqlite3_stmt* st) {
        r.has_cursor = true;
        r.cursor_s = sqlite3_column_int64(st, 1);
        r.cursor_us = sqlite3_column_int64(st, 2);
    });
}

// The deliveries under way read so far, and which of them are alarm
// deliveries still to be given their event.
struct RescuedDeliveries {
    std::vector<Delivery> doruceni;
    std::map<std::string, std::vector<size_t>> udalosti_doruceni;  // by event_key: indices into `doruceni`
    std::vector<bool> ma_udalost;                                  // by index: its event was read
};

int rescue_deliveries(Databaze& db, RescuedDeliveries& z) {
    const int mezery = zachran_radky(
        db,
        "SELECT rowid, key, channel, kind, grp, recipient, user_name, lang, text, attempts, next_try, created,"
        " alarm_id, state, event_s, event_us, resend_no, status FROM deliveries NOT INDEXED WHERE rowid > ?1"
        " ORDER BY rowid",
        [&](sqlite3_stmt* st) {
            const std::string stav = sloupec_text(st, 17);
            if (stav != DORUCENI_QUEUED && stav != DORUCENI_RETRYING) return;
            Delivery d = doruceni_z_radku(st, 1);
            if (!d.free_text) {
                const std::string k = std::to_string(sqlite3_column_int(st, 12)) + "/" +
                                      std::to_string(sqlite3_column_int(st, 13)) + "/" +
                                      std::to_string(sqlite3_column_int64(st, 14)) + "." +
                                      std::to_string(sqlite3_column_int64(st, 15)) + "/" +
                                      std::to_string(sqlite3_column_int(st, 16));
                z.udalosti_doruceni[k].push_back(z.doruceni.size());
            }
            z.doruceni.push_back(std::move(d));
        });
    z.ma_udalost.assign(z.doruceni.size(), false);
    return mezery;
}

// The one pass over the events: those waiting for a worker, those seen in
// the last ALARM_TIMEOUT, and the events of the deliveries read before.
int rescue_events(Databaze& db, JournalResume& r, RescuedDeliveries& z) {
    const int64_t od_videnych = static_cast<int64_t>(ted()) - ALARM_TIMEOUT;
    return zachran_radky(
        db,
        "SELECT e.rowid, " SLOUPCE_UDALOSTI ", e.mail_waiting, e.sms_waiting, e.routed FROM events AS e NOT INDEXED"
        " WHERE e.rowid > ?1 ORDER BY e.rowid",
        [&](sqlite3_stmt* st) {
            const _alarm_tag e = udalost_z_radku(st, 1);
            if (sqlite3_column_int(st, 18)) r.mail_events.push_back(e);
            if (sqlite3_column_int(st, 19)) r.sms_events.push_back(e);
            const int64_t routed = sqlite3_column_int64(st, 20);
            if (e.notificaion_no == 0 && routed >= od_videnych)
                r.seen.push_back({e.id, e.stat, cas_udalosti_s(e), cas_udalosti_us(e), routed});
            auto it = z.udalosti_doruceni.find(event_key(e, e.notificaion_no));
            if (it == z.udalosti_doruceni.end()) return;
            for (size_t i : it->second) {
                z.doruceni[i].event = e;
                z.ma_udalost[i] = true;
            }
        });
}

// Takes up the deliveries that can be made again; counts the alarm
// deliveries lost with their event into `bez_udalosti`.
void keep_deliveries_with_events(RescuedDeliveries& z, JournalResume& r, size_t& bez_udalosti) {
    for (size_t i = 0; i < z.doruceni.size(); i++) {
        if (z.doruceni[i].free_text || z.ma_udalost[i]) r.deliveries.push_back(std::move(z.doruceni[i]));
        else bez_udalosti++;
    }
}

int rescue_waiting_acks(Databaze& db, JournalResume& r) {
    return zachran_radky(db,
                         "SELECT rowid, key, line, at, outcome FROM commands NOT INDEXED WHERE rowid > ?1"
                         " ORDER BY rowid",
                         [&](sqlite3_stmt* st) {
                             if (sloupec_text(st, 4) != "waiting for the link") return;
                             r.acks.push_back({sloupec_text(st, 1), sloupec_text(st, 2), sqlite3_column_int64(st, 3)});
                         });
}

int rescue_wait_list(Databaze& db, JournalResume& r) {
    return zachran_radky(
        db,
        "SELECT e.rowid, e.alarm_id, e.state, e.resends, e.area, e.message, e.device, e.user, e.severity, e.atm_s,"
        " e.atm_us, e.dtm_s, e.dtm_us, e.acktm_s, e.acktm_us, e.av, e.dv, e.ackv, e.last_sent"
        " FROM wait_list AS e NOT INDEXED WHERE e.rowid > ?1 ORDER BY e.rowid",
        [&](sqlite3_stmt* st) {
            _alarm_tag e = udalost_z_radku(st, 1);
            e.last_notifiction = sqlite3_column_int64(st, 18);
            r.wait_list.push_back(e);
        });
}

// The received keys, the newest JOURNAL_RECEIVED_KEYS of them kept.
int rescue_received_keys(Databaze& db, JournalResume& r) {
    const int mezery =
        zachran_radky(db, "SELECT rowid, key FROM received_keys NOT INDEXED WHERE rowid > ?1 ORDER BY rowid",
                      [&](sqlite3_stmt* st) { r.received_keys.push_back(sloupec_text(st, 1)); });
    if (r.received_keys.size() > JOURNAL_RECEIVED_KEYS)
        r.received_keys.erase(r.received_keys.begin(),
                              r.received_keys.end() - static_cast<std::ptrdiff_t>(JOURNAL_RECEIVED_KEYS));
    return mezery;
}

// What can still be read from a damaged database (set aside at `soubor`),
// as nacti_resume reads it from a sound one: table by table, every row
// that can be read, by the tables alone (an index may be what is damaged).
// An alarm delivery whose event cannot be read is lost. `mezery`: the
// stretches of rows that could not be read.
void zachran(const std::string& soubor, JournalResume& r, int& mezery, size_t& bez_udalosti) {
    mezery = 0;
    bez_udalosti = 0;
    Databaze db;
    if (!open_set_aside(soubor, db)) {
        mezery = 1;
        db.zavri(false);
        return;
    }
    mezery += rescue_cursor(db, r);
    // The deliveries first: their events are picked out of the one pass over the events.
    RescuedDeliveries z;
    mezery += rescue_deliveries(db, z);
    mezery += rescue_events(db, r, z);
    keep_deliveries_with_events(z, r, bez_udalosti);
    std::sort(r.seen.begin(), r.seen.end(), [](const JournalResume::SeenEvent& a, const JournalResume::SeenEvent& b) {
        return a.routed < b.routed;
    });
    mezery += rescue_waiting_acks(db, r);
    mezery += rescue_wait_list(db, r);
    mezery += rescue_received_keys(db, r);
    db.zavri(false);
}

// What is under way, from what a start-up takes up.
PendingState stav_z_resume(const JournalResume& r) {
    PendingState p;
    p.has_cursor = r.has_cursor;
    p.cursor_s = r.cursor_s;
    p.cursor_us = r.cursor_us;
    for (int k = 0; k < 2; k++)
        for (const _alarm_tag& e : k == 0 ? r.mail_events : r.sms_events) {
            PendingState::Event& u = p.events[event_key(e, repeat_no(e))];
            u.e = e;
            u.source = "history";
            (k == 0 ? u.mail : u.sms) = true;
        }
    for (const Delivery& d : r.deliveries) p.deliveries[d.key] = d;
    for (const _alarm_tag& e : r.wait_list) p.wait_list[e.id] = e;
    for (const auto& a : r.acks) {
        PendingState::Command& c = p.commands[a.key];
        c.line = a.line;
        c.at = a.since;
    }
    p.seen.assign(r.seen.begin(), r.seen.end());
    p.received.assign(r.received_keys.begin(), r.received_keys.end());
    for (const Silence& s : r.silences) p.silences[s.id] = s;
    return p;
}

}  // namespace

// ---------------------------------------------------------------- interface

namespace {

// Everything of an earlier run set back, for a start with `folder`.
void priprav_start(Zurnal& j, const std::string& folder, int32_t days) EXCLUDES(j.m) {
    {
        // A writer that a stop left behind (stuck) ends before another
        // one takes its connection.
        MutexLock lock(j.m);
        lock.wait(j.hotovo_cv, [&]() REQUIRES(j.m) { return !j.bezi; });
        j.cesta = (folder.empty() ? std::string(".") : folder) + "/journal.db";  // Journal::path reads it
        j.konci = false;
        j.stuck = false;
        j.oldest_taken = 0;
        j.taken_up_to = 0;
        j.podano = j.hotovo = 0;
    }
    j.dny = days > 0 ? days : 90;
    j.resume = JournalResume();
    j.pristi_retence = 0;  // the first clean-up right after start-up
    j.posun_hodin = static_cast<int64_t>(ted()) - ted_zapisu();
    j.posledni_varovani = 0;
    j.posledni_varovani_kontroly = 0;
    j.vadny_od = 0;
    j.lost_at = 0;
    j.damaged = false;
    j.needs_rewrite = false;
    j.set_aside.clear();
}

// Reads what is under way from the database opened (`ok`) or from the
// damaged one set aside, which the fresh one is given at once; one line
// says what is resumed.
void vezmi_resume(Zurnal& j, bool ok) {
    int mezery = 0;
    size_t bez_udalosti = 0;
    if (!j.set_aside.empty()) zachran(j.set_aside, j.resume, mezery, bez_udalosti);
    else if (ok) nacti_resume(j.db, j.resume, ted() - static_cast<int64_t>(j.dny) * 86400);
    {
        PendingState p = stav_z_resume(j.resume);
        MutexLock lock(j.pending_m);
        j.pending = std::move(p);
    }
    if (ok && !j.set_aside.empty()) {
        j.needs_rewrite = false;
        if (!prepis(j)) zavri_vadnou(j, "Journal: cannot write " + j.cesta + ": " + j.db.chyba());
    }
    if (!ok && j.set_aside.empty()) return;
    vypis() << "Journal: " << j.cesta << " (" << j.resume.deliveries.size() << " deliveries and "
            << j.resume.mail_events.size() + j.resume.sms_events.size() << " queued events to resume; "
            << j.resume.acks.size() << " acknowledge commands waiting for the link; "
            << j.resume.wait_list.size() << " alarms waiting for acknowledgement)";
    if (!j.set_aside.empty()) {
        vypis() << ", read from " << j.set_aside;
        if (mezery > 0) vypis() << " (" << mezery << " stretches of rows could not be read)";
        if (bez_udalosti > 0) vypis() << "; " << bez_udalosti << " alarm deliveries lost with their events";
    }
    vypis() << "\n";
    vypis_flush();
}

}  // namespace

Journal::Journal(Health& health) : z_(std::make_shared<Zurnal>(health)) {}

Journal::~Journal() { stop(); }

bool Journal::start(const std::string& folder, int32_t days) {
    stop();
    Zurnal& j = *z_;
    priprav_start(j, folder, days);
    const bool ok = zkus_otevrit(j, true);
    // A damaged file set aside: what can be read of it is taken up, and
    // written into the fresh one at once.
    vezmi_resume(j, ok);
    // The writer runs even without a database: it tries to open it again.
    {
        MutexLock lock(j.m);
        j.bezi = true;
    }
    j.zapnuto = true;
    std::shared_ptr<Zurnal> drzi = z_;
    j.writer = std::thread([drzi] { bez_vyjimek("Journal writer", [&drzi] { writer_loop(*drzi); }); });
    return ok;
}

void Journal::stop() {
    Zurnal& j = *z_;
    if (!j.writer.joinable()) return;
    bool ended;
    {
        MutexLock lock(j.m);
        j.zapnuto = false;
        j.konci = true;
        j.prace.notify_one();
        // The writer writes what is queued and ends; one that is stuck (a
        // disk that does not answer) is left behind, so that the service
        // still stops in time.
        ended = lock.wait_for(j.hotovo_cv, MAX_ZASTAVENI, [&]() REQUIRES(j.m) { return !j.bezi; });
        if (!ended) {
            j.fronta.clear();
            j.hotovo = j.podano;
            j.stuck = true;
        }
    }
    j.hotovo_cv.notify_all();
    if (ended) {
        j.writer.join();
        return;
    }
    vypis() << "Journal: the writer did not end within "
            << std::chrono::duration_cast<std::chrono::seconds>(MAX_ZASTAVENI).count()
            << " s; stopping without it, what it had not written is lost\n";
    vypis_flush();
    j.writer.detach();
}

bool Journal::on() const { return z_->zapnuto; }

int64_t Journal::failing_since() const { return z_->zapnuto ? z_->vadny_od.load() : 0; }

JournalWrites Journal::writes() const { return {z_->written_ok.load(), z_->written_failed.load()}; }

int64_t Journal::lost_at() const { return z_->zapnuto ? z_->lost_at.load() : 0; }

std::string Journal::set_aside() const { return z_->set_aside; }

JournalFacts Journal::facts(int64_t now) const {
    JournalFacts f;
    f.backlog_age = backlog_age(now);
    const JournalWrites w = writes();
    f.written = w.written;
    f.failed = w.failed;
    f.failing_since = failing_since();
    f.lost_at = lost_at();
    return f;
}

std::string Journal::path() const {
    Zurnal& j = *z_;
    MutexLock lock(j.m);
    return j.bezi ? j.cesta : std::string();
}

int64_t Journal::size() const {
    const std::string cesta = path();
    if (cesta.empty()) return 0;
    std::error_code ec;
    int64_t n = 0;
    for (const std::string& soubor : {cesta, cesta + "-wal"}) {
        const auto velikost = std::filesystem::file_size(soubor, ec);
        if (!ec) n += static_cast<int64_t>(velikost);
    }
    return n;
}

JournalResume Journal::resume() {
    JournalResume r;
    std::swap(r, z_->resume);
    return r;
}

void Journal::wait(uint64_t ticket) {
    if (ticket == 0) return;
    Zurnal& j = *z_;
    MutexLock lock(j.m);
    const auto hotovo = [&]() REQUIRES(j.m) { return j.hotovo >= ticket || !j.bezi || j.stuck; };
    // A writer that is behind but commits goes on being waited for; one that
    // has committed nothing for MAX_CEKANI is stuck.
    for (uint64_t videno = j.hotovo;; videno = j.hotovo) {
        if (lock.wait_for(j.hotovo_cv, MAX_CEKANI, hotovo)) return;
        if (j.hotovo == videno) break;
    }
    // Stuck: nobody waits for it any longer, and the journal counts as
    // failing until it commits again.
    j.stuck = true;
    lock.unlock();
    j.hotovo_cv.notify_all();
    oznac_vadu(j);
    vypis() << "Journal: nothing committed for "
            << std::chrono::duration_cast<std::chrono::seconds>(MAX_CEKANI).count()
            << " s; deliveries go on without waiting for the journal\n";
    vypis_flush();
}

int64_t Journal::backlog_age(int64_t now) const {
    Zurnal& j = *z_;
    int64_t oldest;
    {
        MutexLock lock(j.m);
        oldest = j.oldest_taken != 0 ? j.oldest_taken : j.fronta.empty() ? 0 : j.fronta.front().handed;
    }
    return oldest == 0 ? 0 : std::max<int64_t>(0, now - oldest);
}

// --- main loop

void Journal::event(const _alarm_tag& e, const char* source, bool mail, bool sms) {
    Zurnal& j = *z_;
    if (!j.zapnuto) return;
    const int64_t cas = ted();
    const std::string zdroj = source;
    uprav(j, [&](PendingState& p) {
        if (zdroj == "resend") {
            auto w = p.wait_list.find(e.id);
            if (w != p.wait_list.end()) {
                w->second.notificaion_no = e.notificaion_no;
                w->second.last_notifiction = e.last_notifiction;
            }
        } else if (e.notificaion_no == 0 && e.marker == MARKER_NONE) {
            while (!p.seen.empty() && p.seen.front().routed < cas - ALARM_TIMEOUT) p.seen.pop_front();
            p.seen.push_back({e.id, e.stat, cas_udalosti_s(e), cas_udalosti_us(e), cas});
        }
        if (mail || sms) p.events.emplace(event_key(e, repeat_no(e)), PendingState::Event{e, zdroj, cas, mail, sms});
    });
    podej(j, [e, zdroj, mail, sms, cas](Databaze& db) {
        sqlite3_stmt* st = db.prikaz(
            "INSERT OR IGNORE INTO events(alarm_id, state, event_s, event_us, resend_no, source, routed, area, message,"
            " device, user, severity, atm_s, atm_us, dtm_s, dtm_us, acktm_s, acktm_us, av, dv, ackv, mail_waiting,"
            " sms_waiting, marker, target_group, level, marker_ref, origin_group)"
            " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
        if (!st) return false;
        Vazba{st}(e.id)(e.stat)(cas_udalosti_s(e))(cas_udalosti_us(e))(repeat_no(e))(zdroj)(cas)(e.area)(e.msg)(
            e.dev)(e.user)(e.sv)(e.atm[0])(e.atm[1])(e.dtm[0])(e.dtm[1])(e.acktm[0])(e.acktm[1])(e.av)(e.dv)(e.ackv)(
            static_cast<int32_t>(mail))(static_cast<int32_t>(sms))(e.marker)(e.target_group)(e.level)(e.marker_ref)(
            e.origin_group);
        if (!proved(st)) return false;
        if (zdroj != "resend") return true;
        // A re-send: the wait list's entry has its count and time.
        st = db.prikaz("UPDATE wait_list SET resends=?, last_sent=? WHERE alarm_id=?");
        if (!st) return false;
        Vazba{st}(e.notificaion_no)(e.last_notifiction)(e.id);
        return proved(st);
    });
}

void Journal::wait_list(const _alarm_tag& e) {
    Zurnal& j = *z_;
    if (!j.zapnuto) return;
    uprav(j, [&](PendingState& p) { p.wait_list[e.id] = e; });
    podej(j, [e](Databaze& db) {
        sqlite3_stmt* st = db.prikaz(
            "INSERT OR REPLACE INTO wait_list(alarm_id, state, area, message, device, user, severity, atm_s, atm_us,"
            " dtm_s, dtm_us, acktm_s, acktm_us, av, dv, ackv, resends, last_sent)"
            " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
        if (!st) return false;
        Vazba{st}(e.id)(e.stat)(e.area)(e.msg)(e.dev)(e.user)(e.sv)(e.atm[0])(e.atm[1])(e.dtm[0])(e.dtm[1])(
            e.acktm[0])(e.acktm[1])(e.av)(e.dv)(e.ackv)(e.notificaion_no)(e.last_notifiction);
        return proved(st);
    });
}

void Journal::wait_list_end(int32_t alarm_id) {
    Zurnal& j = *z_;
    if (!j.zapnuto) return;
    uprav(j, [&](PendingState& p) { p.wait_list.erase(alarm_id); });
    podej(j, [alarm_id](Databaze& db) {
        sqlite3_stmt* st = db.prikaz("DELETE FROM wait_list WHERE alarm_id=?");
        if (!st) return false;
        Vazba{st}(alarm_id);
        return proved(st);
    });
}

void Journal::cursor(int64_t s, int64_t us) {
    Zurnal& j = *z_;
    if (!j.zapnuto) return;
    const int64_t cas = ted();
    uprav(j, [&](PendingState& p) {
        p.has_cursor = true;
        p.cursor_s = s;
        p.cursor_us = us;
    });
    podej(j, [s, us, cas](Databaze& db) {
        sqlite3_stmt* st = db.prikaz("INSERT OR REPLACE INTO cursor(k, s, us, at) VALUES(1, ?, ?, ?)");
        if (!st) return false;
        Vazba{st}(s)(us)(cas);
        return proved(st);
    });
}

// --- workers

static bool zapis_zmenu(Databaze& db, const std::string& key, int64_t cas, const char* state, int32_t attempts,
                        const std::string& error) {
    sqlite3_stmt* st = db.prikaz(
        "INSERT INTO changes(delivery, at, status, attempts, error) SELECT id, ?, ?, ?, ? FROM deliveries WHERE key = ?");
    if (!st) return false;
    Vazba v{st};
    v(cas)(state)(attempts);
    if (error.empty()) v(nullptr);
    else v(error);
    v(key);
    return proved(st);
}

static bool vloz_doruceni(Databaze& db, const Delivery& d, const char* state, const std::string& reason,
                          const std::string& from_ip, int64_t cas) {
    sqlite3_stmt* st = db.prikaz(
        "INSERT OR IGNORE INTO deliveries(key, channel, kind, alarm_id, state, event_s, event_us, resend_no, grp,"
        " recipient, user_name, lang, text, from_ip, status, reason, attempts, next_try, created, updated)"
        " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    if (!st) return false;
    Vazba v{st};
    v(d.key)(d.channel)(d.digest ? "digest" : d.free_text ? "text" : "alarm");
    if (d.free_text) v(nullptr)(nullptr)(nullptr)(nullptr)(nullptr);
    else
        v(d.event.id)(d.event.stat)(cas_udalosti_s(d.event))(cas_udalosti_us(d.event))(
            cislo_opakovani(d.event, d.channel));
    v(d.group)(d.recipient)(d.user_name)(d.lang)(d.text);
    if (from_ip.empty()) v(nullptr);
    else v(from_ip);
    v(state);
    if (reason.empty()) v(nullptr);
    else v(reason);
    v(d.attempts)(d.next_try)(cas)(cas);
    if (!proved(st)) return false;
    // An existing row (the same delivery met again) keeps its history.
    if (sqlite3_changes(db.db) == 0) return true;
    return zapis_zmenu(db, d.key, cas, state, d.attempts, reason);
}

// The silence that held a delivery back (deliveries.silence); 0: none.
static bool zapis_ticho(Databaze& db, const std::string& key, int64_t silence) {
    if (silence == 0) return true;
    sqlite3_stmt* st = db.prikaz("UPDATE deliveries SET silence=? WHERE key=?");
    if (!st) return false;
    Vazba{st}(silence)(key);
    return proved(st);
}

void Journal::expanded(const _alarm_tag& e, const std::string& channel, const std::vector<NovaDelivery>& rows) {
    Zurnal& j = *z_;
    if (!j.zapnuto) return;
    const int64_t cas = ted();
    uprav(j, [&](PendingState& p) {
        auto u = p.events.find(event_key(e, cislo_opakovani(e, channel)));
        if (u != p.events.end()) {
            (channel == "mail" ? u->second.mail : u->second.sms) = false;
            if (!u->second.mail && !u->second.sms) p.events.erase(u);
        }
        for (const NovaDelivery& r : rows)
            if (std::string(r.state) == DORUCENI_QUEUED) p.deliveries.emplace(r.d.key, r.d);
    });
    podej(j, [e, channel, rows, cas](Databaze& db) {
        for (const NovaDelivery& r : rows)
            if (!vloz_doruceni(db, r.d, r.state, r.reason, "", cas) || !zapis_ticho(db, r.d.key, r.silence))
                return false;
        sqlite3_stmt* st = db.prikaz(
            channel == "mail"
                ? "UPDATE events SET mail_waiting = 0 WHERE alarm_id=? AND state=? AND event_s=? AND event_us=? AND resend_no=?"
                : "UPDATE events SET sms_waiting = 0 WHERE alarm_id=? AND state=? AND event_s=? AND event_us=? AND resend_no=?");
        if (!st) return false;
        Vazba{st}(e.id)(e.stat)(cas_udalosti_s(e))(cas_udalosti_us(e))(cislo_opakovani(e, channel));
        return proved(st);
    });
}

void Journal::free_text(const Delivery& d, const std::string& from_ip) {
    Zurnal& j = *z_;
    if (!j.zapnuto) return;
    const int64_t cas = ted();
    uprav(j, [&](PendingState& p) { p.deliveries.emplace(d.key, d); });
    podej(j, [d, from_ip, cas](Databaze& db) { return vloz_doruceni(db, d, DORUCENI_QUEUED, "", from_ip, cas); });
}

uint64_t Journal::digest(const Delivery& digest, const char* state, const std::string& reason,
                        const std::vector<Delivery>& folded) {
    Zurnal& j = *z_;
    if (!j.zapnuto) return 0;
    const int64_t cas = ted();
    const std::string stav = state;
    std::vector<std::pair<std::string, int32_t>> slozene;
    if (stav == DORUCENI_SENT)
        for (const Delivery& d : folded) slozene.emplace_back(d.key, d.attempts);
    uprav(j, [&](PendingState& p) {
        for (const auto& k : slozene) p.deliveries.erase(k.first);
    });
    return podej(j, [digest, stav, reason, slozene, cas](Databaze& db) {
        if (!vloz_doruceni(db, digest, stav.c_str(), reason, "", cas)) return false;
        const std::string v_souhrnu = "in the digest " + digest.key;
        for (const auto& k : slozene) {
            sqlite3_stmt* st = db.prikaz(
                "UPDATE deliveries SET status=?, attempts=?, next_try=NULL, updated=?, reason=? WHERE key=?");
            if (!st) return false;
            Vazba{st}(DORUCENI_SENT)(k.second)(cas)(v_souhrnu)(k.first);
            if (!proved(st) || !zapis_zmenu(db, k.first, cas, DORUCENI_SENT, k.second, v_souhrnu)) return false;
        }
        return true;
    });
}

uint64_t Journal::outcome(const Delivery& d, const char* state, const std::string& error) {
    Zurnal& j = *z_;
    if (!j.zapnuto) return 0;
    const int64_t cas = ted();
    const std::string key = d.key, stav = state;
    const int32_t attempts = d.attempts;
    const int64_t next_try = stav == DORUCENI_RETRYING ? d.next_try : 0;
    uprav(j, [&](PendingState& p) {
        auto it = p.deliveries.find(key);
        if (it == p.deliveries.end()) return;
        if (stav == DORUCENI_RETRYING || stav == DORUCENI_QUEUED) {
            it->second.attempts = attempts;
            it->second.next_try = next_try;
        } else {
            p.deliveries.erase(it);
        }
    });
    return podej(j, [key, stav, attempts, next_try, error, cas](Databaze& db) {
        sqlite3_stmt* st = db.prikaz(
            "UPDATE deliveries SET status=?, attempts=?, next_try=?, updated=?,"
            " last_error=COALESCE(?, last_error), reason=CASE WHEN ? IN ('suppressed','silenced') THEN ? ELSE reason END"
            " WHERE key=?");
        if (!st) return false;
        Vazba v{st};
        v(stav)(attempts);
        if (next_try) v(next_try);
        else v(nullptr);
        v(cas);
        const bool chyba_pokusu = stav == DORUCENI_RETRYING || stav == DORUCENI_EXPIRED;
        if (chyba_pokusu && !error.empty()) v(error);
        else v(nullptr);
        v(stav)(error)(key);
        return proved(st) && zapis_zmenu(db, key, cas, stav.c_str(), attempts, error);
    });
}

void Journal::received_sms(const std::string& from, const std::string& text, const std::string& path,
                          bool authorized) {
    Zurnal& j = *z_;
    if (!j.zapnuto) return;
    const int64_t cas = ted();
    podej(j, [from, text, path, authorized, cas](Databaze& db) {
        sqlite3_stmt* st =
            db.prikaz("INSERT INTO received_sms(at, sender, text, path, authorized) VALUES(?,?,?,?,?)");
        if (!st) return false;
        Vazba{st}(cas)(from)(text)(path)(static_cast<int32_t>(authorized));
        return proved(st);
    });
}

void Journal::command(const std::string& key, const std::string& from, int32_t user_id, const std::string& command,
                     const std::string& line, const std::string& outcome) {
    Zurnal& j = *z_;
    if (!j.zapnuto) return;
    const int64_t cas = ted();
    if (outcome == "waiting for the link")
        uprav(j, [&](PendingState& p) { p.commands[key] = {from, command, line, user_id, cas}; });
    podej(j, [key, from, user_id, command, line, outcome, cas](Databaze& db) {
        sqlite3_stmt* st = db.prikaz(
            "INSERT OR IGNORE INTO commands(key, at, updated, sender, user_id, command, line, outcome)"
            " VALUES(?,?,?,?,?,?,?,?)");
        if (!st) return false;
        Vazba{st}(key)(cas)(cas)(from)(user_id)(command)(line)(outcome);
        return proved(st);
    });
}

void Journal::command_outcome(const std::string& key, const std::string& outcome) {
    Zurnal& j = *z_;
    if (!j.zapnuto) return;
    const int64_t cas = ted();
    if (outcome != "waiting for the link") uprav(j, [&](PendingState& p) { p.commands.erase(key); });
    podej(j, [key, outcome, cas](Databaze& db) {
        sqlite3_stmt* st = db.prikaz("UPDATE commands SET outcome=?, updated=? WHERE key=?");
        if (!st) return false;
        Vazba{st}(outcome)(cas)(key);
        return proved(st);
    });
}

// --- received SMS keys

void Journal::received_key(const std::string& key) {
    Zurnal& j = *z_;
    if (!j.zapnuto) return;
    const int64_t cas = ted();
    uprav(j, [&](PendingState& p) {
        p.received.push_back(key);
        if (p.received.size() > JOURNAL_RECEIVED_KEYS) p.received.pop_front();
    });
    podej(j, [key, cas](Databaze& db) {
        sqlite3_stmt* st = db.prikaz("INSERT OR IGNORE INTO received_keys(key, at) VALUES(?, ?)");
        if (!st) return false;
        Vazba{st}(key)(cas);
        return proved(st);
    });
}

// --- the operators' tools

static std::string id_list(const std::vector<int32_t>& ids) {
    std::string r;
    for (int32_t id : ids) r += (r.empty() ? "" : ",") + std::to_string(id);
    return r;
}

void Journal::silence(const Silence& s) {
    Zurnal& j = *z_;
    if (!j.zapnuto) return;
    const int64_t cas = ted();
    uprav(j, [&](PendingState& p) { p.silences[s.id] = s; });
    podej(j, [s, cas](Databaze& db) {
        sqlite3_stmt* st = db.prikaz(
            "INSERT OR REPLACE INTO silences(id, alarms, groups, from_s, until_s, ended_s, author, reason, source, "
            "end_handled, created, updated) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        if (!st) return false;
        Vazba{st}(s.id)(id_list(s.alarms))(id_list(s.groups))(s.from)(s.until)(s.ended)(s.author)(s.reason)(s.source)(
            s.end_handled ? 1 : 0)(s.created)(cas);
        return proved(st);
    });
}

void Journal::switch_change(const SwitchState& state, int64_t at, const std::string& source) {
    Zurnal& j = *z_;
    if (!j.zapnuto) return;
    podej(j, [state, at, source](Databaze& db) {
        sqlite3_stmt* st =
            db.prikaz("INSERT INTO switch_changes(at, off, since, until_s, source) VALUES(?, ?, ?, ?, ?)");
        if (!st) return false;
        Vazba{st}(at)(state.off ? 1 : 0)(state.since)(state.until)(source);
        return proved(st);
    });
}

void Journal::escalation(const EscalationRow& row) {
    Zurnal& j = *z_;
    if (!j.zapnuto) return;
    const int64_t cas = ted();
    podej(j, [row, cas](Databaze& db) {
        sqlite3_stmt* st = db.prikaz(
            "INSERT OR REPLACE INTO escalations(alarm_id, event_s, event_us, level, grp, due, done, updated)"
            " VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
        if (!st) return false;
        Vazba{st}(row.alarm)(row.event_s)(row.event_us)(row.level)(row.group)(row.due)(row.done)(cas);
        return proved(st);
    });
}

uint64_t Journal::silenced(const Delivery& d, int64_t silence) {
    Zurnal& j = *z_;
    if (!j.zapnuto) return 0;
    outcome(d, DORUCENI_SILENCED, "silence " + std::to_string(silence));
    const std::string key = d.key;
    return podej(j, [key, silence](Databaze& db) { return zapis_ticho(db, key, silence); });
}

// --- the fallback channel

// The change a failed delivery's history gets when another stands in for it.
static const char* const CHANGE_FALLBACK = "fallback";

void Journal::fallback(const Delivery& failed, const Delivery& stand_in) {
    Zurnal& j = *z_;
    if (!j.zapnuto) return;
    const int64_t cas = ted();
    uprav(j, [&](PendingState& p) {
        p.deliveries.emplace(stand_in.key, stand_in);
        auto it = p.deliveries.find(failed.key);
        if (it != p.deliveries.end()) it->second.fell_back = true;
    });
    const std::string key = failed.key;
    const int32_t attempts = failed.attempts;
    podej(j, [key, attempts, stand_in, cas](Databaze& db) {
        if (!vloz_doruceni(db, stand_in, DORUCENI_QUEUED, "", "", cas)) return false;
        sqlite3_stmt* st = db.prikaz("UPDATE deliveries SET fallback_of=? WHERE key=?");
        if (!st) return false;
        Vazba{st}(key)(stand_in.key);
        return proved(st) && zapis_zmenu(db, key, cas, CHANGE_FALLBACK, attempts,
                                         "falls back to " + stand_in.channel + ": " + stand_in.key);
    });
}

// The open deliveries' part in the fallback channel: a stand-in knows whom
// it stands for (and is marked so), a failed delivery that fell back knows it.
namespace {
void read_fallbacks(Databaze& db, JournalResume& r) {
    sqlite3_stmt* st = db.prikaz(
        "SELECT d.key, d.fallback_of, EXISTS(SELECT 1 FROM changes c WHERE c.delivery = d.id AND c.status = ?1)"
        " FROM deliveries d WHERE d.status IN ('queued','failed-retrying') AND d.kind = 'alarm'");
    ResetOnExit reset{st};
    if (!st) return;
    Vazba{st}(CHANGE_FALLBACK);
    std::map<std::string, std::pair<std::string, bool>> podle_klice;
    while (sqlite3_step(st) == SQLITE_ROW) {
        const std::string fallback_of = sloupec_text(st, 1);
        const bool fell_back = sqlite3_column_int(st, 2) != 0;
        if (!fallback_of.empty() || fell_back) podle_klice[sloupec_text(st, 0)] = {fallback_of, fell_back};
    }
    for (Delivery& d : r.deliveries) {
        auto it = podle_klice.find(d.key);
        if (it == podle_klice.end()) continue;
        d.fallback_of = it->second.first;
        d.fell_back = it->second.second;
        if (!d.fallback_of.empty()) d.event.marker = d.channel == "mail" ? MARKER_SMS_FAILED : MARKER_MAIL_FAILED;
    }
}
}  // namespace

// ---------------------------------------------------------------- what is under way

namespace {

// Changes what is under way (under its own lock, held only for the change).
template <class F>
void uprav(Zurnal& j, F zmena) {
    if (!j.zapnuto) return;
    MutexLock lock(j.pending_m);
    zmena(j.pending);
}

const char* const NEPROBIHA = "not under way when the journal was written again";

// The steps of prepis, each writing part of the copy `p` of what is under
// way inside its transaction, at the time `cas`; false at the first
// statement that fails.

// Runs `sql` with the values `vazby` binds.
template <class F>
bool run_statement(Databaze& db, const char* sql, F vazby) {
    sqlite3_stmt* st = db.prikaz(sql);
    if (!st) return false;
    Vazba v{st};
    vazby(v);
    return proved(st);
}

void no_values(Vazba&) {}

// An event's row, waiting for the mail or SMS worker as `mail` and `sms` say.
bool write_event(Databaze& db, const _alarm_tag& e, int32_t resend_no, const std::string& source, int64_t routed,
                 bool mail, bool sms) {
    // A row written before with the event's identity alone gets its texts and times.
    return run_statement(
               db,
               "INSERT INTO events(alarm_id, state, event_s, event_us, resend_no, source, routed, area,"
               " message, device, user, severity, atm_s, atm_us, dtm_s, dtm_us, acktm_s, acktm_us, av, dv, ackv,"
               " mail_waiting, sms_waiting, marker, target_group, level, marker_ref, origin_group)"
               " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"
               " ON CONFLICT(alarm_id, state, event_s, event_us, resend_no) DO UPDATE SET"
               " area=excluded.area, message=excluded.message, device=excluded.device, user=excluded.user,"
               " severity=excluded.severity, atm_s=excluded.atm_s, atm_us=excluded.atm_us, dtm_s=excluded.dtm_s,"
               " dtm_us=excluded.dtm_us, acktm_s=excluded.acktm_s, acktm_us=excluded.acktm_us, av=excluded.av,"
               " dv=excluded.dv, ackv=excluded.ackv",
               [&](Vazba& v) {
                   v(e.id)(e.stat)(cas_udalosti_s(e))(cas_udalosti_us(e))(resend_no)(source)(routed)(e.area)(e.msg)(
                       e.dev)(e.user)(e.sv)(e.atm[0])(e.atm[1])(e.dtm[0])(e.dtm[1])(e.acktm[0])(e.acktm[1])(e.av)(
                       e.dv)(e.ackv)(static_cast<int32_t>(mail))(static_cast<int32_t>(sms))(e.marker)(e.target_group)(
                       e.level)(e.marker_ref)(e.origin_group);
               }) &&
           ((!mail && !sms) ||
            run_statement(db,
                          "UPDATE events SET mail_waiting=?, sms_waiting=? WHERE alarm_id=? AND state=? AND event_s=?"
                          " AND event_us=? AND resend_no=?",
                          [&](Vazba& v) {
                              v(static_cast<int32_t>(mail))(static_cast<int32_t>(sms))(e.id)(e.stat)(
                                  cas_udalosti_s(e))(cas_udalosti_us(e))(resend_no);
                          }));
}

// Closes what the file holds as under way and the service does not.
bool close_what_is_not_under_way(Databaze& db, int64_t cas) {
    return run_statement(db,
                         "UPDATE deliveries SET status='suppressed', reason=?, next_try=NULL, updated=?"
                         " WHERE status IN ('queued','failed-retrying')",
                         [&](Vazba& v) { v(NEPROBIHA)(cas); }) &&
           run_statement(db,
                         "UPDATE events SET mail_waiting=0, sms_waiting=0 WHERE mail_waiting <> 0 OR sms_waiting <> 0",
                         no_values) &&
           run_statement(db, "DELETE FROM wait_list", no_values) &&
           run_statement(db, "UPDATE commands SET outcome=?, updated=? WHERE outcome='waiting for the link'",
                         [&](Vazba& v) { v(std::string("failed: ") + NEPROBIHA)(cas); });
}

bool write_cursor(Databaze& db, const PendingState& p, int64_t cas) {
    if (p.has_cursor)
        return run_statement(db, "INSERT OR REPLACE INTO cursor(k, s, us, at) VALUES(1, ?, ?, ?)",
                             [&](Vazba& v) { v(p.cursor_s)(p.cursor_us)(cas); });
    return run_statement(db, "DELETE FROM cursor", no_values);
}

bool write_waiting_events(Databaze& db, const PendingState& p, int64_t cas) {
    for (const auto& u : p.events)
        if (!write_event(db, u.second.e, repeat_no(u.second.e), u.second.source,
                         u.second.routed ? u.second.routed : cas, u.second.mail, u.second.sms))
            return false;
    return true;
}

bool write_deliveries(Databaze& db, const PendingState& p, int64_t cas) {
    for (const auto& k : p.deliveries) {
        const Delivery& d = k.second;
        const char* stav = d.attempts > 0 || d.next_try > 0 ? DORUCENI_RETRYING : DORUCENI_QUEUED;
        const bool ok =
            (d.free_text ||
             write_event(db, d.event, cislo_opakovani(d.event, d.channel), "journal", d.created, false,
                         false)) &&
            vloz_doruceni(db, d, stav, "", "", cas) &&
            run_statement(db,
                          "UPDATE deliveries SET status=?, attempts=?, next_try=?, updated=?, reason=NULL WHERE key=?",
                          [&](Vazba& v) {
                              v(stav)(d.attempts);
                              if (d.next_try) v(d.next_try);
                              else v(nullptr);
                              v(cas)(d.key);
                          });
        if (!ok) return false;
    }
    return true;
}

// The events of the last day (as the intake knows them: nothing decoded
// again after a restart is notified twice), after those written whole.
bool write_seen_events(Databaze& db, const PendingState& p) {
    for (const auto& u : p.seen)
        if (!run_statement(db,
                           "INSERT OR IGNORE INTO events(alarm_id, state, event_s, event_us, resend_no, source, routed,"
                           " mail_waiting, sms_waiting) VALUES(?,?,?,?,0,'journal',?,0,0)",
                           [&](Vazba& v) { v(u.id)(u.stat)(u.s)(u.us)(u.routed); }))
            return false;
    return true;
}

bool write_wait_list(Databaze& db, const PendingState& p) {
    for (const auto& w : p.wait_list) {
        const _alarm_tag& e = w.second;
        if (!run_statement(db,
                           "INSERT OR REPLACE INTO wait_list(alarm_id, state, area, message, device, user, severity,"
                           " atm_s, atm_us, dtm_s, dtm_us, acktm_s, acktm_us, av, dv, ackv, resends, last_sent)"
                           " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                           [&](Vazba& v) {
                               v(e.id)(e.stat)(e.area)(e.msg)(e.dev)(e.user)(e.sv)(e.atm[0])(e.atm[1])(e.dtm[0])(
                                   e.dtm[1])(e.acktm[0])(e.acktm[1])(e.av)(e.dv)(e.ackv)(e.notificaion_no)(
                                   e.last_notifiction);
                           }))
            return false;
    }
    return true;
}

bool write_waiting_commands(Databaze& db, const PendingState& p, int64_t cas) {
    for (const auto& c : p.commands) {
        const bool ok =
            run_statement(db,
                          "INSERT OR IGNORE INTO commands(key, at, updated, sender, user_id, command, line, outcome)"
                          " VALUES(?,?,?,?,?,?,?,'waiting for the link')",
                          [&](Vazba& v) {
                              v(c.first)(c.second.at)(cas)(c.second.sender)(c.second.user_id)(c.second.command)(
                                  c.second.line);
                          }) &&
            run_statement(db, "UPDATE commands SET outcome='waiting for the link', updated=? WHERE key=?",
                          [&](Vazba& v) { v(cas)(c.first); });
        if (!ok) return false;
    }
    return true;
}

// A received SMS whose delete failed stays recognised.
bool write_received_keys(Databaze& db, const PendingState& p, int64_t cas) {
    for (const std::string& k : p.received)
        if (!run_statement(db, "INSERT OR IGNORE INTO received_keys(key, at) VALUES(?, ?)",
                           [&](Vazba& v) { v(k)(cas); }))
            return false;
    return true;
}

// The silences the service keeps (those forgotten past the kept days aside).
bool write_silences(Databaze& db, const PendingState& p, int64_t cut, int64_t cas) {
    for (const auto& k : p.silences) {
        const Silence& s = k.second;
        if (s.end_handled && s.end() < cut) continue;
        if (!run_statement(db,
                           "INSERT OR REPLACE INTO silences(id, alarms, groups, from_s, until_s, ended_s, author,"
                           " reason, source, end_handled, created, updated) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
                           [&](Vazba& v) {
                               v(s.id)(id_list(s.alarms))(id_list(s.groups))(s.from)(s.until)(s.ended)(s.author)(
                                   s.reason)(s.source)(s.end_handled ? 1 : 0)(s.created)(cas);
                           }))
            return false;
    }
    return true;
}

// Writes what is under way into the database just opened: what it holds as
// under way and the service does not (a file restored from an old copy) is
// closed with a reason, and what the service has under way is written as it
// stands now. The records still queued for the writer follow it, in order.
bool prepis(Zurnal& j) {
    PendingState p;
    {
        MutexLock lock(j.pending_m);
        p = j.pending;
    }
    Databaze& db = j.db;
    const int64_t cas = ted_zapisu() + j.posun_hodin;
    const bool ok = db.exec("BEGIN IMMEDIATE") && close_what_is_not_under_way(db, cas) && write_cursor(db, p, cas) &&
                    write_waiting_events(db, p, cas) && write_deliveries(db, p, cas) && write_seen_events(db, p) &&
                    write_wait_list(db, p) && write_waiting_commands(db, p, cas) && write_received_keys(db, p, cas) &&
                    write_silences(db, p, cas - static_cast<int64_t>(j.dny) * 86400, cas);
    if (!ok || !db.exec("COMMIT")) {
        const std::string chyba = db.chyba();
        db.exec("ROLLBACK");
        vypis() << "Journal: cannot write what is under way into " << j.cesta << ": " << chyba << "\n";
        vypis_flush();
        return false;
    }
    j.log_written = true;
    vypis() << "Journal: what is under way written into " << j.cesta << " again (" << p.deliveries.size()
            << " deliveries, " << p.events.size() << " queued events, " << p.wait_list.size()
            << " alarms waiting for acknowledgement, " << p.commands.size()
            << " acknowledge commands waiting for the link, " << p.seen.size() << " events of the last day"
            << (p.has_cursor ? ", the cursor" : "") << ")\n";
    vypis_flush();
    return true;
}

}  // namespace
