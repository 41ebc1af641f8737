/*
 * Tests the service's start-up and configuration layer: command-line parsing of -t, one pass of
 * the main loop around a reload, the history cursor at start, the exit status of sluzba_main for a
 * test mail, configuration from the environment and from tervana.conf, and the -T check that
 * reports every problem. The code under test keeps its state in process-wide globals (conf_file
 * and the other paths, reload, port_stack, https_port, test_user, environment variables). Each
 * test therefore resets that state first and puts back what it changed at its end, so tests can
 * run in any order.
 */
#include "notifier/intake/intake.h"
#include "notifier/sluzba.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "knihovny/generalfce.h"
#include "knihovny/konzole.h"
#include "notifier/control/fcgi.h"
#include "notifier/health/health.h"
#include "notifier/kontrola.h"
#include "notifier/tervana.h"
#include "tests/project/projekt_pomocne.h"
#include "test_services.h"
#include "testutil.h"

namespace {

// Takes the strings by value so data() points into writable storage that lives through the call;
// the trailing null mirrors main's argv.
bool parse(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return ParseCommandLine(static_cast<int>(args.size()), argv.data());
}

// `-t ""` must not leave the test flag set: every alarm mail would go out
// with the test mail's empty subject.
TEST(ParseCommandLine, TestMailOnlyWithAnAddress) {
    // The last -t wins: an empty address after a valid one still leaves the flag cleared.
    struct Case {
        std::vector<std::string> args;
        bool test_send;
    } cases[] = {
        {{"tervana", "-t", "ops@example.test"}, true},
        {{"tervana", "-t", ""}, false},
        {{"tervana", "-t", "ops@example.test", "-t", ""}, false},
    };
    for (const Case& c : cases) {
        // Resets before each case so a flag set by an earlier case cannot make a later one pass.
        reset_state();
        EXPECT_TRUE(parse(c.args));
        EXPECT_EQ(test_send, c.test_send) << c.args.back();
    }
    // Clears the address that parsing -t left in test_user, so it does not carry into later tests.
    test_user.clear();
}

// A SIGUSR1 that arrives while the project is being loaded gets a load of
// its own. The groups file is a pipe here, so the test holds the load open
// while the signal's flag is set.
TEST(JedenPruchod, ReloadAskedDuringALoadIsKept) {
    TestServices sluzby;
    reset_state();
    ProjektovaSlozka slozka;
    // The load blocks on opening this pipe for reading until the thread opens it for writing,
    // which gives the thread a point where the load is certainly under way.
    ASSERT_EQ(mkfifo(group_list_json.c_str(), 0600), 0);
    std::thread soubor([&] {
        const int fd = open(group_list_json.c_str(), O_WRONLY);  // waits for the load to open it
        // Set while the load is stalled on the pipe; writing "[]" afterwards lets the load finish
        // with an empty group list.
        reload = true;
        const std::string obsah = "[]";
        EXPECT_EQ(write(fd, obsah.data(), obsah.size()), ssize_t(obsah.size()));
        close(fd);
    });
    // Asks for the load that this pass performs; the pass is expected to consume this request but
    // keep the one the thread makes.
    reload = true;
    last_resend = ted() + 3600;  // no re-send check in this pass
    History historie;
    capture_stdout([&] { jeden_pruchod(sluzby.services, historie); });
    // Joined before the check so the thread's write to reload has happened.
    soubor.join();
    EXPECT_TRUE(reload) << "the request made during the load was forgotten";
    unlink(group_list_json.c_str());
    reload = false;
}

// A reload keeps what waits in the queues: the workers send it to the
// recipients of the reloaded groups.
TEST(JedenPruchod, ReloadKeepsTheQueues) {
    TestServices sluzby;
    reset_state();
    ProjektovaSlozka slozka;
    _alarm_tag e;
    e.id = 17;
    e.stat = 1;
    // The same event waits in both queues; after the reload each queue must still hold it.
    fronta_mail.push_back(e);
    fronta_sms.push_back(e);
    reload = true;
    last_resend = ted() + 3600;
    History historie;
    capture_stdout([&] { jeden_pruchod(sluzby.services, historie); });
    // The pass has consumed the reload request, so the queues were kept across an actual reload.
    EXPECT_FALSE(reload);
    EXPECT_EQ(fronta_mail.size(), 1u);
    EXPECT_EQ(fronta_sms.size(), 1u);
}

// The history cursor at start: from the journal, at most catchupSeconds back.
TEST(NastavKurzor, FromTheJournalAtMostCatchupSecondsBack) {
    // Worked cases: no journal gives a cursor of now and no output. A journal 30 s back resumes
    // exactly there, microseconds included. A journal 7200 s back with catchupSeconds 3600 is
    // clamped to ted_ - 3600 with microseconds 0. With catchupSeconds 0 the cursor is now.
    const int64_t ted_ = 1765890000;
    struct Case {
        bool ma;
        int64_t s, us, catchup;
        int64_t kurzor_s, kurzor_us;
        const char* radek;
    } cases[] = {
        {false, 0, 0, 3600, ted_, 0, nullptr},
        {true, ted_ - 30, 7, 3600, ted_ - 30, 7, "History resumes from "},
        {true, ted_ - 7200, 7, 3600, ted_ - 3600, 0, "is older than catchupSeconds (3600)\n"},
        {true, ted_ - 30, 7, 0, ted_, 0, "History starts now (catchupSeconds 0)"},
    };
    for (const Case& c : cases) {
        reset_state();
        History historie;
        // nastav_kurzor sets the globals last_timestamp and last_timestamp_ms; the latter is
        // compared with the us argument.
        std::string out = capture_stdout([&] { nastav_kurzor(historie, c.ma, c.s, c.us, c.catchup, HistorySettings(), ted_); });
        EXPECT_EQ(last_timestamp, c.kurzor_s) << c.s << " " << c.catchup;
        EXPECT_EQ(last_timestamp_ms, c.kurzor_us) << c.s << " " << c.catchup;
        if (c.radek) {
            EXPECT_NE(out.find(c.radek), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, "");
        }
    }
}

// The test mail of -t tells its outcome in the exit status, so an
// installation can check its mail settings from a script.
TEST(SluzbaMain, TestMailExitStatusFollowsTheSender) {
    struct Case {
        std::string sender;
        int status;
        std::string line;
    } cases[] = {
        {"cat > /dev/null", 0, "\nTest mail sent to me@example.test\n"},
        {"cat > /dev/null; echo 'msmtp: cannot connect to 127.0.0.1, port 1: Connection refused' >&2; exit 75", 1,
         "\n-> Mail to me@example.test failed: exit status 75: msmtp: cannot connect to 127.0.0.1, port 1: "
         "Connection refused\n"},
    };
    // The handlers of these four signals are saved here and restored after the loop, so whatever
    // sluzba_main installs does not outlive the test.
    std::vector<struct sigaction> puvodni(4);
    const int signaly[] = {SIGTERM, SIGINT, SIGUSR1, SIGPIPE};
    for (int i = 0; i < 4; i++) sigaction(signaly[i], nullptr, &puvodni[i]);
    for (const Case& c : cases) {
        reset_state();
        ProjektovaSlozka slozka;
        const std::string dir = temp_dir();
        write_file(dir + "/tervana.conf", "pFolder " + slozka.dir + "\nbinFolder " + dir + "\n");
        write_file(dir + "/msmtp.conf", "from alarm@example.test\n");
        write_file(dir + "/sms.conf", "");
        recording_program(dir + "/ext/msmtp/msmtp", dir);  // creates the folders and an executable
        // Replaces the recorded program with a script running the case's command. The second case
        // prints an msmtp-style error to stderr and exits 75; the service must report that text
        // and the status, and then exit with 1.
        write_file(dir + "/ext/msmtp/msmtp", "#!/bin/sh\n" + c.sender + "\n");
        std::vector<std::string> args = {"tervana", "-c", dir + "/tervana.conf", "-m", dir + "/msmtp.conf",
                                         "-s", dir + "/sms.conf", "-t", "me@example.test"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int status = -1;
        // Captured only to keep the run quiet; the assertions use stdout and the status.
        testing::internal::CaptureStderr();
        const std::string out =
            capture_stdout([&] { status = sluzba_main(static_cast<int>(args.size()), argv.data()); });
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status) << out;
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
    for (int i = 0; i < 4; i++) sigaction(signaly[i], &puvodni[i], nullptr);
    test_user.clear();
    reset_state();
}

// Each service of a test run gets ports of its own through the environment.
// What is no address or port is said on one line and the default is kept;
// an override that is gone (or empty) at the next reading gives the default
// back.
TEST(NactiKonfiguraci, ControlAddressAndLinkPortFromTheEnvironment) {
    const std::string vychozi_adresa = "127.0.0.1:11032";
    // The address must be a numeric IPv4 host, a colon and a port from 1 to 65535. A hostname, a
    // missing or empty port, a missing host, a port of 0 or above 65535, or trailing characters
    // are each rejected with this line.
    const std::string spatna_adresa = "\" is no IPv4 address:port, 127.0.0.1:11032 is used\n";
    const std::string spatny_port = "\" is no port from 1 to 65535, 11010 is used\n";
    struct Case {
        const char* adresa;  // TERVANA_CONTROL_ADDRESS, nullptr: unset
        const char* port;    // TERVANA_LINK_PORT, nullptr: unset
        std::string fcgi;
        int32_t linka;
        std::string radek;  // the one line said, empty: none
    } cases[] = {
        {nullptr, nullptr, vychozi_adresa, 11010, ""},
        {"127.0.0.1:24001", "24002", "127.0.0.1:24001", 24002, ""},
        {"", "", vychozi_adresa, 11010, ""},
        {"127.0.0.2:1", "65535", "127.0.0.2:1", 65535, ""},
        {"127.0.0.1:24001", "0", "127.0.0.1:24001", 11010, "TERVANA_LINK_PORT \"0" + spatny_port},
        {nullptr, "65536", vychozi_adresa, 11010, "TERVANA_LINK_PORT \"65536" + spatny_port},
        {nullptr, "99999999999", vychozi_adresa, 11010, "TERVANA_LINK_PORT \"99999999999" + spatny_port},
        {nullptr, "+5", vychozi_adresa, 11010, "TERVANA_LINK_PORT \"+5" + spatny_port},
        {nullptr, "24002 ", vychozi_adresa, 11010, "TERVANA_LINK_PORT \"24002 " + spatny_port},
        {nullptr, "port", vychozi_adresa, 11010, "TERVANA_LINK_PORT \"port" + spatny_port},
        {"127.0.0.1", "24002", vychozi_adresa, 24002, "TERVANA_CONTROL_ADDRESS \"127.0.0.1" + spatna_adresa},
        {"localhost:24001", nullptr, vychozi_adresa, 11010,
         "TERVANA_CONTROL_ADDRESS \"localhost:24001" + spatna_adresa},
        {"127.0.0.1:65536", nullptr, vychozi_adresa, 11010,
         "TERVANA_CONTROL_ADDRESS \"127.0.0.1:65536" + spatna_adresa},
        {"127.0.0.1:0", nullptr, vychozi_adresa, 11010, "TERVANA_CONTROL_ADDRESS \"127.0.0.1:0" + spatna_adresa},
        {"127.0.0.1:24001x", nullptr, vychozi_adresa, 11010,
         "TERVANA_CONTROL_ADDRESS \"127.0.0.1:24001x" + spatna_adresa},
        {"127.0.0.1:", nullptr, vychozi_adresa, 11010, "TERVANA_CONTROL_ADDRESS \"127.0.0.1:" + spatna_adresa},
        {":24001", nullptr, vychozi_adresa, 11010, "TERVANA_CONTROL_ADDRESS \":24001" + spatna_adresa},
    };
    // Saved so the command-line paths can be restored at the end; this test points them at its own
    // files.
    const std::string puvodni[] = {conf_file, msmtp_conf_file, sms_conf_file};
    const std::string dir = temp_dir();
    write_file(dir + "/tervana.conf", "pFolder " + dir + "\n");
    write_file(dir + "/msmtp.conf", "from alarm@example.test\n");
    write_file(dir + "/sms.conf", "");
    conf_file = dir + "/tervana.conf";
    msmtp_conf_file = dir + "/msmtp.conf";
    sms_conf_file = dir + "/sms.conf";
    // A null value unsets the variable, so a case can tell "unset" apart from the empty string,
    // which must also fall back silently.
    auto nastav = [](const char* promenna, const char* hodnota) {
        if (hodnota) {
            setenv(promenna, hodnota, 1);
        } else {
            unsetenv(promenna);
        }
    };
    for (const Case& c : cases) {
        nastav("TERVANA_CONTROL_ADDRESS", c.adresa);
        nastav("TERVANA_LINK_PORT", c.port);
        std::string fcgi_adresa;
        // Only the control address is asked for; the link port lands in the global port_stack.
        const std::string out = capture_stdout([&] { nacti_konfiguraci(nullptr, nullptr, nullptr, &fcgi_adresa); });
        const std::string popis = std::string(c.adresa ? c.adresa : "(unset)") + " " + (c.port ? c.port : "(unset)");
        EXPECT_EQ(fcgi_adresa, c.fcgi) << popis;
        EXPECT_EQ(port_stack, c.linka) << popis;
        size_t radky = 0;
        // Counts every "TERVANA_" mention, so a bad value of one variable must produce exactly one
        // line and say nothing about the other variable, which is still applied (for example, a
        // bad address together with a good port 24002).
        for (size_t i = out.find("TERVANA_"); i != std::string::npos; i = out.find("TERVANA_", i + 1)) radky++;
        EXPECT_EQ(radky, c.radek.empty() ? 0u : 1u) << popis << "\n" << out;
        if (!c.radek.empty()) {
            EXPECT_NE(out.find(c.radek), std::string::npos) << popis << "\n" << out;
        }
    }
    unsetenv("TERVANA_CONTROL_ADDRESS");
    unsetenv("TERVANA_LINK_PORT");
    // Puts the link port back, since port_stack keeps the last value read.
    port_stack = PORT_STACK_DEFAULT;
    conf_file = puvodni[0];
    msmtp_conf_file = puvodni[1];
    sms_conf_file = puvodni[2];
}

// Runs nacti_konfiguraci on a tervana.conf of `radky` (with a project folder
// and a port, so only the lines under test can be wrong) and returns its
// console output; restores the paths of the command line.
struct Konfigurace {
    // Collects what one nacti_konfiguraci call fills in, together with its console output.
    NastaveniZurnalu zurnal;
    HealthSettings zdravi;
    NastaveniZaplavy zaplava;
    int64_t silence_max = 0;
    std::string vystup;
};

Konfigurace nacti_s(const std::string& radky) {
    const std::string puvodni[] = {conf_file, msmtp_conf_file, sms_conf_file};
    const std::string dir = temp_dir();
    // pFolder and https_port are always present and valid, so any "tervana.conf: " line comes from
    // the appended lines.
    write_file(dir + "/tervana.conf", "pFolder " + dir + "\nhttps_port 8443\n" + radky);
    write_file(dir + "/msmtp.conf", "from alarm@example.test\n");
    write_file(dir + "/sms.conf", "");
    conf_file = dir + "/tervana.conf";
    msmtp_conf_file = dir + "/msmtp.conf";
    sms_conf_file = dir + "/sms.conf";
    Konfigurace k;
    k.vystup = capture_stdout([&] { nacti_konfiguraci(&k.zurnal, &k.zdravi, &k.zaplava, nullptr, &k.silence_max); });
    conf_file = puvodni[0];
    msmtp_conf_file = puvodni[1];
    sms_conf_file = puvodni[2];
    return k;
}

// Restarts the search one character after each hit, so overlapping occurrences are counted too.
size_t pocet(const std::string& text, const std::string& cast) {
    size_t n = 0;
    for (size_t i = text.find(cast); i != std::string::npos; i = text.find(cast, i + 1)) n++;
    return n;
}

// Every whole-number key of tervana.conf with a wrong type, a negative, zero,
// a fraction and absurd sizes: a value in range is taken, anything else gives
// one line with the file, the key and the value, and the default is used.
TEST(NactiKonfiguraci, EveryNumberKeyIsRangeChecked) {
    // Each key comes with its default, its accepted range, the end of its complaint line and a way
    // to read back the value it ended up with. healthGroup defaults to -1, which is outside its
    // own range, meaning no group.
    struct Klic {
        const char* key;
        int64_t dflt, min, max;
        const char* used;  // the end of the line of a bad value
        int64_t (*vzato)(const Konfigurace&);
    } klice[] = {
        {"catchupSeconds", 3600, 0, 604800, "3600 is used", [](const Konfigurace& k) { return k.zurnal.catchup; }},
        {"journalDays", 90, 1, 3650, "90 is used", [](const Konfigurace& k) { return int64_t(k.zurnal.dny); }},
        {"healthAfter", 180, 1, 86400, "180 is used", [](const Konfigurace& k) { return k.zdravi.after; }},
        {"healthGroup", -1, 0, 9, "health notices go to nobody",
         [](const Konfigurace& k) { return int64_t(k.zdravi.group); }},
        {"mailSenders", 4, 1, 32, "4 is used", [](const Konfigurace& k) { return int64_t(k.zaplava.mail_senders); }},
        {"floodMail", 20, 0, 10000, "20 is used", [](const Konfigurace& k) { return int64_t(k.zaplava.flood_mail); }},
        {"floodSms", 10, 0, 10000, "10 is used", [](const Konfigurace& k) { return int64_t(k.zaplava.flood_sms); }},
        {"https_port", 443, 1, 65535, "443 is used", [](const Konfigurace&) { return int64_t(atoll(https_port.c_str())); }},
        {"futureSlack", 300, 10, 86400, "300 is used", [](const Konfigurace& k) { return k.zurnal.future_slack; }},
        {"historyOverlap", 10, 0, 3600, "10 is used", [](const Konfigurace& k) { return k.zurnal.overlap; }},
        {"silenceMaxMinutes", 10080, 1, 527040, "10080 is used", [](const Konfigurace& k) { return k.silence_max; }},
        {"disabledWarnAfter", 14400, 10, 31622400, "14400 is used",
         [](const Konfigurace& k) { return k.zdravi.disabled_warn_after; }},
    };
    for (const Klic& k : klice) {
        struct Hodnota {
            std::string text;
            bool dobra;
        } hodnoty[] = {
            {"ten", false}, {"-1", k.min <= -1}, {"0", k.min <= 0}, {"1.5", false}, {"5s", false}, {" 5", false},
            {"+5", false},  {"1000000000", false}, {"99999999999999999999", false},
            {std::to_string(k.min), true}, {std::to_string(k.max), true}, {std::to_string(k.max + 1), false},
        };
        for (const Hodnota& h : hodnoty) {
            const Konfigurace c = nacti_s(std::string(k.key) + " " + h.text + "\n");
            const std::string co = std::string(k.key) + " \"" + h.text + "\"";
            // Example: journalDays "0" is below min 1, so the expected value is 90, together with
            // the line "… from 1 to 3650, 90 is used".
            EXPECT_EQ(k.vzato(c), h.dobra ? atoll(h.text.c_str()) : k.dflt) << co;
            EXPECT_EQ(pocet(c.vystup, "tervana.conf: "), h.dobra ? 0u : 1u) << co << "\n" << c.vystup;
            if (!h.dobra) {
                const std::string radek = "tervana.conf: " + co + " is no whole number from " +
                                          std::to_string(k.min) + " to " + std::to_string(k.max) + ", " + k.used +
                                          "\n";
                EXPECT_NE(c.vystup.find(radek), std::string::npos) << c.vystup;
            }
        }
        // Missing or empty: the default, nothing said.
        const Konfigurace c = nacti_s(std::string(k.key) + "\n");
        // An empty https_port is reported as not set (see TextKeys below), so it is left out of
        // the silent-default check.
        if (std::string(k.key) != "https_port") {
            EXPECT_EQ(k.vzato(c), k.dflt) << k.key;
            EXPECT_EQ(pocet(c.vystup, "tervana.conf: "), 0u) << c.vystup;
        }
    }
}

// The keys that are no numbers: journal on or off, heartbeatAt a time of day,
// the project folder and the server's port that the service cannot work
// without.
TEST(NactiKonfiguraci, TextKeysAreChecked) {
    struct Case {
        std::string radky;
        bool journal;
        // Minutes after midnight; "07:00" is 7 × 60 = 420, and -1 means no heartbeat.
        int32_t heartbeat;
        const char* radek;  // the one line said, nullptr: none
    } cases[] = {
        {"", true, -1, nullptr},
        {"journal off\n", false, -1, nullptr},
        {"journal on\n", true, -1, nullptr},
        {"journal of\n", true, -1, "tervana.conf: journal \"of\" is neither on nor off, on is used\n"},
        {"heartbeatAt 07:00\n", true, 420, nullptr},
        {"heartbeatAt off\n", true, -1, nullptr},
        {"heartbeatAt 7am\n", true, -1,
         "tervana.conf: heartbeatAt \"7am\" is no time from 00:00 to 23:59 (nor off), no heartbeat is sent\n"},
        {"heartbeatAt 24:00\n", true, -1,
         "tervana.conf: heartbeatAt \"24:00\" is no time from 00:00 to 23:59 (nor off), no heartbeat is sent\n"},
        {"pFolder /nonexistent/project\n", true, -1,
         "tervana.conf: pFolder \"/nonexistent/project\" is no folder, no project is loaded\n"},
        {"pFolder\n", true, -1, "tervana.conf: pFolder is not set, no project is loaded\n"},
        {"https_port\n", true, -1, "tervana.conf: https_port is not set, 443 is used\n"},
    };
    for (const Case& c : cases) {
        const Konfigurace k = nacti_s(c.radky);
        EXPECT_EQ(k.zurnal.zapnut, c.journal) << c.radky;
        EXPECT_EQ(k.zdravi.heartbeat_at, c.heartbeat) << c.radky;
        EXPECT_EQ(pocet(k.vystup, "tervana.conf: "), c.radek ? 1u : 0u) << c.radky << "\n" << k.vystup;
        if (c.radek) {
            EXPECT_NE(k.vystup.find(c.radek), std::string::npos) << k.vystup;
        }
    }
    // Undoes the project paths and port that the loads left set.
    nastav_cesty_projektu("");
    https_port.clear();
}

// -T: every problem of every file with its file, key and value, status 1;
// a clean set-up gives status 0. Nothing is started.
TEST(KontrolaKonfigurace, NamesEveryProblemAndTellsItInTheStatus) {
    reset_state();
    ProjektovaSlozka slozka;
    const std::string dir = temp_dir();
    recording_program(dir + "/ext/msmtp/msmtp", dir);
    recording_program(dir + "/modemHandler.sh", dir);
    write_file(slozka.dir + "/cas.json", R"([{"id": 17, "group": [true], "email": true}])");
    write_file(slozka.dir + "/users.json", R"([{"id": 1, "level": 0, "mail": "a@example.test"}])");
    write_file(dir + "/settings.json", R"({"modem": {"smspeermin": 5}})");
    write_file(dir + "/msmtp.conf", "from alarm@example.test\n");
    write_file(dir + "/sms.conf", "");
    setenv("TERVANA_SETTINGS", (dir + "/settings.json").c_str(), 1);
    setenv("TERVANA_MODEM_HANDLER", (dir + "/modemHandler.sh").c_str(), 1);
    const std::string puvodni[] = {conf_file, msmtp_conf_file, sms_conf_file};
    conf_file = dir + "/tervana.conf";
    msmtp_conf_file = dir + "/msmtp.conf";
    sms_conf_file = dir + "/sms.conf";
    const std::string zaklad = "pFolder " + slozka.dir + "\nhttps_port 8443\nbinFolder " + dir + "\n";

    // A set-up with nothing wrong must give status 0 and the clean summary.
    write_file(conf_file, zaklad);
    std::ostringstream cista;
    int status = -1;
    capture_stdout([&] { status = kontrola_konfigurace(cista); });
    EXPECT_EQ(status, 0) << cista.str();
    EXPECT_NE(cista.str().find("No problems found.\n"), std::string::npos) << cista.str();

    // Six problems across the files: two bad conf keys, a bad settings value and a group outside 0
    // to 11. Alarm 17 also reaches group 10, which is not notified, and a user at level 11 is
    // reported as in group 11, which no alarm reaches.
    write_file(conf_file, zaklad + "journalDays 0\nfloodSms -3\n");
    write_file(dir + "/settings.json", R"({"modem": {"smspeermin": -1}})");
    write_file(slozka.dir + "/groups.json", R"([{"groupNo": 14}])");
    // Routing that reaches nobody counts as a problem too.
    write_file(slozka.dir + "/cas.json", R"([{"id": 17, "group": [true, false, false, false, false, false,
                                              false, false, false, false, true], "email": true}])");
    write_file(slozka.dir + "/users.json", R"([{"id": 1, "level": 0, "mail": "a@example.test"},
                                               {"id": 2, "level": 11, "name": "Eva", "mail": "e@example.test"}])");
    std::ostringstream spatna;
    const std::string konzole = capture_stdout([&] { status = kontrola_konfigurace(spatna); });
    EXPECT_EQ(status, 1);
    // The loaders' complaints go into the report stream, not to stdout.
    EXPECT_EQ(konzole, "") << "the loaders' lines stay off the console";
    const std::string ocekavane =
        "Problems:\n"
        "  tervana.conf: journalDays \"0\" is no whole number from 1 to 3650, 90 is used\n"
        "  tervana.conf: floodSms \"-3\" is no whole number from 0 to 10000, 10 is used\n"
        "  settings.json: modem.smspeermin -1 is no whole number from 0 to 10000, 10 is used\n"
        "  groups.json: group 14 does not exist (0 to 11), ignored\n"
        "  alarm 17 is also in group 10, which is not notified (groups 0 to 9 are)\n"
        "  user 2 (Eva) is in group 11, which no alarm reaches (groups 0 to 9 are notified)\n"
        "6 problems found.\n";
    EXPECT_NE(spatna.str().find(ocekavane), std::string::npos) << spatna.str();

    // Removes the environment overrides and paths that this test set, so later tests see the
    // defaults.
    unsetenv("TERVANA_SETTINGS");
    unsetenv("TERVANA_MODEM_HANDLER");
    conf_file = puvodni[0];
    msmtp_conf_file = puvodni[1];
    sms_conf_file = puvodni[2];
    reset_state();
}

}  // namespace
