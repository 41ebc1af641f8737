// SMS dispatch: the alarm SMS of fronta_sms (one per recipient, in the
// recipient's language) and the free-text SMS of fronta_sms_raw, under a
// per-minute rate limit; in a flood a number gets digests instead of one SMS
// per alarm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The SMS counted against the limit (smspeermin) in the last SMS minute:
// every SMS and digest handed to the modem, sent or not, and every alarm SMS
// suppressed because notifications are off. SMS worker thread only.
int32_t sms_in_window();

// How many alarm SMS may wait for one number before they go as digests
// (floodSms, 0: never), and the length of the SMS minute in seconds (60; the
// rate-limit window and the pace of digests). Set at start-up, before the SMS
// worker starts.
void sms_nastaveni(int32_t flood, int32_t window);

// The text of an alarm SMS in state `stat` (0, 1 or 2) of alarm `id`: status
// word, the message in the recipient's language and, for an activation, the
// reply hint, at most 998 bytes: "(ACT) Pump failure /ack:42". A longer one
// is cut in its message, on a character; the word and the hint stay whole.
// Empty for a state that is not sent by SMS.
std::string sms_text(int stat, int id, const std::string& message);

// How an SMS part counts a text: GSM-7 septets (the extension table's
// characters and form feed count two) and at most 160, or, when any character
// is outside GSM-7, UTF-16 code units and at most 70.
struct SmsLength {
    size_t units;
    size_t max;
};
SmsLength sms_length(const std::string& text);

// The digest for a number that has `waiting` alarm SMS waiting:
// "(FLOOD) <waiting>", then, one per line, as many of `texts` (in this order)
// as fit into one SMS part. A first text too long to fit alone is cut in its
// message, on a character, keeping its status word and reply hint, so a
// digest always holds one. `held`: how many of `texts` it holds.
std::string sms_digest(size_t waiting, const std::vector<std::string>& texts, size_t& held);

// One dispatch pass: every queued event becomes its deliveries on the
// worker's waiting list; then, while the limit allows, the waiting SMS never
// tried (health notices first) and the free-text SMS take turns, and retries
// of failed SMS take what is left. A number gets one SMS per event; a number
// with more than floodSms alarm SMS waiting gets one digest per SMS minute
// instead.
struct Services;
void zpracuj_sms(Services& s);

// Deliveries the journal resumes at start-up (the SMS ones are taken); called
// before the SMS worker starts.
struct Delivery;
void sms_resume(const std::vector<Delivery>& deliveries);
// Failed SMS waiting for their next attempt; every SMS on the waiting list
// (never tried, held back by the limit or a flood, failed); forgetting all the
// worker keeps (waiting list, the SMS counted for the limit, digest times).
size_t sms_retries();
size_t sms_waiting();
// When the SMS on the waiting list due first is (or was) due; 0 when none
// is. Alarm SMS that wait for their number's digest in a flood do not count:
// the digest goes once an SMS minute whatever waits.
int64_t sms_oldest_due();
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
