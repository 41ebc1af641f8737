// Makes the journal of the reader's benchmark: journal_gen FOLDER [DELIVERIES]
// (default 1,000,000) writes FOLDER/journal.db as a busy plant's service
// would have left it after 90 days. The schema comes from the service's own
// Journal::start; the rows are then inserted in one transaction, in the order
// the service writes them (oldest first), with the service's keys.
//
// The mix: alarm events every few minutes (some alarms far more often than
// others), each mailed and sent by SMS to the users of a group; most
// deliveries sent at the first attempt, some after a retry, some expired,
// some suppressed (no address or number, too old); a few free-text SMS; the
// deliveries of the last minutes still queued or waiting for a retry.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "knihovny/konzole.h"
#include "notifier/health/health.h"
#include "notifier/journal/journal.h"

namespace {

// Events span these days back from now, and Journal::start gets the same number as the days it
// keeps.
const int64_t DAYS = 90;
const int USERS = 40;
const int ALARMS = 2000;

// An empty mail or number makes every delivery of that user on that channel a suppressed row.
struct User {
    std::string name, mail, number;
};

// Shared by the helpers below; opened once in main after the schema exists, and closed at the end.
sqlite3* db = nullptr;

// Any failure prints the statement with the SQLite message and ends the program with status 1, so
// a half-made journal is never reported as done.
void exec(const char* sql) {
    char* chyba = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &chyba) != SQLITE_OK) {
        fprintf(stderr, "journal_gen: %s: %s\n", sql, chyba ? chyba : "?");
        exit(1);
    }
}

sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
        fprintf(stderr, "journal_gen: %s: %s\n", sql, sqlite3_errmsg(db));
        exit(1);
    }
    return st;
}

// Every statement here is an INSERT, so anything but SQLITE_DONE is fatal; the reset lets the same
// prepared statement be bound and stepped again, and it keeps the old bindings.
void step(sqlite3_stmt* st) {
    if (sqlite3_step(st) != SQLITE_DONE) {
        fprintf(stderr, "journal_gen: %s\n", sqlite3_errmsg(db));
        exit(1);
    }
    sqlite3_reset(st);
}

// An empty string is stored as NULL rather than '', so an empty user, reason or error reads as
// NULL in the journal.
void text(sqlite3_stmt* st, int i, const std::string& v) {
    if (v.empty())
        sqlite3_bind_null(st, i);
    else
        sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: journal_gen FOLDER [DELIVERIES]\n");
        return 2;
    }
    const std::string folder = argv[1];
    // A value atoll cannot read gives 0, and then the loop writes no rows.
    const int64_t pocet = argc == 3 ? atoll(argv[2]) : 1000000;

    {
        Health health;
        Journal journal(health);
        // The Journal and Health are destroyed at the end of this block, before this program opens
        // the file itself; the open below has no create flag, so journal.db must exist by then.
        if (!journal.start(folder, static_cast<int32_t>(DAYS))) return 1;
    }
    vypis_flush();
    if (sqlite3_open_v2((folder + "/journal.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK) {
        fprintf(stderr, "journal_gen: cannot open %s/journal.db\n", folder.c_str());
        return 1;
    }
    // The bulk load goes straight into the file; the journal is a WAL
    // database again afterwards, as the service keeps it.
    exec("PRAGMA journal_mode=DELETE");
    exec("PRAGMA synchronous=OFF");
    // A negative cache size is in KiB: 262,144 KiB is a 256 MiB page cache for the load.
    exec("PRAGMA cache_size=-262144");
    // All inserts share this one transaction, committed after the loop.
    exec("BEGIN");
    // OR IGNORE skips an event row whose key already exists; 19 placeholders, with resend_no,
    // source and both waiting flags fixed.
    sqlite3_stmt* ev = prepare(
        "INSERT OR IGNORE INTO events(alarm_id, state, event_s, event_us, resend_no, source,"
        " routed, area, message, device, user, severity, atm_s, atm_us, dtm_s, dtm_us, acktm_s,"
        " acktm_us, av, dv, ackv, mail_waiting,"
        " sms_waiting) VALUES(?,?,?,?,0,'history',?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,0,0)");
    // 20 placeholders for 21 columns (resend_no is 0); a repeated key inserts nothing, which the
    // sqlite3_changes check below detects.
    sqlite3_stmt* de = prepare(
        "INSERT OR IGNORE INTO deliveries(key, channel, kind, alarm_id, state, event_s, event_us,"
        " resend_no, grp, recipient, user_name, lang, text, from_ip, status, reason, attempts,"
        " next_try, created, updated, last_error)"
        " VALUES(?,?,?,?,?,?,?,0,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    sqlite3_stmt* ch =
        prepare("INSERT INTO changes(delivery, at, status, attempts, error) VALUES(?,?,?,?,?)");

    // With a fixed seed, each run with the same count makes the same draws, so the mix repeats;
    // only the times follow the clock.
    std::mt19937_64 rnd(20240601);
    auto nahoda = [&rnd](double p) {
        return std::uniform_real_distribution<double>(0, 1)(rnd) < p;
    };
    // Both bounds are inclusive: cislo(2, 8) gives 2 to 8.
    auto cislo = [&rnd](int64_t a, int64_t b) {
        return std::uniform_int_distribution<int64_t>(a, b)(rnd);
    };

    std::vector<User> users;
    static const char* const jmena[] = {"novak",  "svoboda",  "dvorak", "cerny",  "prochazka",
                                        "kucera", "vesely",   "horak",  "nemec",  "pokorny",
                                        "marek",  "pospisil", "hajek",  "jelinek"};
    for (int i = 0; i < USERS; i++) {
        User u;
        // Names repeat past the 14 base names with a suffix: user 16 is "dvorak2", user 28
        // "novak3".
        u.name = std::string(jmena[i % 14]) + (i >= 14 ? std::to_string(i / 14 + 1) : "");
        // Users 7 and 27 get no mail address; by the next line, users 9, 19, 29 and 39 get no
        // number.
        if (i % 20 != 7) u.mail = u.name + "@plant-operations.example.com";
        if (i % 10 != 9) u.number = "+4206010" + std::to_string(10000 + i);
        users.push_back(u);
    }
    // Alarms by a Zipf-like frequency: a few chatter, most are rare.
    std::vector<double> vahy;
    // Weight 1/i: alarm 1 is drawn 2,000 times as often as alarm 2,000; the index from 0 is turned
    // into an id from 1 below.
    for (int i = 1; i <= ALARMS; i++) vahy.push_back(1.0 / i);
    std::discrete_distribution<int> alarm(vahy.begin(), vahy.end());
    static const char* const chyby_mailu[] = {
        "exit status 75: msmtp: cannot connect to mail.example.com, port 25: Connection timed out",
        "exit status 69: msmtp: server message: 451 4.7.1 Try again later",
    };
    static const char* const chyby_sms[] = {
        "exit status 1: modem handler: no network registration",
        "killed after 60 s",
    };

    const int64_t ted_s = static_cast<int64_t>(time(nullptr));
    const int64_t zacatek = ted_s - DAYS * 86400 + 3600;  // inside the kept days
    // The events follow each other evenly enough that the last delivery is
    // made a minute ago: an event every minute or so for a million deliveries.
    const double rozpeti = static_cast<double>(ted_s - 60 - zacatek);
    int64_t napsano = 0, id = 0, zmen = 0;
    while (napsano < pocet) {
        const double podil = static_cast<double>(napsano) / static_cast<double>(pocet);
        // The share of deliveries written so far places the event in the span, plus 0–30 s of
        // jitter; the cap keeps every event in the past.
        const int64_t cas =
            std::min(zacatek + static_cast<int64_t>(rozpeti * podil) + cislo(0, 30), ted_s - 1);
        const int64_t stari = ted_s - cas;
        // A text SMS writes no event row, has one recipient and only the SMS channel.
        const bool text_sms = nahoda(0.005);
        const int a = alarm(rnd) + 1;
        // Eight equal slots: state 1 with 3/8, states 0 and 2 with 2/8 each, state 8 with 1/8.
        static const int stavy[] = {1, 1, 1, 0, 0, 2, 2, 8};
        const int stav = stavy[cislo(0, 7)];
        const int64_t us = cislo(0, 999999);
        const std::string msg = "Level high in tank " + std::to_string(a % 40 + 1);
        const std::string area = "Pump station " + std::to_string(a % 25 + 1);
        if (!text_sms) {
            sqlite3_bind_int64(ev, 1, a);
            sqlite3_bind_int64(ev, 2, stav);
            sqlite3_bind_int64(ev, 3, cas);
            sqlite3_bind_int64(ev, 4, us);
            sqlite3_bind_int64(ev, 5, cas);
            text(ev, 6, area);
            text(ev, 7, msg);
            text(ev, 8, "Level sensor L" + std::to_string(a % 9));
            text(ev, 9, stav == 2 || stav == 8 ? "operator" : "");
            sqlite3_bind_int64(ev, 10, a % 4);
            for (int k = 11; k <= 19; k++) sqlite3_bind_int64(ev, k, 0);
            step(ev);
        }
        // Only the id, state and one time pair are set: state 0 fills dtm, 1 atm, any other acktm;
        // this tag serves only to build the delivery key.
        _alarm_tag e;
        e.id = a;
        e.stat = stav;
        (stav == 0 ? e.dtm : stav == 1 ? e.atm : e.acktm)[0] = cas;
        (stav == 0 ? e.dtm : stav == 1 ? e.atm : e.acktm)[1] = us;
        const int grp = static_cast<int>(cislo(0, 15));
        const int prijemcu = text_sms ? 1 : static_cast<int>(cislo(2, 8));
        // A step of 7 is coprime to 40, so up to 8 recipients are all different users: from 35
        // they are 35, 2, 9, 16 and on.
        const int prvni = static_cast<int>(cislo(0, USERS - 1));
        // The target can be reached mid-event, so the last event may get fewer deliveries.
        for (int r = 0; r < prijemcu && napsano < pocet; r++) {
            const User& u = users[(prvni + r * 7) % USERS];
            for (const char* kanal : {"mail", "sms"}) {
                if (napsano >= pocet || (text_sms && std::string(kanal) == "mail")) continue;
                const bool mail = std::string(kanal) == "mail";
                std::string prijemce = mail ? u.mail : u.number;
                std::string status = DORUCENI_SENT, reason, chyba;
                int64_t attempts = 1, updated = cas + cislo(1, 20), next_try = 0;
                // The branches are tried in order and each draw happens only if the earlier ones
                // failed, so the 1 %, 20 % and 5 % are shares of what is left.
                if (prijemce.empty()) {
                    status = DORUCENI_SUPPRESSED;
                    reason = mail ? "user has no mail address" : "user has no number";
                    attempts = 0;
                    updated = cas;
                } else if (nahoda(0.01)) {
                    status = DORUCENI_SUPPRESSED;
                    reason = "too old";
                    attempts = 0;
                    updated = cas;
                } else if (stari < 300 && nahoda(0.2)) {
                    status = DORUCENI_QUEUED;
                    attempts = 0;
                    updated = cas;
                } else if (nahoda(0.05)) {
                    // Failed first, then tried again on the retry schedule
                    // until it went through or its event grew too old; the
                    // last minutes' failures still wait for their next try.
                    chyba = mail ? chyby_mailu[cislo(0, 1)] : chyby_sms[cislo(0, 1)];
                    const int64_t pokusu = cislo(2, 14);
                    const bool vyprsi = nahoda(0.25);
                    attempts = 1;
                    updated = cas + cislo(1, 5);
                    // Each further attempt is counted only while its pause still ends before now;
                    // attempts 2 of pokusu 5 with the third pause reaching past now leaves it
                    // retrying.
                    while (attempts < pokusu &&
                           updated + pauza_pred_pokusem(static_cast<int32_t>(attempts)) < ted_s) {
                        updated += pauza_pred_pokusem(static_cast<int32_t>(attempts));
                        attempts++;
                    }
                    // Out of time before pokusu: still retrying, with a next try at or after now;
                    // otherwise it ended expired or, with vyprsi false, stayed sent with its last
                    // error.
                    if (attempts < pokusu) {
                        status = DORUCENI_RETRYING;
                        next_try = updated + pauza_pred_pokusem(static_cast<int32_t>(attempts));
                    } else if (vyprsi) {
                        status = DORUCENI_EXPIRED;
                    }
                }
                updated = std::min(updated, ted_s);
                // Name length decides the language: "novak" (5) is cs, "dvorak" (6) is en.
                const std::string jazyk = u.name.size() % 2 ? "cs" : "en";
                const std::string zprava = mail ? msg + " (" + area + ")"
                                                : "ALARM " + std::to_string(a) + " " + msg + ", " +
                                                      area + ", value 4.25 m";
                // For a text SMS the running id makes each key unique; an alarm key repeats when
                // the same event reaches the same recipient again.
                std::string klic = text_sms
                                       ? "T" + std::to_string(cas) + "000000-" + std::to_string(id)
                                       : klic_doruceni(e, kanal, prijemce, u.name);
                sqlite3_bind_text(de, 1, klic.data(), static_cast<int>(klic.size()),
                                  SQLITE_TRANSIENT);
                sqlite3_bind_text(de, 2, kanal, -1, SQLITE_STATIC);
                sqlite3_bind_text(de, 3, text_sms ? "text" : "alarm", -1, SQLITE_STATIC);
                // Bindings survive the reset, so the four event columns are cleared first; a text
                // SMS leaves all four NULL, never the previous alarm's values.
                for (int k = 4; k <= 6; k++) sqlite3_bind_null(de, k);
                if (!text_sms) {
                    sqlite3_bind_int64(de, 4, a);
                    sqlite3_bind_int64(de, 5, stav);
                    sqlite3_bind_int64(de, 6, cas);
                    sqlite3_bind_int64(de, 7, us);
                } else {
                    sqlite3_bind_null(de, 7);
                }
                sqlite3_bind_int64(de, 8, text_sms ? -1 : grp);
                sqlite3_bind_text(de, 9, prijemce.data(), static_cast<int>(prijemce.size()),
                                  SQLITE_TRANSIENT);
                text(de, 10, u.name);
                text(de, 11, jazyk);
                text(de, 12, text_sms ? "Pump 3 is back in service, check the valves" : zprava);
                text(de, 13, text_sms ? "10.0.0.15" : "");
                text(de, 14, status);
                text(de, 15, reason);
                sqlite3_bind_int64(de, 16, attempts);
                sqlite3_bind_int64(de, 17, next_try);
                sqlite3_bind_int64(de, 18, cas);
                sqlite3_bind_int64(de, 19, updated);
                text(de, 20, chyba);
                step(de);
                // The id advances for ignored rows too, so text keys never repeat.
                ++id;
                // A duplicate adds no changes rows and is not counted, so the loop keeps going
                // until the requested number is really inserted.
                if (sqlite3_changes(db) == 0) continue;  // the same event met twice
                // Its history: queued (or suppressed) when made, then each
                // failed attempt, then how it ended.
                const int64_t radek = sqlite3_last_insert_rowid(db);
                auto zmena = [&](int64_t at, const std::string& s, int64_t n,
                                 const std::string& err) {
                    sqlite3_bind_int64(ch, 1, radek);
                    sqlite3_bind_int64(ch, 2, at);
                    text(ch, 3, s);
                    sqlite3_bind_int64(ch, 4, n);
                    text(ch, 5, err);
                    step(ch);
                    zmen++;
                };
                zmena(cas, status == DORUCENI_SUPPRESSED ? status : DORUCENI_QUEUED, 0, reason);
                int64_t at = cas;
                // One retrying row per failed attempt: with 3 attempts, rows for attempts 1 and 2
                // at the event time and one pause later, capped at now.
                for (int64_t n = 1; n < attempts && !chyba.empty(); n++) {
                    zmena(std::min(at, ted_s), DORUCENI_RETRYING, n, chyba);
                    at += pauza_pred_pokusem(static_cast<int32_t>(n));
                }
                // Sent, retrying and expired deliveries end with a row at their updated time;
                // queued and suppressed ones have only their first row.
                if (status != DORUCENI_SUPPRESSED && status != DORUCENI_QUEUED)
                    zmena(updated, status, attempts, chyba);
                // Counts inserted deliveries only; this is the figure printed at the end.
                napsano++;
            }
        }
    }
    sqlite3_finalize(ev);
    sqlite3_finalize(de);
    sqlite3_finalize(ch);
    exec("COMMIT");
    exec("PRAGMA journal_mode=WAL");
    sqlite3_close(db);
    printf("journal_gen: %lld deliveries, %lld changes over %lld days in %s/journal.db\n",
           static_cast<long long>(napsano), static_cast<long long>(zmen),
           static_cast<long long>(DAYS), folder.c_str());
    return 0;
}
