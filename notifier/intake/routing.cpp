#include "../../knihovny/generalfce.h"
#include "../../knihovny/konzole.h"
#include "../tervana.h"
#include "intake.h"

static void do_fronty(std::deque<_alarm_tag>& fronta, const _alarm_tag& t) {
    std::lock_guard<std::mutex> lock(data_mutex);
    fronta.push_back(t);
}

void uloz_alarm(int stat) {
    thr_lock = true;
    vypis() << ":: Check alarm (sms,email) if configured for queue...\n";
    bool email, smsact, smsdeact, smsack;
    {
        std::lock_guard<std::mutex> lock(data_mutex);
        const _alarm_def& def = alarm_def_map[alarm_tag.id];
        email = def.email;
        smsact = def.smsact;
        smsdeact = def.smsdeact;
        smsack = def.smsack;
    }
    if (email) {
        do_fronty(fronta_mail, alarm_tag);
        vypis() << "::-> Saving MAIL into fronta_mail\n";
    }
    if (smsact && stat == 1) {
        do_fronty(fronta_sms, alarm_tag);
        vypis() << "::-> Saving SMS ACTIVATION into fronta_sms\n";
    }
    if (smsdeact && stat == 0) {
        do_fronty(fronta_sms, alarm_tag);
        vypis() << "::-> Saving SMS DEACTIVATION into fronta_sms\n";
    }
    if (smsack && stat == 2) {
        do_fronty(fronta_sms, alarm_tag);
        vypis() << "::-> Saving SMS ACKNOWLEDGE into fronta_sms\n";
    }
    if (smsact || smsdeact || smsack) uloz_alarm_wait_ack(alarm_tag.id, stat);
    thr_lock = false;
}

void uloz_alarm_wait_ack(int alarm_id, int stat) {
    {
        std::lock_guard<std::mutex> lock(data_mutex);
        if (!resend_enable) return;
    }
    vypis() << ":: Saving alarm into wait_for_ack...\n";
    auto zaznam = wait_for_ack.begin();
    while (zaznam != wait_for_ack.end() && zaznam->id != alarm_id) ++zaznam;
    alarm_tag.last_notifiction = ted();
    alarm_tag.notificaion_no = 0;
    bool nalezen = zaznam != wait_for_ack.end();
    if (stat == 1 && !nalezen) {
        wait_for_ack.push_back(alarm_tag);
    } else if ((stat == 0 || stat == 2) && nalezen) {
        wait_for_ack.erase(zaznam);
    }
}
