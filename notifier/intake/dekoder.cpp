#include <json/json.h>

#include <charconv>
#include <cstdint>
#include <set>
#include <tuple>

#include "../../knihovny/jsonfce.h"
#include "../../knihovny/konzole.h"
#include "../journal/journal.h"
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

// Routed events newer than the cursor, main thread only. The cap only
// matters for a server that pushes absurd numbers of records ahead of its
// history.
static std::set<std::tuple<int32_t, int32_t, int64_t, int64_t>> videne;
static const size_t MAX_VIDENYCH = 200000;

void zapamatuj_udalosti(const std::vector<VidenaUdalost>& udalosti) {
    for (const VidenaUdalost& u : udalosti) videne.emplace(u.id, u.stat, u.s, u.us);
}

void zapomen_udalosti() { videne.clear(); }

// Events at or before the cursor are never routed again: they leave the set.
static void zapomen_starsi_nez_kurzor() {
    for (auto it = videne.begin(); it != videne.end();) {
        const int64_t s = std::get<2>(*it), us = std::get<3>(*it);
        if (s < last_timestamp || (s == last_timestamp && us < last_timestamp_ms)) it = videne.erase(it);
        else ++it;
    }
}

// True the first time an event is met.
static bool poprve(const _alarm_tag& t, int64_t s, int64_t us) {
    if (videne.size() >= MAX_VIDENYCH) videne.erase(videne.begin());
    return videne.emplace(t.id, t.stat, s, us).second;
}

void json_parse(const std::string& dokument, Zdroj zdroj) {
    vypis() << "JSON : " << dokument << "\n";
    Json::Value root;
    std::string chyby;
    if (!json_nacti(dokument, root, chyby)) {
        vypis() << "Failed to parse JSON\n" << chyby << "\n";
        vypis_flush();
        return;
    }
    if (!root.isObject()) {
        vypis() << "JSON: the document is not an object, dropped\n";
        vypis_flush();
        return;
    }
    const Json::Value& d = j_clen(root, "d");
    if (!d.isNull() && !d.isArray()) {
        vypis() << "JSON: \"d\" is not an array, document dropped\n";
        vypis_flush();
        return;
    }

    // Every record is tested against the cursor as it was when the document
    // arrived; the cursor moves by the last record that decoded with its
    // dating time.
    const double kurzor = static_cast<double>(last_timestamp) + static_cast<double>(last_timestamp_ms) / 1000000.0;
    bool dekodovano = false;
    _alarm_tag posledni;  // the last record that may move the cursor
    for (Json::ArrayIndex i = 0; i < d.size(); i++) {
        _alarm_tag t;
        t.last_notifiction = alarm_tag.last_notifiction;
        t.notificaion_no = alarm_tag.notificaion_no;
        std::string chyba;
        if (!dekoduj_zaznam(d[i], t, chyba)) {
            vypis() << "JSON: record " << i << " skipped: " << chyba << "\n";
            continue;
        }
        {
            // An id without a definition reads as an empty one; the lookup
            // adds nothing, so unknown ids from the server cannot grow the map.
            static const _alarm_def nedefinovany;
            std::lock_guard<std::mutex> lock(data_mutex);
            auto nalezena = alarm_def_map.find(t.id);
            const _alarm_def& def = nalezena == alarm_def_map.end() ? nedefinovany : nalezena->second;
            t.area = def.area;
            t.msg = def.message;
            t.sv = def.severity;
            t.dev = def.device;
        }
        alarm_tag = t;
        // Without its dating time a record would send the cursor back to
        // 1970 and the next query would fetch every event again.
        const char* clen = clen_udalosti(t.stat);
        if (clen && j_clen(j_clen(d[i], "cell"), clen).isNull()) {
            vypis() << "JSON: record " << i << " (alarm " << t.id << ") has no \"" << clen
                    << "\" time, the cursor stays\n";
        } else {
            posledni = t;
            dekodovano = true;
        }

        int64_t s, us;
        if (cas_udalosti(alarm_tag, s, us) && static_cast<double>(s) + static_cast<double>(us) / 1000000.0 > kurzor) {
            if (!poprve(alarm_tag, s, us)) {
                vypis() << "JSON: record " << i << " (alarm " << t.id << ", state " << t.stat
                        << ") was notified already\n";
                continue;
            }
            // A routing that fails ends with one line; the rest of the
            // document is still routed and the cursor still moves.
            bez_vyjimek("Routing", [zdroj] { uloz_alarm(alarm_tag.stat, zdroj == Zdroj::linka ? "link" : "history"); });
            vypis_udalost(alarm_tag);
        }
    }
    // The cursor moves by the last record of the history that decoded (the
    // added microsecond is not carried into the seconds); a state that dates
    // nothing leaves it.
    int64_t s, us;
    if (zdroj == Zdroj::historie && dekodovano && cas_udalosti(posledni, s, us)) {
        last_timestamp = s;
        last_timestamp_ms = us + 1;
        journal_cursor(last_timestamp, last_timestamp_ms);
        zapomen_starsi_nez_kurzor();
    }
    vypis_flush();
}
