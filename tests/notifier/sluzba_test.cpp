#include "notifier/sluzba.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "knihovny/generalfce.h"
#include "knihovny/konzole.h"
#include "notifier/control/fcgi.h"
#include "notifier/tervana.h"
#include "tests/project/projekt_pomocne.h"
#include "testutil.h"

namespace {

bool parse(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return ParseCommandLine(static_cast<int>(args.size()), argv.data());
}

// `-t ""` must not leave the test flag set: every alarm mail would go out
// with the test mail's empty subject.
TEST(ParseCommandLine, TestMailOnlyWithAnAddress) {
    struct Case {
        std::vector<std::string> args;
        bool test_send;
    } cases[] = {
        {{"tervana", "-t", "ops@example.test"}, true},
        {{"tervana", "-t", ""}, false},
        {{"tervana", "-t", "ops@example.test", "-t", ""}, false},
    };
    for (const Case& c : cases) {
        reset_state();
        EXPECT_TRUE(parse(c.args));
        EXPECT_EQ(test_send, c.test_send) << c.args.back();
    }
    test_user.clear();
}

// A SIGUSR1 that arrives while the project is being loaded gets a load of
// its own. The groups file is a pipe here, so the test holds the load open
// while the signal's flag is set.
TEST(JedenPruchod, ReloadAskedDuringALoadIsKept) {
    reset_state();
    ProjektovaSlozka slozka;
    ASSERT_EQ(mkfifo(group_list_json.c_str(), 0600), 0);
    std::thread soubor([&] {
        const int fd = open(group_list_json.c_str(), O_WRONLY);  // waits for the load to open it
        reload = true;
        const std::string obsah = "[]";
        EXPECT_EQ(write(fd, obsah.data(), obsah.size()), ssize_t(obsah.size()));
        close(fd);
    });
    reload = true;
    last_resend = ted() + 3600;  // no re-send check in this pass
    capture_stdout(jeden_pruchod);
    soubor.join();
    EXPECT_TRUE(reload) << "the request made during the load was forgotten";
    unlink(group_list_json.c_str());
    reload = false;
    zapomen_problemy();
}

// A reload keeps what waits in the queues: the workers send it to the
// recipients of the reloaded groups.
TEST(JedenPruchod, ReloadKeepsTheQueues) {
    reset_state();
    ProjektovaSlozka slozka;
    _alarm_tag e;
    e.id = 17;
    e.stat = 1;
    fronta_mail.push_back(e);
    fronta_sms.push_back(e);
    reload = true;
    last_resend = ted() + 3600;
    capture_stdout(jeden_pruchod);
    EXPECT_FALSE(reload);
    EXPECT_EQ(fronta_mail.size(), 1u);
    EXPECT_EQ(fronta_sms.size(), 1u);
    zapomen_problemy();
}

// The history cursor at start: from the journal, at most catchupSeconds back.
TEST(NastavKurzor, FromTheJournalAtMostCatchupSecondsBack) {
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
        std::string out = capture_stdout([&] { nastav_kurzor(c.ma, c.s, c.us, c.catchup, ted_); });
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
        write_file(dir + "/ext/msmtp/msmtp", "#!/bin/sh\n" + c.sender + "\n");
        std::vector<std::string> args = {"tervana", "-c", dir + "/tervana.conf", "-m", dir + "/msmtp.conf",
                                         "-s", dir + "/sms.conf", "-t", "me@example.test"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int status = -1;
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
    const std::string puvodni[] = {conf_file, msmtp_conf_file, sms_conf_file};
    const std::string dir = temp_dir();
    write_file(dir + "/tervana.conf", "pFolder " + dir + "\n");
    write_file(dir + "/msmtp.conf", "from alarm@example.test\n");
    write_file(dir + "/sms.conf", "");
    conf_file = dir + "/tervana.conf";
    msmtp_conf_file = dir + "/msmtp.conf";
    sms_conf_file = dir + "/sms.conf";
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
        const std::string out = capture_stdout([] { nacti_konfiguraci(); });
        const std::string popis = std::string(c.adresa ? c.adresa : "(unset)") + " " + (c.port ? c.port : "(unset)");
        EXPECT_EQ(fcgi_adresa, c.fcgi) << popis;
        EXPECT_EQ(port_stack, c.linka) << popis;
        size_t radky = 0;
        for (size_t i = out.find("TERVANA_"); i != std::string::npos; i = out.find("TERVANA_", i + 1)) radky++;
        EXPECT_EQ(radky, c.radek.empty() ? 0u : 1u) << popis << "\n" << out;
        if (!c.radek.empty()) {
            EXPECT_NE(out.find(c.radek), std::string::npos) << popis << "\n" << out;
        }
    }
    unsetenv("TERVANA_CONTROL_ADDRESS");
    unsetenv("TERVANA_LINK_PORT");
    fcgi_adresa = FCGI_ADRESA;
    port_stack = PORT_STACK_DEFAULT;
    conf_file = puvodni[0];
    msmtp_conf_file = puvodni[1];
    sms_conf_file = puvodni[2];
}

}  // namespace
