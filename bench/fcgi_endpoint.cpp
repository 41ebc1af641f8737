// The service's control endpoint alone, for the endpoint benchmark: the same
// worker and request handling as in the service, listening at the address
// given, with the service's signal handlers; SIGTERM or SIGINT ends it.
//   fcgi_endpoint 127.0.0.1:PORT [JOURNAL_DB]
// With JOURNAL_DB the status document reads that journal (only reads it: the
// benchmark's journal is made once and reused, so nothing may write it).
#include <cstdio>
#include <utility>

#include "knihovny/generalfce.h"
#include "notifier/control/fcgi.h"
#include "notifier/control/status.h"
#include "notifier/health/health.h"
#include "notifier/operators/escalation.h"
#include "notifier/operators/silences.h"
#include "notifier/health/watchdog.h"
#include "notifier/journal/journal.h"
#include "notifier/sluzba.h"
#include "notifier/tervana.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: %s ADDRESS:PORT [JOURNAL_DB]\n", argv[0]);
        return 2;
    }
    nastav_signaly();
    Health health;
    health.start(HealthSettings(), ted());
    Journal journal(health);  // off: the views read JOURNAL_DB, nothing writes
    Watchdog watchdog(health);
    Silences silences{journal};
    NotificationSwitch notifications{journal};
    Escalations escalations{journal};
    Services services{journal, health, watchdog, silences, notifications, escalations};
    MyThreadFCGI endpoint(services);
    EndpointContext kontext;
    if (argc == 3) kontext.journal_path = argv[2];
    endpoint.NastavKontext(std::move(kontext));
    endpoint.NastavUkonceni(&konec);
    endpoint.NastavAdresu(argv[1]);
    endpoint.Start(0);
    while (!konec) MySleep(1, 0);
    endpoint.Stop();
    return 0;
}
