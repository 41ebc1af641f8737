// The mail path: N alarm mails through the service's own mail pass
// (MailDispatcher::pass, each mail through the real msmtp into the local
// SMTP server), beside N bare runs of the same msmtp with the same messages
// into the same server.
//
// The alarm is listed by one group of B users (B = the block size), each with
// their own address and one of three languages. A run is N / B blocks; in a
// block one queued event goes through one mail pass (B mails), and B bare
// msmtp runs send the same B messages. Bare and service blocks alternate, so
// both see the same load of the machine. With -b N a run is one pass of N
// mails.
//
// The messages are captured once: a first pass runs with binFolder pointing
// at a recording program. The bare runs then start /usr/bin/msmtp with the
// recorded arguments and message, one after the other, the way the service
// does (posix_spawn, message through a pipe, wait for the end).
//
//   mail_delivery --bin DIR --conf FILE --maildir DIR [--msmtp PATH] [-n N] [-b B] [-r RUNS]
//
// --bin: binFolder, holding ext/msmtp/msmtp (a link to the real msmtp)
// --conf: the msmtp configuration (account "tervana" to the local server)
// --maildir: the local server's mail folder (used to check every mail arrived)
#include <string>
#include <vector>

#include "bench/delivery_common.h"
#include "knihovny/generalfce.h"
#include "notifier/mail/alarm_mail.h"
#include "notifier/tervana.h"
#include "tests/test_services.h"

using namespace delivery;

namespace {

const int ALARM = 4711;
const int SKUPINA = 3;

void projekt(size_t n) {
    _alarm_def def;
    def.id = ALARM;
    def.severity = 2;
    def.message = "High water level";
    def.area = "Pump station 4";
    def.device = "Level sensor L1";
    def.messageLangs = {{"de", "Hochwasser"}, {"cs", "Vysoká hladina vody"}};
    def.areaLangs = {{"de", "Pumpstation 4"}, {"cs", "Čerpací stanice 4"}};
    def.email = true;
    alarm_def_map[ALARM] = def;
    const char* jazyky[] = {"", "de", "cs"};
    list_group[SKUPINA].group_id = SKUPINA;
    list_group[SKUPINA].alarm_ids = {ALARM};
    for (size_t i = 0; i < n; i++) {
        _user u;
        u.id = static_cast<int32_t>(i + 1);
        u.name = "User " + std::to_string(i + 1);
        u.group = SKUPINA;
        u.mail = "user" + std::to_string(i + 1) + "@example.test";
        u.lang = jazyky[i % 3];
        list_group[SKUPINA].users.push_back(u);
    }
}

void zarad_udalost() {
    _alarm_tag e;
    e.id = ALARM;
    e.stat = 1;
    e.sv = 2;
    e.atm[0] = ted();
    e.atm[1] = 250000;
    e.av = 4.756;
    e.user = "operator";
    MutexLock lock(data_mutex);
    fronta_mail.push_back(e);
}

}  // namespace

int main(int argc, char** argv) {
    // The service's objects; the journal stays off, as in a run without one.
    TestServices objekty;
    Services& sluzby = objekty.services;
    auto v = volby(argc, argv, {"--bin", "--conf", "--maildir", "--msmtp", "-n", "-b", "-r"});
    if (!v.count("--bin") || !v.count("--conf") || !v.count("--maildir"))
        chyba("usage: mail_delivery --bin DIR --conf FILE --maildir DIR [--msmtp PATH] [-n N] [-b B] [-r RUNS]");
    const std::string msmtp = v.count("--msmtp") ? v["--msmtp"] : "/usr/bin/msmtp";
    const std::string maildir = v["--maildir"];
    const size_t n = v.count("-n") ? std::stoul(v["-n"]) : 200;
    const size_t blok = v.count("-b") ? std::stoul(v["-b"]) : 10;
    const size_t behu = v.count("-r") ? std::stoul(v["-r"]) : 3;
    if (n == 0 || blok == 0 || n % blok != 0) chyba("N must be a multiple of the block size");
    stdout_do_nicoty();

    msmtp_conf_file = v["--conf"];
    mail_from = "alarm@example.test";
    // One sender: the figure is the pass's own cost per mail beside a bare
    // run (parallel senders are measured by the flood benchmark).
    MailDispatcher posta(sluzby, 1, 0);
    projekt(blok);

    // Capture the exact messages (and arguments) of one pass.
    const std::string zaznamy = docasna_slozka("mail-delivery");
    nahravac(zaznamy + "/bin/ext/msmtp/msmtp", zaznamy);
    binFolder = zaznamy + "/bin";
    zarad_udalost();
    posta.pass();
    const std::vector<Nahravka> zpravy = nahravky(zaznamy);
    std::filesystem::remove_all(zaznamy);
    if (zpravy.size() != blok) chyba("the recording pass gave " + std::to_string(zpravy.size()) + " mails");
    const std::vector<std::string> ocekavane = {"-C", msmtp_conf_file, "-a", "tervana", "-t"};
    size_t bajtu = 0;
    for (const Nahravka& z : zpravy) {
        if (z.args != ocekavane) chyba("unexpected msmtp arguments in the recording pass");
        bajtu += z.vstup.size();
    }
    fprintf(stderr, "mail: %zu mails per run in blocks of %zu (one event, a group of %zu users), %zu bytes each\n",
            n, blok, blok, bajtu / blok);

    binFolder = v["--bin"];
    auto kontrola = [&](const char* co) {
        size_t prislo = spocitej(maildir, ".eml");
        if (prislo != blok)
            chyba(std::string(co) + ": the SMTP server got " + std::to_string(prislo) + " of " +
                  std::to_string(blok) + " mails");
        smaz(maildir, {".eml", ".html"});
    };
    smaz(maildir, {".eml", ".html"});
    // Warm-up: a few bare runs (caches, the server's first connections).
    for (const Nahravka& z : zpravy) spust(msmtp, z.args, &z.vstup);
    smaz(maildir, {".eml", ".html"});

    std::vector<Beh> holy, sluzba;
    porovnej(
        behu, n / blok,
        [&](size_t) {
            return zmer([&] {
                for (const Nahravka& z : zpravy) spust(msmtp, z.args, &z.vstup);
            });
        },
        [&](size_t) {
            zarad_udalost();
            return zmer([&] { posta.pass(); });
        },
        kontrola, holy, sluzba);
    zprava("mail", n, holy, sluzba, "bare msmtp runs:", "service mail pass:");
    return 0;
}
