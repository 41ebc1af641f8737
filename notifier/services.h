// The objects the service makes at start-up and hands to its threads and to
// the functions that use them. It owns none of them: sluzba_main does.
#pragma once

class Journal;
class Health;
class Watchdog;
class Silences;
class NotificationSwitch;
class Escalations;

struct Services {
    Journal& journal;    // the delivery journal: records, resume, its writer
    Health& health;      // the health state: reports, conditions, notices
    Watchdog& watchdog;  // systemd's readiness, status line and watchdog (main thread)
    Silences& silences;  // what holds alarms back by alarm or group, for a while
    NotificationSwitch& notifications;  // the global switch (requests 55 and 56) and its expiry
    Escalations& escalations;  // the escalation chains of unacknowledged activations
};
