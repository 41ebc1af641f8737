// Incoming SMS: the answers of the modem handler's readSms, the record of the
// last one, and the commands of users who hold the SMS control right. The
// inbox reader (inbox.h) runs the polls and calls these on its own thread.
#pragma once

#include <ctime>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "../services.h"

// One received SMS as readSms reported it.
struct PrijataSms {
    std::string path;        // the handler's handle, for delSms
    std::string from, text;  // empty when the answer held none (or not a text)
    // The modem's own time of the message ("sms"/"content"/"timestamp"), as
    // the handler gave it; empty when it gave none.
    std::string modem_time;
};

// Reads one readSms answer: true with `sms` for a received SMS (after its
// "NOt empty" line); false for none waiting, or for an answer that cannot be
// read (with its console lines).
bool rozeber_sms(const std::string& zprava, PrijataSms& sms);

// Records the SMS as last_sms, with its console line.
void zaznamenej_sms(const PrijataSms& sms);

class Journal;

// Commands the journal resumes at start-up.
struct PendingAckResume {
    std::string key, line;
    int64_t since;
};

// Acknowledge commands waiting for the server link, oldest first: every 10 s
// the oldest is tried again; one that has waited 10 minutes is given up with
// one line. The service makes it and resumes the journal's commands into it
// before the inbox reader starts; from then on only the inbox reader's
// thread, which executes the commands, uses it.
class PendingAcks {
public:
    // Commands waiting at most; a command beyond them fails.
    static constexpr size_t MAX = 1000;

    // Sends what waits, in order, once the pause since the last try is over;
    // stops at the first the link does not take. What becomes of each goes
    // to `journal`.
    void send_waiting(Journal& journal);
    size_t size() const { return waiting_.size(); }
    // A command the link did not take (`line` without its end byte).
    void add(const std::string& key, const std::string& line);
    void resume(const std::vector<PendingAckResume>& acks);

private:
    struct Entry {
        std::string key, line;
        int64_t since;
    };
    std::deque<Entry> waiting_;
    int64_t next_try_ = 0;
};

// Judges a recorded SMS that left the modem (or was tried): records it in
// the journal and executes an authorised sender's command.
void posud_sms(Services& sv, PendingAcks& acks, const PrijataSms& sms);

// What recognises a message again when the modem shows it once more (its
// delete failed): the sender, the modem's time of it (without one, the
// handle) and the text.
std::string klic_sms(const PrijataSms& sms);

// Handles one answer of readSms on its own: records it, deletes it from the
// modem, and judges it (no recognising again; the inbox reader does that).
void parsuj_sms(Services& sv, PendingAcks& acks, const std::string& zprava);

// A shelve command as written (upper-cased; the fields split at ':' as ACK's
// are): SHELVE:<alarm id>:<minutes> or UNSHELVE:<alarm id>.
struct ShelveCommand {
    enum Kind { NONE, SHELVE, UNSHELVE, MALFORMED } kind = NONE;  // NONE: not a shelve command
    std::string alarm;    // its digits
    int64_t minutes = 0;  // SHELVE; -1 for more digits than any limit allows
};
ShelveCommand read_shelve(const std::string& command);

// The longest shelve, in minutes.
int64_t shelve_max_minutes();

// Executes the command text of an authorised user (its `id` is user_id,
// `from` the number it came from). ACK:<alarm id> acknowledges the alarm on
// the server; a command the server link cannot take (the link is down), or
// that would overtake older ones waiting, is kept in `acks` and sent by its
// send_waiting. SHELVE:<alarm id>:<minutes> shelves one alarm for a while
// (a silence of source "sms"), UNSHELVE:<alarm id> ends its SMS shelves; the
// sender gets a reply SMS in their language (a free-text SMS, counted against
// the SMS limit) saying what was done or why not.
void execute_sms_command(Services& sv, PendingAcks& acks, const std::string& command_orig, int user_id,
                         const std::string& from = "");

// A copy with the ASCII letters a to z upper-cased.
std::string StringToUpper(std::string strToConvert);
