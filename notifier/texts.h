// The service's own texts (markers of repeats, health notices, replies to SMS
// commands) in the recipient's language: one small table by id, English and
// Czech, English for any other or empty language code. A text's places are
// {1}, {2}, ... filled in order.
#pragma once

#include <string>
#include <vector>

enum TextId {
    TEXT_AFTER_SILENCE,  // marker: still active after the silence
    TEXT_ESCALATED,      // marker: {1} minutes without acknowledgement, {2} the first group's name
    TEXT_SMS_FAILED,     // marker: a mail standing for an SMS
    TEXT_MAIL_FAILED,    // marker: an SMS standing for a mail
    TEXT_HEALTH_SINCE,   // {1} the condition, {2} since when
    TEXT_HEALTH_ENDED,   // {1} the condition, {2} since when
    TEXT_HEARTBEAT,      // the heartbeat's opening: {1} since when
    TEXT_SHELVED,        // {1} alarm, {2} until when
    TEXT_UNSHELVED,      // {1} alarm
    TEXT_NOT_SHELVED,    // {1} alarm
    TEXT_UNKNOWN_ALARM,  // {1} alarm
    TEXT_BAD_MINUTES,    // {1} the most minutes
    TEXT_BAD_COMMAND,    // how the commands are written
    TEXT_COUNT
};

enum Language { LANGUAGE_EN, LANGUAGE_CS, LANGUAGE_COUNT };

// The catalogue's language of a user's code: "cs", "CS", "cs-CZ", "cs_CZ" and
// the country's "cz" are Czech; anything else (empty too) English.
Language language_of(const std::string& code);

// Text `id` in the language of `code` with its places filled by `args` ({1}
// by the first, ...); a place without an argument stays as it is.
std::string text_of(TextId id, const std::string& code, const std::vector<std::string>& args = {});
