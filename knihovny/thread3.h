// Thread base class of the service's long-lived threads (the workers and the
// server link's reader). A subclass supplies the body by overriding
// ExecuteThread; the owner starts, stops and joins the thread through the base.
//
// The destructor is not virtual: objects are deleted through their own type.
// A subclass whose body may still run when the object is deleted calls Stop()
// in its own destructor, so the thread is joined while the whole object still
// exists.
#pragma once

#include <pthread.h>

#include <atomic>

class Thread3 {
public:
    Thread3() = default;
    ~Thread3();
    Thread3(const Thread3&) = delete;
    Thread3& operator=(const Thread3&) = delete;

    // Joins a thread this object started before, then starts a new one that
    // runs Run(). The argument is not used. SIGTERM, SIGINT and SIGUSR1 are
    // blocked in the new thread, so they always reach the main thread. Returns
    // 0 once the new thread runs, else the error code of the thread creation.
    int Start(int);

    // Calls BeforeStop and joins the thread; without a thread does nothing.
    // Never call it from the thread it would join.
    void Stop();

    // Called by the body on its own thread: ends that thread at once.
    void Exit();

    pthread_t threadID() const { return threadId; }

    static void* EntryPoint(void* pthis);

protected:
    // On the new thread: sets `started`, then SetupThread, then ExecuteThread.
    void Run();

    virtual void BeforeStop() {}
    virtual void SetupThread() {}
    virtual void ExecuteThread() {}

    // No lock: Start and Stop are called by one thread at a time (a subclass
    // used from several serialises them), and the new thread touches only
    // `started`, which is atomic.
    pthread_t threadId = 0;            // the running thread, 0 when none
    std::atomic<bool> started{false};  // set by the new thread first thing
};

// Sleeps `milisekundy` in slices of at most 100 ms and returns early once
// `stop` is set, so a worker notices a stop request quickly.
void spi_do_konce(long milisekundy, const std::atomic<bool>& stop);
