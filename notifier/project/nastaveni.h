// SMS and re-send settings from the section "modem" of the system settings
// file (`system_setting`).
#pragma once

// Reads the settings file and publishes smspeermin, resend_enable, the two
// re-send periods and resend_max_quantity (period 1 count + period 2 count)
// together under data_mutex. Every call starts from the defaults, so a key
// removed from the file returns to its default. Writes its console lines and
// flushes them.
void readSMSset();
