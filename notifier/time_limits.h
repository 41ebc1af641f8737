// The service's three time limits, which have to fit inside each other. The
// unit file (packaging/systemd/tervana-notifier.service) states the last two
// again, and a unit test holds it to these numbers.
//
// - CHILD_LIMIT: one run of the mail sender or the modem handler. Long enough
//   for a slow relay that is still working (a greeting held back for half a
//   minute, a modem registering on a weak signal); a run past it is ended.
// - MODEM_READ_LIMIT: one readSms or delSms run. Reading and deleting touch
//   only the modem's own storage and answer in a second or two; one that has
//   not answered in this much shorter time is taken as a modem that does not
//   answer. It fits inside CHILD_LIMIT, and so inside everything below.
// - STOP_TIMEOUT (TimeoutStopSec): how long systemd waits after SIGTERM
//   before SIGKILL. A stop ends a running child at once, but even a child
//   that ran out its whole limit and the kill grace is over before it, so
//   the journal always gets its last commits.
// - WATCHDOG_INTERVAL (WatchdogSec): a worker inside a child run reports no
//   progress; the longest such run (limit, grace, reap wait) fits well
//   inside the interval, so only a worker that is really stuck gets the
//   service restarted, and the interval still restarts it within a minute.
#pragma once

#include <chrono>

#include "../knihovny/proces.h"

constexpr std::chrono::seconds CHILD_LIMIT{40};
constexpr std::chrono::seconds MODEM_READ_LIMIT{10};
constexpr std::chrono::seconds STOP_TIMEOUT{50};
constexpr std::chrono::seconds WATCHDOG_INTERVAL{60};

// A stop that has not ended after this long ends the process at once, with
// one console line, before systemd would kill it in the middle of a write.
constexpr std::chrono::seconds STOP_GUARD = STOP_TIMEOUT - std::chrono::seconds(5);

static_assert(MODEM_READ_LIMIT <= CHILD_LIMIT, "a modem read outlasts the child limit");
static_assert(CHILD_LIMIT + CHILD_KILL_GRACE + CHILD_REAP_LIMIT < STOP_GUARD, "a child run outlasts the stop");
static_assert(STOP_TIMEOUT < WATCHDOG_INTERVAL, "the stop timeout reaches the watchdog interval");
static_assert(CHILD_LIMIT + CHILD_KILL_GRACE + CHILD_REAP_LIMIT + std::chrono::seconds(10) < WATCHDOG_INTERVAL,
              "a child run at its limit starves the watchdog");
