// Alarm mails: one HTML mail per event and user, in the user's language.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "../tervana.h"

// The fixed document head of every alarm mail: html start tag, the style
// sheet of the alarm table, an empty title and the body start tag.
extern const std::string css_string;
// The subject of a health notice by mail.
extern const char* const HEALTH_SUBJECT;

class Rozesilka;
class Fallback;
struct Pruchod;
struct Services;
struct Delivery;
struct DeliveryChannel;

// How an event expands into mail deliveries (expand_event): one per address.
extern const DeliveryChannel MAIL_CHANNEL;

// The mail worker's dispatch: the senders with the tasks waiting for them,
// the failed mails waiting for their next attempt, and the settings they
// follow. The service makes one and hands it to the mail worker; before the
// worker starts it takes the resumed deliveries, afterwards the worker's
// thread calls it (its senders report back to it under its own lock).
class MailDispatcher {
public:
    // How many mail sender runs may go at once (mailSenders) and how many
    // alarm mails may wait for one address before they go as one digest mail
    // (floodMail, 0: never). Its deliveries are recorded in `sv`'s journal
    // and its notices taken from `sv`'s health.
    explicit MailDispatcher(Services& sv, int32_t senders = 4, int32_t flood = 20);
    // Waits until every sender has ended.
    ~MailDispatcher();
    MailDispatcher(const MailDispatcher&) = delete;
    MailDispatcher& operator=(const MailDispatcher&) = delete;

    // One pass of the mail worker: every queued event is mailed to the users
    // of the groups that list its alarm (unless too old or notification is
    // disabled; an address gets one mail per event), then the failed mails
    // whose next attempt is due are tried again, the queue always first. Up
    // to mailSenders addresses are served at once, each by one sender at a
    // time, so an address gets its mails in event order; retries and mails to
    // an address whose last mail failed never take every sender (with
    // mailSenders above 1). More than floodMail alarm mails for one address go
    // as digests of at most 500 events. Returns when the queue is empty, no
    // retry is due and no sender is getting on: a sender that has been on one
    // mail for 2 s (a relay that hangs on its address) goes on into the next
    // passes and holds up only its own address.
    void pass();

    // Waits until every mail sender has ended: the worker's last step at a
    // stop (a sender takes no new mail then, and one on a hung relay is ended
    // after the stop's grace).
    void senders_wait();

    // Whether a mail sender has been on one mail for more than 2 s and no
    // mail has ended meanwhile. The worker's own loop goes on then, but the
    // mail worker as a whole is not getting on: its progress is not counted.
    bool senders_stalled();

    // Deliveries the journal resumes at start-up (the mail ones are taken).
    void resume(const std::vector<Delivery>& deliveries);
    // Before the worker starts: a failed mail may fall back to SMS through
    // `f`, and the stand-ins of failed SMS come from it.
    void fall_back_by(Fallback& f) { fallback = &f; }
    // Failed mails waiting for their next attempt.
    size_t retries() const;
    // When the failed mail due first is (or was) due; 0 when none waits.
    int64_t oldest_due() const;

private:
    void rozepis_udalost(const _alarm_tag& e, Pruchod& p);

    Services& sv;
    int32_t odesilatelu;
    int32_t zaplava_mailu;
    std::unique_ptr<Rozesilka> posta;
    Fallback* fallback = nullptr;
};

// "-" for t <= 0, else t in local time in the "%c" form.
std::string getReadebleTime(time_t t);

// The table row of one event, with the texts already chosen. A row that
// would pass 998 bytes cuts the message text (between characters, before
// escaping, so no entity is split), and the area, device and user texts to
// 100 bytes each only when they leave the message less than 200; the state,
// time and value cells and the row's tags always stay whole. A `marker`
// (marker_text) goes in bold in front of the message and stays whole too.
std::string alarm_radek(const _alarm_tag& e, const char* status, const std::string& message,
                        const std::string& area, const std::string& device, const std::string& marker = "");

// The mail document for one event, with the texts already chosen.
std::string alarm_dokument(const _alarm_tag& e, const char* status, const std::string& message,
                           const std::string& area, const std::string& device, const std::string& marker = "");

// The digest mail of a flood: the same document with the rows of `udalosti`
// events (alarm_radek), its body starting with "<p>N alarm events</p>".
std::string souhrn_dokument(const std::string& radky, size_t udalosti);

// The texts a mail shows: "-" for an empty message or area and for a device
// text that is one blank.
_langs texty_mailu(const _langs& texty);

// Escapes & < > " ' for HTML text.
std::string html_escape(const std::string& text);
