// The thread class of a worker whose body is a free function.
#pragma once

#include <atomic>

#include "../knihovny/thread3.h"
#include "services.h"

// Runs `Telo` on its own thread with the service's objects. The destructor
// joins the thread while the whole object still exists.
template <void (*Telo)(Services&)>
class WorkerThread final : public Thread3 {
public:
    explicit WorkerThread(Services& services) : services_(services) {}
    ~WorkerThread() { Stop(); }
    // Address of the stop flag (start-up passes &konec).
    void NastavUkonceni(std::atomic<bool>* flag) { ukonci = flag; }

protected:
    void ExecuteThread() override { Telo(services_); }

    std::atomic<bool>* ukonci = nullptr;

private:
    Services& services_;
};
