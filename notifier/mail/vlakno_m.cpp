#include "vlakno_m.h"

#include "../../knihovny/buzeni.h"
#include "../../knihovny/konzole.h"
#include "../health/health.h"
#include "../tervana.h"
#include "alarm_mail.h"

static Buzeni buzeni;

void vzbud_mail() { buzeni.vzbud(); }

void vlakno_m(Services& s) {
    spi_do_konce(2000, konec);
    while (!konec) {
        if (!thr_lock) {
            bez_vyjimek("Thread mail", [&s] {
                size_t fronta;
                {
                    std::lock_guard<std::mutex> lock(data_mutex);
                    fronta = fronta_mail.size();
                }
                vypis_prubeh(31, "Thread mail", "queue", fronta);
                zpracuj_maily_by_users(s);
                s.health.retries("mail", mail_retries(), mail_oldest_due());
                vypis_flush();
            });
            // A pass that ran is progress, also one an exception ended; one
            // skipped while the main loop routes is not, nor one while the
            // senders are stalled (a hung relay is named as before, though
            // the other addresses' mails go on).
            if (!mail_senders_stalled()) s.health.loop_pass(SMYCKA_MAIL);
        }
        buzeni.cekej(3000, konec);
    }
    mail_senders_wait();
    vypis() << "Koncim Vlakno mail.........\n";
    vypis_flush();
}
