// Escalation: an activation nobody acknowledges (and that is not deactivated)
// goes on to the users of further groups, as escalation.json's rules say,
// each level once per activation. One object, made by the service: routing
// tells it every routed event, the main loop makes what is due, the status
// views read what is pending. Its lock is held only to look up or change its
// chains; the journal is handed the rows after it is let go.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "../../knihovny/thread_annotations.h"
#include "../journal/journal.h"
#include "../project/escalation_rules.h"
#include "../silence.h"
#include "../tervana.h"

struct Services;

class Escalations {
public:
    explicit Escalations(Journal& journal);
    Escalations(const Escalations&) = delete;
    Escalations& operator=(const Escalations&) = delete;

    // At start-up and each reload: the rules, and for each alarm the group
    // its chains start in (the lowest group that lists it and has a rule).
    // Chains under way keep the steps they have; later steps follow the new
    // rules.
    void set_rules(const std::vector<EscalationRule>& rules, const std::map<int32_t, int32_t>& first_group);
    // Routing: an event routed. An activation of an alarm whose group has a
    // rule starts its chain (level 1 due `after` from the event's time); a new
    // activation of the alarm starts it again; a deactivation or an
    // acknowledgement (not older than the activation) ends it.
    void event(const _alarm_tag& e);
    // At start-up, before the main loop: the levels the journal kept as due.
    void restore(const std::vector<KeptEscalation>& kept);
    // Main loop: the levels due at `now`. One `held(alarm)` holds back stays,
    // marked held, and is asked about again the next pass; the others come
    // back as the marked repeats to route, and each chain's next level (the
    // rule of the group just told) is due its `after` from `now`.
    std::vector<_alarm_tag> take_due(int64_t now, const std::function<bool(int32_t alarm)>& held);
    // The levels due next, by alarm.
    std::vector<PendingEscalation> pending() const;

private:
    struct Chain {
        _alarm_tag activation;
        int32_t origin = -1;  // the first group, whose users were told first
        int32_t level = 1;    // the level due next
        int32_t from = -1;    // the group whose rule it follows
        int32_t to = -1;      // whose users get it
        int64_t due = 0;
        bool held = false;
        std::vector<int32_t> told;  // the groups told so far: never one twice
    };
    static EscalationRow row(const Chain& c, int32_t done);
    const EscalationRule* rule_of(int32_t group) const REQUIRES(mutex_);
    // Makes the due level of `c` into its repeat; false when the chain ends with it.
    bool advance(Chain& c, int64_t now, std::vector<_alarm_tag>& out, std::vector<EscalationRow>& rows)
        REQUIRES(mutex_);
    void write(const std::vector<EscalationRow>& rows) EXCLUDES(mutex_);

    Journal& journal_;
    mutable Mutex mutex_;
    std::vector<EscalationRule> rules_ GUARDED_BY(mutex_);
    std::map<int32_t, int32_t> first_group_ GUARDED_BY(mutex_);
    std::map<int32_t, Chain> chains_ GUARDED_BY(mutex_);  // by alarm id
};

// Start-up and reload: escalation.json of the project folder, with the
// groups as the project loaded them.
void load_escalations(Escalations& escalations) EXCLUDES(data_mutex);

// The main loop's step: every level due at `now` that no silence and no
// switched-off notification holds back is routed as its alarm's flags route
// an activation, to the level's group alone, journaled (source "escalation")
// and counted.
void escalate(Services& s, Escalations& escalations, int64_t now) EXCLUDES(data_mutex);
