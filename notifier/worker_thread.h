// The thread class of a worker whose body is a free function.
#pragma once

#include <atomic>

#include "../knihovny/buzeni.h"
#include "../knihovny/thread3.h"

// Runs `Telo` on its own thread with the worker's wake-up. The destructor
// joins the thread while the whole object still exists.
template <void (*Telo)(Buzeni&)>
class WorkerThread final : public Thread3 {
public:
    ~WorkerThread() { Stop(); }
    // Address of the stop flag (start-up passes &konec).
    void NastavUkonceni(std::atomic<bool>* flag) { ukonci = flag; }
    // Something was queued for this worker: its next pass starts now. Any
    // thread, also before Start and after Stop.
    void vzbud() { buzeni.vzbud(); }

protected:
    void ExecuteThread() override { Telo(buzeni); }

    std::atomic<bool>* ukonci = nullptr;
    Buzeni buzeni;
};
