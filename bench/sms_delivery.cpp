// The SMS path: N queued alarm events (N alarms, one user with a mobile number
// in a group listing them all, so N SMS) through the SMS worker's dispatch
// pass (SmsDispatcher::pass) to the modem handler, beside the floor: N bare runs of
// the same handler with the same arguments, each followed by the same 5 ms
// pause the service makes.
//
// A run is N / B blocks (B = the block size): in a block B events are queued
// and go through one dispatch pass, and B bare handler runs send the same B
// SMS. Bare and service blocks alternate, so both see the same load of the
// machine. With -b N a run is one pass of N SMS.
//
// The handler's arguments are captured once: a first pass runs with the
// handler path pointing at a recording program.
//
//   sms_delivery --handler PATH --spool DIR [-n N] [-b B] [-r RUNS]
//
// --handler: the modem handler (tools/modemHandler.sh)
// --spool: its sent-SMS folder; MODEM_SPOOL must name the same folder
#include <time.h>

#include <string>
#include <vector>

#include "bench/delivery_common.h"
#include "knihovny/generalfce.h"
#include "notifier/sms/sms.h"
#include "notifier/tervana.h"
#include "tests/test_services.h"

using namespace delivery;

namespace {

const int PRVNI_ALARM = 1000;
const int SKUPINA = 2;
const long PAUZA_NS = 5 * 1000 * 1000;  // the service's pause after each SMS

void projekt(size_t n) {
    list_group[SKUPINA].group_id = SKUPINA;
    for (size_t i = 0; i < n; i++) {
        _alarm_def def;
        def.id = PRVNI_ALARM + static_cast<int>(i);
        def.severity = 2;
        def.message = "High water level " + std::to_string(i + 1);
        def.messageLangs = {{"cs", "Vysoká hladina vody " + std::to_string(i + 1)}};
        def.area = "Pump station 4";
        def.device = "Level sensor";
        def.smsact = true;
        alarm_def_map[def.id] = def;
        list_group[SKUPINA].alarm_ids.push_back(def.id);
    }
    _user u;
    u.id = 1;
    u.name = "Duty operator";
    u.group = SKUPINA;
    u.mobil = "+420600111222";
    u.lang = "cs";
    list_group[SKUPINA].users.push_back(u);
    MutexLock lock(data_mutex);
    smspeermin = 1000000;
}

// Queues the events of alarms od .. od + n - 1.
void zarad_udalosti(size_t od, size_t n) {
    MutexLock lock(data_mutex);
    for (size_t i = od; i < od + n; i++) {
        _alarm_tag e;
        e.id = PRVNI_ALARM + static_cast<int>(i);
        e.stat = 1;
        e.sv = 2;
        e.atm[0] = ted();
        e.av = 4.756;
        fronta_sms.push_back(e);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The service's objects; the journal stays off, as in a run without one.
    TestServices objekty;
    Services& sluzby = objekty.services;
    auto v = volby(argc, argv, {"--handler", "--spool", "-n", "-b", "-r"});
    if (!v.count("--handler") || !v.count("--spool"))
        chyba("usage: sms_delivery --handler PATH --spool DIR [-n N] [-b B] [-r RUNS]");
    const std::string handler = v["--handler"];
    const std::string spool = v["--spool"];
    const size_t n = v.count("-n") ? std::stoul(v["-n"]) : 200;
    const size_t blok = v.count("-b") ? std::stoul(v["-b"]) : 10;
    const size_t behu = v.count("-r") ? std::stoul(v["-r"]) : 3;
    if (n == 0 || blok == 0 || n % blok != 0) chyba("N must be a multiple of the block size");
    const char* env = getenv("MODEM_SPOOL");
    if (!env || spool != env) chyba("MODEM_SPOOL must be the --spool folder");
    stdout_do_nicoty();
    projekt(n);
    SmsDispatcher sms(sluzby);

    // Capture the handler's exact arguments of one pass over all N events,
    // in the order the pass makes them.
    const std::string zaznamy = docasna_slozka("sms-delivery");
    modem_handler = zaznamy + "/modemHandler";
    nahravac(modem_handler, zaznamy);
    std::vector<Nahravka> volani;
    for (size_t i = 0; i < n; i++) {
        zarad_udalosti(i, 1);
        sms.pass();
        std::vector<Nahravka> jedno = nahravky(zaznamy);
        if (jedno.size() != 1) chyba("the recording pass gave " + std::to_string(jedno.size()) + " SMS for one event");
        volani.push_back(jedno[0]);
        smaz(zaznamy, {".args", ".in"});
        for (const auto& e : std::filesystem::directory_iterator(zaznamy))
            if (e.path().filename().string().rfind("run.", 0) == 0) std::filesystem::remove(e.path());
    }
    std::filesystem::remove_all(zaznamy);
    for (const Nahravka& z : volani)
        if (z.args.size() != 3 || z.args[0] != "sendSms") chyba("unexpected handler arguments in the recording pass");
    fprintf(stderr, "sms: %zu SMS per run in blocks of %zu, e.g. sendSms %s '%s'\n", n, blok,
            volani[0].args[1].c_str(), volani[0].args[2].c_str());

    modem_handler = handler;
    std::filesystem::create_directories(spool);
    auto kontrola = [&](const char* co) {
        size_t prislo = spocitej(spool, ".sms");
        if (prislo != blok)
            chyba(std::string(co) + ": the spool got " + std::to_string(prislo) + " of " + std::to_string(blok) +
                  " SMS");
        smaz(spool, {".sms"});
    };
    smaz(spool, {".sms"});
    for (size_t i = 0; i < std::min<size_t>(5, n); i++) spust(handler, volani[i].args, nullptr);
    smaz(spool, {".sms"});

    std::vector<Beh> holy, sluzba;
    porovnej(
        behu, n / blok,
        [&](size_t b) {
            return zmer([&] {
                for (size_t i = b * blok; i < (b + 1) * blok; i++) {
                    spust(handler, volani[i].args, nullptr);
                    struct timespec t = {0, PAUZA_NS};
                    nanosleep(&t, nullptr);
                }
            });
        },
        [&](size_t b) {
            zarad_udalosti(b * blok, blok);
            return zmer([&] { sms.pass(); });
        },
        kontrola, holy, sluzba);
    zprava("sms", n, holy, sluzba, "bare handler runs + pauses:", "service SMS pass:");
    return 0;
}
