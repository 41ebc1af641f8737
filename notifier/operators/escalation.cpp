/*
 * Keeps one escalation chain per alarm. An activation starts a chain when the alarm's first group
 * with a rule is known, due that rule's delay later. When a chain is due and not held, a copy of
 * the activation marked as escalated is routed to the rule's target group, and the chain follows
 * that group's own rule. Chains and rules share mutex_, and each change becomes a journal row
 * written after the lock is released. set_rules (through load_escalations) supplies the first
 * groups; an alarm missing from them starts no chain.
 */
#include "escalation.h"

#include <algorithm>
#include <string>

#include "../../knihovny/generalfce.h"
#include "../../knihovny/konzole.h"
#include "../health/health.h"
#include "../services.h"
#include "silences.h"

Escalations::Escalations(Journal& journal) : journal_(journal) {}

namespace {

// Seconds and microseconds as one number, so an activation and an end compare exactly.
int64_t event_us(const _alarm_tag& e) { return cas_udalosti_s(e) * 1000000 + cas_udalosti_us(e); }

// The states that close a running chain; any other state except 1 leaves the chain untouched.
bool ends_chain(int32_t stat) { return stat == 0 || stat == 2 || stat == 8; }

}  // namespace

EscalationRow Escalations::row(const Chain& c, int32_t done) {
    EscalationRow r;
    r.alarm = c.activation.id;
    r.event_s = c.activation.atm[0];
    r.event_us = c.activation.atm[1];
    r.level = c.level;
    r.group = c.to;
    r.due = c.due;
    r.done = done;
    return r;
}

const EscalationRule* Escalations::rule_of(int32_t group) const {
    for (const EscalationRule& r : rules_)
        if (r.group == group) return &r;
    return nullptr;
}

void Escalations::write(const std::vector<EscalationRow>& rows) {
    for (const EscalationRow& r : rows) journal_.escalation(r);
}

// Running chains keep their level, target and due time; rule_of reads the new rules only when a
// chain next advances.
void Escalations::set_rules(const std::vector<EscalationRule>& rules, const std::map<int32_t, int32_t>& first_group) {
    MutexLock lock(mutex_);
    rules_ = rules;
    first_group_ = first_group;
}

void Escalations::event(const _alarm_tag& e) {
    std::vector<EscalationRow> rows;
    {
        MutexLock lock(mutex_);
        auto it = chains_.find(e.id);
        if (it != chains_.end()) {
            const Chain& c = it->second;
            // The same activation met again changes nothing; an end older
            // than the activation belongs to an earlier one.
            if (e.stat == 1 && event_us(e) == event_us(c.activation)) return;
            if (ends_chain(e.stat) && event_us(e) < event_us(c.activation)) return;
            // A new activation (state 1 at another time) or a newer end closes the old chain with
            // an ENDED row; a new activation may then open a fresh chain below.
            if (e.stat == 1 || ends_chain(e.stat)) {
                rows.push_back(row(c, ESCALATION_ENDED));
                chains_.erase(it);
            }
        }
        auto first = first_group_.find(e.id);
        const EscalationRule* rule = first == first_group_.end() ? nullptr : rule_of(first->second);
        // Example: an activation at 1000 s under a rule with after 300 gives due 1300. An
        // activation that prilis_stara calls too old at ted() starts nothing.
        if (e.stat == 1 && rule && !prilis_stara(e.atm[0], ted())) {
            Chain c;
            c.activation = e;
            // The stored activation is cleared of marker and notification counters, so every
            // escalated copy starts from it plainly.
            c.activation.marker = MARKER_NONE;
            c.activation.notificaion_no = 0;
            c.activation.last_notifiction = 0;
            c.origin = c.from = rule->group;
            c.to = rule->to;
            c.due = e.atm[0] + rule->after;
            c.told.push_back(rule->group);
            rows.push_back(row(c, ESCALATION_DUE));
            chains_[e.id] = c;
        }
    }
    // Rows go to the journal outside mutex_.
    write(rows);
}

void Escalations::restore(const std::vector<KeptEscalation>& kept) {
    MutexLock lock(mutex_);
    for (const KeptEscalation& k : kept) {
        Chain c;
        c.activation = k.activation;
        c.level = k.level;
        c.to = k.to_group;
        c.due = k.due;
        auto first = first_group_.find(k.activation.id);
        // The origin comes from the current first groups when the alarm is there, else from the
        // kept from group; at level 1 or with no known from group the chain counts as coming from
        // its origin.
        c.origin = first != first_group_.end() ? first->second : k.from_group;
        c.from = k.level == 1 || k.from_group < 0 ? c.origin : k.from_group;
        // told holds origin and from, so advance never leads back to them.
        c.told = {c.origin};
        if (c.from != c.origin) c.told.push_back(c.from);
        chains_[k.activation.id] = c;
    }
}

bool Escalations::advance(Chain& c, int64_t now, std::vector<_alarm_tag>& out, std::vector<EscalationRow>& rows) {
    _alarm_tag e = c.activation;
    e.marker = MARKER_ESCALATED;
    e.level = c.level;
    e.target_group = c.to;
    e.origin_group = c.origin;
    // Whole minutes since the activation, never negative: now 1330 with the activation at 1000
    // gives 5.
    e.marker_ref = std::max<int64_t>(0, now - c.activation.atm[0]) / 60;
    out.push_back(e);
    rows.push_back(row(c, ESCALATION_MADE));
    // The target is added before the next rule is looked up, so a rule leading a group to itself
    // also ends the chain.
    c.told.push_back(c.to);
    const EscalationRule* next = rule_of(c.to);
    // Rules changed by a reload could lead back to a group told already.
    if (!next || std::find(c.told.begin(), c.told.end(), next->to) != c.told.end()) return false;
    c.level++;
    c.from = c.to;
    c.to = next->to;
    // The next step's delay counts from now, not from the activation.
    c.due = now + next->after;
    c.held = false;
    rows.push_back(row(c, ESCALATION_DUE));
    return true;
}

std::vector<_alarm_tag> Escalations::take_due(int64_t now, const std::function<bool(int32_t alarm)>& held) {
    std::vector<int32_t> due;
    {
        MutexLock lock(mutex_);
        for (const auto& c : chains_)
            if (c.second.due <= now) due.push_back(c.first);
    }
    // The holds are asked without this lock: the silences have their own.
    std::vector<bool> holds;
    // Each hold answer is kept by index, so it matches due[i] in the second locked pass.
    for (int32_t alarm : due) holds.push_back(held(alarm));
    std::vector<_alarm_tag> out;
    std::vector<EscalationRow> rows;
    {
        MutexLock lock(mutex_);
        for (size_t i = 0; i < due.size(); i++) {
            auto it = chains_.find(due[i]);
            // Ended meanwhile, or a new activation not yet due.
            if (it == chains_.end() || it->second.due > now) continue;
            // A held chain keeps its due time and is asked again on every later call until the
            // hold ends, when it advances.
            if (holds[i]) {
                it->second.held = true;
                continue;
            }
            // A chain with no further step is removed right after its last escalated copy.
            if (!advance(it->second, now, out, rows)) chains_.erase(it);
        }
    }
    write(rows);
    return out;
}

std::vector<PendingEscalation> Escalations::pending() const {
    std::vector<PendingEscalation> out;
    MutexLock lock(mutex_);
    for (const auto& it : chains_) {
        const Chain& c = it.second;
        PendingEscalation p;
        p.alarm = it.first;
        p.event_s = c.activation.atm[0];
        p.level = c.level;
        p.from_group = c.from;
        p.to_group = c.to;
        p.due = c.due;
        p.held = c.held;
        out.push_back(p);
    }
    return out;
}

void load_escalations(Escalations& escalations) {
    const std::vector<EscalationRule> rules = load_escalation_rules(escalation_file());
    std::map<int32_t, int32_t> first_group;
    {
        MutexLock lock(data_mutex);
        for (int g = 0; g < OBSLUHOVANE_SKUPINY; g++) {
            // Only groups with a rule can be an alarm's first group.
            const bool has_rule =
                std::any_of(rules.begin(), rules.end(), [g](const EscalationRule& r) { return r.group == g; });
            if (!has_rule) continue;
            // emplace keeps an existing entry, so each alarm maps to its lowest-numbered served
            // group that has a rule.
            for (int32_t id : list_group[static_cast<size_t>(g)].alarm_ids) first_group.emplace(id, g);
        }
    }
    if (!rules.empty()) vypis() << "Escalation: " << rules.size() << (rules.size() == 1 ? " rule\n" : " rules\n");
    escalations.set_rules(rules, first_group);
    vypis_flush();
}

namespace {

// Queues one escalated repeat as its alarm's flags route an activation.
void route(Services& s, const _alarm_tag& e) EXCLUDES(data_mutex) {
    bool mail = false, sms = false;
    {
        MutexLock lock(data_mutex);
        auto def = alarm_def_map.find(e.id);
        if (def != alarm_def_map.end()) {
            mail = def->second.email;
            sms = def->second.smsact;
        }
    }
    vypis() << "Escalation: alarm " << e.id << " not acknowledged for " << e.marker_ref << " min, level "
            << e.level << " to group " << e.target_group << (mail || sms ? "" : " (its alarm sends no mail nor SMS)")
            << "\n";
    s.health.escalation(e.level);
    // An alarm with neither flag is still counted and printed, but is neither journaled nor
    // queued.
    if (!mail && !sms) return;
    // The journal has the event before a worker can take it from a queue.
    s.journal.event(e, "escalation", mail, sms);
    MutexLock lock(data_mutex);
    if (mail) fronta_mail.push_back(e);
    if (sms) fronta_sms.push_back(e);
}

}  // namespace

void escalate(Services& s, Escalations& escalations, int64_t now) {
    const std::vector<_alarm_tag> due = escalations.take_due(
        now, [&s, now](int32_t alarm) { return disable_notification || s.silences.holding(alarm, now) != 0; });
    for (const _alarm_tag& e : due) route(s, e);
    // route prints for each repeat, so the console is flushed whenever any went out.
    if (!due.empty()) vypis_flush();
}
