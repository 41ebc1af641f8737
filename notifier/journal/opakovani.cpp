/*
 * Keeps each worker's retry list and records every delivery outcome twice: in the journal and in
 * the health counters, where it also counts as a pass of the mail or SMS loop. Only a success or a
 * sent digest waits for its record to be committed before returning. Failures, expiries and
 * suppressions are handed to the writer without waiting.
 */
#include "opakovani.h"

#include "../../knihovny/generalfce.h"
#include "../../knihovny/konzole.h"
#include "../health/health.h"

bool Opakovani::vezmi_splatnou(int64_t ted_, Delivery& d) {
    auto prvni = cekajici.begin();
    // The multimap is ordered by next_try, so begin() is the earliest due. Entries due at the same
    // second come out in the order they were added.
    if (prvni == cekajici.end() || prvni->first > ted_) return false;
    d = std::move(prvni->second);
    cekajici.erase(prvni);
    return true;
}

// Scans every entry instead of taking begin(), because due_time falls back to `created` when
// next_try is 0, and such entries sort first. Example: {next_try 0, created 100} and {next_try 90}
// give 90. An entry with both at 0 is skipped.
int64_t Opakovani::oldest_due() const {
    int64_t r = 0;
    for (const auto& [klic, d] : cekajici) {
        const int64_t t = due_time(d);
        (void)klic;
        if (t > 0 && (r == 0 || t < r)) r = t;
    }
    return r;
}

Delivery nova_delivery(const _alarm_tag& e, const std::string& channel, int group, const _user* u) {
    Delivery d;
    d.channel = channel;
    d.event = e;
    d.group = group;
    d.created = ted();
    // Without a user, recipient and user_name stay empty, and the key is built from those empty
    // values.
    if (u) {
        d.recipient = channel == "mail" ? u->mail : u->mobil;
        d.user_name = u->name;
        d.lang = u->lang;
    }
    d.key = klic_doruceni(e, d.channel, d.recipient, d.user_name);
    return d;
}

std::string popis_doruceni(const Delivery& d) {
    std::string s = (d.channel == "mail" ? "mail to " : "SMS to ") + d.recipient;
    return d.free_text ? s + " (free text)" : s + " (alarm " + std::to_string(d.event.id) + ")";
}

// Every outcome is also a sign of life of the worker that had it.
static void do_zdravi(Health& health, const Delivery& d, Vysledek v) {
    health.delivery(d.channel, v, ted());
    health.loop_pass(d.channel == "sms" ? SMYCKA_SMS : SMYCKA_MAIL);
}

void po_uspechu(Services& s, const Delivery& d) {
    do_zdravi(s.health, d, VYSLEDEK_SENT);
    s.journal.wait(s.journal.outcome(d, DORUCENI_SENT, ""));
}

void po_souhrnu(Services& s, const Delivery& souhrn, const std::vector<Delivery>& slozene) {
    for (const Delivery& d : slozene) do_zdravi(s.health, d, VYSLEDEK_SENT);
    s.journal.wait(s.journal.digest(souhrn, DORUCENI_SENT, "", slozene));
}

void po_neuspechu_souhrnu(Services& s, const Delivery& souhrn, const std::string& chyba) {
    do_zdravi(s.health, souhrn, VYSLEDEK_FAILED);
    // Passes an empty folded list, so the folded deliveries keep their rows.
    s.journal.digest(souhrn, DORUCENI_SUPPRESSED, "digest failed: " + chyba, {});
}

void po_neuspechu(Services& s, Delivery d, const std::string& chyba, Opakovani& seznam, bool counted) {
    const int64_t pauza = pauza_pred_pokusem(d.attempts);
    // next_try is set before the record is written, so the journal row holds the time a restart
    // resumes from. Example: now 1000 and a pause of 30 give 1030, and vezmi_splatnou hands it out
    // once ted_ reaches 1030.
    d.next_try = ted() + pauza;
    s.journal.outcome(d, DORUCENI_RETRYING, chyba);
    if (counted) do_zdravi(s.health, d, VYSLEDEK_FAILED);
    vypis() << "Retry: " << popis_doruceni(d) << " failed " << d.attempts << (d.attempts == 1 ? " time" : " times")
            << ", next attempt in " << pauza << " s\n";
    vypis_flush();
    seznam.pridej(std::move(d));
}

bool vyprsela(Services& s, const Delivery& d, int64_t ted_) {
    // A free-text delivery ages from its creation, an alarm delivery from its event's time.
    const int64_t cas = d.free_text ? d.created : cas_udalosti_s(d.event);
    if (!prilis_stara(cas, ted_)) return false;
    s.journal.outcome(d, DORUCENI_EXPIRED, "");
    do_zdravi(s.health, d, VYSLEDEK_EXPIRED);
    vypis() << "Expired: " << popis_doruceni(d) << " after " << d.attempts
            << (d.attempts == 1 ? " attempt" : " attempts") << ", older than " << ALARM_TIMEOUT
            << " s, no more attempts\n";
    vypis_flush();
    return true;
}

void potlacena(Services& s, const Delivery& d, const std::string& duvod) {
    Delivery zaznam = d;
    s.journal.outcome(zaznam, DORUCENI_SUPPRESSED, duvod);
    do_zdravi(s.health, d, VYSLEDEK_SUPPRESSED);
}

void rozepsana(Services& s, const _alarm_tag& e, const std::string& channel, const std::vector<NovaDelivery>& radky) {
    s.journal.expanded(e, channel, radky);
    s.health.event(channel);
    for (const NovaDelivery& r : radky)
        if (std::string(r.state) == DORUCENI_SUPPRESSED) s.health.delivery(channel, VYSLEDEK_SUPPRESSED, ted());
}
