// The service's objects as a test makes them: a health, a journal that
// reports to it and a watchdog, bundled as the service hands them on. Each
// test (or fixture) has its own; nothing is shared between tests.
#pragma once

#include "notifier/health/health.h"
#include "notifier/health/watchdog.h"
#include "notifier/journal/journal.h"
#include "notifier/operators/escalation.h"
#include "notifier/operators/silences.h"
#include "notifier/services.h"

struct TestServices {
    Health health;
    Journal journal{health};
    Watchdog watchdog{health};
    Silences silences{journal};
    NotificationSwitch notifications{journal};
    Escalations escalations{journal};
    Services services{journal, health, watchdog, silences, notifications, escalations};
};
