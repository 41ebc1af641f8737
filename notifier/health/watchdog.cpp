#include "watchdog.h"

#include <systemd/sd-daemon.h>

#include <chrono>

#include "../../knihovny/konzole.h"
#include "../time_limits.h"
#include "health.h"

namespace {

// The interval systemd gave this process; without one a hung worker is
// still reported on the console after the unit's interval.
std::chrono::microseconds okno() {
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) return std::chrono::microseconds(usec);
    return WATCHDOG_INTERVAL;
}

}  // namespace

void Watchdog::ready() { sd_notify(0, "READY=1"); }

void Watchdog::reloading() { sd_notify(0, "RELOADING=1"); }

void Watchdog::reloaded() { sd_notify(0, "READY=1"); }

void Watchdog::stopping() { sd_notify(0, "STOPPING=1"); }

void Watchdog::status(const std::string& line) {
    // The thread that keeps the watchdog hungry is named, unless the line
    // names it already (its condition has started).
    std::string radek = line;
    if (!stuck_.empty() && radek.find(stuck_.substr(0, stuck_.find(" for "))) == std::string::npos)
        radek += "; " + stuck_;
    if (radek == last_status_) return;
    // A line that did not get through is offered again at the next pass.
    if (sd_notify(0, ("STATUS=" + radek).c_str()) > 0) last_status_ = radek;
}

void Watchdog::pass() {
    const auto w = okno();
    const StuckThread stuck = health_.stuck_thread(w);
    const bool zije = stuck.thread < 0;
    if (zije != fed_) {
        if (zije)
            vypis() << "Watchdog: every loop passes again, systemd is told the service is alive\n";
        else
            vypis() << "Watchdog: a loop has finished no pass for more than "
                    << std::chrono::duration<double>(w).count() << " s; systemd is not told the service is alive\n"
                    << "Watchdog: " << stuck_text(stuck) << "\n";
        vypis_flush();
        fed_ = zije;
    }
    stuck_ = zije ? "" : stuck_text(stuck);
    if (zije) sd_notify(0, "WATCHDOG=1");
}
