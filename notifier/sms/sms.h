// SMS dispatch: the alarm SMS of fronta_sms (one per recipient, in the
// recipient's language) and the free-text SMS of fronta_sms_raw, under a
// per-minute rate limit.
#pragma once

#include <cstdint>
#include <string>

// Rate-limit window, used by the SMS worker thread only.
extern int32_t sms_count;        // SMS counted in the current window
extern int64_t time_sms_count;  // start of the current window; 0 before the first pass

// One dispatch pass over both SMS queues.
void zpracuj_sms();

// Logs the SMS and hands it to the modem handler; returns when it has ended.
void sendSMS(const std::string& smsnumber, const std::string& smstext);
