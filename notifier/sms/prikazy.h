// Incoming SMS: the poll of the modem for a received SMS, the record of the
// last one, and the commands of users who hold the SMS control right.
#pragma once

#include <ctime>
#include <cstdint>
#include <string>
#include <vector>

// Start time of the latest poll plus 5 s; the SMS worker polls again once the
// clock reaches it. SMS worker thread only.
extern time_t readsmstime;

// One poll: asks the modem handler for a received SMS and handles it.
void read_sms();

// Handles one answer of the handler's readSms: records the SMS in last_sms,
// deletes it from the modem, and executes an authorised sender's command.
void parsuj_sms(const std::string& zprava);

// Executes the command text of an authorised user (its `id` is user_id,
// `from` the number it came from). The one command is ACK:<alarm id>, which
// acknowledges the alarm on the server. A command the server link cannot take
// (the link is down) is kept and sent again by posli_cekajici_potvrzeni.
void execute_sms_command(const std::string& command_orig, int user_id, const std::string& from = "");

// Acknowledge commands waiting for the server link: every 10 s the oldest is
// tried again; one that has waited 10 minutes is given up with one line.
// SMS worker thread only.
void posli_cekajici_potvrzeni();
size_t cekajici_potvrzeni();
void zapomen_cekajici_potvrzeni();

// Commands the journal resumes at start-up; called before the SMS worker
// starts.
struct PendingAckResume {
    std::string key, line;
    int64_t since;
};
void potvrzeni_resume(const std::vector<PendingAckResume>& acks);

// A copy with the ASCII letters a to z upper-cased.
std::string StringToUpper(std::string strToConvert);
