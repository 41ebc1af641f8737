// Retries of failed deliveries. Each delivery worker keeps its own list; the
// journal keeps the same state in the delivery's row, so a restart resumes it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "../services.h"
#include "journal.h"

// The deliveries of one worker that wait for their next attempt, ordered by
// when they are due (those due at the same second in the order they came):
// taking the due ones out costs a step each, not a search of the list.
class Opakovani {
public:
    void pridej(Delivery d) {
        const int64_t due = d.next_try;
        cekajici.emplace(due, std::move(d));
    }
    // Takes out the delivery due longest at `ted_`; false when none is due.
    bool vezmi_splatnou(int64_t ted_, Delivery& d);
    size_t size() const { return cekajici.size(); }
    // When the delivery due first is (or was) due (due_time); 0 when none is known.
    int64_t oldest_due() const;

private:
    std::multimap<int64_t, Delivery> cekajici;  // by next_try
};

// When a delivery is due: its next attempt's time, or for one without one
// (never tried) its creation; 0 when neither is known.
inline int64_t due_time(const Delivery& d) { return d.next_try > 0 ? d.next_try : d.created; }

// One step of sending an event: a console line, then the delivery if any.
struct Krok {
    std::string radek;
    bool posli = false;
    Delivery d;
    explicit Krok(std::string r) : radek(std::move(r)) {}
    explicit Krok(Delivery dd) : posli(true), d(std::move(dd)) {}
};

// The delivery of event `e` on `channel` ("mail" or "sms") to user `u` of
// group `group` (its mail address or number), dated now and keyed; without a
// user, the delivery that records that no group lists the alarm.
Delivery nova_delivery(const _alarm_tag& e, const std::string& channel, int group, const _user* u);

// "mail to a@example.test (alarm 17)", "SMS to +4917012 (free text)"
std::string popis_doruceni(const Delivery& d);

// A delivery succeeded: recorded, and the record committed before the next
// attempt starts, so a crash repeats at most the delivery that was under way.
void po_uspechu(Services& s, const Delivery& d);

// A digest (free text with `digest` set, standing for the alarm deliveries
// `slozene` of one address or number) went out: each folded delivery counts
// as sent, is recorded as sent in the digest, and the records are committed
// before the next attempt starts.
void po_souhrnu(Services& s, const Delivery& souhrn, const std::vector<Delivery>& slozene);
// A digest failed: it is recorded with the reason and counts as one failed
// attempt; what it held is untouched and waits for the next one.
void po_neuspechu_souhrnu(Services& s, const Delivery& souhrn, const std::string& chyba);

// An attempt failed (d.attempts counts it): the next one is scheduled by the
// retry schedule, recorded, announced on one line and put on the list.
// `counted`: false for an alarm mail of a digest that failed, whose one
// attempt the digest's failure has counted already.
void po_neuspechu(Services& s, Delivery d, const std::string& chyba, Opakovani& seznam, bool counted = true);

// Whether the delivery is too old to be tried again: its event (a free-text
// SMS: its request) is ALARM_TIMEOUT old. Then it is recorded as expired with
// one console line.
bool vyprsela(Services& s, const Delivery& d, int64_t ted_);

// Not sent and never to be: recorded as suppressed with the reason.
void potlacena(Services& s, const Delivery& d, const std::string& duvod);

// The deliveries event `e` expanded into on `channel`: recorded, and the
// event and the suppressed deliveries counted.
void rozepsana(Services& s, const _alarm_tag& e, const std::string& channel, const std::vector<NovaDelivery>& radky);
