#include "watchdog.h"

#include <systemd/sd-daemon.h>

#include <chrono>

#include "../../knihovny/konzole.h"
#include "../time_limits.h"
#include "health.h"

namespace {

// The main thread's alone, like every call here.
std::string posledni_status;  // the last line systemd took
bool krmi = true;             // the last pass fed the watchdog
std::string zaseknuti;        // "mail worker stuck for 95 s" while the last pass did not feed it

// The interval systemd gave this process; without one a hung worker is
// still reported on the console after the unit's interval.
std::chrono::microseconds okno() {
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) return std::chrono::microseconds(usec);
    return WATCHDOG_INTERVAL;
}

}  // namespace

void watchdog_ready() { sd_notify(0, "READY=1"); }

void watchdog_reloading() { sd_notify(0, "RELOADING=1"); }

void watchdog_reloaded() { sd_notify(0, "READY=1"); }

void watchdog_stopping() { sd_notify(0, "STOPPING=1"); }

void watchdog_status(const std::string& line) {
    // The thread that keeps the watchdog hungry is named, unless the line
    // names it already (its condition has started).
    std::string radek = line;
    if (!zaseknuti.empty() && radek.find(zaseknuti.substr(0, zaseknuti.find(" for "))) == std::string::npos)
        radek += "; " + zaseknuti;
    if (radek == posledni_status) return;
    // A line that did not get through is offered again at the next pass.
    if (sd_notify(0, ("STATUS=" + radek).c_str()) > 0) posledni_status = radek;
}

void watchdog_pass() {
    const auto w = okno();
    const StuckThread stuck = health_stuck_thread(w);
    const bool zije = stuck.thread < 0;
    if (zije != krmi) {
        if (zije)
            vypis() << "Watchdog: every loop passes again, systemd is told the service is alive\n";
        else
            vypis() << "Watchdog: a loop has finished no pass for more than "
                    << std::chrono::duration<double>(w).count() << " s; systemd is not told the service is alive\n"
                    << "Watchdog: " << stuck_text(stuck) << "\n";
        vypis_flush();
        krmi = zije;
    }
    zaseknuti = zije ? "" : stuck_text(stuck);
    if (zije) sd_notify(0, "WATCHDOG=1");
}
