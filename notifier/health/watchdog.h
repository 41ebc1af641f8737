// systemd's notification socket: readiness, reload, stop, a one-line status
// and the watchdog. Everything here is silent when the service does not run
// under systemd (no NOTIFY_SOCKET).
#pragma once

#include <string>

void watchdog_ready();      // READY=1, once the workers run
void watchdog_reloading();  // RELOADING=1 before a reload of the project
void watchdog_reloaded();   // READY=1 after it
void watchdog_stopping();   // STOPPING=1 when the stop begins
// STATUS=<line>, sent only when it changed.
void watchdog_status(const std::string& line);
// Once a main-loop pass: WATCHDOG=1, but only while every watched loop has
// finished a pass within the watchdog's interval (WATCHDOG_USEC, 30 s when
// it is not set), so a hung worker gets the service restarted.
void watchdog_pass();
