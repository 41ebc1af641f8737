// A silence: while it holds, the alarms it matches are notified to nobody.
// Kept by the silences (notifier/silences/) and in the journal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Silence {
    int64_t id = 0;               // 1, 2, ... in the order they were made; never reused
    std::vector<int32_t> alarms;  // alarm ids it matches
    std::vector<int32_t> groups;  // notification groups (0 to 9): every alarm the group lists
    int64_t from = 0;   // holds from this time (seconds, the service's clock)
    int64_t until = 0;  // up to this time (exclusive)
    int64_t ended = 0;  // ended early at this time (request 59, UNSHELVE, the command line); 0: not
    std::string author;
    std::string reason;
    std::string source;       // "endpoint", "sms" or "cli"
    bool end_handled = false;  // it ended and its still-active alarms were notified again
    int64_t created = 0;

    // When it stops holding: its end, or earlier when it was ended.
    int64_t end() const { return ended > 0 && ended < until ? ended : until; }
    bool holds_at(int64_t now) const { return from <= now && now < end(); }
    bool scheduled_at(int64_t now) const { return now < from && now < end(); }
};

// The global switch (requests 55 and 56): notifications off since when, and
// until when (0: until someone switches them on).
struct SwitchState {
    bool off = false;
    int64_t since = 0;
    int64_t until = 0;
};

// An escalation that will be made unless the alarm is acknowledged or
// deactivated first (the status views list them).
struct PendingEscalation {
    int32_t alarm = 0;
    int64_t event_s = 0;  // the activation's time
    int32_t level = 1;    // 1, 2, ...
    int32_t from_group = -1;  // the group whose rule it follows
    int32_t to_group = -1;    // whose users get it
    int64_t due = 0;          // seconds, the service's clock
    bool held = false;        // a silence or the switch holds it back
};
