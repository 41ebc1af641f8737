// The modem handler script: one run per modem operation, started directly
// with an argument list (path in `modem_handler`). A run that has not ended
// past its time limit (CHILD_LIMIT for sending, the shorter MODEM_READ_LIMIT
// for reading and deleting) is stopped, and so is one running when the
// service stops. Runs for sending and for reading may overlap: they come
// from different threads.
#pragma once

#include <string>

#include "../../knihovny/proces.h"

// Sends one SMS; the script's output goes to the service's own output. The
// SMS went out when the result is ok() (exit status 0); stderr_tail holds
// the script's last line of standard error.
RunResult sendSms(const std::string& number, const std::string& text);

// Asks for a received SMS; returns the script's whole standard output, or
// "ERROR" when it could not be started or did not end by itself. `run`, when
// given, receives how the run ended.
std::string readSms(RunResult* run = nullptr);

// Deletes the received SMS with this handle; ok() when the handler says so.
RunResult delSms(const std::string& handle);
