// Incoming SMS: the answers of the modem handler's readSms, the record of the
// last one, and the commands of users who hold the SMS control right. The
// inbox reader (inbox.h) runs the polls and calls these on its own thread.
#pragma once

#include <ctime>
#include <cstdint>
#include <string>
#include <vector>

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

// Judges a recorded SMS that left the modem (or was tried): records it in
// the journal and executes an authorised sender's command.
class Journal;
void posud_sms(Journal& journal, const PrijataSms& sms);

// What recognises a message again when the modem shows it once more (its
// delete failed): the sender, the modem's time of it (without one, the
// handle) and the text.
std::string klic_sms(const PrijataSms& sms);

// Handles one answer of readSms on its own: records it, deletes it from the
// modem, and judges it (no recognising again; the inbox reader does that).
void parsuj_sms(Journal& journal, const std::string& zprava);

// Executes the command text of an authorised user (its `id` is user_id,
// `from` the number it came from). The one command is ACK:<alarm id>, which
// acknowledges the alarm on the server. A command the server link cannot take
// (the link is down) is kept and sent again by posli_cekajici_potvrzeni.
void execute_sms_command(Journal& journal, const std::string& command_orig, int user_id, const std::string& from = "");

// Acknowledge commands waiting for the server link: every 10 s the oldest is
// tried again; one that has waited 10 minutes is given up with one line.
// The inbox reader's thread only, which executes the commands.
void posli_cekajici_potvrzeni(Journal& journal);
size_t cekajici_potvrzeni();
void zapomen_cekajici_potvrzeni();

// Commands the journal resumes at start-up; called before the inbox reader
// starts.
struct PendingAckResume {
    std::string key, line;
    int64_t since;
};
void potvrzeni_resume(const std::vector<PendingAckResume>& acks);

// A copy with the ASCII letters a to z upper-cased.
std::string StringToUpper(std::string strToConvert);
