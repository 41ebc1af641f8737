// An event becomes its deliveries on one channel: the groups that list its
// alarm, their users, who is left out and why, one delivery per address.
// Mail and SMS expand events the same way; what sets them apart is a
// DeliveryChannel. Below mail and sms, above project and journal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "journal/opakovani.h"

// What sets one channel apart in the expansion.
struct DeliveryChannel {
    const char* name;        // the deliveries' channel: "mail", "sms"
    const char* tag;         // starts its console lines: "(MAIL FOR USER)", "(SMS)"
    const char* what;        // "no second <what>": "mail", "SMS"
    const char* no_address;  // the reason a user without an address is left out
    // Said (unless the event is too old) after "GROUP: <g> - user <name>" for
    // a user without an address; nullptr: nothing is said.
    const char* no_address_line;
    bool line_per_group;  // "GROUP: <g> - FOUND alarm ID: <id>" for each group (unless too old)
    // The text of a delivery; `message` is the alarm's text in the user's language.
    std::string (*text)(const _alarm_tag& e, const std::string& message);
};

// An event expanded: its steps in order (console lines, and the deliveries
// to queue, an address at most once) and its rows for the journal (queued,
// or suppressed with the reason), in group and user order.
struct Expansion {
    std::vector<Krok> steps;
    std::vector<NovaDelivery> rows;
};

// What a repeat the service makes is marked with in the language `lang`
// ("still active after the silence", "escalated: not acknowledged for 15
// minutes (Operators)", ...); empty for an event without a marker.
std::string marker_text(const _alarm_tag& e, const std::string& lang);
// The message with the event's marker in front ("<marker>: <message>").
std::string with_marker(const _alarm_tag& e, const std::string& lang, const std::string& message);

// Expands event `e` on `channel` at time `ted_` (against which its age is
// judged). Records nothing: the caller hands `rows` to the journal.
Expansion expand_event(const _alarm_tag& e, const DeliveryChannel& channel, int64_t ted_);
