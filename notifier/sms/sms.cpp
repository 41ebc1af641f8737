#include "sms.h"

#include "../../knihovny/generalfce.h"
#include "../../knihovny/konzole.h"
#include <algorithm>
#include <climits>
#include <deque>
#include <iterator>
#include <map>

#include "../deliveries.h"
#include "../health/health.h"
#include "../journal/opakovani.h"
#include "../operators/held.h"
#include "../operators/fallback.h"
#include "../project/projekt.h"
#include "../tervana.h"
#include "modem.h"

static const long PAUZA_NS = 5 * 1000 * 1000;  // between two SMS handed to the modem

bool sendSMS(const std::string& smsnumber, const std::string& smstext, std::string* chyba) {
    vypis() << "Sending ....Number: " << smsnumber << "; Text: " << smstext << "\n";
    const RunResult vysledek = sendSms(smsnumber, smstext);
    if (!vysledek.ok()) {
        vypis() << "SMS to " << smsnumber << " failed: " << vysledek.popis() << "\n";
        if (chyba) *chyba = vysledek.popis();
        return false;
    }
    return true;
}

static const size_t SMS_TEXT_MAX = 998;  // bytes of one alarm SMS, all its parts

std::string sms_text(int stat, int id, const std::string& message) {
    std::string word, hint;
    switch (stat) {
        case 0: word = "(DEA) "; break;
        case 1: word = "(ACT) ", hint = " /ack:" + std::to_string(id); break;
        case 2: word = "(ACK) "; break;
        default: return "";
    }
    // A long message gives way, not the state word or the reply hint: a
    // user who cannot see the hint cannot acknowledge the alarm by SMS.
    return word + utf8_cut(message, SMS_TEXT_MAX - word.size() - hint.size()) + hint;
}

// An alarm SMS text (as sms_text makes it) in its three parts: the state
// word with its space, the message, and the reply hint with its space (empty
// when there is none). False for a text of another form.
static bool sms_parts(const std::string& text, std::string& word, std::string& message, std::string& hint) {
    static const char* const slova[] = {"(ACT) ", "(DEA) ", "(ACK) "};
    const auto slovo = std::find_if(std::begin(slova), std::end(slova),
                                    [&](const char* s) { return text.compare(0, 6, s) == 0; });
    if (slovo == std::end(slova)) return false;
    word = *slovo;
    message = text.substr(6);
    hint.clear();
    if (word != "(ACT) ") return true;
    const size_t at = message.rfind(" /ack:");
    if (at == std::string::npos || at + 6 == message.size() ||
        message.find_first_not_of("0123456789", at + 6) != std::string::npos)
        return true;
    hint = message.substr(at);
    message.resize(at);
    return true;
}

// ---------------------------------------------------------------- SMS length

// GSM 03.38: the extension table (two septets each, form feed among them) and
// the basic set (one septet).
static bool gsm_rozsirena(uint32_t c) {
    switch (c) {
        case 0x0C: case '^': case '{': case '}': case '\\': case '[': case '~': case ']': case '|': case 0x20AC:
            return true;
        default:
            return false;
    }
}

static bool gsm_zakladni(uint32_t c) {
    if (c == '\n' || c == '\r') return true;
    if (c >= 0x20 && c < 0x7F) return c != '`' && !gsm_rozsirena(c);
    static const uint32_t dalsi[] = {0xA1,  0xA3,  0xA4,  0xA5,  0xA7,  0xBF,  0xC4,  0xC5,  0xC6,  0xC7,
                                     0xC9,  0xD1,  0xD6,  0xD8,  0xDC,  0xDF,  0xE0,  0xE4,  0xE5,  0xE6,
                                     0xE8,  0xE9,  0xEC,  0xF1,  0xF2,  0xF6,  0xF8,  0xF9,  0xFC,  0x393,
                                     0x394, 0x398, 0x39B, 0x39E, 0x3A0, 0x3A3, 0x3A6, 0x3A8, 0x3A9};
    return std::binary_search(std::begin(dalsi), std::end(dalsi), c);
}

// A text's size in both encodings; whether it needs UCS-2.
namespace {
struct Velikost {
    size_t septetu = 0, utf16 = 0;
    bool mimo_gsm = false;
    void pridej(uint32_t c) {
        septetu += gsm_rozsirena(c) ? 2 : 1;
        utf16 += c >= 0x10000 ? 2 : 1;
        if (!gsm_zakladni(c) && !gsm_rozsirena(c)) mimo_gsm = true;
    }
    void pridej(const std::string& s) {
        size_t delka;
        for (size_t i = 0; i < s.size(); i += delka) pridej(utf8_char(s, i, delka));
    }
    bool vejde_se() const { return mimo_gsm ? utf16 <= 70 : septetu <= 160; }
};
}  // namespace

SmsLength sms_length(const std::string& text) {
    Velikost v;
    v.pridej(text);
    return v.mimo_gsm ? SmsLength{v.utf16, 70} : SmsLength{v.septetu, 160};
}

std::string sms_digest(size_t waiting, const std::vector<std::string>& texts, size_t& held) {
    std::string souhrn = "(FLOOD) " + std::to_string(waiting);
    Velikost v;
    v.pridej(souhrn);
    held = 0;
    for (const std::string& t : texts) {
        Velikost s_textem = v;
        s_textem.pridej("\n" + t);
        if (!s_textem.vejde_se()) break;
        v = s_textem;
        souhrn += "\n" + t;
        held++;
    }
    if (held > 0 || texts.empty()) return souhrn;
    // The first text alone is too long: its state word and reply hint stay
    // whole and as much of its message as fits goes between them (a text of
    // another form is cut at its end). Once a prefix no longer fits, no
    // longer one does (the count only grows, and a character outside GSM-7
    // only lowers the limit).
    std::string slovo, zprava, napoveda;
    if (!sms_parts(texts[0], slovo, zprava, napoveda)) zprava = texts[0];
    Velikost s_ramcem = v;
    s_ramcem.pridej("\n" + slovo + napoveda);
    if (s_ramcem.vejde_se()) {
        v = s_ramcem;
    } else {  // no room even for those: the text is cut at its end
        slovo.clear();
        napoveda.clear();
        zprava = texts[0];
        v.pridej('\n');
    }
    size_t delka, konec = 0;
    for (size_t i = 0; i < zprava.size(); i += delka) {
        Velikost dal = v;
        dal.pridej(utf8_char(zprava, i, delka));
        if (!dal.vejde_se()) break;
        v = dal;
        konec = i + delka;
    }
    held = 1;
    return souhrn + "\n" + slovo + zprava.substr(0, konec) + napoveda;
}

// ---------------------------------------------------------------- the limit

void SmsDispatcher::zapocti() {
    odeslane.push_back(ted());
    while (odeslane.size() > static_cast<size_t>(std::max(limit_pruchodu, 0)) + 1) odeslane.pop_front();
}

int32_t SmsDispatcher::in_window() {
    const int64_t ted_ = ted();
    while (!odeslane.empty() && odeslane.front() + okno < ted_) odeslane.pop_front();
    return static_cast<int32_t>(odeslane.size());
}

// When the limit, used up, lets the next SMS go.
int64_t SmsDispatcher::volno_od() const {
    const size_t nad = odeslane.size() - static_cast<size_t>(std::max(limit_pruchodu, 0)) - 1;
    return odeslane[std::min(nad, odeslane.size() - 1)] + okno + 1;
}

// ---------------------------------------------------------------- waiting list

// Re-sends of unacknowledged alarms and free text always go singly.
static bool skladatelna(const Delivery& d) { return !d.free_text && d.event.notificaion_no == 0; }

void SmsDispatcher::do_rady(Delivery d, bool dopredu) {
    if (skladatelna(d)) skladatelnych[d.recipient]++;
    if (dopredu) rada.push_front(std::move(d));
    else rada.push_back(std::move(d));
}

void SmsDispatcher::odecti(const Delivery& d) {
    if (!skladatelna(d)) return;
    auto it = skladatelnych.find(d.recipient);
    if (it != skladatelnych.end() && --it->second == 0) skladatelnych.erase(it);
}

// Whether this number's alarm SMS go as digests now.
bool SmsDispatcher::v_zaplave(const std::string& cislo) const {
    const int32_t mez = zaplava_sms;
    if (mez <= 0 || disable_notification) return false;
    auto it = skladatelnych.find(cislo);
    return it != skladatelnych.end() && it->second > static_cast<size_t>(mez);
}

void SmsDispatcher::resume(const std::vector<Delivery>& deliveries) {
    for (const Delivery& d : deliveries)
        if (d.channel == "sms") do_rady(d);
}

size_t SmsDispatcher::retries() const {
    return static_cast<size_t>(std::count_if(rada.begin(), rada.end(), [](const Delivery& d) { return d.attempts > 0; }));
}
int64_t SmsDispatcher::oldest_due() const {
    int64_t r = 0;
    for (const Delivery& d : rada) {
        const int64_t t = due_time(d);
        if (t > 0 && (r == 0 || t < r) && !(skladatelna(d) && v_zaplave(d.recipient))) r = t;
    }
    return r;
}

// An attempt that ends while the service stops (its handler was ended by the
// stop, or failed just then) does not count: the journal keeps the delivery
// as it was, queued or waiting for its retry, and the next start sends it.
static bool zustava_na_start(const Delivery& d) {
    if (!konec) return false;
    vypis() << "Stop: the " << popis_doruceni(d) << " stays queued for the next start\n";
    return true;
}

// One attempt at one delivery; every attempt counts towards the rate limit
// (a failed one kept the modem busy all the same). A failed one goes back on
// the list with its next attempt.
void SmsDispatcher::posli_sms(Delivery d) {
    if (disable_notification && !d.free_text) {
        vypis() << "Notification DISABLED !!!!\n";
        potlacena(sv, d, "notifications disabled");
        zapocti();
        return;
    }
    if (held_back(sv, d)) return;
    d.attempts++;
    std::string chyba;
    const bool ok = sendSMS(d.recipient, d.text, &chyba);
    if (ok && !d.free_text) vypis() << "Number: " << d.recipient << "; Text: " << d.text << "\n";
    vypis_flush();
    if (ok) {
        po_uspechu(sv, d);
    } else if (!zustava_na_start(d)) {
        // po_neuspechu schedules onto a retry list; ours is the waiting list.
        Opakovani neuspesna;
        po_neuspechu(sv, std::move(d), chyba, neuspesna);
        Delivery zpet;
        if (neuspesna.vezmi_splatnou(INT64_MAX, zpet)) {
            if (fallback) fallback->after_failure(zpet);
            do_rady(std::move(zpet));
        }
    }
    MySleep(0, PAUZA_NS);
    zapocti();
}

// The digest of a number in a flood: its waiting alarm SMS, activations first,
// then deactivations, then acknowledgements, each in list order, as many as
// fit. Sent, they leave the list as sent in the digest; failed, they stay, and
// the number's next digest is tried after the first retry pause.
// (`cislo` is a copy: the list's own strings move while it runs.)
void SmsDispatcher::drop_held(const std::string& cislo) {
    const auto drzena = [&](const Delivery& d) {
        if (!skladatelna(d) || d.recipient != cislo || !held_back(sv, d)) return false;
        odecti(d);
        return true;
    };
    rada.erase(std::remove_if(rada.begin(), rada.end(), drzena), rada.end());
}

void SmsDispatcher::posli_souhrn(const std::string cislo) {
    drop_held(cislo);
    std::vector<size_t> jeho;  // places on the list
    for (size_t i = 0; i < rada.size(); i++)
        if (skladatelna(rada[i]) && rada[i].recipient == cislo) jeho.push_back(i);
    const auto poradi = [](int stat) { return stat == 1 ? 0 : stat == 0 ? 1 : 2; };
    std::stable_sort(jeho.begin(), jeho.end(),
                     [&](size_t a, size_t b) { return poradi(rada[a].event.stat) < poradi(rada[b].event.stat); });
    std::vector<std::string> texty;
    if (jeho.empty()) return;
    for (size_t i : jeho) texty.push_back(rada[i].text);
    size_t pocet = 0;
    Delivery souhrn;
    souhrn.key = novy_klic("D");
    souhrn.channel = "sms";
    souhrn.free_text = souhrn.digest = true;
    souhrn.recipient = cislo;
    souhrn.text = sms_digest(jeho.size(), texty, pocet);
    souhrn.created = ted();
    souhrn.attempts = 1;
    vypis() << "Flood: SMS digest to " << cislo << " holds " << pocet << " of " << jeho.size()
            << " waiting alarms\n";
    std::string chyba;
    const bool ok = sendSMS(cislo, souhrn.text, &chyba);
    vypis_flush();
    if (ok) {
        std::vector<bool> slozena(rada.size(), false);
        std::vector<Delivery> slozene;
        for (size_t k = 0; k < pocet; k++) {
            slozena[jeho[k]] = true;
            slozene.push_back(std::move(rada[jeho[k]]));
            slozene.back().attempts++;
            odecti(slozene.back());
        }
        std::deque<Delivery> zbytek;
        for (size_t i = 0; i < rada.size(); i++)
            if (!slozena[i]) zbytek.push_back(std::move(rada[i]));
        rada.swap(zbytek);
        po_souhrnu(sv, souhrn, slozene);
        dalsi_souhrn[cislo] = ted() + okno + 1;
    } else if (konec) {
        for (size_t k = 0; k < pocet; k++) zustava_na_start(rada[jeho[k]]);
    } else {
        po_neuspechu_souhrnu(sv, souhrn, chyba);
        // Each SMS the digest held failed with it.
        if (fallback)
            for (size_t k = 0; k < pocet; k++) fallback->after_failure(rada[jeho[k]]);
        dalsi_souhrn[cislo] = ted() + std::min<int64_t>(pauza_pred_pokusem(1), okno);
    }
    // What is left of this number goes behind the others (in its order), so
    // numbers in a flood take turns when the limit cannot serve them all.
    std::stable_partition(rada.begin(), rada.end(),
                          [&](const Delivery& d) { return !(skladatelna(d) && d.recipient == cislo); });
    MySleep(0, PAUZA_NS);
    zapocti();
}

static bool is_retry(const Delivery& d) { return d.attempts > 0; }

// One SMS of the turn's kind from the waiting list: the first delivery that
// may go now, or the digest of its number; false when none may go now.
bool SmsDispatcher::posli_z_rady(Turn turn) {
    const int64_t ted_ = ted();
    for (auto it = rada.begin(); it != rada.end();) {
        if (vyprsela(sv, *it, ted_)) {
            odecti(*it);
            it = rada.erase(it);
            continue;
        }
        if (is_retry(*it) != (turn == Turn::retries)) {
            ++it;
            continue;
        }
        if (skladatelna(*it) && v_zaplave(it->recipient)) {
            auto souhrn = dalsi_souhrn.find(it->recipient);
            if (souhrn == dalsi_souhrn.end() || souhrn->second <= ted_) {
                posli_souhrn(it->recipient);
                return true;
            }
            ++it;
            continue;
        }
        if (it->next_try > ted_) {
            ++it;
            continue;
        }
        Delivery d = std::move(*it);
        odecti(d);
        rada.erase(it);
        if (d.attempts > 0) vypis() << "Retry " << d.attempts + 1 << " of the " << popis_doruceni(d) << "\n";
        else if (d.next_try != 0) vypis() << "SMS limit: now the " << popis_doruceni(d) << "\n";
        posli_sms(std::move(d));
        vypis_flush();
        return true;
    }
    return false;
}

// The limit is used up: each SMS that could go now but for the limit says so
// once and waits until the limit lets the next one go. (Retries keep their
// own time; a number in a flood waits for its digest.)
void SmsDispatcher::ohlas_cekajici() {
    const int64_t volno = volno_od();
    for (Delivery& d : rada) {
        if (d.attempts > 0 || d.next_try != 0 || (skladatelna(d) && v_zaplave(d.recipient))) continue;
        d.next_try = volno;
        vypis() << "SMS limit: the " << popis_doruceni(d) << " waits for the next minute\n";
    }
}

// What sets SMS apart when an event is expanded: a number per user, the
// text in SMS form, a line for each group that lists the alarm.
static std::string alarm_sms_text(const _alarm_tag& e, const std::string& message) {
    return sms_text(e.stat, e.id, message);
}
const DeliveryChannel SMS_CHANNEL{"sms", "(SMS)", "SMS", "user has no number", nullptr, true, alarm_sms_text};

// An event becomes one delivery per number, each recorded (queued, or
// suppressed with the reason) and the queued ones put on the waiting list.
void SmsDispatcher::rozepis_alarm(const _alarm_tag& e) {
    vypis() << "Zpracovavam sms queue SMS\n";
    if (e.stat != 0 && e.stat != 1 && e.stat != 2) {
        vypis() << "SMS: state " << e.stat << " of alarm " << e.id << " is not sent by SMS\n";
        sv.journal.expanded(e, "sms", {});
        return;
    }
    Expansion x = expand_event(e, SMS_CHANNEL, ted());
    for (const Krok& k : x.steps)
        if (!k.posli) vypis() << k.radek;
    rozepsana(sv, e, "sms", x.rows);
    for (Krok& k : x.steps)
        if (k.posli) do_rady(std::move(k.d));
}

// Takes the front of a queue; false when it is empty.
template <class T>
static bool vezmi(std::deque<T>& fronta, T& kopie, size_t& zbyva) REQUIRES(data_mutex) {
    if (fronta.empty()) return false;
    zbyva = fronta.size();
    kopie = fronta.front();
    fronta.pop_front();
    return true;
}

// The queues are named here, under the lock: one handed in by reference
// would leave the lock check's sight.
static bool take_event(_alarm_tag& kopie, size_t& zbyva) EXCLUDES(data_mutex) {
    MutexLock lock(data_mutex);
    return vezmi(fronta_sms, kopie, zbyva);
}

static bool take_free_text(_sms_raw& kopie, size_t& zbyva) EXCLUDES(data_mutex) {
    MutexLock lock(data_mutex);
    return vezmi(fronta_sms_raw, kopie, zbyva);
}

Delivery volna_sms(const _sms_raw& raw) {
    Delivery d;
    d.key = raw.key;
    d.channel = "sms";
    d.free_text = true;
    d.recipient = raw.number;
    d.text = raw.text;
    d.created = raw.created ? raw.created : ted();
    return d;
}

// Every queued event becomes its deliveries on the waiting list, whatever
// the limit: a digest has to know all that waits for its number, and the
// journal knows who is due what even while the limit holds it back.
void SmsDispatcher::rozepis_frontu() {
    _alarm_tag e;
    size_t zbyva;
    while (take_event(e, zbyva)) {
        rozepis_alarm(e);
        vypis_flush();
    }
}

void SmsDispatcher::pass() {
    std::vector<Delivery> oznameni = sv.health.take_notices("sms");
    // Stand-ins for failed mails join the alarm SMS: the limit and digests hold for them too.
    if (fallback)
        for (Delivery& d : fallback->take("sms")) do_rady(std::move(d));
    {
        MutexLock lock(data_mutex);
        if (oznameni.empty() && fronta_sms.empty() && fronta_sms_raw.empty() && rada.empty()) return;
        // Never below 0, whoever set it: the window's arithmetic counts on it.
        limit_pruchodu = std::max<int32_t>(smspeermin, 0);
    }
    for (auto it = oznameni.rbegin(); it != oznameni.rend(); ++it) do_rady(std::move(*it), true);
    rozepis_frontu();
    size_t zbyva;
    if (limit_vycerpan()) {
        vypis() << "!!!! COUNT SMS PEER MIN EXCEEDED !!!\n";
        ohlas_cekajici();
        vypis_flush();
        MySleep(1, 0);
        return;
    }
    // The first sends of the waiting list (notices, alarm SMS and digests)
    // and the free-text SMS take turns, so neither starves the other in a
    // flood. Retries of failed SMS take what those leave of the limit: a
    // number the modem keeps refusing must not hold back a fresh alarm. An
    // event queued meanwhile is expanded before each retry, so it goes
    // first. Every SMS counts against the limit, checked before each.
    for (bool dal = true; dal && !konec;) {
        dal = false;
        if (!limit_vycerpan() && posli_z_rady(Turn::first_sends)) dal = true;
        _sms_raw raw;
        if (!limit_vycerpan() && take_free_text(raw, zbyva)) {
            vypis() << "Zpracovavam sms queue SMS RAW " << zbyva << "\n";
            posli_sms(volna_sms(raw));
            vypis_flush();
            dal = true;
        }
        if (dal || limit_vycerpan()) continue;
        if (!thr_lock) rozepis_frontu();  // not while the main thread routes
        if (posli_z_rady(Turn::first_sends) || posli_z_rady(Turn::retries)) dal = true;
    }
    if (limit_vycerpan()) ohlas_cekajici();
    // A digest time that has passed holds nothing back any more.
    const int64_t ted_ = ted();
    for (auto it = dalsi_souhrn.begin(); it != dalsi_souhrn.end();)
        it = it->second <= ted_ ? dalsi_souhrn.erase(it) : std::next(it);
    vypis_flush();
}
