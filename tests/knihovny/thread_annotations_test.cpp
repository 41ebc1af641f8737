#include "knihovny/thread_annotations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>

namespace {

// Whether another thread could take the mutex now (a thread must not try a
// mutex it holds itself).
bool volny(Mutex& m) {
    bool vzal = false;
    std::thread([&] {
        vzal = m.try_lock();
        if (vzal) m.unlock();
    }).join();
    return vzal;
}

struct Schranka {
    Mutex m;
    std::condition_variable cv;
    int hodnota GUARDED_BY(m) = 0;
};

}  // namespace

// The guard holds the mutex for its scope, lets it go on unlock() and takes
// it again on lock(); at the end of the scope it is free either way.
TEST(MutexLock, HoldsForItsScopeAndCanLetGoInBetween) {
    Mutex m;
    {
        MutexLock lock(m);
        EXPECT_FALSE(volny(m));
        lock.unlock();
        EXPECT_TRUE(volny(m));
        lock.lock();
        EXPECT_FALSE(volny(m));
    }
    EXPECT_TRUE(volny(m));
    {
        MutexLock lock(m);
        lock.unlock();
    }
    EXPECT_TRUE(volny(m));
}

// A wait lets the mutex go while it waits (another thread gets in and sets
// the value), and holds it again when it returns.
TEST(MutexLock, AWaitLetsTheMutexGoAndHoldsItAgainAfter) {
    Schranka s;
    std::thread jiny([&s] {
        MutexLock lock(s.m);
        s.hodnota = 7;
        s.cv.notify_all();
    });
    {
        MutexLock lock(s.m);
        EXPECT_TRUE(lock.wait_for(s.cv, std::chrono::seconds(10),
                                  [&s]() REQUIRES(s.m) { return s.hodnota == 7; }));
        EXPECT_FALSE(volny(s.m));
    }
    jiny.join();
    EXPECT_TRUE(volny(s.m));
}

// A wait that times out returns with the mutex held; a predicate that throws
// leaves it held for the guard, which lets it go once.
TEST(MutexLock, ATimeoutOrAThrowingPredicateLeavesTheMutexToTheGuard) {
    Schranka s;
    {
        MutexLock lock(s.m);
        const auto konec = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        EXPECT_EQ(lock.wait_until(s.cv, konec), std::cv_status::timeout);
        EXPECT_FALSE(volny(s.m));
        EXPECT_THROW(lock.wait(s.cv, []() -> bool { throw std::runtime_error("predicate"); }),
                     std::runtime_error);
        EXPECT_FALSE(volny(s.m));
    }
    EXPECT_TRUE(volny(s.m));
}
