// The mail worker: its thread class and its body.
#pragma once

#include "../worker_thread.h"

// Worker loop of the mail thread: waits 2 s, then a pass every 3 s, or at
// once when `buzeni` wakes it, until `konec` is set; ends with its farewell
// line. Reports its progress and retries to `sv`'s health.
class MailDispatcher;
void vlakno_m(Services& sv, MailDispatcher& dispatch, Buzeni& buzeni);

using MyThread = WorkerThread<MailDispatcher, vlakno_m>;
