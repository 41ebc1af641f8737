// The SMS worker: its thread class and its body.
#pragma once

#include "../worker_thread.h"

// Worker cycle of the SMS thread, every 2 s or at once when woken, until
// `konec` is set: unless the main loop has paused the workers (`thr_lock`),
// re-reads the SMS settings. Ends with its farewell line.
void vlakno_s(Services& s);

// Something was queued for the SMS worker: its next pass starts now.
void vzbud_sms();

using MyThread2 = WorkerThread<vlakno_s>;
