// The control endpoint's requests about silences and the switch's expiry:
// 57 makes a silence, 58 lists the active and scheduled ones, 59 ends one,
// 55 with "minutes" switches notifications off for a while. Each checks the
// whole body before it changes anything: a body that is refused leaves the
// silences and the switch as they were.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

struct Services;

// The reply (without the leading line end) to request 57, 58 or 59 in
// `root`, at `now`: `{"r":57,"s":1,...}` or `{"r":57,"s":0,"err":"..."}`.
std::string silence_request(Services& s, int typ, const Json::Value& root, int64_t now);

// Request 55 with a "minutes" member: switches notifications off until
// `now` + minutes, or refuses minutes that are no whole number from 1 to
// the silences' maximum. Returns the reply (without the leading line end).
std::string switch_off_for(Services& s, const Json::Value& minutes, int64_t now);

// Whether `v` is a whole JSON number (not true, not 1.5, not "10").
bool whole_number(const Json::Value& v, int64_t& out);
