/*
 * Re-send scan of the alarms waiting for acknowledgement: reads the re-send limits under
 * data_mutex, then walks wait_for_ack with the workers paused, putting due activations onto
 * fronta_sms again and dropping used-up entries.
 */
#include "../../knihovny/generalfce.h"
#include "../../knihovny/konzole.h"
#include "../../knihovny/scope_flag.h"
#include "../journal/journal.h"
#include "../operators/silences.h"
#include "../tervana.h"
#include "intake.h"

static const char* const CARA = "-------------------------------------------------\n";

void kontrola_wait_for_ack(Journal& journal, const Silences& silences) {
    int32_t period1_timeout, period1_quantity, period2_timeout, max_quantity;
    {
        MutexLock lock(data_mutex);
        period1_timeout = resend_period1_timeout;
        period1_quantity = resend_period1_quantity;
        period2_timeout = resend_period2_timeout;
        max_quantity = resend_max_quantity;
    }
    // The workers stay paused until the function returns, on every path.
    const ScopedFlag pauza(thr_lock);
    vypis() << CARA << "| Queue WAIT_FOR_ACK size: " << wait_for_ack.size() << "\n" << CARA
            << "| id\t| last notif\t|count\t|actual timeout\t|\n" << CARA;

    auto zaznam = wait_for_ack.begin();
    while (zaznam != wait_for_ack.end()) {
        // Below period1_quantity re-sends the first interval applies, then the second: with
        // quantity 3, counts 0 to 2 use period1_timeout.
        resend_actual_timeout = zaznam->notificaion_no < period1_quantity ? period1_timeout : period2_timeout;
        vypis() << "| " << zaznam->id << "\t|" << zaznam->last_notifiction << "\t|" << zaznam->notificaion_no
                << "\t|" << resend_actual_timeout << "\t\t|\n";
        if (zaznam->last_notifiction + resend_actual_timeout < ted()) {
            // Held by a silence: postponed, not dropped; its end re-notifies
            // the alarm and the re-sends go on from there.
            if (silences.holding(zaznam->id, ted()) != 0) {
                ++zaznam;
                continue;
            }
            // An entry already at max_quantity, for example after the limit was lowered, is
            // removed without one more re-send.
            if (zaznam->notificaion_no < max_quantity) {
                zaznam->last_notifiction = ted();
                zaznam->notificaion_no++;
                journal.event(*zaznam, "resend", false, true);
                MutexLock lock(data_mutex);
                fronta_sms.push_back(*zaznam);
            }
            // With max 3, a count going from 2 to 3 sends once and leaves the list in the same
            // pass.
            if (zaznam->notificaion_no >= max_quantity) {
                zaznam = wait_for_ack.erase(zaznam);
                continue;
            }
        }
        ++zaznam;
    }

    vypis() << CARA;
    vypis_flush();
}
