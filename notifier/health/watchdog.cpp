#include "watchdog.h"

#include <systemd/sd-daemon.h>

#include <chrono>

#include "../../knihovny/konzole.h"
#include "health.h"

namespace {

// The main thread's alone, like every call here.
std::string posledni_status;  // the last line systemd took
bool krmi = true;             // the last pass fed the watchdog

// The interval systemd gave this process; without one a hung worker is
// still reported on the console after 30 s.
std::chrono::microseconds okno() {
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) return std::chrono::microseconds(usec);
    return std::chrono::seconds(30);
}

}  // namespace

void watchdog_ready() { sd_notify(0, "READY=1"); }

void watchdog_reloading() { sd_notify(0, "RELOADING=1"); }

void watchdog_reloaded() { sd_notify(0, "READY=1"); }

void watchdog_stopping() { sd_notify(0, "STOPPING=1"); }

void watchdog_status(const std::string& line) {
    if (line == posledni_status) return;
    // A line that did not get through is offered again at the next pass.
    if (sd_notify(0, ("STATUS=" + line).c_str()) > 0) posledni_status = line;
}

void watchdog_pass() {
    const auto w = okno();
    const bool zije = health_loops_alive(w);
    if (zije != krmi) {
        if (zije)
            vypis() << "Watchdog: every loop passes again, systemd is told the service is alive\n";
        else
            vypis() << "Watchdog: a loop has finished no pass for more than "
                    << std::chrono::duration<double>(w).count() << " s; systemd is not told the service is alive\n";
        vypis_flush();
        krmi = zije;
    }
    if (zije) sd_notify(0, "WATCHDOG=1");
}
