// The control endpoint's worker: its thread class and its body.
#pragma once

#include <atomic>

#include "../../knihovny/thread3.h"

// Body of the control-endpoint thread; returns once `konec` is set, within
// about a second.
void fcgi_run();

class MyThreadFCGI final : public Thread3 {
public:
    ~MyThreadFCGI() { Stop(); }
    // Address of the stop flag (start-up passes &konec).
    void NastavUkonceni(std::atomic<bool>* flag) { ukonci = flag; }

protected:
    void ExecuteThread() override { fcgi_run(); }

    std::atomic<bool>* ukonci = nullptr;
};
