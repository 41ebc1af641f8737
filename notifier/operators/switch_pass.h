// The main loop's turn for the global switch: its expiry, and what health
// learns of it (a switch forgotten off is a condition).
#pragma once

#include <cstdint>

struct Services;

// Switches notifications on when their expiry has come, then hands the
// switch's state to health. Once a pass.
void switch_pass(Services& s, int64_t now);
