// What the workers ask of the silences just before an attempt.
#pragma once

#include <cstdint>

#include "../delivery.h"
#include "../services.h"

// An alarm delivery (not free text, not a health notice) whose alarm a
// silence holds now: recorded `silenced` ("silence N") and counted; returns
// the silence's id. 0 when nothing holds it (nothing is recorded).
int64_t held_back(Services& sv, const Delivery& d);
