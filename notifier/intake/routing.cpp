#include "../../knihovny/generalfce.h"
#include "../../knihovny/konzole.h"
#include "../../knihovny/scope_flag.h"
#include "../journal/journal.h"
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

void uloz_alarm(Journal& journal, int stat, const char* zdroj) {
    const ScopedFlag pauza(thr_lock);
    vypis() << ":: Check alarm (sms,email) if configured for queue...\n";
    bool email = false, smsact = false, smsdeact = false, smsack = false;
    {
        // An id without a definition routes nowhere and adds nothing.
        MutexLock lock(data_mutex);
        auto nalezena = alarm_def_map.find(alarm_tag.id);
        if (nalezena != alarm_def_map.end()) {
            email = nalezena->second.email;
            smsact = nalezena->second.smsact;
            smsdeact = nalezena->second.smsdeact;
            smsack = nalezena->second.smsack;
        }
    }
    // The journal has the event before a worker can take it from a queue,
    // so the worker's records of it always come after it.
    const bool sms = (smsact && stat == 1) || (smsdeact && stat == 0) || (smsack && stat == 2);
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
