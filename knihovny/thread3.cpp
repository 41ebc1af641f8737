/*
 * Runs one pthread per Thread3 object. Start joins any earlier thread, creates the new one and
 * waits until it reports itself running; Stop joins it. On the new thread, Run sets started and
 * runs the setup and body hooks inside bez_vyjimek.
 */
#include "thread3.h"

#include <signal.h>

#include <cstring>
#include <string>

#include "generalfce.h"
#include "konzole.h"

// Standard error line of a failed system call: the text, ": ", the error text.
static void systemova_chyba(const char* text, int kod) {
    char buf[256];
    const char* popis = strerror_r(kod, buf, sizeof buf);
    vypis_chyba(std::string(text) + ": " + popis + "\n");
}

Thread3::~Thread3() { Stop(); }

int Thread3::Start(int) {
    Stop();
    // Cleared before creation so that a value left by the previous thread cannot end the wait for
    // the new one.
    started = false;

    sigset_t blokovane, puvodni;
    sigemptyset(&blokovane);
    sigaddset(&blokovane, SIGTERM);
    sigaddset(&blokovane, SIGINT);
    sigaddset(&blokovane, SIGUSR1);
    // A new thread inherits its creator's signal mask. The mask is therefore blocked only around
    // pthread_create and then restored, so the calling thread keeps its own.
    pthread_sigmask(SIG_BLOCK, &blokovane, &puvodni);
    pthread_t id;
    int rc = pthread_create(&id, nullptr, EntryPoint, this);
    pthread_sigmask(SIG_SETMASK, &puvodni, nullptr);

    if (rc != 0) {
        systemova_chyba("Thread3::start failed creating thread!\n", rc);
        return rc;
    }
    threadId = id;
    while (!started) MySleep(0, 10 * 1000);
    return 0;
}

void Thread3::Stop() {
    if (threadId == 0) return;
    BeforeStop();
    int rc = pthread_join(threadId, nullptr);
    if (rc != 0) systemova_chyba("Pthread_join error ... \n", rc);
    threadId = 0;
    started = false;
}

void Thread3::Exit() {
    if (started) pthread_exit(nullptr);
}

void* Thread3::EntryPoint(void* pthis) {
    static_cast<Thread3*>(pthis)->Run();
    return pthis;
}

void Thread3::Run() {
    started = true;
    // Whatever escapes a body ends its thread with one line, never the process.
    bez_vyjimek("Thread", [this] {
        SetupThread();
        ExecuteThread();
    });
}

void spi_do_konce(long milisekundy, const std::atomic<bool>& stop) {
    while (milisekundy > 0 && !stop) {
        // With 250 ms and stop never set, it sleeps 100, 100, then 50.
        long dilek = milisekundy < 100 ? milisekundy : 100;
        MySleep(0, dilek * 1000 * 1000);
        milisekundy -= dilek;
    }
}
