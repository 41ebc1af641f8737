// The fallback channel. While one channel fails (its health condition, "mail
// delivery failing" or "SMS delivery failing", holds), an alarm delivery whose
// attempt fails on it is also sent once on the other channel to the same user,
// marked so: a failed SMS by mail (when the alarm gives that user no mail of
// the event anyway), a failed mail by SMS (when it gives no SMS of it). The
// failing worker decides and journals the stand-in; the other worker takes it
// at its next pass and is woken for it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "../../knihovny/thread_annotations.h"
#include "../delivery.h"
#include "../services.h"
#include "../tervana.h"

// What a failed delivery's fallback depends on besides the delivery.
struct FallbackFacts {
    bool condition = false;       // the failed channel's condition holds
    const _user* user = nullptr;  // its user as the groups list them now; nullptr: gone
    bool other_anyway = false;    // the alarm's flags give that user this event on the other channel
};

// The other channel: "mail" for "sms" and the other way round.
std::string other_channel(const std::string& channel);

// Whether the alarm's flags give a user event `e` on the channel other than
// `failed_channel`: by mail when the alarm is mailed (a re-send of an
// unacknowledged alarm is an SMS of its own, never mailed); by SMS when its
// SMS flag for the event's state is set.
bool other_channel_anyway(const _alarm_def& def, const _alarm_tag& e, const std::string& failed_channel);

// The stand-in of failed delivery `d` on the other channel, into `out`, when
// it falls back: an alarm delivery (not free text, not a digest) that is no
// stand-in itself and has not fallen back before, while its channel's
// condition holds, to a user with an address on the other channel whom the
// flags do not give the event there anyway. Its event is marked; its text is
// left to the caller. False when it does not fall back.
bool stand_in_for(const Delivery& d, const FallbackFacts& f, Delivery& out);

// The service's fallback: made at start-up with the texts of each channel and
// handed to both workers; any thread may call it.
class Fallback {
public:
    // A delivery's text on a channel from the alarm's message in the user's language.
    using TextFn = std::string (*)(const _alarm_tag& e, const std::string& message);
    Fallback(Services& sv, TextFn mail_text, TextFn sms_text) : sv(sv), texts{mail_text, sms_text} {}
    Fallback(const Fallback&) = delete;
    Fallback& operator=(const Fallback&) = delete;

    // Once the workers run: how each is woken. stop_waking before they end:
    // a stand-in handed over afterwards waits for the next pass (or, journaled
    // as queued, for the next start).
    void wake_with(std::function<void()> mail, std::function<void()> sms) EXCLUDES(m);
    void stop_waking() EXCLUDES(m);

    // An attempt at `failed` failed (the worker that made it): when it falls
    // back, its stand-in is journaled, counted, said on one line and handed to
    // the other worker, and `failed` is marked as fallen back. True when it did.
    bool after_failure(Delivery& failed) EXCLUDES(m, data_mutex);

    // The stand-ins waiting for the worker of `channel`, taken out.
    std::vector<Delivery> take(const std::string& channel) EXCLUDES(m);

private:
    Services& sv;
    TextFn texts[2];  // mail, sms
    Mutex m;          // guards what follows; a wake-up is called under it, so none comes after stop_waking
    std::vector<Delivery> ready[2] GUARDED_BY(m);       // for the mail worker, for the SMS worker
    std::function<void()> wake[2] GUARDED_BY(m);
};
