#include "modem.h"

#include "../../knihovny/konzole.h"
#include "../tervana.h"

// A handler that hangs (a modem that never answers) is stopped after this long.
static const std::chrono::seconds LIMIT_HANDLERU(60);

RunResult sendSms(const std::string& number, const std::string& text) {
    return spust_program(modem_handler, {"sendSms", number, text}, nullptr, nullptr, LIMIT_HANDLERU, 1);
}

// A run that was stopped gets one line; a handler that could not start has
// had its line already, and one that failed by itself has said why on its
// standard error.
static void ohlas_zastaveni(const char* operace, const RunResult& r) {
    if (r.outcome != RunResult::timed_out && r.outcome != RunResult::killed_by_signal) return;
    vypis() << "Modem handler " << operace << ": " << r.popis() << "\n";
    vypis_flush();
}

std::string readSms() {
    std::string vystup;
    const RunResult r = spust_program(modem_handler, {"readSms"}, nullptr, &vystup, LIMIT_HANDLERU);
    ohlas_zastaveni("readSms", r);
    // Output of a run that was cut short may end anywhere.
    return r.outcome == RunResult::exited ? vystup : "ERROR";
}

void delSms(const std::string& handle) {
    ohlas_zastaveni("delSms", spust_program(modem_handler, {"delSms", handle}, nullptr, nullptr, LIMIT_HANDLERU));
}
