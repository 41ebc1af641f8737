// The mail worker: its thread class and its body.
#pragma once

#include <atomic>

#include "../../knihovny/thread3.h"

// Worker loop of the mail thread: waits 2 s, then a pass every 3 s, or at
// once when woken, until `konec` is set; ends with its farewell line.
void vlakno_m();

// Something was queued for the mail worker: its next pass starts now.
void vzbud_mail();

class MyThread final : public Thread3 {
public:
    ~MyThread() { Stop(); }
    // Address of the stop flag (start-up passes &konec).
    void NastavUkonceni(std::atomic<bool>* flag) { ukonci = flag; }

protected:
    void ExecuteThread() override { vlakno_m(); }

    std::atomic<bool>* ukonci = nullptr;
};
