// The SMS inbox reader: a thread of its own that reads the SMS the modem has
// received, deletes them from the modem and carries out their commands. It is
// off the sending path: a modem that is slow to read or delete (each run is
// held to MODEM_READ_LIMIT) never holds up an alarm SMS, and sending never
// holds up a command.
//
// Each message is carried out once. The handler shows the first message of
// its inbox until it is deleted, so a message whose delete failed comes back
// at every read; it is recognised by its key (klic_sms), kept here and in the
// journal (so also after a restart), and only its delete is tried again.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

#include "../../knihovny/thread3.h"
#include "../services.h"

class PendingAcks;

// The keys of the received messages handled so far; beyond `max` the oldest
// is forgotten.
class ReceivedKeys {
public:
    explicit ReceivedKeys(size_t max) : max_(max) {}
    bool contains(const std::string& key) const { return keys_.count(key) > 0; }
    void add(const std::string& key);
    size_t size() const { return keys_.size(); }

private:
    size_t max_;
    std::deque<std::string> order_;  // oldest first
    std::unordered_set<std::string> keys_;
};

class SmsInbox final : public Thread3 {
public:
    // Messages read in one pass at most: a full inbox is read in passes that
    // follow each other at once, with the waiting acknowledgements and the
    // stop looked at in between.
    static constexpr int MAX_PER_PASS = 50;
    // The pause between passes that found the inbox empty (or could not go on).
    static constexpr long PAUSE_MS = 5000;

    // `stop` ends the thread (and a handler run in progress); it reports to
    // the health and the journal of `services`. The commands the messages
    // carry that wait for the server link are kept in `acks`, which this
    // thread alone uses once it runs.
    SmsInbox(const std::atomic<bool>& stop, Services& services, PendingAcks& acks);
    ~SmsInbox() { Stop(); }

    // The keys the journal kept from earlier runs, oldest first; before Start.
    void resume(const std::vector<std::string>& keys);

    // One pass: reads, deletes and judges received SMS until the inbox is
    // empty, the modem does not answer, a delete fails (the same message
    // would be read again at once) or MAX_PER_PASS were read. True when the
    // bound ended it: more may be waiting.
    bool pass();

protected:
    void ExecuteThread() override;

private:
    // No lock: resume() runs before Start, everything else on the inbox thread.
    const std::atomic<bool>& stop_;
    Services& services_;
    PendingAcks& acks_;
    ReceivedKeys keys_;
    std::string failing_key_;             // the message whose failed delete was told
    int64_t delete_failing_since_ = 0;    // 0: the last delete worked
};
