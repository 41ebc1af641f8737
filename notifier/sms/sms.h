// SMS dispatch: the alarm SMS of fronta_sms (one per recipient, in the
// recipient's language) and the free-text SMS of fronta_sms_raw, under a
// per-minute rate limit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Rate-limit window, used by the SMS worker thread only.
extern int32_t sms_count;        // SMS counted in the current window
extern int64_t time_sms_count;  // start of the current window; 0 before the first pass

// The text of an alarm SMS in state `stat` (0, 1 or 2) of alarm `id`: status
// word, the message in the recipient's language and, for an activation, the
// reply hint, at most 998 bytes: "(ACT) Pump failure /ack:42". Empty for a
// state that is not sent by SMS.
std::string sms_text(int stat, int id, const std::string& message);

// One dispatch pass over both SMS queues, then the failed SMS whose next
// attempt is due. A number gets one SMS per event.
void zpracuj_sms();

// Deliveries the journal resumes at start-up (the SMS ones are taken); called
// before the SMS worker starts.
struct Delivery;
void sms_resume(const std::vector<Delivery>& deliveries);
// Failed SMS waiting for their next attempt; forgetting them.
size_t sms_retries();
void sms_retries_clear();

// The delivery of a free-text SMS of the control endpoint.
struct _sms_raw;
Delivery volna_sms(const _sms_raw& raw);

// Logs the SMS and hands it to the modem handler; returns when it has ended:
// true when the handler sent it (exit status 0). Otherwise the console gets
// one line naming the number and the reason ("SMS to +491701 failed: exit
// status 1: modemHandler: ...") and it returns false, with the reason in
// `chyba` if given.
bool sendSMS(const std::string& smsnumber, const std::string& smstext, std::string* chyba = nullptr);
