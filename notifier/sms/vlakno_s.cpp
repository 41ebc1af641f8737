#include "vlakno_s.h"

#include "../../knihovny/buzeni.h"
#include "../../knihovny/generalfce.h"
#include "../../knihovny/konzole.h"
#include "../health/health.h"
#include "../project/nastaveni.h"
#include "../tervana.h"
#include "sms.h"

static Buzeni buzeni;

void vzbud_sms() { buzeni.vzbud(); }

void vlakno_s(Services& s) {
    SmsSettingsReader nastaveni;  // remembers the file, so a bad value is said once
    while (!konec) {
        if (thr_lock) {
            // A skipped pass is no progress.
            buzeni.cekej(2000, konec);
            continue;
        }
        bez_vyjimek("Thread sms", [&] {
            nastaveni.read();
            size_t fronta, fronta_raw;
            {
                std::lock_guard<std::mutex> lock(data_mutex);
                fronta = fronta_sms.size();
                fronta_raw = fronta_sms_raw.size();
            }
            vypis_prubeh(32, "Thread sms", "queue", fronta);
            vypis_prubeh(32, "Thread sms", "queue_raw", fronta_raw);
            vypis_flush();
            zpracuj_sms(s);
            vypis_flush();
            // Received SMS are read by the inbox reader's own thread
            // (inbox.h): a modem slow to read or delete never delays sending.
            s.health.retries("sms", sms_retries(), sms_oldest_due());
            int32_t limit;
            {
                std::lock_guard<std::mutex> lock(data_mutex);
                limit = smspeermin;
            }
            s.health.sms_minute(sms_in_window(), limit);
        });
        s.health.loop_pass(SMYCKA_SMS);
        buzeni.cekej(2000, konec);
    }
    vypis() << "Koncim Vlakno sms.........\n";
    vypis_flush();
}
