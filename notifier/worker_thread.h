// The thread class of a worker whose body is a free function working on an
// object the service owns.
#pragma once

#include <atomic>

#include "../knihovny/buzeni.h"
#include "../knihovny/thread3.h"
#include "services.h"

// Runs `Telo` on `work` on its own thread with the service's objects and the
// worker's wake-up. The destructor joins the thread while the whole object
// still exists; `sv` and `work` must outlive it.
template <class Work, void (*Telo)(Services&, Work&, Buzeni&)>
class WorkerThread final : public Thread3 {
public:
    WorkerThread(Services& sv, Work& work) : sv(sv), work(work) {}
    ~WorkerThread() { Stop(); }
    // Address of the stop flag (start-up passes &konec).
    void NastavUkonceni(std::atomic<bool>* flag) { ukonci = flag; }
    // Something was queued for this worker: its next pass starts now. Any
    // thread, also before Start and after Stop.
    void vzbud() { buzeni.vzbud(); }

protected:
    void ExecuteThread() override { Telo(sv, work, buzeni); }

    Services& sv;
    Work& work;
    std::atomic<bool>* ukonci = nullptr;
    Buzeni buzeni;
};
