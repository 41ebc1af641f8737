// A pass of the main loop that fails (routing, re-send scan) ends with one
// line and releases the workers' pause: the next alarm still goes out.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "knihovny/generalfce.h"
#include "notifier/intake/intake.h"
#include "notifier/mail/alarm_mail.h"
#include "notifier/sluzba.h"
#include "notifier/sms/sms.h"
#include "notifier/tervana.h"
#include "test_services.h"
#include "testutil.h"

namespace {

const time_t NOW = 1765890000;

// The clock is the one thing every pass asks: armed, it fails once, and only
// while the workers are paused, i.e. inside routing or the re-send scan.
std::atomic<bool> armed{false};
time_t clock_failing_in_a_pause() {
    if (thr_lock && armed.exchange(false)) throw std::runtime_error("clock failed");
    return test_now;
}

std::string record(int id, time_t at) {
    return "{\"d\":[{\"id\":" + std::to_string(id) + ",\"cell\":{\"stat\":1,\"atm\":[" + std::to_string(at) + ",0]}}]}";
}

int runs(const std::string& dir) {
    int n = 0;
    while (std::filesystem::exists(dir + "/args" + std::to_string(n))) n++;
    return n;
}

// Whether any recorded run in `dir` had `text` in its arguments or input.
bool recorded(const std::string& dir, const std::string& text) {
    for (int i = 0; i < runs(dir); i++) {
        const std::string n = std::to_string(i);
        if ((read_file(dir + "/args" + n) + read_file(dir + "/input" + n)).find(text) != std::string::npos)
            return true;
    }
    return false;
}

class FailingPass : public ::testing::Test {
protected:
    TestServices sluzby;
    std::string mail_dir, sms_dir;
    std::optional<MailDispatcher> posta;
    std::optional<SmsDispatcher> sms;
    void SetUp() override {
        reset_state();
        historie = std::make_unique<History>();
        use_test_clock(NOW);
        hodiny = clock_failing_in_a_pause;
        mail_dir = temp_dir();
        sms_dir = temp_dir();
        binFolder = mail_dir;
        recording_program(mail_dir + "/ext/msmtp/msmtp", mail_dir);
        modem_handler = sms_dir + "/modemHandler.sh";
        recording_program(modem_handler, sms_dir);
        mail_from = "alarm@example.test";
        posta.emplace(sluzby.services, 1, 20);
        sms.emplace(sluzby.services, 10, 60);
        smspeermin = 10;
        resend_enable = true;
        resend_period1_timeout = resend_period2_timeout = 60;
        resend_period1_quantity = resend_max_quantity = 3;
        const std::pair<int, const char*> alarmy[] = {{5, "Leak"}, {6, "Overflow"}};
        for (const auto& a : alarmy) {
            _alarm_def def;
            def.id = a.first;
            def.message = a.second;
            def.email = def.smsact = true;
            alarm_def_map[a.first] = def;
        }
        _user u;
        u.id = 1;
        u.name = "Anna";
        u.mail = "anna@example.test";
        u.mobil = "+420601";
        list_group[0].alarm_ids = {5, 6};
        list_group[0].users = {u};
    }
    void TearDown() override { armed = false; }

    std::unique_ptr<History> historie;  // the main loop's, across the passes of a case

    // One pass of the main loop with `line` waiting from the server link;
    // returns its standard error.
    std::string pass(const std::string& line) {
        {
            MutexLock lock(data_mutex);
            data_rcv.push_back(line);
        }
        testing::internal::CaptureStderr();
        capture_stdout([&] { jeden_pruchod(sluzby.services, *historie); });
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(FailingPass, TheNextAlarmIsStillMailedAndSentBySms) {
    struct Case {
        const char* name;
        std::function<void()> setup;  // makes the failing step run in the first pass
        std::string line;
    } cases[] = {
        {"routing", [] {}, "Routing: unexpected error, going on: clock failed\n"},
        {"re-send scan",
         [] {
             _alarm_tag t;
             t.id = 5;
             t.stat = 1;
             t.last_notifiction = NOW - 3600;
             wait_for_ack.push_back(t);
             last_resend = NOW - 60;
             readok = false;  // no intake in this pass: the scan fails first
         },
         "Re-send scan: unexpected error, going on: clock failed\n"},
    };
    for (const Case& c : cases) {
        SetUp();
        c.setup();
        armed = true;
        const std::string chyby = pass(record(5, NOW - 20));
        EXPECT_FALSE(armed) << c.name << ": the failure was not provoked";
        size_t pocet = 0;
        for (size_t p = chyby.find("unexpected error"); p != std::string::npos; p = chyby.find("unexpected error", p + 1))
            pocet++;
        EXPECT_EQ(pocet, 1u) << c.name << ": " << chyby;
        EXPECT_NE(chyby.find(c.line), std::string::npos) << c.name << ": " << chyby;
        EXPECT_FALSE(thr_lock) << c.name << ": the workers stay paused";

        readok = true;
        last_resend = NOW + 3600;  // no re-send check in the next pass
        pass(record(6, NOW - 10));
        EXPECT_FALSE(thr_lock) << c.name;
        capture_stdout([&] { posta->pass(); });
        capture_stdout([&] { sms->pass(); });
        EXPECT_TRUE(recorded(mail_dir, "Overflow")) << c.name << ": the next alarm was not mailed";
        EXPECT_TRUE(recorded(sms_dir, "Overflow")) << c.name << ": the next alarm was not sent by SMS";
    }
}

}  // namespace
