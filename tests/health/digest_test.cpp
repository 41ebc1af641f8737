// A digest is one attempt, whatever it holds: in the health tracking and the
// metrics a failed digest counts as one failed delivery on its channel, and a
// sent one as a sent delivery for each alarm it carried.
#include <gtest/gtest.h>

#include <filesystem>

#include "knihovny/generalfce.h"
#include "notifier/control/status.h"
#include "notifier/health/health.h"
#include "notifier/mail/alarm_mail.h"
#include "notifier/sms/sms.h"
#include "notifier/tervana.h"
#include "test_services.h"
#include "testutil.h"

namespace {

// The test clock is set to this value in SetUp, and every event the fixture queues is dated from
// it.
const time_t NOW = 1765890000;

// Alarms 1..n for one user, who has a mail address and a number.
class DigestCount : public ::testing::Test {
protected:
    std::string dir;
    TestServices sluzby;
    ::Health& health = sluzby.health;
    // Each test starts from cleared global state with one user in group 1, whose group carries
    // alarms 1 to 5, and with both sender programs replaced by failing scripts under a fresh
    // temporary folder.
    void SetUp() override {
        reset_state();
        use_test_clock(NOW);
        dir = temp_dir();
        health.start(HealthSettings(), NOW);
        _user u;
        u.id = 1;
        u.name = "Anna";
        u.mail = "anna@example.test";
        u.mobil = "+420601";
        list_group[1].users = {u};
        for (int i = 1; i <= 5; i++) {
            _alarm_def def;
            def.id = i;
            def.message = "A" + std::to_string(i);
            alarm_def_map[i] = def;
            list_group[1].alarm_ids.push_back(i);
        }
        // Both senders fail, as a relay or a modem that is down.
        binFolder = dir;
        mail_from = "alarm@example.test";
        failing(dir + "/ext/msmtp/msmtp", "msmtp: cannot connect to 127.0.0.1, port 25: Connection refused");
        modem_handler = dir + "/modemHandler.sh";
        failing(modem_handler, "modemHandler: no modem");
        smspeermin = 1000;
    }
    void TearDown() override { reset_state(); }

    // Writes a shell script that swallows its input, prints the reason to standard error and exits
    // with status 75; owner_all sets the execute bit, without which the script could not be run as
    // a program.
    void failing(const std::string& path, const std::string& why) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        write_file(path, "#!/bin/sh\ncat > /dev/null\necho '" + why + "' >&2\nexit 75\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    // Event i gets id i, stat 1 and the date NOW - 60 + i, so for n = 5 the dates run from NOW -
    // 59 to NOW - 55 in id order.
    void events(std::deque<_alarm_tag>& queue, int n) {
        for (int i = 1; i <= n; i++) {
            _alarm_tag e;
            e.id = i;
            e.stat = 1;
            e.atm[0] = NOW - 60 + i;
            queue.push_back(e);
        }
    }
    // Reads one channel's failed counter from a fresh snapshot; the tests use index 0 for mail and
    // 1 for SMS.
    uint64_t failed(int channel) {
        return health.snapshot(ted(), {}).deliveries[static_cast<size_t>(channel)][VYSLEDEK_FAILED];
    }
    // Returns the whole failed-delivery line for the channel without its line end, or an empty
    // string when the metrics text lacks it, so a missing line fails the comparison instead of the
    // search.
    std::string metric_line(const char* channel) {
        const std::string text = metrics_text(health.snapshot(ted(), {}), 0);
        const std::string key =
            std::string("tervana_deliveries_total{channel=\"") + channel + "\",outcome=\"failed\"} ";
        const size_t at = text.find(key);
        return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
    }
};

TEST_F(DigestCount, AFailedMailDigestCountsOnce) {
    MailDispatcher posta(sluzby.services, 1, 2);  // more than two alarms for one address: a digest
    events(fronta_mail, 5);
    // The failing scripts write to standard error; capturing it keeps the test output quiet, and
    // the captured text is dropped.
    testing::internal::CaptureStderr();
    const std::string out = capture_stdout([&] { posta.pass(); });
    testing::internal::GetCapturedStderr();
    ASSERT_NE(out.find("Flood: mail digest to anna@example.test holds 5 alarm events\n"), std::string::npos) << out;
    EXPECT_EQ(posta.retries(), 5u) << "each alarm waits for its next attempt";
    EXPECT_EQ(failed(0), 1u) << "one digest, one attempt";
    EXPECT_EQ(metric_line("mail"), "tervana_deliveries_total{channel=\"mail\",outcome=\"failed\"} 1");
    EXPECT_EQ(health.snapshot(ted(), {}).hours.back()[VYSLEDEK_FAILED], 1u) << "the chart counts it once too";
}

TEST_F(DigestCount, AFailedSmsDigestCountsOnce) {
    SmsDispatcher sms(sluzby.services, 2, 60);
    events(fronta_sms, 5);
    testing::internal::CaptureStderr();
    const std::string out = capture_stdout([&] { sms.pass(); });
    testing::internal::GetCapturedStderr();
    // All five waiting alarms go into one digest, yet the SMS channel still counts a single
    // failure.
    ASSERT_NE(out.find("Flood: SMS digest to +420601 holds 5 of 5 waiting alarms\n"), std::string::npos) << out;
    EXPECT_EQ(failed(1), 1u);
    EXPECT_EQ(metric_line("sms"), "tervana_deliveries_total{channel=\"sms\",outcome=\"failed\"} 1");
}

}  // namespace
