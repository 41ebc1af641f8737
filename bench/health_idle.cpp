// What watching the service's health costs when nothing happens: the health
// part of a main-loop pass (the line link tried, the conditions evaluated,
// the status line made, systemd told) timed over many passes, once with the
// link listening and once with nothing on its port, and set against the
// pass's rhythm of one every five seconds. The health part starts no thread
// and no timer: it runs inside the pass, so it adds no wake-up of its own.
//
//   health_idle [-n PASSES]
//
// Systemd is not told anything here (no NOTIFY_SOCKET), as when the service
// runs outside systemd; under systemd each pass adds one datagram.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "knihovny/generalfce.h"
#include "notifier/health/health.h"
#include "notifier/operators/escalation.h"
#include "notifier/operators/silences.h"
#include "notifier/health/watchdog.h"
#include "notifier/journal/journal.h"
#include "notifier/sluzba.h"
#include "notifier/tervana.h"

namespace {

const double PASS_S = 5.0;
const double GOAL_PERCENT = 0.1;

double cpu_s() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A listener on the line link's port; -1 when the port is taken.
int listen_link() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_stack));
    inet_pton(AF_INET, ip_stack.c_str(), &sa.sin_addr);
    if (bind(s, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0 || listen(s, 4096) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// CPU seconds per pass over n passes (the listener's backlog is drained as
// it goes, as the server would).
double measure(Services& services, int n, int listener) {
    const double start = cpu_s();
    for (int i = 0; i < n; i++) {
        zdravi_pruchodu(services);
        if (listener >= 0) {
            const int c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
            if (c >= 0) close(c);
        }
    }
    return (cpu_s() - start) / n;
}

void report(const char* what, double per_pass) {
    const double percent = per_pass / PASS_S * 100.0;
    std::printf("%-28s %8.1f us CPU a pass = %.5f %% CPU at one pass per %.0f s (goal: at most %.1f %%, ratio %.4f)\n",
                what, per_pass * 1e6, percent, PASS_S, GOAL_PERCENT, percent / GOAL_PERCENT);
}

}  // namespace

int main(int argc, char** argv) {
    int n = 20000;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::strcmp(argv[i], "-n") == 0) n = std::atoi(argv[i + 1]);
    unsetenv("NOTIFY_SOCKET");
    HealthSettings s;
    Health health;
    health.start(s, ted());
    Journal journal(health);  // off, as without a journal
    Watchdog watchdog(health);
    Silences silences{journal};
    NotificationSwitch notifications{journal};
    Escalations escalations{journal};
    Services services{journal, health, watchdog, silences, notifications, escalations};

    const int listener = listen_link();
    if (listener >= 0) {
        measure(services, n / 10, listener);  // warm-up
        report("link listening:", measure(services, n, listener));
        close(listener);
    } else {
        std::printf("link listening: port %d is taken, not measured\n", port_stack);
    }
    report("nothing on the link's port:", measure(services, n, -1));
    return 0;
}
