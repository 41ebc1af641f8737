/*
 * Keeps every silence by id in one map, beside indexes from alarm and from group to silence ids
 * and a table of each alarm's groups, so holding answers by lookups rather than a scan. A silence
 * enters the indexes when made, or when restored with its end unhandled, and leaves them once
 * take_ended handles its end; forget later drops it from the map. Each changing method works under
 * mutex_, copies what changed and journals the copies after the lock is let go. NotificationSwitch
 * sets disable_notification in the same locked step as its own state.
 */
#include "silences.h"

#include <algorithm>

#include "../../knihovny/konzole.h"
#include "../journal/journal.h"
#include "../tervana.h"

Silences::Silences(Journal& journal) : journal_(journal) {}

namespace {

// An id already listed under the key is not added again, so indexing a silence twice leaves one
// entry.
void index_one(std::unordered_map<int32_t, std::vector<int64_t>>& index, int32_t key, int64_t id) {
    std::vector<int64_t>& ids = index[key];
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

void unindex_one(std::unordered_map<int32_t, std::vector<int64_t>>& index, int32_t key, int64_t id) {
    auto it = index.find(key);
    if (it == index.end()) return;
    it->second.erase(std::remove(it->second.begin(), it->second.end(), id), it->second.end());
    // Erasing an emptied key lets both indexes become empty again, which is what lets holding
    // return at once.
    if (it->second.empty()) index.erase(it);
}

}  // namespace

// A silence is in the indexes from when it is made until its end is handled:
// only those can hold or are about to.
void Silences::index(const Silence& s) {
    for (int32_t a : s.alarms) index_one(by_alarm_, a, s.id);
    for (int32_t g : s.groups) index_one(by_group_, g, s.id);
}

void Silences::unindex(const Silence& s) {
    for (int32_t a : s.alarms) unindex_one(by_alarm_, a, s.id);
    for (int32_t g : s.groups) unindex_one(by_group_, g, s.id);
}

void Silences::restore(const std::vector<Silence>& kept) {
    MutexLock lock(mutex_);
    for (const Silence& s : kept) {
        silences_[s.id] = s;
        // Silences whose end was handled stay listed for forget but are left out of the indexes,
        // so they can never hold.
        if (!s.end_handled) index(s);
        // Ids 7 then 3 leave next_id_ at 8 in either order, so new ids never reuse a kept one.
        next_id_ = std::max(next_id_, s.id + 1);
    }
}

void Silences::set_groups(const std::map<int32_t, std::vector<int32_t>>& alarm_groups) {
    // The conversion happens before locking, so the lock covers only the swap.
    std::unordered_map<int32_t, std::vector<int32_t>> groups(alarm_groups.begin(), alarm_groups.end());
    MutexLock lock(mutex_);
    groups_of_.swap(groups);
}

// Gives `s` its id and keeps it.
void Silences::insert(Silence& s, int64_t now) {
    s.id = next_id_++;
    s.created = now;
    silences_[s.id] = s;
    index(s);
}

Silence Silences::add(Silence s, int64_t now) {
    {
        MutexLock lock(mutex_);
        insert(s, now);
    }
    journal_.silence(s);
    return s;
}

bool Silences::end(int64_t id, int64_t now) {
    Silence s;
    {
        MutexLock lock(mutex_);
        auto it = silences_.find(id);
        // Setting ended leaves the indexes alone; a later take_ended marks the end handled and
        // unindexes the silence.
        if (it == silences_.end() || it->second.end() <= now) return false;
        it->second.ended = now;
        s = it->second;
    }
    journal_.silence(s);
    return true;
}

Silence Silences::shelve(int32_t alarm, int64_t now, int64_t until, const std::string& author) {
    Silence s;
    bool made = false;
    {
        MutexLock lock(mutex_);
        for (auto& kv : silences_) {
            Silence& c = kv.second;
            // Only an SMS-made silence holding now, with no groups and exactly this one alarm, is
            // extended; a scheduled one or one listing more alarms is not, and a new one is made.
            if (c.source == "sms" && c.holds_at(now) && c.groups.empty() && c.alarms == std::vector<int32_t>{alarm}) {
                c.until = until;
                s = c;
                made = true;
                break;
            }
        }
        if (!made) {
            s.alarms = {alarm};
            s.from = now;
            s.until = until;
            s.author = author;
            s.source = "sms";
            insert(s, now);
        }
    }
    journal_.silence(s);
    return s;
}

int Silences::unshelve(int32_t alarm, int64_t now) {
    std::vector<Silence> ended;
    {
        MutexLock lock(mutex_);
        for (auto& kv : silences_) {
            Silence& c = kv.second;
            // Unlike shelve, an SMS silence is ended even when it lists other alarms beside this
            // one.
            if (c.source != "sms" || c.end() <= now) continue;
            if (std::find(c.alarms.begin(), c.alarms.end(), alarm) == c.alarms.end()) continue;
            c.ended = now;
            ended.push_back(c);
        }
    }
    for (const Silence& s : ended) journal_.silence(s);
    return static_cast<int>(ended.size());
}

std::vector<Silence> Silences::listed(int64_t now) const {
    std::vector<Silence> r;
    MutexLock lock(mutex_);
    for (const auto& kv : silences_)
        if (kv.second.holds_at(now) || kv.second.scheduled_at(now)) r.push_back(kv.second);
    return r;
}

size_t Silences::active(int64_t now) const {
    MutexLock lock(mutex_);
    return static_cast<size_t>(
        std::count_if(silences_.begin(), silences_.end(), [now](const auto& kv) { return kv.second.holds_at(now); }));
}

int64_t Silences::holding_locked(const std::vector<int64_t>* ids, int64_t now) const {
    if (!ids) return 0;
    for (int64_t id : *ids) {
        auto it = silences_.find(id);
        if (it != silences_.end() && it->second.holds_at(now)) return id;
    }
    return 0;
}

int64_t Silences::holding(int32_t alarm, int64_t now) const {
    MutexLock lock(mutex_);
    // Nothing indexed means nothing can hold, so no lookup is made.
    if (by_alarm_.empty() && by_group_.empty()) return 0;
    auto a = by_alarm_.find(alarm);
    // The alarm's own silences are checked before those of its groups; the first one holding in
    // index order is returned.
    if (int64_t id = holding_locked(a == by_alarm_.end() ? nullptr : &a->second, now)) return id;
    if (by_group_.empty()) return 0;
    auto g = groups_of_.find(alarm);
    // An alarm missing from groups_of_ can only be held by a silence naming it.
    if (g == groups_of_.end()) return 0;
    for (int32_t group : g->second) {
        auto s = by_group_.find(group);
        if (int64_t id = holding_locked(s == by_group_.end() ? nullptr : &s->second, now)) return id;
    }
    return 0;
}

std::vector<Silence> Silences::take_ended(int64_t now) {
    std::vector<Silence> r, handled;
    {
        MutexLock lock(mutex_);
        for (auto& kv : silences_) {
            Silence& s = kv.second;
            // Already handled silences, and those whose end() is still after now, are skipped.
            if (s.end_handled || s.end() > now) continue;
            s.end_handled = true;
            unindex(s);
            handled.push_back(s);
            // One ended before it began held nothing back.
            if (s.end() > s.from) r.push_back(s);
        }
    }
    // Every handled silence is journaled, including those returned out of r because they ended
    // before they began.
    for (const Silence& s : handled) journal_.silence(s);
    return r;
}

std::vector<int32_t> Silences::alarms_of(const Silence& s) const {
    std::vector<int32_t> r = s.alarms;
    {
        MutexLock lock(mutex_);
        // A scan of every alarm's groups; the break adds an alarm once per silence, and sort and
        // unique then merge it with the alarms the silence names.
        for (const auto& kv : groups_of_)
            for (int32_t g : kv.second)
                if (std::find(s.groups.begin(), s.groups.end(), g) != s.groups.end()) {
                    r.push_back(kv.first);
                    break;
                }
    }
    std::sort(r.begin(), r.end());
    r.erase(std::unique(r.begin(), r.end()), r.end());
    return r;
}

void Silences::forget(int64_t before) {
    MutexLock lock(mutex_);
    for (auto it = silences_.begin(); it != silences_.end();) {
        // A silence whose end was not handled stays whatever its end, so take_ended still sees it.
        if (it->second.end_handled && it->second.end() < before) it = silences_.erase(it);
        else ++it;
    }
}

void Silences::count_held(uint64_t n) {
    MutexLock lock(mutex_);
    held_ += n;
}

uint64_t Silences::held() const {
    MutexLock lock(mutex_);
    return held_;
}

void Silences::set_max_minutes(int64_t minutes) {
    MutexLock lock(mutex_);
    max_minutes_ = minutes;
}

int64_t Silences::max_minutes() const {
    MutexLock lock(mutex_);
    return max_minutes_;
}

// ---------------------------------------------------------------- the switch

NotificationSwitch::NotificationSwitch(Journal& journal) : journal_(journal) {}

void NotificationSwitch::off(int64_t now, int64_t until, const std::string& source) {
    SwitchState s;
    {
        MutexLock lock(mutex_);
        // since is kept from the first off, so a second off while already off only moves until.
        if (!state_.off) state_.since = now;
        state_.off = true;
        state_.until = until;
        disable_notification = true;
        s = state_;
    }
    journal_.switch_change(s, now, source);
}

void NotificationSwitch::on(int64_t now, const std::string& source) {
    SwitchState s;
    {
        MutexLock lock(mutex_);
        // Resetting the whole state drops since and until with the off flag.
        state_ = SwitchState{};
        disable_notification = false;
        s = state_;
    }
    journal_.switch_change(s, now, source);
}

bool NotificationSwitch::expire(int64_t now) {
    SwitchState was;
    {
        MutexLock lock(mutex_);
        // until 0 means no expiry: the switch stays off until on is called.
        if (!state_.off || state_.until == 0 || now < state_.until) return false;
        was = state_;
        state_ = SwitchState{};
        disable_notification = false;
    }
    vypis() << "Notifications enabled again: the switch was off since " << was.since << " until " << was.until << "\n";
    // The cleared state is journaled with source "expiry"; the console line uses the copy taken
    // before the reset.
    journal_.switch_change(SwitchState{}, now, "expiry");
    return true;
}

SwitchState NotificationSwitch::state() const {
    MutexLock lock(mutex_);
    return state_;
}
