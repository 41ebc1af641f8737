// A delivery and its key: what the workers, the journal and the health
// notices share.
#pragma once

#include <cstdint>
#include <string>

#include "tervana.h"

// One delivery: one event (or one free-text SMS) to one recipient on one
// channel. Workers keep the deliveries that wait for a retry in this form.
struct Delivery {
    std::string key;        // unique: event, state, event time, re-send number, channel, recipient
    std::string channel;    // "mail" or "sms"
    bool free_text = false; // a free-text SMS of the control endpoint (no event)
    bool digest = false;    // free text that stands for several alarm deliveries in a flood
    _alarm_tag event;       // the event (free text: unused)
    int32_t group = -1;
    std::string recipient;  // mail address or number
    std::string user_name;
    std::string lang;
    std::string text;       // SMS text; for a mail the message in the user's language
    int32_t attempts = 0;
    int64_t next_try = 0;   // seconds
    int64_t created = 0;    // seconds; a free-text SMS expires by it
    // The other channel stands in while this one fails: the key of the failed
    // delivery this one stands for (it never falls back itself), and whether
    // this delivery has fallen back already (a delivery does so at most once).
    std::string fallback_of;
    bool fell_back = false;
};

// A key unique across runs for a record without a natural one ("T" or "C"
// prefix, start time, counter).
std::string novy_klic(const char* prefix);
