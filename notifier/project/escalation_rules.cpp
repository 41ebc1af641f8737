/*
 * Turns the text of the escalation file into a list of rules, each naming a served group, a delay
 * in seconds and a target group. read_rule checks the fields and ranges of one JSON entry.
 * escalation_rules_from_text then drops any entry whose group already has a rule, or whose chain
 * of targets leads back to its own group. The kept list therefore holds at most one rule per group
 * and no cycle. load_escalation_rules reads the file and hands its text on; a missing file gives
 * no rules and no console line.
 */
#include "escalation_rules.h"

#include <json/json.h>

#include <fstream>
#include <sstream>

#include "../../knihovny/jsonfce.h"
#include "../../knihovny/konzole.h"
#include "../tervana.h"
#include "projekt.h"

namespace {

// A whole number: a JSON integer, or a number without a fraction (900.0);
// never a flag or a text.
bool whole(const Json::Value& v, int64_t& out) {
    if (!v.isNumeric() || v.isBool()) return false;
    // isInt64 also takes a real with no fraction that fits 64 bits, so 900.0 gives 900 while 1.5
    // is refused.
    if (!v.isInt64()) return false;
    out = v.asInt64();
    return true;
}

// The entry as a rule, or false with the reason.
bool read_rule(const Json::Value& e, EscalationRule& r, std::string& why) {
    if (!e.isObject()) return why = "it is not an object", false;
    int64_t group, after, to;
    if (!whole(j_clen(e, "group"), group)) return why = "\"group\" is not a whole number", false;
    if (!whole(j_clen(e, "after"), after)) return why = "\"after\" is not a whole number", false;
    if (!whole(j_clen(e, "to"), to)) return why = "\"to\" is not a whole number", false;
    // The range checks come before the casts below, so narrowing group and to to int32_t keeps
    // their values.
    if (group < 0 || group >= OBSLUHOVANE_SKUPINY)
        return why = "group " + std::to_string(group) + " is not 0 to 9", false;
    if (to < 0 || to >= OBSLUHOVANE_SKUPINY)
        return why = "\"to\" group " + std::to_string(to) + " is not 0 to 9", false;
    // A rule to its own group would be a loop of one step.
    if (to == group) return why = "it escalates group " + std::to_string(group) + " to itself", false;
    // The delay must be 1 to 604800 seconds (one week), so 0 or 604801 is refused.
    if (after < 1 || after > ESCALATION_MAX_AFTER)
        return why = "\"after\" " + std::to_string(after) + " is not 1 to " + std::to_string(ESCALATION_MAX_AFTER) +
                     " seconds",
               false;
    r.group = static_cast<int32_t>(group);
    r.after = after;
    r.to = static_cast<int32_t>(to);
    return true;
}

// The first rule of the group is returned; the kept list never holds a second one.
const EscalationRule* rule_of(const std::vector<EscalationRule>& rules, int32_t group) {
    for (const EscalationRule& r : rules)
        if (r.group == group) return &r;
    return nullptr;
}

// Whether following `r.to` through `rules` comes back to `r.group`. The
// rules kept have no loop, so the walk ends within their number of steps.
bool closes_loop(const std::vector<EscalationRule>& rules, const EscalationRule& r) {
    // Example: kept rules 1→2 and 2→3, new rule 3→1. The walk goes g=1, then 2, then 3, which
    // equals the new rule's group, so it is a loop. A new rule 3→4 with no rule for 4 ends the
    // walk with false.
    int32_t g = r.to;
    for (size_t steps = 0; steps <= rules.size(); steps++) {
        if (g == r.group) return true;
        const EscalationRule* next = rule_of(rules, g);
        if (!next) return false;
        g = next->to;
    }
    // Reached only after more steps than there are rules; this counts as a loop.
    return true;
}

}  // namespace

std::vector<EscalationRule> escalation_rules_from_text(const std::string& text, const std::string& file) {
    std::vector<EscalationRule> rules;
    Json::Value root;
    std::string errors;
    // A text that does not parse and a top level that is not an array give the same single line
    // and an empty list.
    if (!json_nacti(text, root, errors) || !root.isArray()) {
        vypis_problem(file + ": not a JSON array of rules, no alarm is escalated");
        return rules;
    }
    for (Json::ArrayIndex i = 0; i < root.size(); i++) {
        EscalationRule r;
        std::string why;
        if (!read_rule(root[i], r, why)) {
            vypis_problem(file + ": entry " + std::to_string(i) + " skipped: " + why);
        } else if (rule_of(rules, r.group)) {
            vypis_problem(file + ": entry " + std::to_string(i) + " skipped: group " + std::to_string(r.group) +
                          " escalates already (to group " + std::to_string(rule_of(rules, r.group)->to) + ")");
        } else if (closes_loop(rules, r)) {
            vypis_problem(file + ": entry " + std::to_string(i) + " ignored: group " + std::to_string(r.group) +
                          " to " + std::to_string(r.to) + " would close a loop");
        } else {
            rules.push_back(r);
        }
    }
    return rules;
}

std::vector<EscalationRule> load_escalation_rules(const std::string& path) {
    if (!existuje(path)) return {};
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in.is_open()) text << in.rdbuf();
    // A file that exists but cannot be opened, or a stream error while reading, gives the line and
    // no rules.
    if (!in.is_open() || in.bad()) {
        vypis_problem(path + ": cannot be read, no alarm is escalated");
        return {};
    }
    // Problem lines name the file by its fixed name, not by the full path.
    return escalation_rules_from_text(text.str(), "escalation.json");
}

std::string escalation_file() { return pFolder + "/escalation.json"; }
