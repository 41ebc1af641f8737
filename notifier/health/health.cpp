#include "health.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <set>

#include "../../knihovny/generalfce.h"
#include "../../knihovny/konzole.h"
#include "../../knihovny/thread_annotations.h"
#include "../tervana.h"

namespace {

// A start notice of a condition is sent at most this often.
constexpr int64_t NOTICE_EVERY = 3600;
constexpr int HODIN = 24;
// What one SMS holds; a health notice never needs two.
constexpr size_t ONE_SMS = 160;
// The journal fails while at least one write in this many fails over the
// last healthAfter seconds: a disk that fails now and then loses records
// as surely as one that always does.
constexpr uint64_t JOURNAL_FAILING_ONE_IN = 10;
// A journal file found damaged, removed or replaced is a journal fault from
// then on for twice healthAfter, and at least until it has shown as the
// condition once: the records up to then were lost or set aside, and someone
// should be told, though the fresh file works at once.
const char* const JOURNAL_LOST_TEXT = "journal file damaged, removed or replaced";

using Mono = std::chrono::steady_clock::time_point;

int64_t mono_ns(Mono t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

struct Zdravi {
    Mutex m;  // guards everything here but `pokrok`
    HealthSettings nastaveni GUARDED_BY(m);
    int64_t started GUARDED_BY(m) = 0;
    // Each thread's last progress (steady clock, ns); 0 while it does not run.
    // Stamped without the lock: progress must cost no lock and no wake-up.
    std::array<std::atomic<int64_t>, POCET_SMYCEK> pokrok{};

    // When each fault began (its first failure since the last success); 0: none.
    int64_t mail_vadny_od GUARDED_BY(m) = 0;
    int64_t sms_vadny_od GUARDED_BY(m) = 0;
    int64_t linka_dole_od GUARDED_BY(m) = 0;
    int64_t modem_silent_since GUARDED_BY(m) = 0;
    int64_t sms_delete_since GUARDED_BY(m) = 0;
    // The global switch as the main loop last reported it, and the last
    // notice (start or reminder) of it being forgotten.
    bool switch_off GUARDED_BY(m) = false;
    int64_t switch_since GUARDED_BY(m) = 0;
    int64_t switch_until GUARDED_BY(m) = 0;
    int64_t switch_told GUARDED_BY(m) = 0;
    int64_t posledni_dotaz GUARDED_BY(m) = 0;
    int64_t kurzor_s GUARDED_BY(m) = 0;
    int64_t kurzor_us GUARDED_BY(m) = 0;
    int64_t napred_od GUARDED_BY(m) = 0;  // the first of the answers in a row that held a record ahead; 0: the last held none
    uint64_t dotazy_ok GUARDED_BY(m) = 0;
    uint64_t dotazy_vadne GUARDED_BY(m) = 0;
    bool linka_znama GUARDED_BY(m) = false;
    bool linka GUARDED_BY(m) = false;

    std::array<uint64_t, 5> eskalace GUARDED_BY(m){};
    std::array<uint64_t, 2> nahradni GUARDED_BY(m){};

    size_t cekajici GUARDED_BY(m) = 0;
    size_t opakovani_mail GUARDED_BY(m) = 0;
    size_t opakovani_sms GUARDED_BY(m) = 0;
    // Earliest due time of each worker's list; 0: empty.
    int64_t splatna_mail GUARDED_BY(m) = 0;
    int64_t splatna_sms GUARDED_BY(m) = 0;
    int32_t sms_minuta GUARDED_BY(m) = 0;
    int32_t sms_limit GUARDED_BY(m) = 0;
    std::array<std::array<uint64_t, POCET_VYSLEDKU>, 2> doruceni GUARDED_BY(m){};
    int64_t posledni_hodina GUARDED_BY(m) = 0;  // the hour of hodiny.back()
    std::array<std::array<uint32_t, POCET_VYSLEDKU>, HODIN> hodiny GUARDED_BY(m){};

    // The conditions as the last evaluation left them.
    std::array<HealthCondition, POCET_PODMINEK> podminky GUARDED_BY(m){};
    std::array<int64_t, POCET_PODMINEK> posledni_oznameni GUARDED_BY(m){};  // last start notice
    std::array<bool, POCET_PODMINEK> oznameno GUARDED_BY(m){};              // this episode's start was told

    // The heartbeat: when the next is due (0: off) and what it counts since `tep_od`.
    int64_t dalsi_tep GUARDED_BY(m) = 0;
    int64_t tep_od GUARDED_BY(m) = 0;
    HeartbeatCounts tep GUARDED_BY(m);

    std::vector<Delivery> oznameni_mail GUARDED_BY(m);
    std::vector<Delivery> oznameni_sms GUARDED_BY(m);

    // The journal's write counts at each evaluation within healthAfter, after
    // the newest one older than that (the base the window counts from).
    struct JournalSample {
        int64_t at;
        uint64_t written, failed;
    };
    std::deque<JournalSample> journal_samples GUARDED_BY(m);
    int64_t journal_share_since GUARDED_BY(m) = 0;  // since when too many writes fail; 0 while not
    bool journal_lost GUARDED_BY(m) = false;  // the journal's fault is a file found damaged or lost, nothing else
    int64_t journal_lost_shown GUARDED_BY(m) = 0;  // the file found lost at this time has shown as the condition
};

namespace {

int kanal(const std::string& channel) { return channel == "sms" ? 1 : 0; }

// Moves the hourly ring on to `hodina` (under the lock).
void posun_hodiny(Zdravi& z, int64_t hodina) REQUIRES(z.m) {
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

// Seconds beyond its due time; 0 for none or not yet due.
int64_t po_splatnosti(int64_t due, int64_t now) { return due > 0 && now > due ? now - due : 0; }

// The events that entered the queue since the last look wait at its back
// without a stamp: they get `now` (the pushers know nothing of this). The
// oldest's stamp, 0 for an empty queue. Under data_mutex.
int64_t oznac_frontu(std::deque<_alarm_tag>& q, int64_t now) REQUIRES(data_mutex) {
    for (auto it = q.rbegin(); it != q.rend() && it->queued == 0; ++it) it->queued = now;
    return q.empty() ? 0 : q.front().queued;
}

// What the queues and the threads show now, taken without the health lock.
struct Mereni {
    size_t mail = 0, sms = 0, text = 0;
    std::array<int64_t, QUEUE_COUNT> overdue{};
    std::array<int64_t, POCET_SMYCEK> age_ms{};
};

Mereni zmer(const Zdravi& z, int64_t now, int64_t journal_backlog, Mono mono) EXCLUDES(z.m, data_mutex) {
    Mereni r;
    {
        MutexLock lock(data_mutex);
        r.mail = fronta_mail.size();
        r.sms = fronta_sms.size();
        r.text = fronta_sms_raw.size();
        r.overdue[QUEUE_MAIL] = po_splatnosti(oznac_frontu(fronta_mail, now), now);
        r.overdue[QUEUE_SMS] = po_splatnosti(oznac_frontu(fronta_sms, now), now);
        r.overdue[QUEUE_SMS_TEXT] = fronta_sms_raw.empty() ? 0 : po_splatnosti(fronta_sms_raw.front().created, now);
    }
    r.overdue[QUEUE_JOURNAL] = std::max<int64_t>(0, journal_backlog);
    const int64_t ted_ns = mono_ns(mono);
    for (size_t i = 0; i < POCET_SMYCEK; i++) {
        const int64_t t = z.pokrok[i].load(std::memory_order_relaxed);
        r.age_ms[i] = t == 0 ? -1 : std::max<int64_t>(0, (ted_ns - t) / 1000000);
    }
    return r;
}

// The retry lists' part (under the lock).
void dopln_opakovani(const Zdravi& z, Mereni& r, int64_t now) REQUIRES(z.m) {
    r.overdue[QUEUE_MAIL_RETRIES] = po_splatnosti(z.splatna_mail, now);
    r.overdue[QUEUE_SMS_WAITING] = po_splatnosti(z.splatna_sms, now);
}

// "mail worker" or "mail worker, SMS worker": the threads without progress
// for more than `after` seconds.
std::string zaseknute(const std::array<int64_t, POCET_SMYCEK>& age_ms, int64_t after) {
    std::string r;
    for (int i = 0; i < POCET_SMYCEK; i++)
        if (age_ms[static_cast<size_t>(i)] / 1000 > after) r += (r.empty() ? "" : ", ") + std::string(thread_name(i));
    return r;
}

// When the journal's fault began (under the lock, once an evaluation): the
// earliest of a journal that fails outright (cannot be opened, commits
// nothing), a share of failing writes over healthAfter of one in
// JOURNAL_FAILING_ONE_IN or more, and a file found damaged, removed or
// replaced (see above); 0 for none.
int64_t journal_fault_since(Zdravi& z, const JournalFacts& w, int64_t now) REQUIRES(z.m) {
    auto& v = z.journal_samples;
    if (!v.empty() && (now < v.back().at || w.failed < v.back().failed)) v.clear();  // a new start
    v.push_back({now, w.written, w.failed});
    while (v.size() > 2 && v[1].at <= now - z.nastaveni.after) v.pop_front();
    const Zdravi::JournalSample& base = v.front();
    const uint64_t failed = w.failed - base.failed, all = failed + (w.written - base.written);
    if (failed == 0 || failed * JOURNAL_FAILING_ONE_IN < all) {
        z.journal_share_since = 0;
    } else if (z.journal_share_since == 0) {
        z.journal_share_since = now;  // when the first failure of the window was seen
        for (size_t i = 1; i < v.size(); i++)
            if (v[i].failed > v[i - 1].failed) {
                z.journal_share_since = v[i].at;
                break;
            }
    }
    int64_t since = w.failing_since;
    if (z.journal_share_since != 0 && (since == 0 || z.journal_share_since < since)) since = z.journal_share_since;
    const int64_t lost = w.lost_at;
    const bool ztracen = lost != 0 && (now - lost <= 2 * z.nastaveni.after || z.journal_lost_shown != lost);
    z.journal_lost = ztracen && since == 0;
    if (ztracen && (since == 0 || lost < since)) since = lost;
    if (ztracen && now - since > z.nastaveni.after) z.journal_lost_shown = lost;
    return since;
}

// When each condition's fault began, by the reports and the measurements so
// far (under the lock); 0 where there is no fault.
std::array<int64_t, POCET_PODMINEK> zacatky_vad(const Zdravi& z, const Mereni& r, int64_t now, int64_t zurnal_od)
    REQUIRES(z.m) {
    auto od = [now](int64_t overdue) { return overdue > 0 ? now - overdue : 0; };
    int64_t nejstarsi = 0;
    for (int64_t a : r.age_ms) nejstarsi = std::max(nejstarsi, a / 1000);
    return {z.posledni_dotaz ? z.posledni_dotaz : z.started,
            z.mail_vadny_od,
            z.sms_vadny_od,
            z.linka_dole_od,
            zurnal_od,
            od(std::max(r.overdue[QUEUE_MAIL], r.overdue[QUEUE_MAIL_RETRIES])),
            od(std::max({r.overdue[QUEUE_SMS], r.overdue[QUEUE_SMS_TEXT], r.overdue[QUEUE_SMS_WAITING]})),
            od(r.overdue[QUEUE_JOURNAL]),
            od(nejstarsi),
            z.modem_silent_since,
            z.sms_delete_since,
            z.napred_od,
            z.switch_off && z.switch_until == 0 ? z.switch_since : 0};
}

std::string cas_textem(int64_t t, const char* format = "%Y-%m-%d %H:%M:%S") {
    const time_t tt = static_cast<time_t>(t);
    struct tm tm;
    char buf[40];
    if (!localtime_r(&tt, &tm) || strftime(buf, sizeof buf, format, &tm) == 0) return "-";
    return buf;
}

// The notice's text: short enough for one SMS.
std::string text_oznameni(const HealthChange& c) {
    const std::string od = cas_textem(c.since);
    return c.started ? "Tervana health: " + c.text + " since " + od
                     : "Tervana health: " + c.text + " ended (since " + od + ")";
}

// Queues `text` for every user of the health group by every channel that
// works (under the lock, which data_mutex is never taken inside).
void zarad_oznameni(Zdravi& z, const std::string& text, const std::vector<_user>& uzivatele, int64_t now,
                    const Health::NoticeRecorder& record) REQUIRES(z.m) {
    const bool mail_jde = !z.podminky[PODMINKA_MAIL].active;
    const bool sms_jde = !z.podminky[PODMINKA_SMS].active;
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
            if (record) record(d);
            (k == 0 ? z.oznameni_mail : z.oznameni_sms).push_back(std::move(d));
        }
    }
}

}  // namespace

const char* nazev_podminky(int p) {
    static const char* const n[] = {"history",      "mail",        "sms",
                                    "link",         "journal",     "mail_overdue",
                                    "sms_overdue",  "journal_overdue", "thread_stuck",
                                    "modem",        "sms_delete",   "records_ahead",
                                    "notifications_disabled"};
    return p >= 0 && p < POCET_PODMINEK ? n[p] : "?";
}

const char* popis_podminky(int p) {
    static const char* const n[] = {"no successful history query", "mail delivery failing",
                                    "SMS delivery failing",        "server link down",
                                    "journal cannot be written",   "mail deliveries overdue",
                                    "SMS deliveries overdue",      "journal writes overdue",
                                    "thread stuck",                "modem not answering",
                                    "received SMS cannot be deleted",
                                    "record times ahead of this machine's clock",
                                    "notifications disabled"};
    return p >= 0 && p < POCET_PODMINEK ? n[p] : "?";
}

const char* thread_name(int s) {
    static const char* const n[] = {"main loop",   "mail worker",    "SMS worker",
                                    "link reader", "journal writer", "control endpoint",
                                    "SMS inbox reader"};
    return s >= 0 && s < POCET_SMYCEK ? n[s] : "?";
}

const char* thread_label(int s) {
    static const char* const n[] = {"main", "mail", "sms", "link", "journal", "endpoint", "inbox"};
    return s >= 0 && s < POCET_SMYCEK ? n[s] : "?";
}

const char* queue_label(int q) {
    static const char* const n[] = {"mail", "sms", "sms_text", "mail_retries", "sms_waiting", "journal"};
    return q >= 0 && q < QUEUE_COUNT ? n[q] : "?";
}

const char* nazev_vysledku(int v) {
    static const char* const n[] = {"sent", "failed", "expired", "suppressed"};
    return v >= 0 && v < POCET_VYSLEDKU ? n[v] : "?";
}

Health::Health() : z_(std::make_unique<Zdravi>()) {}

Health::~Health() = default;

void Health::start(const HealthSettings& settings, int64_t now) {
    Zdravi& z = *z_;
    MutexLock lock(z.m);
    z.nastaveni = settings;
    z.started = now;
    const int64_t ted_ns = mono_ns(std::chrono::steady_clock::now());
    for (int i = 0; i < POCET_SMYCEK; i++)
        z.pokrok[static_cast<size_t>(i)] = i == SMYCKA_LINKA || i == SMYCKA_ZURNAL ? 0 : ted_ns;
    z.mail_vadny_od = z.sms_vadny_od = z.linka_dole_od = 0;
    z.modem_silent_since = z.sms_delete_since = 0;
    z.switch_off = false;
    z.switch_since = z.switch_until = z.switch_told = 0;
    z.posledni_dotaz = z.kurzor_s = z.kurzor_us = 0;
    z.napred_od = 0;
    z.dotazy_ok = z.dotazy_vadne = 0;
    z.linka_znama = z.linka = false;
    z.cekajici = z.opakovani_mail = z.opakovani_sms = 0;
    z.splatna_mail = z.splatna_sms = 0;
    z.sms_minuta = z.sms_limit = 0;
    for (auto& d : z.doruceni) d.fill(0);
    for (auto& h : z.hodiny) h.fill(0);
    z.posledni_hodina = hodina_casu(now);
    z.podminky = {};
    z.posledni_oznameni = {};
    z.oznameno = {};
    z.dalsi_tep = settings.heartbeat_at >= 0 ? next_heartbeat(now, settings.heartbeat_at) : 0;
    z.tep_od = now;
    z.tep = HeartbeatCounts();
    z.oznameni_mail.clear();
    z.oznameni_sms.clear();
    z.journal_samples.clear();
    z.journal_share_since = 0;
    z.journal_lost = false;
    z.journal_lost_shown = 0;
}

void Health::loop_pass(Smycka smycka) {
    z_->pokrok[smycka].store(mono_ns(std::chrono::steady_clock::now()), std::memory_order_relaxed);
}

void Health::loop_idle(Smycka smycka) { z_->pokrok[smycka].store(0, std::memory_order_relaxed); }

void Health::query(bool ok, int64_t now) {
    Zdravi& z = *z_;
    MutexLock lock(z.m);
    if (ok) {
        z.dotazy_ok++;
        z.posledni_dotaz = now;
    } else {
        z.dotazy_vadne++;
    }
}

void Health::cursor(int64_t s, int64_t us) {
    Zdravi& z = *z_;
    MutexLock lock(z.m);
    z.kurzor_s = s;
    z.kurzor_us = us;
}

void Health::records_ahead(bool held, int64_t now) {
    Zdravi& z = *z_;
    MutexLock lock(z.m);
    if (!held) z.napred_od = 0;
    else if (z.napred_od == 0) z.napred_od = now;
}

void Health::delivery(const std::string& channel, Vysledek vysledek, int64_t now) {
    Zdravi& z = *z_;
    const int k = kanal(channel);
    MutexLock lock(z.m);
    z.doruceni[k][vysledek]++;
    z.tep.deliveries[static_cast<size_t>(k)][vysledek]++;
    posun_hodiny(z, hodina_casu(now));
    const int64_t stari = z.posledni_hodina - hodina_casu(now);
    if (stari >= 0 && stari < HODIN) z.hodiny[static_cast<size_t>(HODIN - 1 - stari)][vysledek]++;
    int64_t& od = k == 0 ? z.mail_vadny_od : z.sms_vadny_od;
    if (vysledek == VYSLEDEK_SENT) od = 0;
    else if (vysledek == VYSLEDEK_FAILED) zacni_vadu(od, now);
}

void Health::link(bool up, int64_t now) {
    Zdravi& z = *z_;
    MutexLock lock(z.m);
    z.linka_znama = true;
    z.linka = up;
    if (up) z.linka_dole_od = 0;
    else zacni_vadu(z.linka_dole_od, now);
}

void Health::wait_list(size_t n) {
    Zdravi& z = *z_;
    MutexLock lock(z.m);
    z.cekajici = n;
}

void Health::retries(const std::string& channel, size_t n, int64_t oldest_due) {
    Zdravi& z = *z_;
    MutexLock lock(z.m);
    const bool sms = kanal(channel) == 1;
    (sms ? z.opakovani_sms : z.opakovani_mail) = n;
    (sms ? z.splatna_sms : z.splatna_mail) = oldest_due;
}

void Health::sms_minute(int32_t sent, int32_t limit) {
    Zdravi& z = *z_;
    MutexLock lock(z.m);
    z.sms_minuta = sent;
    z.sms_limit = limit;
}

void Health::escalation(int level) {
    Zdravi& z = *z_;
    MutexLock lock(z.m);
    const size_t i = static_cast<size_t>(std::min<int>(std::max(level, 1), static_cast<int>(z.eskalace.size()))) - 1;
    z.eskalace[i]++;
}

void Health::fallback(const std::string& channel) {
    Zdravi& z = *z_;
    MutexLock lock(z.m);
    z.nahradni[channel == "mail" ? 0 : 1]++;
}

void Health::event(const std::string& channel) {
    Zdravi& z = *z_;
    MutexLock lock(z.m);
    z.tep.events[static_cast<size_t>(kanal(channel))]++;
}

void Health::modem(bool answered, int64_t started) {
    Zdravi& z = *z_;
    MutexLock lock(z.m);
    if (answered) z.modem_silent_since = 0;
    else zacni_vadu(z.modem_silent_since, started);
}

void Health::sms_delete(int64_t failing_since) {
    Zdravi& z = *z_;
    MutexLock lock(z.m);
    z.sms_delete_since = failing_since;
}

void Health::notifications_switch(bool off, int64_t since, int64_t until) {
    Zdravi& z = *z_;
    MutexLock lock(z.m);
    z.switch_off = off;
    z.switch_since = off ? since : 0;
    z.switch_until = off ? until : 0;
}

StuckThread Health::stuck_thread(std::chrono::steady_clock::duration window, Mono mono) const {
    const Zdravi& z = *z_;
    const int64_t ted_ns = mono_ns(mono);
    const int64_t okno_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(window).count();
    StuckThread r;
    int64_t nejdele = okno_ns;
    for (int i = 0; i < POCET_SMYCEK; i++) {
        const int64_t t = z.pokrok[static_cast<size_t>(i)].load(std::memory_order_relaxed);
        if (t == 0 || ted_ns - t <= nejdele) continue;
        nejdele = ted_ns - t;
        r.thread = i;
        r.age = std::chrono::milliseconds(nejdele / 1000000);
    }
    return r;
}

std::string stuck_text(const StuckThread& s) {
    return std::string(thread_name(s.thread)) + " stuck for " + std::to_string(s.age.count() / 1000) + " s";
}

HealthSnapshot Health::snapshot(int64_t now, const JournalFacts& journal, Mono mono) {
    HealthSnapshot s;
    Zdravi& z = *z_;
    Mereni r = zmer(z, now, journal.backlog_age, mono);
    s.queue_mail = r.mail;
    s.queue_sms = r.sms;
    s.queue_text = r.text;
    s.progress_age_ms = r.age_ms;
    s.disabled = disable_notification;
    MutexLock lock(z.m);
    if (s.disabled && z.switch_off) {
        s.disabled_since = z.switch_since;
        s.disabled_until = z.switch_until;
    }
    dopln_opakovani(z, r, now);
    s.overdue = r.overdue;
    posun_hodiny(z, hodina_casu(now));
    s.started = z.started;
    s.escalations = z.eskalace;
    s.fallbacks = z.nahradni;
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
    for (int p = 0; p < POCET_PODMINEK; p++) {
        const HealthCondition& c = s.conditions[static_cast<size_t>(p)];
        if (!c.active || (p == CONDITION_NOTIFICATIONS_DISABLED && s.disabled)) continue;  // said above
        if (p != CONDITION_THREAD_STUCK) {
            r += "; " + (c.text.empty() ? std::string(popis_podminky(p)) : c.text);
            continue;
        }
        // Each stuck thread by name, with how long it has been stuck.
        bool jmenovan = false;
        for (int i = 0; i < POCET_SMYCEK; i++) {
            const int64_t vek = s.progress_age_ms[static_cast<size_t>(i)] / 1000;
            if (vek <= s.after) continue;
            r += std::string("; ") + thread_name(i) + " stuck for " + std::to_string(vek) + " s";
            jmenovan = true;
        }
        if (!jmenovan) r += "; " + (c.text.empty() ? std::string(popis_podminky(p)) : c.text);
    }
    return r;
}

int64_t next_heartbeat(int64_t after, int32_t minutes) {
    const time_t t = static_cast<time_t>(after);
    struct tm tm;
    if (!localtime_r(&t, &tm)) return after + 86400;
    for (int den = 0; den < 3; den++) {
        struct tm kdy = tm;
        kdy.tm_mday += den;
        kdy.tm_hour = minutes / 60;
        kdy.tm_min = minutes % 60;
        kdy.tm_sec = 0;
        kdy.tm_isdst = -1;  // whatever daylight saving time says on that day
        const time_t k = mktime(&kdy);
        if (k != static_cast<time_t>(-1) && k >= after) return k;
    }
    return after + 86400;
}

std::string heartbeat_text(const HeartbeatCounts& c, int64_t from) {
    std::string t = "Tervana heartbeat since " + cas_textem(from, "%m-%d %H:%M") + ": events mail " +
                    std::to_string(c.events[0]) + ", SMS " + std::to_string(c.events[1]);
    for (int k = 0; k < 2; k++) {
        std::string vysledky;
        for (int v = 0; v < POCET_VYSLEDKU; v++) {
            const uint64_t n = c.deliveries[static_cast<size_t>(k)][static_cast<size_t>(v)];
            if (n > 0) vysledky += (vysledky.empty() ? " " : ", ") + std::to_string(n) + " " + nazev_vysledku(v);
        }
        t += std::string("; ") + (k == 0 ? "mail" : "SMS") + (vysledky.empty() ? " none" : vysledky);
    }
    t += "; conditions " + std::to_string(c.conditions);
    return utf8_cut(t, ONE_SMS);
}

namespace {

// The health group's users (none without a group); `skupina` is the group.
std::vector<_user> uzivatele_skupiny(Zdravi& z, int32_t& skupina) EXCLUDES(z.m, data_mutex) {
    {
        MutexLock lock(z.m);
        skupina = z.nastaveni.group;
    }
    std::vector<_user> uzivatele;
    if (skupina >= 0 && skupina < POCET_SKUPIN) {
        MutexLock lock(data_mutex);
        uzivatele = list_group[static_cast<size_t>(skupina)].users;
    }
    return uzivatele;
}

// Every condition's new state by when its fault began (under the lock), and
// the changes, so the notices know which channels work.
std::vector<HealthChange> prepni_podminky(Zdravi& z, const Mereni& r,
                                          const std::array<int64_t, POCET_PODMINEK>& zacatky, int64_t now)
    REQUIRES(z.m) {
    std::vector<HealthChange> zmeny;
    for (int p = 0; p < POCET_PODMINEK; p++) {
        HealthCondition& c = z.podminky[p];
        const bool switch_p = p == CONDITION_NOTIFICATIONS_DISABLED;
        const int64_t threshold = switch_p ? z.nastaveni.disabled_warn_after : z.nastaveni.after;
        const bool aktivni = zacatky[p] != 0 && now - zacatky[p] > threshold;
        if (aktivni) {
            const std::string vlakna = p == CONDITION_THREAD_STUCK ? zaseknute(r.age_ms, z.nastaveni.after) : "";
            c.text = !vlakna.empty()                        ? vlakna + " stuck"
                     : p == PODMINKA_ZURNAL && z.journal_lost ? JOURNAL_LOST_TEXT
                                                              : popis_podminky(p);
        }
        if (aktivni == c.active) {
            if (aktivni) c.since = zacatky[p];
            continue;
        }
        HealthChange zmena{p, aktivni, aktivni ? zacatky[p] : c.since, false, c.text};
        if (aktivni) {
            // A forgotten switch is a person's doing, not a flapping fault:
            // each time is told (and reminded of, see remind_switch).
            zmena.notified = switch_p || z.posledni_oznameni[p] == 0 || now - z.posledni_oznameni[p] >= NOTICE_EVERY;
            if (switch_p) z.switch_told = now;
            if (zmena.notified) z.posledni_oznameni[p] = now;
            z.oznameno[p] = zmena.notified;
            z.tep.conditions++;
        } else {
            zmena.notified = z.oznameno[p];
            z.oznameno[p] = false;
        }
        c.active = aktivni;
        c.since = aktivni ? zacatky[p] : 0;
        zmeny.push_back(zmena);
    }
    return zmeny;
}

// One line for each change, and its notice (under the lock).
void ohlas_zmeny(Zdravi& z, const std::vector<HealthChange>& zmeny, int32_t skupina,
                 const std::vector<_user>& uzivatele, int64_t now, const Health::NoticeRecorder& record)
    REQUIRES(z.m) {
    for (const HealthChange& zmena : zmeny) {
        if (zmena.started)
            vypis() << "Health: " << zmena.text << " since " << cas_textem(zmena.since) << " (more than "
                    << (zmena.podminka == CONDITION_NOTIFICATIONS_DISABLED ? z.nastaveni.disabled_warn_after
                                                                            : z.nastaveni.after)
                    << " s)"
                    << (zmena.notified ? "" : "; no notice, one went out within the hour") << "\n";
        else
            vypis() << "Health: " << zmena.text << " ended (since " << cas_textem(zmena.since) << ")\n";
        if (zmena.notified && skupina >= 0) zarad_oznameni(z, text_oznameni(zmena), uzivatele, now, record);
    }
}

// While notifications stay switched off without an expiry, the health group
// is reminded every disabledWarnAfter after the condition's start notice. A
// reminder is no new start (under the lock).
void remind_switch(Zdravi& z, int32_t skupina, const std::vector<_user>& uzivatele, int64_t now,
                   const Health::NoticeRecorder& record) REQUIRES(z.m) {
    const HealthCondition& c = z.podminky[CONDITION_NOTIFICATIONS_DISABLED];
    if (!c.active || now - z.switch_told < z.nastaveni.disabled_warn_after) return;
    z.switch_told = now;
    const std::string text = "Tervana health: " + c.text + " since " + cas_textem(c.since) + " (reminder)";
    vypis() << "Health: " << c.text << " since " << cas_textem(c.since) << " (reminder)\n";
    if (skupina >= 0) zarad_oznameni(z, text, uzivatele, now, record);
    vypis_flush();
}

// The daily heartbeat, also when nothing else is said: silence would look
// the same whether the plant is quiet or the service is gone (under the lock).
void tep(Zdravi& z, int32_t skupina, const std::vector<_user>& uzivatele, int64_t now,
         const Health::NoticeRecorder& record) REQUIRES(z.m) {
    if (z.dalsi_tep == 0 || now < z.dalsi_tep) return;
    const std::string text = heartbeat_text(z.tep, z.tep_od);
    vypis() << "Health: " << text << (skupina >= 0 ? "" : " (no healthGroup: nobody is told)") << "\n";
    if (skupina >= 0) zarad_oznameni(z, text, uzivatele, now, record);
    z.tep = HeartbeatCounts();
    z.tep_od = now;
    z.dalsi_tep = next_heartbeat(now + 1, z.nastaveni.heartbeat_at);
    vypis_flush();
}

}  // namespace

std::vector<HealthChange> Health::evaluate(int64_t now, const JournalFacts& journal, const NoticeRecorder& record,
                                           Mono mono) {
    Zdravi& z = *z_;
    int32_t skupina;
    const std::vector<_user> uzivatele = uzivatele_skupiny(z, skupina);
    Mereni r = zmer(z, now, journal.backlog_age, mono);

    MutexLock lock(z.m);
    dopln_opakovani(z, r, now);
    const auto zacatky = zacatky_vad(z, r, now, journal_fault_since(z, journal, now));
    const std::vector<HealthChange> zmeny = prepni_podminky(z, r, zacatky, now);
    ohlas_zmeny(z, zmeny, skupina, uzivatele, now, record);
    remind_switch(z, skupina, uzivatele, now, record);
    tep(z, skupina, uzivatele, now, record);
    if (!zmeny.empty()) vypis_flush();
    return zmeny;
}

std::vector<Delivery> Health::take_notices(const std::string& channel) {
    Zdravi& z = *z_;
    std::vector<Delivery> r;
    MutexLock lock(z.m);
    r.swap(kanal(channel) == 0 ? z.oznameni_mail : z.oznameni_sms);
    return r;
}
