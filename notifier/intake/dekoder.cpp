#include <json/json.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <set>
#include <tuple>

#include "../../knihovny/generalfce.h"
#include "../../knihovny/jsonfce.h"
#include "../../knihovny/konzole.h"
#include "../health/health.h"
#include "../journal/journal.h"
#include "../operators/escalation.h"
#include "../tervana.h"
#include "intake.h"

// Event times outside this range are no real event: before 1970 or past the
// year 9999 (seconds), or microseconds that are not a fraction of a second.
static const int64_t CAS_MAX_S = 253402300799;  // 9999-12-31 23:59:59 UTC

// Reads a time member: an array [seconds, microseconds]; missing or null is
// two zeros.
static bool cti_cas(const Json::Value& cell, const char* key, int64_t (&cas)[2]) {
    const Json::Value& v = j_clen(cell, key);
    cas[0] = cas[1] = 0;
    if (v.isNull()) return true;
    if (!v.isArray()) return false;
    return j_int64(v.get(0u, Json::Value()), cas[0]) && j_int64(v.get(1u, Json::Value()), cas[1]);
}

static bool skutecny_cas(const int64_t (&cas)[2]) {
    return cas[0] >= 0 && cas[0] <= CAS_MAX_S && cas[1] >= 0 && cas[1] <= 999999;
}

// Decodes one element of "d" into `t`. On a value of the wrong type returns
// false with the name of the member in `chyba`.
static bool dekoduj_zaznam(const Json::Value& e, _alarm_tag& t, std::string& chyba) {
    if (!e.isObject()) return chyba = "the record is not an object", false;
    if (!j_int(e, "id", t.id)) return chyba = "\"id\" is not an integer", false;
    const Json::Value& cell = j_clen(e, "cell");
    if (!cell.isNull() && !cell.isObject()) return chyba = "\"cell\" is not an object", false;
    if (!cti_cas(cell, "acktm", t.acktm)) return chyba = "\"acktm\" is not [seconds, microseconds]", false;
    if (!cti_cas(cell, "atm", t.atm)) return chyba = "\"atm\" is not [seconds, microseconds]", false;
    if (!cti_cas(cell, "dtm", t.dtm)) return chyba = "\"dtm\" is not [seconds, microseconds]", false;
    // A time out of any real range is refused like a wrongly typed one.
    if (!skutecny_cas(t.acktm)) return chyba = "\"acktm\" is no time between 1970 and 9999", false;
    if (!skutecny_cas(t.atm)) return chyba = "\"atm\" is no time between 1970 and 9999", false;
    if (!skutecny_cas(t.dtm)) return chyba = "\"dtm\" is no time between 1970 and 9999", false;
    if (!j_double(cell, "ackv", t.ackv)) return chyba = "\"ackv\" is not a number", false;
    if (!j_double(cell, "av", t.av)) return chyba = "\"av\" is not a number", false;
    if (!j_double(cell, "dv", t.dv)) return chyba = "\"dv\" is not a number", false;
    if (!j_int(cell, "stat", t.stat)) return chyba = "\"stat\" is not an integer", false;
    if (!j_text(cell, "user", t.user)) return chyba = "\"user\" is not a text", false;
    return true;
}

static double jako_cas(const int64_t (&cas)[2]) {
    return static_cast<double>(cas[0]) + static_cast<double>(cas[1]) / 1000000.0;
}

// A number in the stream's default form (six significant digits, as "%g"),
// without the stream's locale machinery: a full history answer writes tens of
// thousands of them.
namespace {
struct Cislo {
    char text[32];
    size_t delka;
    explicit Cislo(double v) {
        auto r = std::to_chars(text, text + sizeof text, v, std::chars_format::general, 6);
        delka = static_cast<size_t>(r.ptr - text);
    }
};
std::ostream& operator<<(std::ostream& o, const Cislo& c) { return o.write(c.text, static_cast<std::streamsize>(c.delka)); }
}  // namespace

// The member by which an event of this state is dated; null for states that
// start nothing.
static const char* clen_udalosti(int stat) {
    switch (stat) {
        case 0: return "dtm";
        case 1: return "atm";
        case 2:
        case 8: return "acktm";
        default: return nullptr;
    }
}

// The time by which an event of this state is dated. False for states that
// start nothing.
static bool cas_udalosti(const _alarm_tag& t, int64_t& s, int64_t& us) {
    const int64_t* cas;
    switch (t.stat) {
        case 0: cas = t.dtm; break;
        case 1: cas = t.atm; break;
        case 2:
        case 8: cas = t.acktm; break;
        default: return false;
    }
    s = cas[0];
    us = cas[1];
    return true;
}

static void vypis_udalost(const _alarm_tag& t) {
    std::ostream& o = vypis();
    o << "---------------NEW ALARM-----------------------\n"
      << "id: " << t.id << "\n"
      << "acktm: " << t.acktm[0] << "." << t.acktm[1] << "(" << Cislo(jako_cas(t.acktm)) << ")\n"
      << "ackv: " << Cislo(t.ackv) << "\n"
      << "area: " << t.area << "\n"
      << "atm: " << t.atm[0] << "." << t.atm[1] << "(" << Cislo(jako_cas(t.atm)) << ")\n"
      << "av: " << Cislo(t.av) << "\n"
      << "dev: " << t.dev << "\n"
      << "dtm: " << t.dtm[0] << "." << t.dtm[1] << "(" << Cislo(jako_cas(t.dtm)) << ")\n"
      << "dv: " << Cislo(t.dv) << "\n"
      << "stat: " << t.stat << "\n"
      << "sv: " << t.sv << "\n"
      << "user: " << t.user << "\n"
      << "--------------------------------------------\n";
}

namespace {
using Udalost = std::tuple<int32_t, int32_t, int64_t, int64_t>;
const size_t MAX_VIDENYCH = 200000;
const int64_t MIKRO = 1000000;

int64_t kurzor_us() { return last_timestamp * MIKRO + last_timestamp_ms; }

// The first time (included) the next query asks for.
int64_t zacatek_us(const History& historie) {
    if (historie.useknuta) return historie.dalsi_us;
    return std::max(kurzor_us() - historie.nastaveni.overlap * MIKRO, historie.od_us);
}
}  // namespace

void history_start(History& historie, const HistorySettings& settings, int64_t floor_s, int64_t floor_us) {
    historie.nastaveni = settings;
    historie.od_us = floor_s * MIKRO + floor_us;
    historie.useknuta = false;
    historie.dalsi_us = 0;
}

void history_query_start(const History& historie, int64_t& s, int64_t& us) {
    // The server answers what lies strictly after start=.
    const int64_t t = std::max<int64_t>(zacatek_us(historie) - 1, 0);
    s = t / MIKRO;
    us = t % MIKRO;
}

void zapamatuj_udalosti(History& historie, const std::vector<VidenaUdalost>& udalosti) {
    for (const VidenaUdalost& u : udalosti) historie.videne.emplace(u.id, u.stat, u.s, u.us);
}

// Events before the next query's start are never brought again: they leave
// the set.
static void zapomen_starsi_nez(History& historie, int64_t od_us) {
    for (auto it = historie.videne.begin(); it != historie.videne.end();) {
        if (std::get<2>(*it) * MIKRO + std::get<3>(*it) < od_us) it = historie.videne.erase(it);
        else ++it;
    }
}

// True the first time an event is met.
// The events of the overlap are met again at every query: the look-up
// allocates nothing.
static bool poprve(History& historie, int32_t id, int32_t stat, int64_t s, int64_t us) {
    const Udalost u(id, stat, s, us);
    if (historie.videne.count(u)) return false;
    if (historie.videne.size() >= MAX_VIDENYCH) historie.videne.erase(historie.videne.begin());
    historie.videne.insert(u);
    return true;
}

// "1765890000.000250"
static std::string cas_textem(int64_t t_us) {
    char buf[40];
    snprintf(buf, sizeof buf, "%" PRId64 ".%06" PRId64, t_us / MIKRO, t_us % MIKRO);
    return buf;
}

// The document's "d" array (null when it has none); nullptr, with its
// console line, for a document that is dropped.
static const Json::Value* nacti_zaznamy(const std::string& dokument, Json::Value& root) {
    std::string chyby;
    if (!json_nacti(dokument, root, chyby)) {
        vypis() << "Failed to parse JSON\n" << chyby << "\n";
        vypis_flush();
        return nullptr;
    }
    if (!root.isObject()) {
        vypis() << "JSON: the document is not an object, dropped\n";
        vypis_flush();
        return nullptr;
    }
    const Json::Value& d = j_clen(root, "d");
    if (!d.isNull() && !d.isArray()) {
        vypis() << "JSON: \"d\" is not an array, document dropped\n";
        vypis_flush();
        return nullptr;
    }
    return &d;
}

// Every record is judged by the cursor and the query start as they were
// when the document arrived. Records before the start are older than any
// query still asks for (a line of the link); those up to the cursor were
// met before, unless a server wrote them late.
namespace {
struct Pruchod {
    Services& sluzby;
    History& historie;
    Zdroj zdroj;
    bool z_historie;
    int64_t kurzor;
    int64_t zacatek;
    int64_t ted_;
    int64_t napred;
    int64_t nejnovejsi = -1;  // the newest time that may move the cursor
    int64_t posledni = -1;    // the last record's time, when it is not ahead
    bool nejaky_napred = false;

    Pruchod(Services& s, History& h, Zdroj z)
        : sluzby(s), historie(h), zdroj(z), z_historie(z == Zdroj::historie), kurzor(kurzor_us()),
          zacatek(zacatek_us(h)), ted_(ted()), napred((ted_ + h.nastaveni.future_slack) * MIKRO) {}
};
}  // namespace

// An id without a definition reads as an empty one; the lookup adds
// nothing, so unknown ids from the server cannot grow the map.
static void dopln_definici(_alarm_tag& t) {
    static const _alarm_def nedefinovany;
    MutexLock lock(data_mutex);
    auto nalezena = alarm_def_map.find(t.id);
    const _alarm_def& def = nalezena == alarm_def_map.end() ? nedefinovany : nalezena->second;
    t.area = def.area;
    t.msg = def.message;
    t.sv = def.severity;
    t.dev = def.device;
}

// A state that dates no event: the server files the record by its latest
// time, and the cursor may pass it; said once per record.
static void zaznam_bez_udalosti(const _alarm_tag& t, Json::ArrayIndex i, Pruchod& p) {
    const int64_t* casy[] = {t.atm, t.dtm, t.acktm};
    int64_t cas = 0;
    for (const int64_t* c : casy) cas = std::max(cas, c[0] * MIKRO + c[1]);
    const bool je_napred = cas > p.napred;
    if (!je_napred) p.nejnovejsi = std::max(p.nejnovejsi, cas);
    p.posledni = je_napred ? -1 : cas;
    if (cas >= p.zacatek && poprve(p.historie, t.id, t.stat, cas / MIKRO, cas % MIKRO))
        vypis() << "JSON: record " << i << " (alarm " << t.id << ") is in state " << t.stat
                << ", which dates no event: skipped\n";
}

// A record of an event dated `s`.`us`: moves the cursor's candidates and is
// routed the first time it is met.
static void zaznam_udalosti(const _alarm_tag& t, const Json::Value& zaznam, Json::ArrayIndex i, int64_t s,
                            int64_t us, Pruchod& p) {
    // Without its dating time a record would send the cursor back to
    // 1970 and the next query would fetch every event again.
    const char* clen = clen_udalosti(t.stat);
    if (j_clen(j_clen(zaznam, "cell"), clen).isNull()) {
        vypis() << "JSON: record " << i << " (alarm " << t.id << ") has no \"" << clen
                << "\" time, the cursor stays\n";
        return;
    }
    const int64_t cas = s * MIKRO + us;
    // A record dated far ahead of this machine's clock (a station whose
    // clock jumped) is notified, but it must not carry the cursor past
    // the records of the coming minutes.
    const bool je_napred = cas > p.napred;
    if (p.z_historie) {
        if (je_napred) p.nejaky_napred = true;
        else p.nejnovejsi = std::max(p.nejnovejsi, cas);
        p.posledni = je_napred ? -1 : cas;
    }
    if (cas < p.zacatek) return;
    if (!poprve(p.historie, t.id, t.stat, s, us)) {
        if (cas > p.kurzor && !je_napred)
            vypis() << "JSON: record " << i << " (alarm " << t.id << ", state " << t.stat
                    << ") was notified already\n";
        return;
    }
    if (je_napred)
        vypis() << "JSON: record " << i << " (alarm " << t.id << ", state " << t.stat << ") is dated "
                << cas_textem(cas) << ", more than futureSlack (" << p.historie.nastaveni.future_slack
                << " s) ahead of this machine's clock: notified, the cursor stays\n";
    // A routing that fails ends with one line; the rest of the document
    // is still routed and the cursor still moves.
    const Zdroj zdroj = p.zdroj;
    Services& sluzby = p.sluzby;
    remember_latest(p.historie, alarm_tag);
    bez_vyjimek("Routing", [zdroj, &sluzby] {
        uloz_alarm(sluzby, alarm_tag.stat, zdroj == Zdroj::linka ? "link" : "history");
        sluzby.escalations.event(alarm_tag);
    });
    vypis_udalost(alarm_tag);
}

static void zpracuj_zaznam(const Json::Value& zaznam, Json::ArrayIndex i, Pruchod& p) {
    _alarm_tag t;
    t.last_notifiction = alarm_tag.last_notifiction;
    t.notificaion_no = alarm_tag.notificaion_no;
    std::string chyba;
    if (!dekoduj_zaznam(zaznam, t, chyba)) {
        vypis() << "JSON: record " << i << " skipped: " << chyba << "\n";
        return;
    }
    int64_t s, us;
    if (cas_udalosti(t, s, us) && s * MIKRO + us <= p.kurzor &&
        p.historie.videne.count(Udalost(t.id, t.stat, s, us))) {
        // The overlap's records met before: all an older query brought,
        // quietly passed over and not completed. Only its place counts.
        if (p.z_historie) p.posledni = s * MIKRO + us;
        return;
    }
    dopln_definici(t);
    alarm_tag = t;
    if (!cas_udalosti(t, s, us)) {
        zaznam_bez_udalosti(t, i, p);
        return;
    }
    zaznam_udalosti(t, zaznam, i, s, us, p);
}

// After a history answer: the cursor, where the next query starts, and what
// the health and the set of met events learn from it.
static void po_odpovedi(const Pruchod& p, Json::ArrayIndex pocet) {
    History& historie = p.historie;
    // The cursor never moves back: an answer that goes back by the
    // overlap holds older records than the cursor.
    if (p.nejnovejsi > p.kurzor) {
        last_timestamp = p.nejnovejsi / MIKRO;
        last_timestamp_ms = p.nejnovejsi % MIKRO;
        p.sluzby.journal.cursor(last_timestamp, last_timestamp_ms);
    }
    // A cut answer: the next query goes on from its last record's time,
    // so that the records of that time beyond the limit come too. Should
    // that time alone fill a whole answer, asking again would bring the
    // same answer for ever: the next query starts a microsecond later.
    historie.useknuta = pocet >= HISTORY_LIMIT && p.posledni >= 0;
    if (historie.useknuta) {
        historie.dalsi_us = p.posledni;
        if (p.posledni <= p.zacatek) {
            historie.dalsi_us = p.zacatek + 1;
            vypis() << "JSON: the records at " << cas_textem(p.zacatek) << " fill a whole answer (" << pocet
                    << " records): the next query starts 1 us later, more records of that time are not "
                       "fetched\n";
        }
    }
    // Every later query starts at or after the cursor's overlap: a cut
    // answer's last record is newer than that.
    if (p.nejaky_napred || !historie.useknuta) p.sluzby.health.records_ahead(p.nejaky_napred, p.ted_);
    zapomen_starsi_nez(historie, std::max(kurzor_us() - historie.nastaveni.overlap * MIKRO, historie.od_us));
}

void json_parse(Services& sv, History& historie, const std::string& dokument, Zdroj zdroj) {
    vypis() << "JSON : " << dokument << "\n";
    Json::Value root;
    const Json::Value* d = nacti_zaznamy(dokument, root);
    if (!d) return;
    Pruchod pruchod(sv, historie, zdroj);
    for (Json::ArrayIndex i = 0; i < d->size(); i++) zpracuj_zaznam((*d)[i], i, pruchod);
    if (pruchod.z_historie) po_odpovedi(pruchod, d->size());
    vypis_flush();
}
