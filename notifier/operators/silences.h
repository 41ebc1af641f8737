// The operators' tools against alarm noise that hold notifications back: the
// silences (by alarm or group, now or scheduled, with an end) and the global
// switch (with an optional expiry). One object of each, made by the service
// and handed to the threads that use them: the main loop (routing, re-sends,
// ends and expiries), the workers (a delivery about to go), the control
// endpoint, the SMS inbox (SHELVE/UNSHELVE) and the status views. Each has a
// lock of its own, held only to look up or copy; the journal is handed
// records after it is let go.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "../../knihovny/thread_annotations.h"
#include "../silence.h"

class Journal;

class Silences {
public:
    // `journal` keeps them (with the journal off they live in memory only).
    explicit Silences(Journal& journal);
    Silences(const Silences&) = delete;
    Silences& operator=(const Silences&) = delete;

    // At start-up, before any thread uses it: the silences the journal kept
    // (active, scheduled and ended ones); new ids follow the highest.
    void restore(const std::vector<Silence>& kept);
    // After each load of the groups: every alarm's groups (0 to 9), so a group
    // silence matches by one lookup.
    void set_groups(const std::map<int32_t, std::vector<int32_t>>& alarm_groups);

    // Makes a silence (its id is given here) and journals it; returns it.
    Silence add(Silence s, int64_t now);
    // Ends an active or scheduled silence now; false when `id` is neither.
    bool end(int64_t id, int64_t now);
    // SHELVE: the SMS shelve of `alarm` until `until`. An active SMS shelve of
    // that alarm gets the new end; otherwise one is made. Returns it.
    Silence shelve(int32_t alarm, int64_t now, int64_t until, const std::string& author);
    // UNSHELVE: ends every active or scheduled SMS shelve of `alarm`, whoever
    // set it; how many were ended.
    int unshelve(int32_t alarm, int64_t now);

    // The active and scheduled silences at `now`, by id.
    std::vector<Silence> listed(int64_t now) const;
    // How many hold at `now`.
    size_t active(int64_t now) const;
    // The id of a silence that holds `alarm` at `now`, 0 when none does: a
    // lookup by alarm and by its groups, not a scan of the silences.
    int64_t holding(int32_t alarm, int64_t now) const;
    // Main loop: the silences that have stopped holding by `now` and whose end
    // was not handled yet; they are marked handled (and journaled so). Their
    // alarms are notified again by the caller when still active and no other
    // silence holds them.
    std::vector<Silence> take_ended(int64_t now);
    // The alarms a silence matches now (its alarms and those its groups list).
    std::vector<int32_t> alarms_of(const Silence& s) const;
    // Ended silences that ended before `before` are forgotten.
    void forget(int64_t before);

    // Deliveries held back by a silence since start (the metrics' counter).
    void count_held(uint64_t n = 1);
    uint64_t held() const;

    // silenceMaxMinutes: the longest silence (and timed switch-off) the
    // endpoint, the SMS commands and the command line may set.
    static constexpr int64_t DEFAULT_MAX_MINUTES = 10080;
    void set_max_minutes(int64_t minutes);
    int64_t max_minutes() const;

private:
    void insert(Silence& s, int64_t now) REQUIRES(mutex_);
    void index(const Silence& s) REQUIRES(mutex_);
    void unindex(const Silence& s) REQUIRES(mutex_);
    int64_t holding_locked(const std::vector<int64_t>* ids, int64_t now) const REQUIRES(mutex_);

    Journal& journal_;
    mutable Mutex mutex_;
    std::map<int64_t, Silence> silences_ GUARDED_BY(mutex_);
    // Silences by alarm id and by group, for `holding`.
    std::unordered_map<int32_t, std::vector<int64_t>> by_alarm_ GUARDED_BY(mutex_);
    std::unordered_map<int32_t, std::vector<int64_t>> by_group_ GUARDED_BY(mutex_);
    std::unordered_map<int32_t, std::vector<int32_t>> groups_of_ GUARDED_BY(mutex_);
    int64_t next_id_ GUARDED_BY(mutex_) = 1;
    uint64_t held_ GUARDED_BY(mutex_) = 0;
    int64_t max_minutes_ GUARDED_BY(mutex_) = DEFAULT_MAX_MINUTES;
};

// The global switch of requests 55 and 56, with an optional expiry. The
// atomic flag `disable_notification` stays what the workers read; this keeps
// since and until beside it and journals each change.
class NotificationSwitch {
public:
    explicit NotificationSwitch(Journal& journal);
    NotificationSwitch(const NotificationSwitch&) = delete;
    NotificationSwitch& operator=(const NotificationSwitch&) = delete;

    // Request 55: off from `now`; `until` 0 keeps it off until switched on.
    void off(int64_t now, int64_t until, const std::string& source);
    // Request 56: on (an expiry is cancelled).
    void on(int64_t now, const std::string& source);
    // Main loop: switches on when the expiry has come (one console line,
    // journaled); true when it did.
    bool expire(int64_t now);
    SwitchState state() const;

private:
    Journal& journal_;
    mutable Mutex mutex_;
    SwitchState state_ GUARDED_BY(mutex_);
};
