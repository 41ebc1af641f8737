#include "vlakno_s.h"

#include "../../knihovny/generalfce.h"
#include "../../knihovny/konzole.h"
#include "../health/health.h"
#include "../project/nastaveni.h"
#include "../tervana.h"
#include "sms.h"

void vlakno_s(Services& sv, SmsDispatcher& dispatch, Buzeni& buzeni) {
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
                MutexLock lock(data_mutex);
                fronta = fronta_sms.size();
                fronta_raw = fronta_sms_raw.size();
            }
            vypis_prubeh(32, "Thread sms", "queue", fronta);
            vypis_prubeh(32, "Thread sms", "queue_raw", fronta_raw);
            vypis_flush();
            dispatch.pass();
            vypis_flush();
            // Received SMS are read by the inbox reader's own thread
            // (inbox.h): a modem slow to read or delete never delays sending.
            sv.health.retries("sms", dispatch.retries(), dispatch.oldest_due());
            int32_t limit;
            {
                MutexLock lock(data_mutex);
                limit = smspeermin;
            }
            sv.health.sms_minute(dispatch.in_window(), limit);
        });
        sv.health.loop_pass(SMYCKA_SMS);
        buzeni.cekej(2000, konec);
    }
    vypis() << "Koncim Vlakno sms.........\n";
    vypis_flush();
}
