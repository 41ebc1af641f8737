// systemd's notification socket: readiness, reload, stop, a one-line status
// and the watchdog. Everything here is silent when the service does not run
// under systemd (no NOTIFY_SOCKET).
#pragma once

#include <string>

class Health;

// The main thread's alone, like every call here. It judges the threads'
// progress that `health` holds.
class Watchdog {
public:
    explicit Watchdog(const Health& health) : health_(health) {}

    void ready();      // READY=1, once the workers run
    void reloading();  // RELOADING=1 before a reload of the project
    void reloaded();   // READY=1 after it
    void stopping();   // STOPPING=1 when the stop begins
    // STATUS=<line>, sent only when it changed.
    void status(const std::string& line);
    // Once a main-loop pass: WATCHDOG=1, but only while every watched loop has
    // finished a pass within the watchdog's interval (WATCHDOG_USEC, 30 s when
    // it is not set), so a hung worker gets the service restarted.
    void pass();

private:
    // No lock: only the main thread touches these.
    const Health& health_;
    std::string last_status_;  // the last line systemd took
    bool fed_ = true;          // the last pass fed the watchdog
    std::string stuck_;        // "mail worker stuck for 95 s" while the last pass did not feed it
};
