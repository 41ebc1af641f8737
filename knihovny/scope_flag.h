// A flag that is set for exactly the life of a scope: the constructor sets
// it, the destructor clears it, so neither an early return nor an exception
// can leave it set. Scopes of one flag do not nest (the inner one would clear
// it for the outer).
#pragma once

#include <atomic>

class ScopedFlag {
public:
    explicit ScopedFlag(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
    ~ScopedFlag() { flag_ = false; }
    ScopedFlag(const ScopedFlag&) = delete;
    ScopedFlag& operator=(const ScopedFlag&) = delete;

private:
    std::atomic<bool>& flag_;
};
