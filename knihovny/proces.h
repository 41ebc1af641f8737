// Starting outside programs. A program is always started directly with an
// argument list (never through a shell), so no byte of an argument is ever
// interpreted, and the caller waits for it to end, at most for a time limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

// A child told to end (its time limit, or the caller's stop flag) gets
// SIGTERM, and SIGKILL this much later if it is still there.
constexpr std::chrono::milliseconds CHILD_KILL_GRACE{2000};
// A child running when the caller's stop flag is set gets this long to end
// on its own (a mail sender that has handed its mail over and is saying
// goodbye) before it is told to end: ending it earlier would send that mail
// again after the next start.
constexpr std::chrono::milliseconds CHILD_STOP_GRACE{3000};
// After SIGKILL a child is waited for at most this long more: one that does
// not end even then (uninterruptible sleep in a driver) is left with one
// console line, and its caller goes on.
constexpr std::chrono::milliseconds CHILD_REAP_LIMIT{1000};
// Of a child's standard output this much is kept; the rest is read and
// dropped, so the child never blocks on a full pipe.
constexpr size_t CHILD_OUTPUT_MAX = 1 << 20;

// How one run of an outside program ended.
struct RunResult {
    // stopped: the caller's stop flag ended the run (or kept it from starting).
    enum Outcome { not_started, exited, killed_by_signal, timed_out, stopped };
    Outcome outcome = not_started;
    // not_started: the errno of the failed start; exited: the exit status;
    // killed_by_signal: the signal number.
    int code = 0;
    std::chrono::milliseconds limit{0};  // timed_out: the limit the run exceeded
    std::string program;
    // The last lines of the child's standard error that the caller asked
    // for, joined by "; " (empty when none were asked for or written).
    std::string stderr_tail;
    // Bytes of standard output beyond CHILD_OUTPUT_MAX, read and dropped.
    size_t stdout_dropped = 0;

    // Exited by itself with status 0.
    bool ok() const { return outcome == exited && code == 0; }
    // One line for the console: "exit status 75: msmtp: ...", "killed by
    // signal 9 (SIGKILL)", "killed after 60 s", "cannot start /x: No such
    // file or directory", "ended early: stop requested".
    std::string popis() const;
};

// Runs `program` with `args` as argv[1...] and waits for it to end.
// - `vstup`: when not null, written to the child's standard input, which is
//   then closed; otherwise the child's standard input is /dev/null.
// - `vystup`: when not null, receives the child's standard output, its
//   first CHILD_OUTPUT_MAX bytes (the rest is counted in stdout_dropped);
//   otherwise the child writes to the service's own standard output.
// - `limit`: a child still running after it is sent SIGTERM, and SIGKILL
//   CHILD_KILL_GRACE later (it and whatever it started: the child leads a
//   process group of its own), and is reaped; if it has not ended
//   CHILD_REAP_LIMIT after SIGKILL, the console says so and the call returns.
// - `radky_chyb`: how many of the last non-empty lines of the child's
//   standard error to keep in stderr_tail. With 0 the child writes straight
//   to the service's standard error; otherwise it goes through a pipe and
//   every line is copied on to the service's standard error as it comes.
// - `stop`: when not null and set before the start, nothing is started and
//   the outcome is `stopped`. Set while the child runs (looked at every
//   100 ms), the child has CHILD_STOP_GRACE (at most its limit) to end on its
//   own, with its own outcome; then it is ended the same way and the outcome
//   is `stopped`.
// Whichever thread starts it, the child gets no signal blocked, every signal
// at its default and no descriptor of ours beyond these three. A child that
// has ended is not waited for beyond it: what it started may keep its pipes
// open.
RunResult spust_program(const std::string& program, const std::vector<std::string>& args,
                        const std::string* vstup, std::string* vystup,
                        std::chrono::milliseconds limit = std::chrono::seconds(60), size_t radky_chyb = 0,
                        const std::atomic<bool>* stop = nullptr);
