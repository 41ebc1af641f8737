// The SMS worker: its thread class and its body.
#pragma once

#include "../worker_thread.h"

// Worker cycle of the SMS thread, every 2 s or at once when `buzeni` wakes
// it, until `konec` is set: unless the main loop has paused the workers
// (`thr_lock`), re-reads the SMS settings and makes a dispatch pass. Ends
// with its farewell line.
class SmsDispatcher;
void vlakno_s(Services& sv, SmsDispatcher& dispatch, Buzeni& buzeni);

using MyThread2 = WorkerThread<SmsDispatcher, vlakno_s>;
