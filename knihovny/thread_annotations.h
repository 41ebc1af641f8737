// Lock rules the compiler checks. With clang and -Wthread-safety a member
// declared GUARDED_BY(m) that is touched without m held, or a function
// declared REQUIRES(m) that is called without it, is reported at build time.
// Other compilers see the macros as nothing.
//
// std::mutex and std::lock_guard carry no annotations in libstdc++, so every
// lock the analysis should see is a `Mutex` taken by a `MutexLock`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define THREAD_ANNOTATION_ATTRIBUTE(x) __attribute__((x))
#else
#define THREAD_ANNOTATION_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) THREAD_ANNOTATION_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY THREAD_ANNOTATION_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) THREAD_ANNOTATION_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) THREAD_ANNOTATION_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) THREAD_ANNOTATION_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) THREAD_ANNOTATION_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) THREAD_ANNOTATION_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) THREAD_ANNOTATION_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) THREAD_ANNOTATION_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) THREAD_ANNOTATION_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) THREAD_ANNOTATION_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION_ATTRIBUTE(no_thread_safety_analysis)

class MutexLock;

// A std::mutex the analysis can see.
class CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

  private:
    friend class MutexLock;
    std::mutex m_;
};

// Holds a Mutex for the life of a scope, like std::unique_lock: it can be
// let go and taken again inside the scope, and waits on a
// std::condition_variable go through it (the wait lets the mutex go and
// takes it back before it returns, so for the analysis it stays held).
// A predicate reads guarded members, so it is written
// `[&]() REQUIRES(m) { ... }`.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& m) ACQUIRE(m) : mu_(m) { mu_.lock(); }
    ~MutexLock() RELEASE() {
        if (held_) mu_.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() ACQUIRE() {
        mu_.lock();
        held_ = true;
    }
    void unlock() RELEASE() {
        held_ = false;
        mu_.unlock();
    }

    void wait(std::condition_variable& cv) {
        with_lock([&](std::unique_lock<std::mutex>& l) { cv.wait(l); });
    }
    template <class Predicate>
    void wait(std::condition_variable& cv, Predicate done) {
        with_lock([&](std::unique_lock<std::mutex>& l) { cv.wait(l, done); });
    }
    template <class Clock, class Duration>
    std::cv_status wait_until(std::condition_variable& cv,
                              const std::chrono::time_point<Clock, Duration>& deadline) {
        return with_lock(
            [&](std::unique_lock<std::mutex>& l) { return cv.wait_until(l, deadline); });
    }
    template <class Clock, class Duration, class Predicate>
    bool wait_until(std::condition_variable& cv,
                    const std::chrono::time_point<Clock, Duration>& deadline, Predicate done) {
        return with_lock(
            [&](std::unique_lock<std::mutex>& l) { return cv.wait_until(l, deadline, done); });
    }
    template <class Rep, class Period>
    std::cv_status wait_for(std::condition_variable& cv,
                            const std::chrono::duration<Rep, Period>& time) {
        return with_lock([&](std::unique_lock<std::mutex>& l) { return cv.wait_for(l, time); });
    }
    template <class Rep, class Period, class Predicate>
    bool wait_for(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& time,
                  Predicate done) {
        return with_lock(
            [&](std::unique_lock<std::mutex>& l) { return cv.wait_for(l, time, done); });
    }

  private:
    // Runs a wait on a std::unique_lock that borrows the held mutex and hands
    // it back held, also when a predicate throws.
    template <class Wait>
    auto with_lock(Wait wait) -> decltype(wait(std::declval<std::unique_lock<std::mutex>&>())) {
        std::unique_lock<std::mutex> l(mu_.m_, std::adopt_lock);
        struct GiveBack {
            std::unique_lock<std::mutex>& l;
            ~GiveBack() { l.release(); }
        } give_back{l};
        return wait(l);
    }

    Mutex& mu_;
    bool held_ = true;
};
