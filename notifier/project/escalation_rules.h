// The escalation rules of a project: the optional escalation.json in the
// project folder, `[{"group":1,"after":900,"to":2}, ...]`. An activation of
// an alarm of `group` that nobody acknowledges (and that is not deactivated)
// within `after` seconds goes to the users of group `to`; the rule of group
// `to`, if there is one, takes it on from there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct EscalationRule {
    int32_t group = 0;  // 0 to 9
    int64_t after = 0;  // seconds, 1 to ESCALATION_MAX_AFTER
    int32_t to = 0;     // 0 to 9, not `group`
};

constexpr int64_t ESCALATION_MAX_AFTER = 7 * 24 * 3600;

// The rules of the text of escalation.json (`file` names it in the lines).
// A text that is no JSON array gives one line and no rules; an entry that is
// not a whole rule, a second rule of a group (each group escalates to one
// group) and an entry that would close a loop (following its `to` through
// the rules kept before it leads back to its group) each give one line and
// are skipped. The others are kept in file order.
std::vector<EscalationRule> escalation_rules_from_text(const std::string& text, const std::string& file);

// The rules of `path`; a missing file means no escalation and says nothing.
std::vector<EscalationRule> load_escalation_rules(const std::string& path);

// escalation.json in the project folder (pFolder).
std::string escalation_file();
