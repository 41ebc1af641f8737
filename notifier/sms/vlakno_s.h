// The SMS worker: its thread class and its body.
#pragma once

#include <atomic>

#include "../../knihovny/thread3.h"

// Worker cycle of the SMS thread, every 2 s or at once when woken, until
// `konec` is set: unless the main loop has paused the workers (`thr_lock`),
// re-reads the SMS settings. Ends with its farewell line.
void vlakno_s();

// Something was queued for the SMS worker: its next pass starts now.
void vzbud_sms();

class MyThread2 final : public Thread3 {
public:
    ~MyThread2() { Stop(); }
    // Address of the stop flag (start-up passes &konec).
    void NastavUkonceni(std::atomic<bool>* flag) { ukonci = flag; }

protected:
    void ExecuteThread() override { vlakno_s(); }

    std::atomic<bool>* ukonci = nullptr;
};
