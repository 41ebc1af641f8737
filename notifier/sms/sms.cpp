#include "sms.h"

#include "../../knihovny/generalfce.h"
#include "../../knihovny/konzole.h"
#include <set>

#include "../health/health.h"
#include "../journal/opakovani.h"
#include "../project/projekt.h"
#include "../tervana.h"
#include "modem.h"

int32_t sms_count = 0;
int64_t time_sms_count = 0;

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

std::string sms_text(int stat, int id, const std::string& message) {
    switch (stat) {
        case 0: return utf8_cut("(DEA) " + message, 998);
        case 1: return utf8_cut("(ACT) " + message + " /ack:" + std::to_string(id), 998);
        case 2: return utf8_cut("(ACK) " + message, 998);
        default: return "";
    }
}

// The time that dates an alarm SMS; false for a state not sent by SMS.
static bool cas_udalosti(const _alarm_tag& e, time_t& cas) {
    switch (e.stat) {
        case 0: cas = e.dtm[0]; return true;
        case 1: cas = e.atm[0]; return true;
        case 2: cas = e.acktm[0]; return true;
        default: return false;
    }
}

// Failed SMS waiting for their next attempt; the SMS worker's alone.
static Opakovani opakovani;

void sms_resume(const std::vector<Delivery>& deliveries) {
    for (const Delivery& d : deliveries)
        if (d.channel == "sms") opakovani.pridej(d);
}

size_t sms_retries() { return opakovani.size(); }
void sms_retries_clear() { opakovani.clear(); }

// One attempt at one delivery; every attempt counts towards the rate limit
// (a failed one kept the modem busy all the same). A failed one goes on the
// retry list.
static void posli_sms(Delivery d) {
    if (disable_notification && !d.free_text) {
        vypis() << "Notification DISABLED !!!!\n";
        potlacena(d, "notifications disabled");
        sms_count++;
        return;
    }
    d.attempts++;
    std::string chyba;
    const bool ok = sendSMS(d.recipient, d.text, &chyba);
    if (ok && !d.free_text) vypis() << "Number: " << d.recipient << "; Text: " << d.text << "\n";
    vypis_flush();
    if (ok) po_uspechu(d);
    else po_neuspechu(std::move(d), chyba, opakovani);
    MySleep(0, PAUZA_NS);
    sms_count++;
}

// The per-minute limit of the current pass (smspeermin), taken at its start.
static int32_t limit_pruchodu = 0;

// Whether the current window has sent more than the limit; the test the
// pass has always made at its start, made before every SMS.
static bool limit_vycerpan() { return sms_count > limit_pruchodu; }

// An event becomes one delivery per number: each is recorded (queued, or
// suppressed with the reason) before the first SMS goes out, then sent.
static void posli_alarm(const _alarm_tag& e) {
    vypis() << "Zpracovavam sms queue SMS\n";
    time_t cas;
    if (!cas_udalosti(e, cas)) {
        vypis() << "SMS: state " << e.stat << " of alarm " << e.id << " is not sent by SMS\n";
        journal_expanded(e, "sms", {});
        return;
    }
    const bool stara = prilis_stara(cas, ted());
    if (stara) vypis() << "ALARM TIMEOUT !!! (" << cas << " " << cas_asctime(cas) << ")\n";
    std::vector<NovaDelivery> radky;
    std::vector<Krok> kroky;  // console lines and SMS, in the order of the groups
    std::set<std::string> cisla;
    const std::vector<_prijemci_skupiny> skupiny = prijemci(e.id);
    if (skupiny.empty()) radky.push_back({nova_delivery(e, "sms", -1, nullptr), DORUCENI_SUPPRESSED, "no group lists it"});
    for (const _prijemci_skupiny& skupina : skupiny) {
        if (!stara) kroky.emplace_back("(SMS) GROUP: " + std::to_string(skupina.group) + " - FOUND alarm ID: " +
                                     std::to_string(e.id) + "\n");
        for (const _user& u : skupina.users) {
            Delivery d = nova_delivery(e, "sms", skupina.group, &u);
            if (u.mobil.empty()) {
                radky.push_back({d, DORUCENI_SUPPRESSED, "user has no number"});
                continue;
            }
            if (stara) {
                radky.push_back({d, DORUCENI_SUPPRESSED, "too old"});
                continue;
            }
            if (!cisla.insert(u.mobil).second) {
                kroky.emplace_back("(SMS) GROUP: " + std::to_string(skupina.group) + " - " + u.mobil +
                                 " gets this event already, no second SMS\n");
                continue;
            }
            d.text = sms_text(e.stat, e.id, getTextForLangs(e.id, u.lang).messageLangs);
            radky.push_back({d, DORUCENI_QUEUED, ""});
            kroky.emplace_back(std::move(d));
        }
    }
    rozepsana(e, "sms", radky);
    for (Krok& k : kroky) {
        vypis() << k.radek;
        if (!k.posli) continue;
        if (!limit_vycerpan()) {
            posli_sms(std::move(k.d));
            continue;
        }
        // The window is used up: this number waits for the next one.
        k.d.next_try = time_sms_count + 61;
        vypis() << "SMS limit: the " << popis_doruceni(k.d) << " waits for the next minute\n";
        opakovani.pridej(std::move(k.d));
    }
}

// Takes the front of a queue under the lock; false when it is empty.
template <class T>
static bool vezmi(std::deque<T>& fronta, T& kopie, size_t& zbyva) {
    std::lock_guard<std::mutex> lock(data_mutex);
    if (fronta.empty()) return false;
    zbyva = fronta.size();
    kopie = fronta.front();
    fronta.pop_front();
    return true;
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

void zpracuj_sms() {
    const time_t ted_ = ted();
    if (time_sms_count == 0) {
        time_sms_count = ted_;
        sms_count = 0;
    }
    std::vector<Delivery> oznameni = health_take_notices("sms");
    {
        std::lock_guard<std::mutex> lock(data_mutex);
        if (oznameni.empty() && fronta_sms.empty() && fronta_sms_raw.empty() && opakovani.size() == 0) return;
        limit_pruchodu = smspeermin;
    }
    if (ted_ > time_sms_count + 60) {
        sms_count = 0;
        time_sms_count = ted_;
    }
    if (limit_vycerpan()) {
        vypis() << "!!!! COUNT SMS PEER MIN EXCEEDED !!!\n";
        vypis_flush();
        // Health notices wait for the next window like the rest.
        for (Delivery& d : oznameni) opakovani.pridej(std::move(d));
        MySleep(1, 0);
        return;
    }
    // Every SMS counts against the window, so the pass stops taking work once
    // it is used up: what is queued keeps its place for the next window.
    for (Delivery& d : oznameni) {
        if (limit_vycerpan()) opakovani.pridej(std::move(d));
        else posli_sms(std::move(d));
        vypis_flush();
    }
    _alarm_tag e;
    size_t zbyva;
    while (!limit_vycerpan() && vezmi(fronta_sms, e, zbyva)) {
        posli_alarm(e);
        vypis_flush();
    }
    _sms_raw raw;
    while (!limit_vycerpan() && vezmi(fronta_sms_raw, raw, zbyva)) {
        vypis() << "Zpracovavam sms queue SMS RAW " << zbyva << "\n";
        posli_sms(volna_sms(raw));
        vypis_flush();
    }
    // Then the retries that are due; fresh SMS that arrived meanwhile wait for
    // the next pass, two seconds at most.
    Delivery d;
    while (!limit_vycerpan() && opakovani.vezmi_splatnou(ted(), d)) {
        if (vyprsela(d, ted())) continue;
        if (d.attempts == 0) vypis() << "SMS limit: now the " << popis_doruceni(d) << "\n";
        else vypis() << "Retry " << d.attempts + 1 << " of the " << popis_doruceni(d) << "\n";
        posli_sms(std::move(d));
        vypis_flush();
    }
}
