#include "../../knihovny/generalfce.h"
#include "../../knihovny/konzole.h"
#include "../../knihovny/scope_flag.h"
#include "../deliveries.h"
#include "../journal/journal.h"
#include "../mail/alarm_mail.h"
#include "../operators/silences.h"
#include "../sms/sms.h"
#include "../tervana.h"
#include "intake.h"

// One function per queue: a queue handed in by reference would leave the
// lock check's sight.
static void push_mail(const _alarm_tag& t) EXCLUDES(data_mutex) {
    MutexLock lock(data_mutex);
    fronta_mail.push_back(t);
}

static void push_sms(const _alarm_tag& t) EXCLUDES(data_mutex) {
    MutexLock lock(data_mutex);
    fronta_sms.push_back(t);
}

// The channels an alarm's definition asks for.
struct Channels {
    bool email = false, smsact = false, smsdeact = false, smsack = false;
};

static Channels channels_of(int32_t alarm) EXCLUDES(data_mutex) {
    Channels c;
    // An id without a definition routes nowhere and adds nothing.
    MutexLock lock(data_mutex);
    auto nalezena = alarm_def_map.find(alarm);
    if (nalezena != alarm_def_map.end()) {
        c.email = nalezena->second.email;
        c.smsact = nalezena->second.smsact;
        c.smsdeact = nalezena->second.smsdeact;
        c.smsack = nalezena->second.smsack;
    }
    return c;
}

// An event that silence `ticho` holds: journaled and expanded on the
// channels it would go on, every delivery that would have been queued
// recorded `silenced`; nothing is queued.
static void hold_event(Services& sv, const _alarm_tag& e, int64_t ticho, const char* zdroj, bool email, bool sms,
                       int64_t now) {
    sv.journal.event(e, zdroj, email, sms);
    const std::string duvod = "silence " + std::to_string(ticho);
    size_t drzene = 0;
    for (int k = 0; k < 2; k++) {
        if (!(k == 0 ? email : sms)) continue;
        const DeliveryChannel& kanal = k == 0 ? MAIL_CHANNEL : SMS_CHANNEL;
        Expansion x = expand_event(e, kanal, now);
        // What would not have gone anyway (no address, too old) keeps its reason.
        for (NovaDelivery& r : x.rows) {
            if (r.state != DORUCENI_QUEUED) continue;
            r.state = DORUCENI_SILENCED;
            r.reason = duvod;
            r.silence = ticho;
            drzene++;
        }
        sv.journal.expanded(e, kanal.name, x.rows);
    }
    if (drzene > 0) sv.silences.count_held(drzene);
}

void uloz_alarm(Services& sv, int stat, const char* zdroj) {
    const ScopedFlag pauza(thr_lock);
    vypis() << ":: Check alarm (sms,email) if configured for queue...\n";
    const Channels c = channels_of(alarm_tag.id);
    const bool email = c.email, smsact = c.smsact, smsdeact = c.smsdeact, smsack = c.smsack;
    Journal& journal = sv.journal;
    const bool sms = (smsact && stat == 1) || (smsdeact && stat == 0) || (smsack && stat == 2);
    // Held by a silence: recorded for nobody. An activation still joins the
    // wait list, so its re-sends resume after the silence.
    const int64_t now = ted();
    if (const int64_t ticho = (email || sms) ? sv.silences.holding(alarm_tag.id, now) : 0) {
        vypis() << "Alarm " << alarm_tag.id << " held by silence " << ticho << "\n";
        hold_event(sv, alarm_tag, ticho, zdroj, email, sms, now);
        if (smsact || smsdeact || smsack) uloz_alarm_wait_ack(journal, alarm_tag.id, stat);
        return;
    }
    // The journal has the event before a worker can take it from a queue,
    // so the worker's records of it always come after it.
    if (email || sms) journal.event(alarm_tag, zdroj, email, sms);
    if (email) {
        push_mail(alarm_tag);
        vypis() << "::-> Saving MAIL into fronta_mail\n";
    }
    if (smsact && stat == 1) {
        push_sms(alarm_tag);
        vypis() << "::-> Saving SMS ACTIVATION into fronta_sms\n";
    }
    if (smsdeact && stat == 0) {
        push_sms(alarm_tag);
        vypis() << "::-> Saving SMS DEACTIVATION into fronta_sms\n";
    }
    if (smsack && stat == 2) {
        push_sms(alarm_tag);
        vypis() << "::-> Saving SMS ACKNOWLEDGE into fronta_sms\n";
    }

    if (smsact || smsdeact || smsack) uloz_alarm_wait_ack(journal, alarm_tag.id, stat);
}

void route_repeat(Services& sv, const _alarm_tag& e, const char* zdroj) {
    const ScopedFlag pauza(thr_lock);
    const Channels c = channels_of(e.id);
    const bool sms = c.smsact && e.stat == 1;
    if (!c.email && !sms) return;
    sv.journal.event(e, zdroj, c.email, sms);
    if (c.email) push_mail(e);
    if (sms) push_sms(e);
}

void remember_latest(History& historie, const _alarm_tag& e) {
    auto it = historie.latest.find(e.id);
    if (it == historie.latest.end()) {
        historie.latest.emplace(e.id, e);
        return;
    }
    // A record that comes late does not undo a newer state.
    const _alarm_tag& o = it->second;
    const auto cas = [](const _alarm_tag& t) { return std::make_pair(cas_udalosti_s(t), cas_udalosti_us(t)); };
    if (cas(e) >= cas(o)) it->second = e;
}

void uloz_alarm_wait_ack(Journal& journal, int alarm_id, int stat) {
    bool zapnuto;
    {
        MutexLock lock(data_mutex);
        zapnuto = resend_enable;
    }
    auto zaznam = wait_for_ack.begin();
    while (zaznam != wait_for_ack.end() && zaznam->id != alarm_id) ++zaznam;
    const bool nalezen = zaznam != wait_for_ack.end();
    if (zapnuto) {
        vypis() << ":: Saving alarm into wait_for_ack...\n";
        alarm_tag.last_notifiction = ted();
        alarm_tag.notificaion_no = 0;
        if (stat == 1 && !nalezen) {
            wait_for_ack.push_back(alarm_tag);
            journal.wait_list(alarm_tag);
        }
    }
    // An acknowledgement or deactivation ends the re-sends even while they
    // are switched off, so switching them on again never re-sends an alarm
    // that is already handled.
    if ((stat == 0 || stat == 2) && nalezen) {
        wait_for_ack.erase(zaznam);
        journal.wait_list_end(alarm_id);
    }
}
