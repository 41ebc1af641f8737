// The mail worker: its thread class and its body.
#pragma once

#include "../worker_thread.h"

// Worker loop of the mail thread: waits 2 s, then a pass every 3 s, or at
// once when woken, until `konec` is set; ends with its farewell line.
void vlakno_m(Services& s);

// Something was queued for the mail worker: its next pass starts now.
void vzbud_mail();

using MyThread = WorkerThread<vlakno_m>;
