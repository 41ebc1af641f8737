#include <set>

#include "../../knihovny/generalfce.h"
#include "../../knihovny/konzole.h"
#include "../journal/journal.h"
#include "../operators/silences.h"
#include "../tervana.h"
#include "intake.h"

void restore_latest(History& historie, const std::vector<_alarm_tag>& latest) {
    for (const _alarm_tag& e : latest) remember_latest(historie, e);
}

// The wait list's entry of `alarm` starts its re-sends again from `now`.
static void resume_resends(Journal& journal, int32_t alarm, int64_t now) {
    for (_alarm_tag& w : wait_for_ack)
        if (w.id == alarm) {
            w.last_notifiction = now;
            journal.wait_list(w);
            return;
        }
}

void silence_ends(Services& sv, History& historie) {
    const int64_t now = ted();
    const std::vector<Silence> ended = sv.silences.take_ended(now);
    std::set<int32_t> notified;  // an alarm of two silences that ended together goes once
    for (const Silence& s : ended) {
        for (int32_t alarm : sv.silences.alarms_of(s)) {
            auto it = historie.latest.find(alarm);
            if (it == historie.latest.end() || it->second.stat != 1) continue;
            // Another silence still holds it: the last one to end notifies it.
            if (sv.silences.holding(alarm, now) != 0 || !notified.insert(alarm).second) continue;
            _alarm_tag e = it->second;
            e.marker = MARKER_AFTER_SILENCE;
            e.marker_ref = s.id;
            e.notificaion_no = 0;
            e.last_notifiction = 0;
            e.queued = 0;
            vypis() << "Alarm " << alarm << " still active after silence " << s.id << ": notified again\n";
            route_repeat(sv, e, "after silence");
            resume_resends(sv.journal, alarm, now);
        }
    }
    // Once a day what ended before the kept days is forgotten, as the
    // journal's retention deletes it.
    if (historie.silences_forgotten + 86400 <= now) {
        historie.silences_forgotten = now;
        sv.silences.forget(now - static_cast<int64_t>(historie.kept_days > 0 ? historie.kept_days : 90) * 86400);
    }
}
