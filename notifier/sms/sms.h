// SMS dispatch: the alarm SMS of fronta_sms (one per recipient, in the
// recipient's language) and the free-text SMS of fronta_sms_raw, under a
// per-minute rate limit; in a flood a number gets digests instead of one SMS
// per alarm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "../journal/journal.h"
#include "../services.h"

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

class Fallback;

// The SMS worker's dispatch: the rate window, the waiting list and the
// flood counters, with the settings they follow. The service makes one and
// hands it to the SMS worker; before the worker starts it takes the resumed
// deliveries, afterwards the worker's thread alone uses it. It records in
// the journal and reports to the health of `sv`.
class SmsDispatcher {
public:
    // How many alarm SMS may wait for one number before they go as digests
    // (floodSms, 0: never), and the length of the SMS minute in seconds (60;
    // the rate-limit window and the pace of digests).
    explicit SmsDispatcher(Services& sv, int32_t flood = 10, int32_t window = 60)
        : sv(sv), zaplava_sms(flood), okno(window) {}

    // One dispatch pass: every queued event becomes its deliveries on the
    // waiting list; then, while the limit allows, the waiting SMS never tried
    // (health notices first) and the free-text SMS take turns, and retries of
    // failed SMS take what is left. A number gets one SMS per event; a number
    // with more than floodSms alarm SMS waiting gets one digest per SMS
    // minute instead.
    void pass();

    // Deliveries the journal resumes at start-up (the SMS ones are taken).
    void resume(const std::vector<Delivery>& deliveries);
    // Before the worker starts: a failed SMS may fall back to mail through
    // `f`, and the stand-ins of failed mails come from it.
    void fall_back_by(Fallback& f) { fallback = &f; }

    // The SMS counted against the limit (smspeermin) in the last SMS minute:
    // every SMS and digest handed to the modem, sent or not, and every alarm
    // SMS suppressed because notifications are off.
    int32_t in_window();
    // Failed SMS waiting for their next attempt; every SMS on the waiting
    // list (never tried, held back by the limit or a flood, failed).
    size_t retries() const;
    size_t waiting() const { return rada.size(); }
    // When the SMS on the waiting list due first is (or was) due; 0 when none
    // is. Alarm SMS that wait for their number's digest in a flood do not
    // count: the digest goes once an SMS minute whatever waits.
    int64_t oldest_due() const;

private:
    // Which SMS of the waiting list a turn takes: first sends (never tried:
    // alarm SMS and their re-sends, health notices, free text resumed at
    // start-up, and the digests they make) or retries of failed ones.
    enum class Turn { first_sends, retries };

    void zapocti();
    // Whether the last SMS minute has sent more than the limit; made before
    // every SMS.
    bool limit_vycerpan() { return in_window() > limit_pruchodu; }
    int64_t volno_od() const;
    void do_rady(Delivery d, bool dopredu = false);
    void odecti(const Delivery& d);
    bool v_zaplave(const std::string& cislo) const;
    void posli_sms(Delivery d);
    // The digest's alarm SMS to this number that a silence holds now leave the
    // list (each recorded as silenced).
    void drop_held(const std::string& cislo);
    void posli_souhrn(const std::string cislo);
    bool posli_z_rady(Turn turn);
    void ohlas_cekajici();
    void rozepis_alarm(const _alarm_tag& e);
    void rozepis_frontu();

    Services& sv;
    Fallback* fallback = nullptr;
    int32_t zaplava_sms;
    int32_t okno;
    // When the SMS counted for the limit went out (after the handler ended,
    // so a send time in the modem's spool is never later), oldest first; only
    // the last smspeermin + 1 matter. The limit slides: an SMS counts for
    // `okno` seconds after the second it went out in, so no window of `okno`
    // seconds, wherever it starts, holds more than smspeermin + 1.
    std::deque<int64_t> odeslane;
    // The per-minute limit of the current pass (smspeermin), taken at its start.
    int32_t limit_pruchodu = 0;
    // What waits: the deliveries of the expanded events in event order (never
    // tried, or held back by the limit or a flood), health notices in front,
    // failed SMS behind with their next attempt.
    std::deque<Delivery> rada;
    // Per number, the alarm SMS on the list that a digest may fold.
    std::map<std::string, size_t> skladatelnych;
    // Per number in a flood, when its next digest may go.
    std::map<std::string, int64_t> dalsi_souhrn;
};

// How an event expands into SMS deliveries (expand_event): one per number.
struct DeliveryChannel;
extern const DeliveryChannel SMS_CHANNEL;

// The delivery of a free-text SMS of the control endpoint.
struct _sms_raw;
Delivery volna_sms(const _sms_raw& raw);

// Logs the SMS and hands it to the modem handler; returns when it has ended:
// true when the handler sent it (exit status 0). Otherwise the console gets
// one line naming the number and the reason ("SMS to +491701 failed: exit
// status 1: modemHandler: ...") and it returns false, with the reason in
// `chyba` if given.
bool sendSMS(const std::string& smsnumber, const std::string& smstext, std::string* chyba = nullptr);
