// The modem handler script: one run per modem operation, started directly
// with an argument list (path in `modem_handler`).
#pragma once

#include <string>

// Sends one SMS; the script's output goes to the service's own output.
void sendSms(const std::string& number, const std::string& text);

// Asks for a received SMS; returns the script's whole standard output, or
// "ERROR" when it cannot be started.
std::string readSms();

// Deletes the received SMS with this handle.
void delSms(const std::string& handle);
