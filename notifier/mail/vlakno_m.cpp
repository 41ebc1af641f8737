#include "vlakno_m.h"

#include "../../knihovny/konzole.h"
#include "../health/health.h"
#include "../tervana.h"
#include "alarm_mail.h"

void vlakno_m(Services& sv, MailDispatcher& dispatch, Buzeni& buzeni) {
    spi_do_konce(2000, konec);
    while (!konec) {
        if (!thr_lock) {
            bez_vyjimek("Thread mail", [&] {
                size_t fronta;
                {
                    MutexLock lock(data_mutex);
                    fronta = fronta_mail.size();
                }
                vypis_prubeh(31, "Thread mail", "queue", fronta);
                dispatch.pass();
                sv.health.retries("mail", dispatch.retries(), dispatch.oldest_due());
                vypis_flush();
            });
            // A pass that ran is progress, also one an exception ended; one
            // skipped while the main loop routes is not, nor one while the
            // senders are stalled (a hung relay is named as before, though
            // the other addresses' mails go on).
            if (!dispatch.senders_stalled()) sv.health.loop_pass(SMYCKA_MAIL);
        }
        buzeni.cekej(3000, konec);
    }
    dispatch.senders_wait();
    vypis() << "Koncim Vlakno mail.........\n";
    vypis_flush();
}
