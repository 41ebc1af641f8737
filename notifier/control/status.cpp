/*
 * Builds the control endpoint's two read-only views of the service: the Prometheus metrics text,
 * made from a health snapshot and the operators' status, and the status document as JSON.
 * journal_status reads the journal on an SQLite connection that each thread keeps. It reads the
 * newest deliveries on every call, and the 24 hours before the start once per path and start.
 * status_json then merges that result with the snapshot, so journal_status runs first. Both
 * outputs are appended into one string through small builder structs, and every text value in the
 * JSON passes through json_retezec.
 */
#include "status.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "../../knihovny/generalfce.h"
#include "../journal/columns.h"
#include "../journal/journal.h"
#include "../journal/reader.h"

// --- JSON strings ---

void json_retezec(std::string& out, const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // ASCII is handled one byte at a time; only bytes from 0x80 up take the UTF-8 path below.
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    // Control bytes without a short escape get the six-character form. DEL (0x7F)
                    // is at least 0x20, so it is copied as it is, which JSON allows.
                    if (c < 0x20) {
                        out += "\\u00";
                        out += hex[c >> 4];
                        out += hex[c & 0xF];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            i++;
            continue;
        }
        // A byte that starts no valid UTF-8 sequence becomes U+FFFD; a
        // character is copied as it is.
        size_t delka;
        // utf8_char reports the length at `i` in `delka`. Only a length above 1 counts as a
        // character here; a lone high byte yields the replacement escape, and the loop moves on by
        // `delka`.
        utf8_char(text, i, delka);
        if (delka > 1) {
            out.append(text, i, delka);
        } else {
            out += "\\ufffd";
        }
        i += delka;
    }
}

// --- Metrics ---

namespace {

// The index is the channel's position in the snapshot's per-channel arrays (deliveries,
// fallbacks): 0 labels mail, 1 labels sms, so the order must match theirs.
const char* const KANALY[] = {"mail", "sms"};

// Accumulates the text exposition format in `m`. Each family needs one rodina call for its HELP
// and TYPE lines before its samples, since the format expects them ahead of the samples.
struct Metriky {
    std::string m;

    void rodina(const char* jmeno, const char* typ, const char* popis) {
        m.append("# HELP ").append(jmeno).append(" ").append(popis).append("\n");
        m.append("# TYPE ").append(jmeno).append(" ").append(typ).append("\n");
    }
    // `stitky`: the labels without their braces, or empty.
    void radek(const char* jmeno, const std::string& stitky, const std::string& hodnota) {
        m.append(jmeno);
        if (!stitky.empty()) m.append("{").append(stitky).append("}");
        m.append(" ").append(hodnota).append("\n");
    }
    void radek(const char* jmeno, const std::string& stitky, int64_t hodnota) {
        radek(jmeno, stitky, std::to_string(hodnota));
    }
};

// Builds one label pair, e.g. channel="mail"; several pairs are joined with a comma by the caller.
std::string stitek(const char* jmeno, const char* hodnota) {
    return std::string(jmeno) + "=\"" + hodnota + "\"";
}

// Deliveries by outcome, the retries and the queues behind the workers.
void delivery_metrics(Metriky& m, const HealthSnapshot& s) {
    m.rodina("tervana_deliveries_total", "counter",
             "Delivery outcomes since the service started: every failed attempt, and every "
             "delivery sent, "
             "expired or suppressed.");
    // One sample per channel and outcome, 2 × POCET_VYSLEDKU lines, all under a single HELP/TYPE
    // header.
    for (int k = 0; k < 2; k++)
        for (int v = 0; v < POCET_VYSLEDKU; v++)
            m.radek(
                "tervana_deliveries_total",
                stitek("channel", KANALY[k]) + "," + stitek("outcome", nazev_vysledku(v)),
                static_cast<int64_t>(s.deliveries[static_cast<size_t>(k)][static_cast<size_t>(v)]));

    m.rodina("tervana_retries_pending", "gauge",
             "Deliveries that failed and wait for their next attempt.");
    m.radek("tervana_retries_pending", stitek("channel", "mail"),
            static_cast<int64_t>(s.retries_mail));
    m.radek("tervana_retries_pending", stitek("channel", "sms"),
            static_cast<int64_t>(s.retries_sms));

    m.rodina("tervana_queue_length", "gauge",
             "Alarm events waiting for the mail or SMS worker, and free-text SMS waiting for the "
             "SMS worker "
             "(sms_text).");
    m.radek("tervana_queue_length", stitek("queue", "mail"), static_cast<int64_t>(s.queue_mail));
    m.radek("tervana_queue_length", stitek("queue", "sms"), static_cast<int64_t>(s.queue_sms));
    m.radek("tervana_queue_length", stitek("queue", "sms_text"),
            static_cast<int64_t>(s.queue_text));
}

// How long due work has waited, and each thread since its last progress.
void waiting_metrics(Metriky& m, const HealthSnapshot& s) {
    m.rodina("tervana_queue_oldest_due_age_seconds", "gauge",
             "Seconds the oldest due entry of each queue has waited beyond its due time (events "
             "and free-text SMS from when they were queued, retries from their next attempt, "
             "journal records from when they were handed to the writer); 0 when none is due.");
    for (int q = 0; q < QUEUE_COUNT; q++)
        m.radek("tervana_queue_oldest_due_age_seconds", stitek("queue", queue_label(q)),
                s.overdue[static_cast<size_t>(q)]);

    m.rodina("tervana_thread_progress_age_seconds", "gauge",
             "Seconds since each thread last made progress (a pass, a delivery attempt, a read); "
             "NaN while the thread does not run (the link reader without a connection, the journal "
             "writer without a journal).");
    // A negative age marks a thread that is not running and is written as NaN. Otherwise the age
    // is truncated to whole seconds: 2999 ms gives 2.
    for (int t = 0; t < POCET_SMYCEK; t++) {
        const int64_t ms = s.progress_age_ms[static_cast<size_t>(t)];
        m.radek("tervana_thread_progress_age_seconds", stitek("thread", thread_label(t)),
                ms < 0 ? std::string("NaN") : std::to_string(ms / 1000));
    }
}

// The wait list, the SMS rate limit, the server queries and the link.
void intake_metrics(Metriky& m, const HealthSnapshot& s) {
    m.rodina("tervana_wait_list_length", "gauge",
             "Alarm activations waiting for an acknowledgement.");
    m.radek("tervana_wait_list_length", "", static_cast<int64_t>(s.wait_list));

    m.rodina("tervana_sms_sent_current_minute", "gauge",
             "SMS sent in the current minute of the SMS rate limit.");
    m.radek("tervana_sms_sent_current_minute", "", s.sms_minute);
    m.rodina("tervana_sms_limit_per_minute", "gauge",
             "SMS the rate limit allows per minute (smspeermin).");
    m.radek("tervana_sms_limit_per_minute", "", s.sms_limit);

    m.rodina("tervana_history_queries_total", "counter",
             "Alarm history queries to the server since the service started, by outcome.");
    m.radek("tervana_history_queries_total", stitek("outcome", "ok"),
            static_cast<int64_t>(s.queries_ok));
    m.radek("tervana_history_queries_total", stitek("outcome", "failed"),
            static_cast<int64_t>(s.queries_failed));

    m.rodina("tervana_last_successful_query_age_seconds", "gauge",
             "Seconds since the last successful alarm history query; NaN until the first one "
             "succeeded.");
    // A last_query_ok of 0 means no query has succeeded yet. The max with 0 keeps a clock that
    // stepped back from giving a negative age: now 100 and last 105 give 0.
    m.radek("tervana_last_successful_query_age_seconds", "",
            s.last_query_ok == 0 ? std::string("NaN")
                                 : std::to_string(std::max<int64_t>(0, s.now - s.last_query_ok)));

    m.rodina("tervana_link_up", "gauge",
             "1 when the server's line link could be reached at the last try, 0 when not or not "
             "tried yet.");
    // An unknown link state reports 0, like a link that is down.
    m.radek("tervana_link_up", "", s.link_known && s.link_up ? 1 : 0);

    m.rodina("tervana_notifications_disabled", "gauge",
             "1 while alarm notification is switched off at the control endpoint, else 0.");
    m.radek("tervana_notifications_disabled", "", s.disabled ? 1 : 0);
}

void health_metrics(Metriky& m, const HealthSnapshot& s) {
    m.rodina(
        "tervana_health_condition", "gauge",
        "1 while the condition is active (its fault has lasted longer than healthAfter; "
        "notifications_disabled: switched off without an expiry for longer than disabledWarnAfter), else 0.");
    // One sample per condition, so the set of label values is fixed whether or not a condition is
    // active.
    for (int p = 0; p < POCET_PODMINEK; p++)
        m.radek("tervana_health_condition", stitek("condition", nazev_podminky(p)),
                s.conditions[static_cast<size_t>(p)].active ? 1 : 0);
    m.rodina("tervana_health_condition_since_seconds", "gauge",
             "Unix time at which the active condition's fault began; 0 while the condition is not "
             "active.");
    for (int p = 0; p < POCET_PODMINEK; p++) {
        const HealthCondition& c = s.conditions[static_cast<size_t>(p)];
        m.radek("tervana_health_condition_since_seconds", stitek("condition", nazev_podminky(p)),
                c.active ? c.since : 0);
    }
}

// Silences, escalations and fallbacks.
void operator_metrics(Metriky& m, const HealthSnapshot& s, const OperatorStatus& o) {
    m.rodina("tervana_silences_active", "gauge", "Silences holding alarms back now (scheduled ones not counted).");
    m.radek("tervana_silences_active", "", static_cast<int64_t>(o.silences_active));

    m.rodina("tervana_notifications_silenced_total", "counter",
             "Deliveries a silence held back since the service started.");
    m.radek("tervana_notifications_silenced_total", "", static_cast<int64_t>(o.held));

    m.rodina("tervana_escalations_total", "counter",
             "Escalations made since the service started, by level (5+: level 5 and beyond).");
    // The last level label carries "+": with five counters the labels are 1, 2, 3, 4 and 5+. An
    // empty vector writes only the header.
    for (size_t l = 0; l < s.escalations.size(); l++) {
        const std::string level = std::to_string(l + 1) + (l + 1 == s.escalations.size() ? "+" : "");
        m.radek("tervana_escalations_total", stitek("level", level.c_str()),
                static_cast<int64_t>(s.escalations[l]));
    }

    m.rodina("tervana_fallbacks_total", "counter",
             "Deliveries that went on the other channel since the service started, by that channel "
             "(mail for a failed SMS, sms for a failed mail).");
    for (size_t k = 0; k < 2; k++)
        m.radek("tervana_fallbacks_total", stitek("to", KANALY[k]), static_cast<int64_t>(s.fallbacks[k]));
}

}  // namespace

// The families come out in a fixed order, each group's header before its samples. Reserving 4096
// bytes up front only cuts regrowth; a longer text still grows the string.
std::string metrics_text(const HealthSnapshot& s, int64_t journal_bytes, const OperatorStatus& o) {
    Metriky m;
    m.m.reserve(4096);
    delivery_metrics(m, s);
    waiting_metrics(m, s);
    intake_metrics(m, s);
    health_metrics(m, s);
    operator_metrics(m, s, o);

    m.rodina("tervana_journal_size_bytes", "gauge",
             "Bytes of the journal database and its write-ahead log; 0 without a journal.");
    m.radek("tervana_journal_size_bytes", "", journal_bytes);

    m.rodina("process_start_time_seconds", "gauge",
             "Start time of the process since unix epoch in seconds.");
    m.radek("process_start_time_seconds", "", s.started);
    // Moves the buffer out instead of copying the whole text.
    return std::move(m.m);
}

// --- The journal ---

namespace {

// The reader's connection and what it keeps between requests. Each handler
// thread of the control endpoint has its own.
struct Ctenar {
    // The connection, or null when none is open; zavri returns the struct to that state.
    sqlite3* db = nullptr;
    sqlite3_stmt* posledni = nullptr;  // the last deliveries
    sqlite3_stmt* posledni_vse = nullptr;  // ... also those without an address
    std::string cesta;                 // the database it has open
    bool nemenny = false;              // opened as immutable: there was no write-ahead log

    // The hours before the start, read once per database and start.
    bool hodiny_prectene = false;
    // The path and start that `hodiny` was read for. zavri leaves them and `hodiny` alone, so
    // reopening a connection does not force the hours to be read again.
    std::string hodiny_cesta;
    int64_t hodiny_start = 0;
    HourCounts hodiny;

    ~Ctenar() { zavri(); }
    // The cached statements are finalized before the close: sqlite3_close refuses to close a
    // connection that still has unfinalized statements.
    void zavri() {
        sqlite3_finalize(posledni);
        posledni = nullptr;
        sqlite3_finalize(posledni_vse);
        posledni_vse = nullptr;
        sqlite3_close(db);
        db = nullptr;
        cesta.clear();
    }
    // Called after a failed call on `db`, to take SQLite's message for it.
    std::string chyba() const { return db ? sqlite3_errmsg(db) : "out of memory"; }
};

Ctenar& ctenar() {
    // One instance per thread, made on first use in that thread and destroyed when the thread
    // ends, which closes its connection.
    static thread_local Ctenar c;
    return c;
}

// How the database is opened, as the journal reader does: while the service
// writes, its write-ahead log exists and the connection shares it read-only;
// without one, a read-only connection would still make the log and
// shared-memory files, so the file is read as it lies (immutable).
bool otevri(Ctenar& c, const std::string& cesta, std::string& chyba) {
    struct stat st;
    // Checked on every call, so a log that appeared since the last request is noticed.
    const bool wal = stat((cesta + "-wal").c_str(), &st) == 0;
    // An immutable connection sees nothing a writer adds: once a log
    // appears, the file is opened again.
    if (c.db && c.cesta == cesta && (!c.nemenny || !wal)) return true;
    c.zavri();
    // The writer holds its lock only for a commit or a checkpoint; the
    // endpoint answers with what it has rather than wait longer.
    if (!journal_open_read(cesta, 50, c.db, chyba)) return false;
    c.cesta = cesta;
    // Records whether the log was missing at open; the reuse test above reads it.
    c.nemenny = !wal;
    return true;
}

// The newest deliveries, by the index on their last change. Returns
// SQLITE_OK, or SQLite's code with its message in `chyba`.
int precti_posledni(Ctenar& c, bool all, std::vector<RecentDelivery>& out, std::string& chyba) {
    // A reference into the reader, so the statement prepared here is kept for later calls. There
    // is one slot per filter because the SQL differs.
    sqlite3_stmt*& st = all ? c.posledni_vse : c.posledni;
    if (!st) {
        const int rc = sqlite3_prepare_v3(
            c.db,
            (std::string("SELECT ") + JOURNAL_ROW_COLUMNS + ", text FROM deliveries" +
             (all ? "" : " WHERE NOT " + no_address_sql()) + " ORDER BY updated DESC, id DESC LIMIT ?1")
                .c_str(),
            -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
        if (rc != SQLITE_OK) {
            chyba = c.chyba();
            return rc;
        }
    }
    // The limit is bound again on each call; the row count never exceeds STATUS_DELIVERIES.
    sqlite3_bind_int(st, 1, STATUS_DELIVERIES);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const Radek r = radek_z(st);
        RecentDelivery d;
        d.time = r.updated;
        d.text = r.text;
        // A free-text SMS leaves alarm and state empty, and they come out as null in the document.
        if (!d.text) {
            d.alarm = r.alarm;
            d.state = r.state;
        }
        d.channel = r.channel;
        d.recipient = r.recipient;
        d.user = r.user;
        d.outcome = r.status;
        d.attempts = r.attempts;
        const bool held = d.outcome == DORUCENI_SILENCED;
        // For suppressed and silenced deliveries the stored reason is shown; for every other
        // outcome, the last attempt's error.
        d.error = d.outcome == DORUCENI_SUPPRESSED || held ? r.reason : r.last_error;
        // A silenced delivery without a reason still names its silence, e.g. "silence 3".
        if (held && d.error.empty() && r.silence) d.error = "silence " + std::to_string(*r.silence);
        if (!d.text) d.mark = repeat_mark(r.repeat);
        // Read by position: a change to the SELECT's column list moves this column.
        d.message = sloupec(st, 16);
        out.push_back(std::move(d));
    }
    // Rows read before a failing step stay in `out`. The reset lets the kept statement run again
    // next time.
    if (rc != SQLITE_DONE) chyba = c.chyba();
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// The outcome a delivery's state counts as in the chart; -1 for one still queued.
int vysledek_stavu(const std::string& stav) {
    if (stav == DORUCENI_SENT) return VYSLEDEK_SENT;
    if (stav == DORUCENI_RETRYING) return VYSLEDEK_FAILED;
    if (stav == DORUCENI_EXPIRED) return VYSLEDEK_EXPIRED;
    if (stav == DORUCENI_SUPPRESSED) return VYSLEDEK_SUPPRESSED;
    return -1;
}

// The deliveries last changed in the 24 hours before `started`, per hour
// and outcome. Returns as precti_posledni.
int precti_hodiny(Ctenar& c, int64_t started, HourCounts& out, std::string& chyba) {
    // Prepared and finalized within this call, unlike the kept statements, because the hours are
    // read only once per start.
    sqlite3_stmt* st = nullptr;
    // Integer division groups rows by hour number. The window is [started − 86400, started): with
    // started = 90000 it covers updated from 3600 to 89999, and updated 7205 falls in hour 2.
    int rc = sqlite3_prepare_v2(c.db,
                                "SELECT updated / 3600, status, count(*) FROM deliveries"
                                " WHERE updated >= ?1 AND updated < ?2 GROUP BY 1, 2",
                                -1, &st, nullptr);
    if (rc != SQLITE_OK) {
        chyba = c.chyba();
        sqlite3_finalize(st);
        return rc;
    }
    sqlite3_bind_int64(st, 1, started - 24 * 3600);
    sqlite3_bind_int64(st, 2, started);
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const int v = vysledek_stavu(sloupec_text(st, 1));
        // The map's operator[] creates a zeroed array for an hour not seen yet before adding the
        // count.
        if (v >= 0)
            out[sqlite3_column_int64(st, 0)][static_cast<size_t>(v)] +=
                static_cast<uint32_t>(sqlite3_column_int64(st, 2));
    }
    if (rc != SQLITE_DONE) chyba = c.chyba();
    sqlite3_finalize(st);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace

// An empty db_path means the journal's own file. When both are empty, the connection is closed and
// the result stays with `on` false and nothing read.
JournalStatus journal_status(const Journal& journal, int64_t started, const std::string& db_path, bool all) {
    std::string cesta = db_path;
    if (cesta.empty()) cesta = journal.path();
    Ctenar& c = ctenar();
    JournalStatus j;
    if (cesta.empty()) {
        c.zavri();
        return j;
    }
    j.on = true;
    // Decided before opening: the hours are needed when none were read yet or when the path or
    // start differs from the cached ones.
    const bool znovu = !c.hodiny_prectene || c.hodiny_cesta != cesta || c.hodiny_start != started;
    if (otevri(c, cesta, j.error)) {
        std::string chyba;
        // The hours are tried only after the recent deliveries have been read without error.
        int rc = precti_posledni(c, all, j.recent, chyba);
        if (rc == SQLITE_OK && znovu) {
            // Read into a local map, so a failed read leaves the cached hours as they were.
            HourCounts hodiny;
            rc = precti_hodiny(c, started, hodiny, chyba);
            if (rc == SQLITE_OK) {
                c.hodiny = std::move(hodiny);
                c.hodiny_prectene = true;
                c.hodiny_cesta = cesta;
                c.hodiny_start = started;
            }
        }
        if (rc != SQLITE_OK) {
            j.error = "cannot read " + cesta + ": " + chyba;
            // Anything but a busy database may be a file replaced under the
            // connection: the next request opens it again.
            if ((rc & 0xff) != SQLITE_BUSY) c.zavri();
        }
    }
    // Cached hours are shown only when they belong to this path and start. After a failed read for
    // a new start, before_start stays empty.
    if (c.hodiny_prectene && c.hodiny_cesta == cesta && c.hodiny_start == started)
        j.before_start = c.hodiny;
    return j;
}

// --- The status document ---

namespace {

// Builds the JSON by appending to `d`. klic reads d's last character, so `d` must not be empty
// when it is called; status_json writes '{' first.
struct Dokument {
    std::string d;
    void text(const std::string& t) {
        d += '"';
        json_retezec(d, t);
        d += '"';
    }
    // ,"name":  (no comma before the first member of an object)
    void klic(const char* jmeno) {
        // Example: after {"now":1, klic("started") appends ,"started": ; right after { or [ no
        // comma is added. A closed nested object ends in }, so the member after it does get its
        // comma.
        if (d.back() != '{' && d.back() != '[') d += ',';
        d += '"';
        d += jmeno;
        d += "\":";
    }
    void cislo(const char* jmeno, int64_t v) {
        klic(jmeno);
        d += std::to_string(v);
    }
    void retezec(const char* jmeno, const std::string& t) {
        klic(jmeno);
        text(t);
    }
    void pravda(const char* jmeno, bool v) {
        klic(jmeno);
        d += v ? "true" : "false";
    }
    void volitelne(const char* jmeno, const std::optional<int64_t>& v) {
        klic(jmeno);
        // An empty optional is written as JSON null.
        d += v ? std::to_string(*v) : "null";
    }
};

void conditions_json(Dokument& o, const HealthSnapshot& s) {
    o.klic("conditions");
    o.d += '[';
    for (int p = 0; p < POCET_PODMINEK; p++) {
        const HealthCondition& c = s.conditions[static_cast<size_t>(p)];
        // Array elements get their commas here, because klic only separates members inside an
        // object.
        if (p > 0) o.d += ',';
        o.d += '{';
        o.retezec("name", nazev_podminky(p));
        // A condition without its own text shows the generic description popis_podminky gives.
        o.retezec("text", c.text.empty() ? popis_podminky(p) : c.text);
        o.pravda("active", c.active);
        o.cislo("since", c.since);
        o.d += '}';
    }
    o.d += ']';
}

// The cursor, the link, the queues, the threads and the SMS limit.
void service_json(Dokument& o, const HealthSnapshot& s) {
    o.cislo("lastQuery", s.last_query_ok);
    o.cislo("cursor", s.cursor_s);
    o.cislo("cursorUs", s.cursor_us);
    // Three-valued: unknown until the link has been tried, then up or down.
    o.retezec("link", !s.link_known ? "unknown" : s.link_up ? "up" : "down");
    o.klic("queues");
    o.d += '{';
    o.cislo("mail", static_cast<int64_t>(s.queue_mail));
    o.cislo("sms", static_cast<int64_t>(s.queue_sms));
    o.cislo("text", static_cast<int64_t>(s.queue_text));
    o.d += '}';
    o.klic("retries");
    o.d += '{';
    o.cislo("mail", static_cast<int64_t>(s.retries_mail));
    o.cislo("sms", static_cast<int64_t>(s.retries_sms));
    o.d += '}';
    o.klic("overdue");
    o.d += '{';
    for (int q = 0; q < QUEUE_COUNT; q++) o.cislo(queue_label(q), s.overdue[static_cast<size_t>(q)]);
    o.d += '}';
    o.klic("threads");
    o.d += '{';
    for (int t = 0; t < POCET_SMYCEK; t++) {
        const int64_t ms = s.progress_age_ms[static_cast<size_t>(t)];
        // A thread that is not running gives null; otherwise its age in whole seconds.
        o.volitelne(thread_label(t), ms < 0 ? std::nullopt : std::optional<int64_t>(ms / 1000));
    }
    o.d += '}';
    o.cislo("waitList", static_cast<int64_t>(s.wait_list));
    o.klic("sms");
    o.d += '{';
    o.cislo("minute", s.sms_minute);
    o.cislo("limit", s.sms_limit);
    o.d += '}';
    o.pravda("disabled", s.disabled);
    // The global switch: off since when, until when (0: until switched on).
    o.klic("switch");
    o.d += '{';
    o.pravda("off", s.disabled);
    // While notifications are on, since and until are written as 0, so values left in the snapshot
    // do not show.
    o.cislo("since", s.disabled ? s.disabled_since : 0);
    o.cislo("until", s.disabled ? s.disabled_until : 0);
    o.d += '}';
}

// The outcomes per hour: since the start from the counters, before it from
// the journal.
void hours_json(Dokument& o, const HealthSnapshot& s, const JournalStatus& j) {
    o.klic("hours");
    o.d += '[';
    for (size_t i = 0; i < s.hours.size(); i++) {
        // Hour i of the snapshot is hour number first_hour + i. With first_hour 480000 and i 0,
        // the start written is 1728000000.
        const int64_t hodina = s.first_hour + static_cast<int64_t>(i);
        // A copy, so the journal's counts are added without touching the snapshot.
        std::array<uint32_t, POCET_VYSLEDKU> pocty = s.hours[i];
        const auto drive = j.before_start.find(hodina);
        // Only hours inside the snapshot's range receive journal counts; journal hours outside
        // that range are not shown.
        if (drive != j.before_start.end())
            for (size_t v = 0; v < pocty.size(); v++) pocty[v] += drive->second[v];
        if (i > 0) o.d += ',';
        o.d += '{';
        o.cislo("start", hodina * 3600);
        for (int v = 0; v < POCET_VYSLEDKU; v++)
            o.cislo(nazev_vysledku(v), pocty[static_cast<size_t>(v)]);
        o.d += '}';
    }
    o.d += ']';
}

void deliveries_json(Dokument& o, const JournalStatus& j) {
    o.klic("deliveries");
    o.d += '[';
    for (size_t i = 0; i < j.recent.size(); i++) {
        const RecentDelivery& r = j.recent[i];
        if (i > 0) o.d += ',';
        o.d += '{';
        o.cislo("time", r.time);
        o.volitelne("alarm", r.alarm);
        o.volitelne("state", r.state);
        o.retezec("kind", r.text ? "text" : "alarm");
        o.retezec("channel", r.channel);
        o.retezec("recipient", r.recipient);
        o.retezec("user", r.user);
        o.retezec("message", r.message);
        o.retezec("outcome", r.outcome);
        o.cislo("attempts", r.attempts);
        o.retezec("error", r.error);
        o.retezec("mark", r.mark);
        o.d += '}';
    }
    o.d += ']';
}

// Writes a bare array of numbers under `jmeno`; an empty vector gives [].
void ids_json(Dokument& o, const char* jmeno, const std::vector<int32_t>& ids) {
    o.klic(jmeno);
    o.d += '[';
    for (size_t i = 0; i < ids.size(); i++) {
        if (i > 0) o.d += ',';
        o.d += std::to_string(ids[i]);
    }
    o.d += ']';
}

// The silences active and scheduled and the escalations due (the switch is
// the snapshot's).
void operators_json(Dokument& o, const OperatorStatus& op) {
    o.klic("silences");
    o.d += '[';
    for (const Silence& s : op.silences) {
        // The first element follows '[' directly; every later one follows '}' and gets a comma.
        if (o.d.back() != '[') o.d += ',';
        o.d += '{';
        o.cislo("id", s.id);
        ids_json(o, "alarms", s.alarms);
        ids_json(o, "groups", s.groups);
        o.cislo("from", s.from);
        // The end is Silence::end(), not a stored field.
        o.cislo("until", s.end());
        o.retezec("author", s.author);
        o.retezec("reason", s.reason);
        o.retezec("source", s.source);
        o.d += '}';
    }
    o.d += ']';
    o.klic("escalations");
    o.d += '[';
    for (const PendingEscalation& e : op.escalations) {
        if (o.d.back() != '[') o.d += ',';
        o.d += '{';
        o.cislo("alarm", e.alarm);
        o.cislo("level", e.level);
        o.cislo("fromGroup", e.from_group);
        o.cislo("toGroup", e.to_group);
        o.cislo("due", e.due);
        o.pravda("held", e.held);
        o.d += '}';
    }
    o.d += ']';
}

}  // namespace

// The reservation allows roughly 256 bytes per delivery on top of the fixed part. The members come
// in a fixed order, and the document ends with a newline.
std::string status_json(const HealthSnapshot& s, const JournalStatus& j, const OperatorStatus& op) {
    Dokument o;
    o.d.reserve(4096 + j.recent.size() * 256);
    o.d += '{';
    o.cislo("now", s.now);
    o.cislo("started", s.started);
    o.cislo("healthAfter", s.after);

    conditions_json(o, s);
    service_json(o, s);
    hours_json(o, s, j);
    deliveries_json(o, j);
    operators_json(o, op);

    o.retezec("journal", j.on ? "on" : "off");
    // journalError is present only when a read failed, so a reader must treat it as optional.
    if (!j.error.empty()) o.retezec("journalError", j.error);
    o.d += "}\n";
    return std::move(o.d);
}
