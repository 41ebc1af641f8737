#include "health.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "../../knihovny/generalfce.h"
#include "../../knihovny/konzole.h"
#include "../tervana.h"

namespace {

// A start notice of a condition is sent at most this often.
constexpr int64_t NOTICE_EVERY = 3600;
constexpr int HODIN = 24;

struct Zdravi {
    std::mutex m;  // guards everything here
    HealthSettings nastaveni;
    int64_t started = 0;
    std::array<std::chrono::steady_clock::time_point, POCET_SMYCEK> pruchod{};

    // When each fault began (its first failure since the last success); 0: none.
    int64_t dotaz_vadny_od = 0, mail_vadny_od = 0, sms_vadny_od = 0, linka_dole_od = 0;
    int64_t posledni_dotaz = 0;
    int64_t kurzor_s = 0, kurzor_us = 0;
    uint64_t dotazy_ok = 0, dotazy_vadne = 0;
    bool linka_znama = false, linka = false;

    size_t cekajici = 0, opakovani_mail = 0, opakovani_sms = 0;
    int32_t sms_minuta = 0, sms_limit = 0;
    std::array<std::array<uint64_t, POCET_VYSLEDKU>, 2> doruceni{};
    int64_t posledni_hodina = 0;  // the hour of hodiny.back()
    std::array<std::array<uint32_t, POCET_VYSLEDKU>, HODIN> hodiny{};

    // The conditions as the last evaluation left them.
    std::array<HealthCondition, POCET_PODMINEK> podminky{};
    std::array<int64_t, POCET_PODMINEK> posledni_oznameni{};  // last start notice
    std::array<bool, POCET_PODMINEK> oznameno{};              // this episode's start was told

    std::vector<Delivery> oznameni_mail, oznameni_sms;
};

Zdravi& zd() {
    static Zdravi instance;
    return instance;
}

int kanal(const std::string& channel) { return channel == "sms" ? 1 : 0; }

// Moves the hourly ring on to `hodina` (under the lock).
void posun_hodiny(Zdravi& z, int64_t hodina) {
    if (hodina <= z.posledni_hodina) return;
    const int64_t o = std::min<int64_t>(hodina - z.posledni_hodina, HODIN);
    std::rotate(z.hodiny.begin(), z.hodiny.begin() + o, z.hodiny.end());
    for (int64_t i = HODIN - o; i < HODIN; i++) z.hodiny[static_cast<size_t>(i)].fill(0);
    z.posledni_hodina = hodina;
}

int64_t hodina_casu(int64_t t) { return t >= 0 ? t / 3600 : (t - 3599) / 3600; }

void zacni_vadu(int64_t& od, int64_t now) {
    if (od == 0) od = now;
}

// When each condition's fault began, by the reports so far (under the lock).
std::array<int64_t, POCET_PODMINEK> zacatky_vad(const Zdravi& z) {
    return {z.dotaz_vadny_od, z.mail_vadny_od, z.sms_vadny_od, z.linka_dole_od, journal_failing_since()};
}

std::string cas_textem(int64_t t) {
    const time_t tt = static_cast<time_t>(t);
    struct tm tm;
    char buf[40];
    if (!localtime_r(&tt, &tm) || strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) return "-";
    return buf;
}

// The notice's text: short enough for one SMS.
std::string text_oznameni(const HealthChange& c) {
    const std::string od = cas_textem(c.since);
    return c.started ? std::string("Tervana health: ") + popis_podminky(c.podminka) + " since " + od
                     : std::string("Tervana health: ") + popis_podminky(c.podminka) + " ended (since " + od + ")";
}

// Queues the notice of `c` for every user of the health group by every
// channel that works (under the lock, which data_mutex is never taken inside).
void zarad_oznameni(Zdravi& z, const HealthChange& c, const std::vector<_user>& uzivatele, int64_t now) {
    const bool mail_jde = !z.podminky[PODMINKA_MAIL].active;
    const bool sms_jde = !z.podminky[PODMINKA_SMS].active;
    const std::string text = text_oznameni(c);
    std::set<std::string> adresy;
    for (const _user& u : uzivatele) {
        for (int k = 0; k < 2; k++) {
            const std::string& kam = k == 0 ? u.mail : u.mobil;
            if (kam.empty() || !(k == 0 ? mail_jde : sms_jde) || !adresy.insert(kam).second) continue;
            Delivery d;
            d.key = novy_klic("H");
            d.channel = k == 0 ? "mail" : "sms";
            d.free_text = true;
            d.group = z.nastaveni.group;
            d.recipient = kam;
            d.user_name = u.name;
            d.lang = u.lang;
            d.text = text;
            d.created = now;
            journal_free_text(d, "");
            (k == 0 ? z.oznameni_mail : z.oznameni_sms).push_back(std::move(d));
        }
    }
}

}  // namespace

const char* nazev_podminky(int p) {
    static const char* const n[] = {"history", "mail", "sms", "link", "journal"};
    return p >= 0 && p < POCET_PODMINEK ? n[p] : "?";
}

const char* popis_podminky(int p) {
    static const char* const n[] = {"history query failing", "mail delivery failing", "SMS delivery failing",
                                    "server link down", "journal cannot be written"};
    return p >= 0 && p < POCET_PODMINEK ? n[p] : "?";
}

const char* nazev_vysledku(int v) {
    static const char* const n[] = {"sent", "failed", "expired", "suppressed"};
    return v >= 0 && v < POCET_VYSLEDKU ? n[v] : "?";
}

void health_start(const HealthSettings& settings, int64_t now) {
    Zdravi& z = zd();
    std::lock_guard<std::mutex> lock(z.m);
    z.nastaveni = settings;
    z.started = now;
    z.pruchod.fill(std::chrono::steady_clock::now());
    z.dotaz_vadny_od = z.mail_vadny_od = z.sms_vadny_od = z.linka_dole_od = 0;
    z.posledni_dotaz = z.kurzor_s = z.kurzor_us = 0;
    z.dotazy_ok = z.dotazy_vadne = 0;
    z.linka_znama = z.linka = false;
    z.cekajici = z.opakovani_mail = z.opakovani_sms = 0;
    z.sms_minuta = z.sms_limit = 0;
    for (auto& d : z.doruceni) d.fill(0);
    for (auto& h : z.hodiny) h.fill(0);
    z.posledni_hodina = hodina_casu(now);
    z.podminky = {};
    z.posledni_oznameni = {};
    z.oznameno = {};
    z.oznameni_mail.clear();
    z.oznameni_sms.clear();
}

void health_loop_pass(Smycka smycka) {
    Zdravi& z = zd();
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(z.m);
    z.pruchod[smycka] = now;
}

void health_query(bool ok, int64_t now) {
    Zdravi& z = zd();
    std::lock_guard<std::mutex> lock(z.m);
    if (ok) {
        z.dotazy_ok++;
        z.posledni_dotaz = now;
        z.dotaz_vadny_od = 0;
    } else {
        z.dotazy_vadne++;
        zacni_vadu(z.dotaz_vadny_od, now);
    }
}

void health_cursor(int64_t s, int64_t us) {
    Zdravi& z = zd();
    std::lock_guard<std::mutex> lock(z.m);
    z.kurzor_s = s;
    z.kurzor_us = us;
}

void health_delivery(const std::string& channel, Vysledek vysledek, int64_t now) {
    Zdravi& z = zd();
    const int k = kanal(channel);
    std::lock_guard<std::mutex> lock(z.m);
    z.doruceni[k][vysledek]++;
    posun_hodiny(z, hodina_casu(now));
    const int64_t stari = z.posledni_hodina - hodina_casu(now);
    if (stari >= 0 && stari < HODIN) z.hodiny[static_cast<size_t>(HODIN - 1 - stari)][vysledek]++;
    int64_t& od = k == 0 ? z.mail_vadny_od : z.sms_vadny_od;
    if (vysledek == VYSLEDEK_SENT) od = 0;
    else if (vysledek == VYSLEDEK_FAILED) zacni_vadu(od, now);
}

void health_link(bool up, int64_t now) {
    Zdravi& z = zd();
    std::lock_guard<std::mutex> lock(z.m);
    z.linka_znama = true;
    z.linka = up;
    if (up) z.linka_dole_od = 0;
    else zacni_vadu(z.linka_dole_od, now);
}

void health_wait_list(size_t n) {
    Zdravi& z = zd();
    std::lock_guard<std::mutex> lock(z.m);
    z.cekajici = n;
}

void health_retries(const std::string& channel, size_t n) {
    Zdravi& z = zd();
    std::lock_guard<std::mutex> lock(z.m);
    (kanal(channel) == 0 ? z.opakovani_mail : z.opakovani_sms) = n;
}

void health_sms_minute(int32_t sent, int32_t limit) {
    Zdravi& z = zd();
    std::lock_guard<std::mutex> lock(z.m);
    z.sms_minuta = sent;
    z.sms_limit = limit;
}

bool health_loops_alive(std::chrono::steady_clock::duration window) {
    Zdravi& z = zd();
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(z.m);
    for (int i = 0; i < SLEDOVANE_SMYCKY; i++)
        if (now - z.pruchod[static_cast<size_t>(i)] > window) return false;
    return true;
}

HealthSnapshot health_snapshot(int64_t now) {
    HealthSnapshot s;
    {
        std::lock_guard<std::mutex> lock(data_mutex);
        s.queue_mail = fronta_mail.size();
        s.queue_sms = fronta_sms.size();
        s.queue_text = fronta_sms_raw.size();
    }
    s.disabled = disable_notification;
    Zdravi& z = zd();
    std::lock_guard<std::mutex> lock(z.m);
    posun_hodiny(z, hodina_casu(now));
    s.started = z.started;
    s.now = now;
    s.after = z.nastaveni.after;
    s.conditions = z.podminky;
    s.last_query_ok = z.posledni_dotaz;
    s.cursor_s = z.kurzor_s;
    s.cursor_us = z.kurzor_us;
    s.queries_ok = z.dotazy_ok;
    s.queries_failed = z.dotazy_vadne;
    s.link_up = z.linka;
    s.link_known = z.linka_znama;
    s.retries_mail = z.opakovani_mail;
    s.retries_sms = z.opakovani_sms;
    s.wait_list = z.cekajici;
    s.sms_minute = z.sms_minuta;
    s.sms_limit = z.sms_limit;
    s.deliveries = z.doruceni;
    s.first_hour = z.posledni_hodina - (HODIN - 1);
    s.hours = z.hodiny;
    return s;
}

std::string health_status_line(const HealthSnapshot& s) {
    std::string r = "polling; " + std::to_string(s.queue_mail + s.queue_sms + s.queue_text) + " queued; " +
                    std::to_string(s.retries_mail + s.retries_sms) + " retrying; link " +
                    (!s.link_known ? "unknown" : s.link_up ? "up" : "down");
    if (s.disabled) r += "; notifications disabled";
    for (int p = 0; p < POCET_PODMINEK; p++)
        if (s.conditions[p].active) r += std::string("; ") + popis_podminky(p);
    return r;
}

std::vector<HealthChange> health_evaluate(int64_t now) {
    Zdravi& z = zd();
    int32_t skupina;
    {
        std::lock_guard<std::mutex> lock(z.m);
        skupina = z.nastaveni.group;
    }
    std::vector<_user> uzivatele;
    if (skupina >= 0 && skupina < POCET_SKUPIN) {
        std::lock_guard<std::mutex> lock(data_mutex);
        uzivatele = list_group[static_cast<size_t>(skupina)].users;
    }

    std::vector<HealthChange> zmeny;
    std::lock_guard<std::mutex> lock(z.m);
    const auto zacatky = zacatky_vad(z);
    // First every condition's new state, so the notices know which channels work.
    for (int p = 0; p < POCET_PODMINEK; p++) {
        HealthCondition& c = z.podminky[p];
        const bool aktivni = zacatky[p] != 0 && now - zacatky[p] > z.nastaveni.after;
        if (aktivni == c.active) {
            if (aktivni) c.since = zacatky[p];
            continue;
        }
        HealthChange zmena{p, aktivni, aktivni ? zacatky[p] : c.since, false};
        if (aktivni) {
            zmena.notified = z.posledni_oznameni[p] == 0 || now - z.posledni_oznameni[p] >= NOTICE_EVERY;
            if (zmena.notified) z.posledni_oznameni[p] = now;
            z.oznameno[p] = zmena.notified;
        } else {
            zmena.notified = z.oznameno[p];
            z.oznameno[p] = false;
        }
        c.active = aktivni;
        c.since = aktivni ? zacatky[p] : 0;
        zmeny.push_back(zmena);
    }
    for (const HealthChange& zmena : zmeny) {
        if (zmena.started)
            vypis() << "Health: " << popis_podminky(zmena.podminka) << " since " << cas_textem(zmena.since)
                    << " (more than " << z.nastaveni.after << " s)"
                    << (zmena.notified ? "" : "; no notice, one went out within the hour") << "\n";
        else
            vypis() << "Health: " << popis_podminky(zmena.podminka) << " ended (since " << cas_textem(zmena.since)
                    << ")\n";
        if (zmena.notified && skupina >= 0) zarad_oznameni(z, zmena, uzivatele, now);
    }
    if (!zmeny.empty()) vypis_flush();
    return zmeny;
}

std::vector<Delivery> health_take_notices(const std::string& channel) {
    Zdravi& z = zd();
    std::vector<Delivery> r;
    std::lock_guard<std::mutex> lock(z.m);
    r.swap(kanal(channel) == 0 ? z.oznameni_mail : z.oznameni_sms);
    return r;
}
