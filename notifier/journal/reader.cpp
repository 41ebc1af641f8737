#include "reader.h"

#include <fcntl.h>
#include <json/json.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>
#include <string_view>

#include "../../knihovny/generalfce.h"
#include "columns.h"
#include "journal.h"

namespace {

const char* const VYCHOZI_KONFIGURACE = "/etc/tervana/tervana.conf";
const char* const VYCHOZI_SLOZKA = "/var/lib/tervana";

const char* const POUZITI =
    "Usage: tervana-journal [--alarm ID] [--since TIME] [--failed] [--silenced]\n"
    "                       [--escalated] [--user NAME] [--all] [--limit N] [--json]\n"
    "                       [-c FILE | --db FILE]\n";
const char* const POPIS =
    "Shows the last deliveries of the delivery journal, oldest first: when the\n"
    "delivery last changed, the alarm, its state, the channel, the recipient, the\n"
    "outcome (\"silenced: silence N\" for one a silence held back), the attempts\n"
    "made, what marks the service's own repeat of an event (\"escalated L1\",\n"
    "\"after silence N\", \"for a failed SMS\") and the last error. Deliveries\n"
    "suppressed only because the user has no address are left out (--all shows them).\n"
    "  --alarm ID    only the deliveries of this alarm\n"
    "  --since TIME  only the deliveries changed in the last TIME: seconds, or a\n"
    "                number with a unit s, m, h or d (90, 30m, 2h, 7d)\n"
    "  --failed      only the failed deliveries (still retrying, or expired)\n"
    "  --silenced    only the deliveries a silence held back\n"
    "  --escalated   only the deliveries of escalations\n"
    "  --all         also the deliveries suppressed because the user has no\n"
    "                address for the channel\n"
    "  --user NAME   only the deliveries to this user\n"
    "  --limit N     the newest N deliveries (default 50; with --since every\n"
    "                delivery in the range); 0 shows all\n"
    "  --json        one JSON array of objects instead of the table\n"
    "  -c FILE       the service configuration (default /etc/tervana/tervana.conf);\n"
    "                journal.db is read from its stateFolder (default /var/lib/tervana)\n"
    "  --db FILE     the journal database itself\n"
    "  -h, --help    this help\n"
    "The database is only read, also while the service writes to it.\n"
    "Exit status: 0 shown (also when nothing matched), 2 bad usage or no readable journal.\n";

// The state as the alarm mails name it.
const char* slovo_stavu(const Radek& r) {
    if (r.text) return "text";
    if (!r.state || *r.state < INT_MIN || *r.state > INT_MAX) return "-";
    return state_word(static_cast<int>(*r.state));
}

// "sent", "suppressed: too old", "silenced: silence 3"
void vysledek(const Radek& r, std::string& v) {
    v.assign(r.status);
    const bool silenced = r.status == DORUCENI_SILENCED;
    if (r.status != DORUCENI_SUPPRESSED && !silenced) return;
    if (!r.reason.empty())
        v.append(": ").append(r.reason);
    else if (silenced && r.silence)
        v.append(": silence ").append(std::to_string(*r.silence));
}

// Local times "YYYY-MM-DD HH:MM:SS". Rows come in time order, so the date
// and minute of the previous row mostly serve again and only the seconds are
// new. (A zone offset with seconds, a local mean time of old, is never kept.)
struct MistniCas {
    int64_t minuta = LLONG_MIN;
    std::string zacatek;  // "YYYY-MM-DD HH:MM:" of that minute

    void operator()(int64_t s, std::string& v) {
        const int64_t sekunda = (s % 60 + 60) % 60;
        if (s - sekunda != minuta) {
            const time_t t = static_cast<time_t>(s - sekunda);
            struct tm tm;
            char buf[64];
            if (!localtime_r(&t, &tm) || strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:", &tm) == 0) {
                v = std::to_string(s);
                return;
            }
            if (tm.tm_sec != 0) {
                const time_t cely = static_cast<time_t>(s);
                const bool ok = localtime_r(&cely, &tm) &&
                                strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) != 0;
                v = ok ? std::string(buf) : std::to_string(s);
                return;
            }
            minuta = s - sekunda;
            zacatek = buf;
        }
        v.assign(zacatek);
        v += static_cast<char>('0' + sekunda / 10);
        v += static_cast<char>('0' + sekunda % 10);
    }
    std::string operator()(int64_t s) {
        std::string v;
        (*this)(s, v);
        return v;
    }
};

// A recipient or an error comes from files and programs outside our hands:
// a line end would break the table and an escape sequence would reach the
// operator's terminal, so control characters (also the two-byte C1 ones)
// show as a blank. `s` is appended to `v`.
void bez_ridicich(std::string_view s, std::string& v) {
    auto podezrely = [](char ch) {
        const unsigned char c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7f || c == 0xc2;
    };
    if (std::none_of(s.begin(), s.end(), podezrely)) {
        v.append(s);
        return;
    }
    for (size_t i = 0; i < s.size(); i++) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) {
            v += ' ';
        } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
            v += ' ';
            i++;
        } else {
            v += static_cast<char>(c);
        }
    }
}

// Width on the terminal in characters: UTF-8 continuation bytes take none.
size_t sirka(std::string_view s) {
    size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) n++;
    return n;
}

// --- the table

const size_t SLOUPCU = 9;
using Bunky = std::array<std::string, SLOUPCU>;
using Pohled = std::array<std::string_view, SLOUPCU>;
const Pohled HLAVICKA = {"TIME",    "ALARM",    "STATE", "CHANNEL",   "RECIPIENT",
                         "OUTCOME", "ATTEMPTS", "MARK",  "LAST ERROR"};
const bool VPRAVO[SLOUPCU] = {false, true, false, false, false, false, true, false, false};

// The cells of a row, into `b` (its strings are reused from row to row).
void bunky(const Radek& r, MistniCas& cas, Bunky& b) {
    cas(r.updated, b[0]);
    b[1] = r.text || !r.alarm ? "-" : std::to_string(*r.alarm);
    b[2] = slovo_stavu(r);
    b[3].clear();
    bez_ridicich(r.channel, b[3]);
    b[4].clear();
    if (r.recipient.empty()) {
        b[4] = "(user ";
        bez_ridicich(r.user, b[4]);
        b[4] += ')';
    } else {
        bez_ridicich(r.recipient, b[4]);
    }
    std::string outcome;
    vysledek(r, outcome);
    b[5].clear();
    bez_ridicich(outcome, b[5]);
    b[6] = std::to_string(r.attempts);
    b[7] = r.text ? "" : repeat_mark(r.repeat);
    if (b[7].empty()) b[7] = "-";
    b[8].clear();
    bez_ridicich(r.last_error, b[8]);
}

Pohled pohled(const Bunky& b) {
    Pohled p;
    for (size_t i = 0; i < SLOUPCU; i++) p[i] = b[i];
    return p;
}

void rozsir(std::array<size_t, SLOUPCU>& sirky, const Pohled& b) {
    for (size_t i = 0; i < SLOUPCU; i++) sirky[i] = std::max(sirky[i], sirka(b[i]));
}

// One line appended to `line`. The last column is not padded, and without
// it the one before it is not either, so no line ends in blanks.
void radek_tabulky(std::string& line, const std::array<size_t, SLOUPCU>& sirky, const Pohled& b) {
    const bool posledni = !b[SLOUPCU - 1].empty();
    for (size_t i = 0; i + 1 < SLOUPCU; i++) {
        if (i > 0) line += "  ";
        const size_t doplnit = sirky[i] - sirka(b[i]);
        if (VPRAVO[i]) line.append(doplnit, ' ');
        line += b[i];
        if (!VPRAVO[i] && (posledni || i + 2 < SLOUPCU)) line.append(doplnit, ' ');
    }
    if (posledni) line.append("  ").append(b[SLOUPCU - 1]);
    line += '\n';
}

// The rows kept for printing, one after another in one buffer: the cells of
// a row each end with a zero byte, which no cell holds (it is a control
// character).
void drz(std::string& drzene, const Pohled& b) {
    for (std::string_view c : b) drzene.append(c) += '\0';
}

Pohled z_drzenych(const std::string& drzene, size_t& pozice) {
    Pohled b;
    for (std::string_view& c : b) {
        const size_t konec = drzene.find('\0', pozice);
        c = std::string_view(drzene).substr(pozice, konec - pozice);
        pozice = konec + 1;
    }
    return b;
}

// --- JSON

Json::Value text_json(std::string_view s) { return Json::Value(s.data(), s.data() + s.size()); }

// The object of a row, into `o` (its members are reused from row to row).
void objekt(const Radek& r, MistniCas& cas, Json::Value& o) {
    std::string outcome;
    vysledek(r, outcome);
    o["time"] = cas(r.updated);
    o["updated"] = Json::Int64(r.updated);
    o["created"] = Json::Int64(r.created);
    o["key"] = text_json(r.key);
    o["alarm_id"] = r.text || !r.alarm ? Json::Value() : Json::Value(Json::Int64(*r.alarm));
    o["state"] = slovo_stavu(r);
    o["channel"] = text_json(r.channel);
    o["recipient"] = text_json(r.recipient);
    o["user"] = text_json(r.user);
    o["outcome"] = outcome;
    o["status"] = text_json(r.status);
    o["reason"] = r.reason.empty() ? Json::Value() : text_json(r.reason);
    o["attempts"] = Json::Int64(r.attempts);
    const std::string mark = r.text ? "" : repeat_mark(r.repeat);
    o["mark"] = mark.empty() ? Json::Value() : Json::Value(mark);
    o["silence"] = r.silence ? Json::Value(Json::Int64(*r.silence)) : Json::Value();
    o["last_error"] = r.last_error.empty() ? Json::Value() : text_json(r.last_error);
}

// --- the database

struct Spojeni {
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    ~Spojeni() {
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    std::string chyba() const { return db ? sqlite3_errmsg(db) : "out of memory"; }
};

// Runs the statement from its start and hands each row's number (from 0)
// to `kazdy`, which reads the row with radek_z(s.st) if it needs it.
template <class F>
bool projdi(Spojeni& s, F kazdy, std::string& error) {
    sqlite3_reset(s.st);
    int rc;
    for (size_t i = 0; (rc = sqlite3_step(s.st)) == SQLITE_ROW; i++) kazdy(i);
    if (rc == SQLITE_DONE) return true;
    error = s.chyba();
    return false;
}

bool bind_text(sqlite3_stmt* st, const char* name, const std::string& v) {
    const int i = sqlite3_bind_parameter_index(st, name);
    return i == 0 || sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()),
                                       SQLITE_TRANSIENT) == SQLITE_OK;
}

bool bind_int(sqlite3_stmt* st, const char* name, int64_t v) {
    const int i = sqlite3_bind_parameter_index(st, name);
    return i == 0 || sqlite3_bind_int64(st, i, v) == SQLITE_OK;
}

// Opens the journal and prepares the statement of `q`, its parameters bound.
bool prepare_query(Spojeni& s, const std::string& db_path, const JournalQuery& q, int64_t now,
                   std::string& error) {
    // The service's writer may be checkpointing; a reader waits for it a while.
    if (!journal_open_read(db_path, 5000, s.db, error)) return false;
    // A journal the service has not opened since before version 4 has no
    // silence column yet; its rows read as held by none.
    sqlite3_stmt* zkouska = nullptr;
    const bool silence_column =
        sqlite3_prepare_v2(s.db, "SELECT silence FROM deliveries LIMIT 0", -1, &zkouska, nullptr) == SQLITE_OK;
    sqlite3_finalize(zkouska);
    if (sqlite3_prepare_v2(s.db, journal_sql(q, silence_column).c_str(), -1, &s.st, nullptr) != SQLITE_OK) {
        const std::string duvod = s.chyba();
        error = duvod.rfind("no such", 0) == 0
                    ? db_path + " is not a delivery journal (" + duvod + ")"
                    : "cannot read " + db_path + ": " + duvod;
        return false;
    }
    const int64_t od = !q.since ? 0 : now >= *q.since ? now - *q.since : LLONG_MIN;
    if (!bind_int(s.st, ":alarm", q.alarm.value_or(0)) ||
        !bind_text(s.st, ":user", q.user.value_or("")) || !bind_int(s.st, ":from", od) ||
        !bind_int(s.st, ":limit", q.limit)) {
        error = "cannot read " + db_path + ": " + s.chyba();
        return false;
    }
    return true;
}

// The rows as one JSON array, an object a line.
bool print_json(Spojeni& s, MistniCas& cas, std::ostream& out, std::string& error) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    const std::unique_ptr<Json::StreamWriter> w(b.newStreamWriter());
    Json::Value o(Json::objectValue);
    bool prvni = true;
    const bool ok = projdi(
        s,
        [&](size_t) {
            out << (prvni ? "[\n" : ",\n");
            prvni = false;
            objekt(radek_z(s.st), cas, o);
            w->write(o, &out);
        },
        error);
    out << (prvni ? "[]\n" : "\n]\n");
    return ok;
}

using Sirky = std::array<size_t, SLOUPCU>;

// Reads every row once for the column widths, keeping the first `drzet`
// of them in `drzene`; `pocet` rows in all.
bool measure_table(Spojeni& s, MistniCas& cas, size_t drzet, Sirky& sirky, std::string& drzene, size_t& pocet,
                   std::string& error) {
    rozsir(sirky, HLAVICKA);
    Bunky b;
    return sqlite3_exec(s.db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
           projdi(
               s,
               [&](size_t i) {
                   bunky(radek_z(s.st), cas, b);
                   const Pohled p = pohled(b);
                   rozsir(sirky, p);
                   if (i < drzet) drz(drzene, p);
                   pocet++;
               },
               error);
}

// The heading, the rows kept, and the rows beyond them read a second time.
bool write_table(Spojeni& s, MistniCas& cas, size_t drzet, const Sirky& sirky, const std::string& drzene,
                 size_t pocet, std::ostream& out, std::string& error) {
    // Written in blocks: a write per line would cost more than the line.
    std::string blok;
    auto pis = [&](const Pohled& p) {
        radek_tabulky(blok, sirky, p);
        if (blok.size() < 65536) return;
        out.write(blok.data(), static_cast<std::streamsize>(blok.size()));
        blok.clear();
    };
    pis(HLAVICKA);
    if (pocet == 0) blok += "(no deliveries)\n";
    for (size_t pozice = 0; pozice < drzene.size();) pis(z_drzenych(drzene, pozice));
    bool ok = true;
    Bunky b;
    if (pocet > drzet)
        ok = projdi(
            s,
            [&](size_t i) {
                if (i < drzet) return;
                bunky(radek_z(s.st), cas, b);
                pis(pohled(b));
            },
            error);
    out.write(blok.data(), static_cast<std::streamsize>(blok.size()));
    return ok;
}

// The column widths need every row before the first line. The rows of an
// ordinary listing are kept from the one read that measures them; a longer
// one is read a second time (within the same read transaction, so both
// reads see the same rows however the service writes meanwhile) rather than
// held in memory whole.
bool print_table(Spojeni& s, MistniCas& cas, size_t drzet, std::ostream& out, std::string& error) {
    Sirky sirky{};
    std::string drzene;
    size_t pocet = 0;
    return measure_table(s, cas, drzet, sirky, drzene, pocet, error) &&
           write_table(s, cas, drzet, sirky, drzene, pocet, out, error);
}

// --- options

bool cele_cislo(const std::string& text, int64_t min, int64_t max, int64_t& out) {
    if (text.empty() || text.size() > 20) return false;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return false;
    for (size_t k = i; k < text.size(); k++)
        if (text[k] < '0' || text[k] > '9') return false;
    errno = 0;
    char* konec = nullptr;
    const long long v = strtoll(text.c_str(), &konec, 10);
    if (errno != 0 || *konec != '\0' || v < min || v > max) return false;
    out = v;
    return true;
}

bool citelny_soubor(const std::string& path, std::string& error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        error = strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "not a file";
        return false;
    }
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        error = strerror(errno);
        return false;
    }
    close(fd);
    return true;
}

}  // namespace

// How the database is opened. While the service has it open, its WAL file
// exists and the reader shares it read-only. Without one nobody writes: a
// read-only connection would still make the WAL and shared-memory files,
// owned by whoever runs the reader, which the service may then be unable to
// write. So the file is read as it lies ("immutable": no locks, no side
// files). Should the service start meanwhile, it writes into its new WAL and
// leaves the file itself alone until its writer checkpoints the log.
std::string journal_read_address(const std::string& path) {
    struct stat st;
    if (stat((path + "-wal").c_str(), &st) == 0) return path;
    static const char* const HEX = "0123456789ABCDEF";
    std::string uri = "file:";
    for (char ch : path) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (isalnum(c) || strchr("/._-~", c)) {
            uri += ch;
        } else {
            uri += '%';
            uri += HEX[c >> 4];
            uri += HEX[c & 15];
        }
    }
    return uri + "?immutable=1";
}

bool journal_open_read(const std::string& path, int busy_ms, sqlite3*& db, std::string& error) {
    const int flagy = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(journal_read_address(path).c_str(), &db, flagy, nullptr) != SQLITE_OK) {
        error = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        db = nullptr;
        return false;
    }
    sqlite3_busy_timeout(db, busy_ms);
    return true;
}


bool journal_duration(const std::string& text, int64_t& seconds) {
    static const std::map<char, int64_t> jednotky = {
        {'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
    std::string cislo = text;
    int64_t nasobek = 1;
    if (!cislo.empty() && jednotky.count(cislo.back())) {
        nasobek = jednotky.at(cislo.back());
        cislo.pop_back();
    }
    int64_t v;
    if (cislo.empty() || cislo[0] == '-' || !cele_cislo(cislo, 0, LLONG_MAX, v) ||
        v > LLONG_MAX / nasobek)
        return false;
    seconds = v * nasobek;
    return true;
}

const char* const NO_ADDRESS_REASONS[2] = {"user has no mail address", "user has no number"};

std::string no_address_sql() {
    return std::string("(status = '") + DORUCENI_SUPPRESSED + "' AND reason IN ('" + NO_ADDRESS_REASONS[0] +
           "', '" + NO_ADDRESS_REASONS[1] + "'))";
}

std::string repeat_mark(int64_t repeat) {
    if (repeat < 100000) return "";
    const int64_t own = repeat % 100000;
    switch (repeat / 100000) {
        case MARKER_AFTER_SILENCE: return "after silence " + std::to_string(own);
        case MARKER_ESCALATED: return "escalated L" + std::to_string(own);
        case MARKER_SMS_FAILED: return "for a failed SMS";
        case MARKER_MAIL_FAILED: return "for a failed mail";
        default: return "";
    }
}

const char* const JOURNAL_ROW_COLUMNS =
    "id, key, created, updated, kind, alarm_id, state, channel, recipient, user_name, status,"
    " reason, attempts, last_error, resend_no, silence";

Radek radek_z(sqlite3_stmt* st) {
    Radek r;
    r.key = sloupec(st, 1);
    r.created = sqlite3_column_int64(st, 2);
    r.updated = sqlite3_column_int64(st, 3);
    r.text = sloupec(st, 4) == "text";
    r.alarm = sloupec_cislo(st, 5);
    r.state = sloupec_cislo(st, 6);
    r.channel = sloupec(st, 7);
    r.recipient = sloupec(st, 8);
    r.user = sloupec(st, 9);
    r.status = sloupec(st, 10);
    r.reason = sloupec(st, 11);
    r.attempts = sqlite3_column_int64(st, 12);
    r.last_error = sloupec(st, 13);
    r.repeat = sqlite3_column_int64(st, 14);
    r.silence = sloupec_cislo(st, 15);
    return r;
}

std::string journal_sql(const JournalQuery& q, bool silence_column) {
    std::string where;
    auto pridej = [&where](const std::string& podminka) {
        where += (where.empty() ? " WHERE " : " AND ") + podminka;
    };
    if (q.alarm) pridej("alarm_id = :alarm");
    if (q.user) pridej("user_name = :user");
    if (q.failed)
        pridej(std::string("status IN ('") + DORUCENI_RETRYING + "', '" + DORUCENI_EXPIRED + "')");
    if (q.silenced) pridej(std::string("status = '") + DORUCENI_SILENCED + "'");
    if (q.escalated)
        pridej("resend_no BETWEEN " + std::to_string(MARKER_ESCALATED * 100000 + 1) + " AND " +
               std::to_string(MARKER_ESCALATED * 100000 + 99999));
    if (!q.all) pridej("NOT " + no_address_sql());
    if (q.since) pridej("updated >= :from");
    std::string sloupce = JOURNAL_ROW_COLUMNS;
    if (!silence_column) sloupce.replace(sloupce.rfind("silence"), 7, "NULL AS silence");
    const std::string vyber = "SELECT " + sloupce + " FROM deliveries" + where;
    // The newest rows come from the index read backwards; only those few are
    // put back in time order.
    if (q.limit > 0)
        return "SELECT * FROM (" + vyber +
               " ORDER BY updated DESC, id DESC LIMIT :limit) ORDER BY updated, id";
    return vyber + " ORDER BY updated, id";
}

bool journal_print(const std::string& db_path, const JournalQuery& q, int64_t now, bool json,
                   std::ostream& out, std::string& error) {
    std::string proc;
    if (!citelny_soubor(db_path, proc)) {
        error = "no readable journal at " + db_path + ": " + proc;
        return false;
    }
    Spojeni s;
    if (!prepare_query(s, db_path, q, now, error)) return false;
    MistniCas cas;
    const bool ok = json ? print_json(s, cas, out, error) : print_table(s, cas, q.rows_held, out, error);
    if (!ok) error = "cannot read " + db_path + ": " + (error.empty() ? s.chyba() : error);
    return ok;
}

namespace {

// What the command line of tervana-journal asks for.
struct CommandLine {
    JournalQuery q;
    bool json = false, limit_dan = false, help = false;
    std::optional<std::string> konfigurace, databaze;
};

}  // namespace

// Takes the option at args[i] and its value (`--name=value`, or the next
// argument, which `i` then moves past). Returns what is wrong, empty when
// nothing is.
static std::string take_option(const std::vector<std::string>& args, size_t& i, std::string& volba,
                               std::string& hodnota) {
    volba = args[i];
    std::optional<std::string> pripojena;  // --name=value
    const size_t rovnitko = volba.find('=');
    if (volba.rfind("--", 0) == 0 && rovnitko != std::string::npos) {
        pripojena = volba.substr(rovnitko + 1);
        volba.erase(rovnitko);
    }
    auto vezmi = [&]() {
        if (pripojena)
            hodnota = *pripojena;
        else if (i + 1 < args.size())
            hodnota = args[++i];
        else
            return false;
        return true;
    };
    const bool s_hodnotou = volba == "--alarm" || volba == "--since" || volba == "--user" ||
                            volba == "--limit" || volba == "-c" || volba == "--db";
    if (s_hodnotou && !vezmi()) return "option " + volba + " needs a value";
    if (!s_hodnotou && pripojena) return "option " + volba + " takes no value";
    return "";
}

// Applies one option to `cmd`. Returns what is wrong, empty when nothing is.
static std::string apply_option(const std::string& volba, const std::string& hodnota,
                                CommandLine& cmd) {
    JournalQuery& q = cmd.q;
    int64_t v;
    if (volba == "-h" || volba == "--help") {
        cmd.help = true;
    } else if (volba == "--alarm") {
        if (!cele_cislo(hodnota, INT32_MIN, INT32_MAX, v))
            return "--alarm: not an alarm id: " + hodnota;
        q.alarm = static_cast<int32_t>(v);
    } else if (volba == "--since") {
        if (!journal_duration(hodnota, v))
            return "--since: not a time: " + hodnota +
                   " (a number of seconds, or with s, m, h or d)";
        q.since = v;
    } else if (volba == "--user") {
        q.user = hodnota;
    } else if (volba == "--limit") {
        if (!cele_cislo(hodnota, 0, LLONG_MAX, v))
            return "--limit: not a number of deliveries: " + hodnota + " (0 shows all)";
        q.limit = v;
        cmd.limit_dan = true;
    } else if (volba == "--failed") {
        q.failed = true;
    } else if (volba == "--silenced") {
        q.silenced = true;
    } else if (volba == "--escalated") {
        q.escalated = true;
    } else if (volba == "--all") {
        q.all = true;
    } else if (volba == "--json") {
        cmd.json = true;
    } else if (volba == "-c") {
        cmd.konfigurace = hodnota;
    } else if (volba == "--db") {
        cmd.databaze = hodnota;
    } else if (!volba.empty() && volba[0] == '-') {
        return "unknown option " + volba + " (-h shows the options)";
    } else {
        return "unexpected argument " + volba + " (-h shows the options)";
    }
    return "";
}

// The journal file to read: --db, or the one in the state folder of the
// configuration (-c, or the default one); `vypnuto` when that configuration
// turns the journal off. Returns what is wrong, empty when nothing is.
static std::string journal_file(const CommandLine& cmd, std::string& cesta, bool& vypnuto) {
    if (cmd.databaze) {
        cesta = *cmd.databaze;
        return "";
    }
    const std::string soubor = cmd.konfigurace.value_or(VYCHOZI_KONFIGURACE);
    std::map<std::string, std::string> nastaveni;
    std::string proc;
    if (citelny_soubor(soubor, proc)) {
        if (!ParamNacti(soubor, nastaveni)) return "cannot read the configuration " + soubor;
    } else if (cmd.konfigurace) {
        return "cannot read the configuration " + soubor + ": " + proc;
    }
    // Without the configuration file the service uses its defaults too.
    const std::string slozka =
        nastaveni["stateFolder"].empty() ? VYCHOZI_SLOZKA : nastaveni["stateFolder"];
    cesta = slozka + "/journal.db";
    vypnuto = nastaveni["journal"] == "off";
    return "";
}

int journal_main(const std::vector<std::string>& args, int64_t now, std::ostream& out,
                 std::ostream& err) {
    auto chyba = [&err](const std::string& zprava) {
        err << "tervana-journal: " << zprava << "\n";
        return 2;
    };
    CommandLine cmd;
    for (size_t i = 0; i < args.size(); i++) {
        std::string volba, hodnota;
        std::string problem = take_option(args, i, volba, hodnota);
        if (problem.empty()) problem = apply_option(volba, hodnota, cmd);
        if (!problem.empty()) return chyba(problem);
        if (cmd.help) {
            out << POUZITI << POPIS;
            return 0;
        }
    }
    if (cmd.konfigurace && cmd.databaze) return chyba("give either -c or --db, not both");
    if (cmd.q.since && !cmd.limit_dan) cmd.q.limit = 0;

    std::string cesta;
    bool vypnuto = false;
    const std::string problem = journal_file(cmd, cesta, vypnuto);
    if (!problem.empty()) return chyba(problem);
    std::string error;
    if (!journal_print(cesta, cmd.q, now, cmd.json, out, error))
        return chyba(error + (vypnuto ? " (the configuration turns the journal off)" : ""));
    return 0;
}

// --- the silences, for the routing check

bool journal_silences(const std::string& path, int64_t now, std::vector<Silence>& out, std::string& error) {
    sqlite3* db = nullptr;
    if (!journal_open_read(path, 5000, db, error)) return false;
    sqlite3_stmt* st = nullptr;
    const char* const sql =
        "SELECT " SLOUPCE_TICHA " FROM silences"
        " WHERE (CASE WHEN ended_s > 0 AND ended_s < until_s THEN ended_s ELSE until_s END) > ?1 ORDER BY id";
    bool ok = sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
              sqlite3_bind_int64(st, 1, now) == SQLITE_OK;
    int rc = SQLITE_ROW;
    while (ok && (rc = sqlite3_step(st)) == SQLITE_ROW) {
        Silence s = ticho_z_radku(st);
        out.push_back(s);
    }
    if (!ok || rc != SQLITE_DONE) {
        const std::string why = sqlite3_errmsg(db);
        error = why.rfind("no such", 0) == 0 ? path + " keeps no silences (" + why + ")"
                                             : "cannot read " + path + ": " + why;
        ok = false;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return ok;
}
