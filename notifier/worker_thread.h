// The thread class of a worker whose body is a free function.
#pragma once

#include <atomic>

#include "../knihovny/thread3.h"

// Runs `Telo` on its own thread. The destructor joins the thread while the
// whole object still exists.
template <void (*Telo)()>
class WorkerThread final : public Thread3 {
public:
    ~WorkerThread() { Stop(); }
    // Address of the stop flag (start-up passes &konec).
    void NastavUkonceni(std::atomic<bool>* flag) { ukonci = flag; }

protected:
    void ExecuteThread() override { Telo(); }

    std::atomic<bool>* ukonci = nullptr;
};
