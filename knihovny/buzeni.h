// A wake-up for a thread that otherwise sleeps between its passes: another
// thread says there is work, and the sleeper's wait ends at once instead of
// at the end of its interval.
#pragma once

#include <atomic>
#include <condition_variable>

#include "thread_annotations.h"

class Buzeni {
public:
    // There is work: the current or the next wait ends at once. Wake-ups that
    // come while nobody waits are not counted, one is kept.
    void vzbud() EXCLUDES(zamek);

    // Waits until woken, `milisekundy` have passed or `stop` is set (a signal
    // handler sets it and cannot wake us, so it is looked at every 100 ms).
    // True when woken; the wake-up is used up.
    bool cekej(long milisekundy, const std::atomic<bool>& stop) EXCLUDES(zamek);

private:
    Mutex zamek;
    std::condition_variable podminka;
    bool vzbuzen GUARDED_BY(zamek) = false;
};
