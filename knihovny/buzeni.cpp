/*
 * vzbud sets a flag under the lock and notifies waiters; cekej sleeps until that flag, stop or its
 * deadline, then clears the flag.
 */
#include "buzeni.h"

#include <chrono>

void Buzeni::vzbud() {
    {
        MutexLock lock(zamek);
        vzbuzen = true;
    }
    podminka.notify_all();
}

bool Buzeni::cekej(long milisekundy, const std::atomic<bool>& stop) {
    using hodiny = std::chrono::steady_clock;
    const hodiny::time_point konec_cekani = hodiny::now() + std::chrono::milliseconds(milisekundy);
    MutexLock lock(zamek);
    while (!vzbuzen && !stop) {
        const hodiny::time_point ted_ = hodiny::now();
        if (ted_ >= konec_cekani) break;
        const hodiny::time_point dilek = ted_ + std::chrono::milliseconds(100);
        lock.wait_until(podminka, dilek < konec_cekani ? dilek : konec_cekani);
    }
    const bool byl = vzbuzen;
    // Clearing it here uses the wake-up up, also one that arrived before the wait began.
    vzbuzen = false;
    return byl;
}
