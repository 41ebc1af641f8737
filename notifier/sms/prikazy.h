// Incoming SMS: the poll of the modem for a received SMS, the record of the
// last one, and the commands of users who hold the SMS control right.
#pragma once

#include <ctime>
#include <string>

// Start time of the latest poll plus 5 s; the SMS worker polls again once the
// clock reaches it. SMS worker thread only.
extern time_t readsmstime;

// One poll: asks the modem handler for a received SMS and handles it.
void read_sms();

// Handles one answer of the handler's readSms: records the SMS in last_sms,
// deletes it from the modem, and executes an authorised sender's command.
void parsuj_sms(const std::string& zprava);

// Executes the command text of an authorised user (its `id` is user_id). The
// one command is ACK:<alarm id>, which acknowledges the alarm on the server.
void execute_sms_command(const std::string& command_orig, int user_id);

// A copy with the ASCII letters a to z upper-cased.
std::string StringToUpper(std::string strToConvert);
