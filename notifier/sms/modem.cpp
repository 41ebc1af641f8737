#include "modem.h"

#include "../../knihovny/konzole.h"
#include "../tervana.h"
#include "../time_limits.h"

// A handler that hangs (a modem that never answers) is ended at its time
// limit, and at once when the service stops.
static RunResult spust_handler(const std::vector<std::string>& args, std::string* vystup, size_t radky_chyb,
                               std::chrono::seconds limit) {
    return spust_program(modem_handler, args, nullptr, vystup, limit, radky_chyb, &konec);
}

RunResult sendSms(const std::string& number, const std::string& text) {
    return spust_handler({"sendSms", number, text}, nullptr, 1, CHILD_LIMIT);
}

// A run that was stopped gets one line; a handler that could not start has
// had its line already, and one that failed by itself has said why on its
// standard error.
static void ohlas_zastaveni(const char* operace, const RunResult& r) {
    if (r.outcome != RunResult::timed_out && r.outcome != RunResult::killed_by_signal &&
        r.outcome != RunResult::stopped)
        return;
    vypis() << "Modem handler " << operace << ": " << r.popis() << "\n";
    vypis_flush();
}

std::string readSms(RunResult* run) {
    std::string vystup;
    const RunResult r = spust_handler({"readSms"}, &vystup, 0, MODEM_READ_LIMIT);
    if (run) *run = r;
    ohlas_zastaveni("readSms", r);
    if (r.stdout_dropped > 0) {
        vypis() << "Modem handler readSms: its answer is longer than " << CHILD_OUTPUT_MAX << " bytes ("
                << r.stdout_dropped << " more), not read\n";
        vypis_flush();
        return "ERROR";
    }
    // A run cut short by the stop read nothing: what waits in the modem is
    // read after the next start.
    if (r.outcome == RunResult::stopped) return "{\"sms\":{\"dbus-path\":\"\"}}";
    // Output of a run that was cut short may end anywhere.
    return r.outcome == RunResult::exited ? vystup : "ERROR";
}

RunResult delSms(const std::string& handle) {
    const RunResult r = spust_handler({"delSms", handle}, nullptr, 0, MODEM_READ_LIMIT);
    ohlas_zastaveni("delSms", r);
    return r;
}
