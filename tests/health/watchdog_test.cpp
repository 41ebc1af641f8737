#include "notifier/health/watchdog.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "notifier/health/health.h"
#include "testutil.h"

namespace {

// A datagram socket standing in for systemd's notification socket.
class Watchdog : public ::testing::Test {
protected:
    ::Health health;
    ::Watchdog watchdog{health};
    void SetUp() override {
        reset_state();
        cesta = temp_dir() + "/notify";
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        ASSERT_LT(cesta.size(), sizeof a.sun_path);
        std::strcpy(a.sun_path, cesta.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
        unsetenv("WATCHDOG_USEC");
        unsetenv("WATCHDOG_PID");
        setenv("NOTIFY_SOCKET", cesta.c_str(), 1);
        // Whatever an earlier test left: every loop fresh and fed.
        health.start(HealthSettings(), 0);
        capture_stdout([this] { watchdog.pass(); });
        prijate();
    }
    void TearDown() override {
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
        unsetenv("WATCHDOG_PID");
        if (fd >= 0) close(fd);
        unlink(cesta.c_str());
        reset_state();
    }

    // The datagrams that arrived since the last call (sd_notify has sent
    // them when it returns).
    std::vector<std::string> prijate() {
        std::vector<std::string> r;
        char buf[4096];
        for (;;) {
            const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) break;
            r.emplace_back(buf, static_cast<size_t>(n));
        }
        return r;
    }

    using Texty = std::vector<std::string>;
    std::string cesta;
    int fd = -1;
};

void kazda_smycka_krome(::Health& health, int vynechana) {
    for (int s = 0; s < POCET_SMYCEK; s++)
        if (s != vynechana) health.loop_pass(static_cast<Smycka>(s));
}

TEST_F(Watchdog, ReadinessReloadAndStopAreEachOneDatagram) {
    watchdog.ready();
    EXPECT_EQ(prijate(), Texty{"READY=1"});
    watchdog.reloading();
    EXPECT_EQ(prijate(), Texty{"RELOADING=1"});
    watchdog.reloaded();
    EXPECT_EQ(prijate(), Texty{"READY=1"});
    watchdog.stopping();
    EXPECT_EQ(prijate(), Texty{"STOPPING=1"});
}

// The main loop hands over its line every pass; systemd hears only changes,
// and a line that could not be sent counts as not sent.
TEST_F(Watchdog, StatusGoesOutOnlyWhenTheLineChanged) {
    watchdog.status("polling; 0 queued; 0 retrying; link up");
    EXPECT_EQ(prijate(), Texty{"STATUS=polling; 0 queued; 0 retrying; link up"});
    watchdog.status("polling; 0 queued; 0 retrying; link up");
    EXPECT_EQ(prijate(), Texty{});
    watchdog.status("polling; 2 queued; 0 retrying; link up");
    EXPECT_EQ(prijate(), Texty{"STATUS=polling; 2 queued; 0 retrying; link up"});
    watchdog.status("polling; 0 queued; 0 retrying; link up");
    EXPECT_EQ(prijate(), Texty{"STATUS=polling; 0 queued; 0 retrying; link up"});

    unsetenv("NOTIFY_SOCKET");
    watchdog.status("polling; 0 queued; 0 retrying; link down");
    setenv("NOTIFY_SOCKET", cesta.c_str(), 1);
    watchdog.status("polling; 0 queued; 0 retrying; link down");
    EXPECT_EQ(prijate(), Texty{"STATUS=polling; 0 queued; 0 retrying; link down"});
}

// Fresh heartbeats feed the watchdog every pass, with or without an interval
// set (a process that runs under systemd without WatchdogSec).
TEST_F(Watchdog, FreshLoopsFeedItEveryPass) {
    for (const char* usec : {static_cast<const char*>(nullptr), "30000000"}) {
        if (usec) setenv("WATCHDOG_USEC", usec, 1);
        kazda_smycka_krome(health, -1);
        const std::string out = capture_stdout([&] {
            watchdog.pass();
            watchdog.pass();
        });
        EXPECT_EQ(prijate(), (Texty{"WATCHDOG=1", "WATCHDOG=1"})) << (usec ? usec : "no WATCHDOG_USEC");
        EXPECT_EQ(out, "");
    }
}

// The window is the interval systemd gave this process, 30 s otherwise: with
// 200 ms for this process every loop that missed it stops the feeding, with
// one console line, until it passes again (one line again).
TEST_F(Watchdog, ALoopThatMissedTheIntervalStopsTheFeeding) {
    setenv("WATCHDOG_USEC", "200000", 1);
    // Another process's interval: this one's window stays 30 s.
    setenv("WATCHDOG_PID", std::to_string(getpid() + 1).c_str(), 1);
    health.start(HealthSettings(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    capture_stdout([this] { watchdog.pass(); });
    EXPECT_EQ(prijate(), Texty{"WATCHDOG=1"}) << "the interval of another process was used";

    setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
    for (int stale = 0; stale < POCET_SMYCEK; stale++) {
        SCOPED_TRACE(thread_name(stale));
        health.start(HealthSettings(), 0);
        kazda_smycka_krome(health, -1);  // the link reader and the journal writer run
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kazda_smycka_krome(health, stale);
        std::string out = capture_stdout([&] {
            watchdog.pass();
            watchdog.pass();
        });
        EXPECT_EQ(prijate(), Texty{});
        EXPECT_EQ(out, "Watchdog: a loop has finished no pass for more than 0.2 s; systemd is not told the service is alive\n"
                       "Watchdog: " + std::string(thread_name(stale)) + " stuck for 0 s\n");
        // The status line names the thread that keeps the watchdog hungry.
        watchdog.status("polling; 0 queued; 0 retrying; link up");
        EXPECT_EQ(prijate(), Texty{"STATUS=polling; 0 queued; 0 retrying; link up; " + std::string(thread_name(stale)) +
                                   " stuck for 0 s"});

        health.loop_pass(static_cast<Smycka>(stale));
        out = capture_stdout([&] {
            watchdog.pass();
            watchdog.pass();
        });
        EXPECT_EQ(prijate(), (Texty{"WATCHDOG=1", "WATCHDOG=1"}));
        EXPECT_EQ(out, "Watchdog: every loop passes again, systemd is told the service is alive\n");
        watchdog.status("polling; 0 queued; 0 retrying; link up");
        EXPECT_EQ(prijate(), Texty{"STATUS=polling; 0 queued; 0 retrying; link up"});
    }
}

// A thread that does not run (the link reader without a connection, the
// journal writer without a journal) keeps nobody hungry; one that ended its
// run neither.
TEST_F(Watchdog, AThreadThatDoesNotRunIsNotWatched) {
    setenv("WATCHDOG_USEC", "200000", 1);
    health.start(HealthSettings(), 0);
    health.loop_pass(SMYCKA_LINKA);
    health.loop_idle(SMYCKA_LINKA);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (Smycka s : {SMYCKA_HLAVNI, SMYCKA_MAIL, SMYCKA_SMS, SMYCKA_ENDPOINT, THREAD_INBOX}) health.loop_pass(s);
    const std::string out = capture_stdout([this] { watchdog.pass(); });
    EXPECT_EQ(prijate(), Texty{"WATCHDOG=1"});
    EXPECT_EQ(out, "");
}

// Outside systemd nothing is sent, whatever the calls.
TEST_F(Watchdog, NothingIsSentWithoutNotifySocket) {
    unsetenv("NOTIFY_SOCKET");
    kazda_smycka_krome(health, -1);
    watchdog.ready();
    watchdog.status("polling; 1 queued; 0 retrying; link up");
    capture_stdout([this] { watchdog.pass(); });
    watchdog.reloading();
    watchdog.reloaded();
    watchdog.stopping();
    EXPECT_EQ(prijate(), Texty{});
}

}  // namespace
