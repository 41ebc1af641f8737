// The error line of socket failures: "ERROR: ", the message, " , in thread "
// and the calling thread's identifier, on standard output.
#pragma once

#include <string>

void DumpError(const std::string& message);

// The error number is accepted for the callers' convenience but not printed.
void DumpError(const std::string& message, int cislo_chyby);
