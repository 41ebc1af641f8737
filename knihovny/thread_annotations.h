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
    explicit MutexLock(Mutex& m) ACQUIRE(m) : lock_(m.m_) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() ACQUIRE() { lock_.lock(); }
    void unlock() RELEASE() { lock_.unlock(); }

    void wait(std::condition_variable& cv) { cv.wait(lock_); }
    template <class Predicate>
    void wait(std::condition_variable& cv, Predicate done) {
        cv.wait(lock_, done);
    }
    template <class Clock, class Duration>
    std::cv_status wait_until(std::condition_variable& cv,
                              const std::chrono::time_point<Clock, Duration>& deadline) {
        return cv.wait_until(lock_, deadline);
    }
    template <class Clock, class Duration, class Predicate>
    bool wait_until(std::condition_variable& cv,
                    const std::chrono::time_point<Clock, Duration>& deadline, Predicate done) {
        return cv.wait_until(lock_, deadline, done);
    }
    template <class Rep, class Period>
    std::cv_status wait_for(std::condition_variable& cv,
                            const std::chrono::duration<Rep, Period>& time) {
        return cv.wait_for(lock_, time);
    }
    template <class Rep, class Period, class Predicate>
    bool wait_for(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& time,
                  Predicate done) {
        return cv.wait_for(lock_, time, done);
    }

private:
    std::unique_lock<std::mutex> lock_;
};
