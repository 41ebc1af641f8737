#include "knihovny/proces.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "notifier/time_limits.h"
#include "testutil.h"

namespace {

// The hexadecimal mask of the "Name:\tmask" line of /proc/<pid>/status.
std::string maska(const std::string& status, const std::string& jmeno) {
    const size_t i = status.find("\n" + jmeno + ":\t");
    if (i == std::string::npos) return "missing";
    const size_t od = i + jmeno.size() + 3;
    return status.substr(od, status.find('\n', od) - od);
}

// Descriptor number -> target, from the output of `ls -l /proc/self/fd`
// ("... 3 -> /proc/123/fd").
std::map<int, std::string> deskriptory(const std::string& vypis_ls) {
    std::map<int, std::string> r;
    std::istringstream radky(vypis_ls);
    std::string radek;
    while (std::getline(radky, radek)) {
        const size_t sipka = radek.find(" -> ");
        if (sipka == std::string::npos) continue;
        const size_t mezera = radek.rfind(' ', sipka - 1);
        r[std::stoi(radek.substr(mezera + 1, sipka - mezera - 1))] = radek.substr(sipka + 4);
    }
    return r;
}

// Whether `cesta` is /proc/<number>/fd.
bool slozka_deskriptoru(const std::string& cesta) {
    const std::string zacatek = "/proc/", konec = "/fd";
    if (cesta.size() <= zacatek.size() + konec.size() || cesta.compare(0, zacatek.size(), zacatek) != 0 ||
        cesta.compare(cesta.size() - konec.size(), konec.size(), konec) != 0)
        return false;
    const std::string cislo = cesta.substr(zacatek.size(), cesta.size() - zacatek.size() - konec.size());
    return cislo.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

// The workers that start children block the stop signals and the service
// ignores the broken-pipe signal; meanwhile other threads hold descriptors
// that are not close-on-exec. A child must start clean all the same: no
// signal blocked or ignored (so `kill` ends a hung sender) and nothing open
// beyond its standard streams.
TEST(SpustProgram, ChildStartsWithDefaultSignalsAndOnlyTheStandardStreams) {
    struct sigaction ignoruj = {}, puvodni_pipe;
    ignoruj.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignoruj, &puvodni_pipe);
    const std::string soubor = temp_dir() + "/held";
    write_file(soubor, "x");
    const int drzeny = open(soubor.c_str(), O_RDONLY);  // deliberately not close-on-exec
    ASSERT_GE(drzeny, 0);
    const int vysoky = dup2(drzeny, 57);
    ASSERT_EQ(vysoky, 57);

    std::string status, fd;
    bool spusteno = false;
    std::thread worker([&] {
        sigset_t blokovane;
        sigemptyset(&blokovane);
        sigaddset(&blokovane, SIGTERM);
        sigaddset(&blokovane, SIGINT);
        sigaddset(&blokovane, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &blokovane, nullptr);
        spusteno = spust_program("/bin/cat", {"/proc/self/status"}, nullptr, &status).ok() &&
                   spust_program("/bin/ls", {"-l", "/proc/self/fd"}, nullptr, &fd).ok();
    });
    worker.join();
    close(drzeny);
    close(vysoky);
    sigaction(SIGPIPE, &puvodni_pipe, nullptr);

    ASSERT_TRUE(spusteno);
    EXPECT_EQ(maska(status, "SigBlk"), "0000000000000000") << status;
    EXPECT_EQ(maska(status, "SigIgn"), "0000000000000000") << status;

    const std::map<int, std::string> otevrene = deskriptory(fd);
    for (int standardni : {0, 1, 2}) EXPECT_EQ(otevrene.count(standardni), 1u) << fd;
    EXPECT_EQ(otevrene.at(0), "/dev/null");
    EXPECT_NE(otevrene.at(1).find("pipe:"), std::string::npos) << fd;
    // Beyond those only the listing's own handle of the folder it lists.
    for (const auto& [cislo, cil] : otevrene) {
        if (cislo > 2) {
            EXPECT_TRUE(slozka_deskriptoru(cil)) << cislo << " -> " << cil;
        }
    }
    EXPECT_EQ(fd.find(soubor), std::string::npos) << fd;
}

namespace {

using std::chrono::milliseconds;

// Runs `skript` with /bin/sh and returns how it ended; what the run wrote to
// our standard error lands in `chyby`.
RunResult sh(const std::string& skript, std::string* chyby = nullptr, milliseconds limit = std::chrono::seconds(20),
             size_t radky_chyb = 0, const std::string* vstup = nullptr, std::string* vystup = nullptr) {
    testing::internal::CaptureStderr();
    RunResult r = spust_program("/bin/sh", {"-c", skript}, vstup, vystup, limit, radky_chyb);
    const std::string zachyceno = testing::internal::GetCapturedStderr();
    if (chyby) *chyby = zachyceno;
    return r;
}

double sekund_od(std::chrono::steady_clock::time_point zacatek) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - zacatek).count();
}

// A process that has been reaped is gone; one that was left a zombie still
// answers signal 0.
bool sklizen(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Gone or a zombie (an orphan is reaped by whoever adopted it, in its time).
bool ukoncen(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t zavorka = stat.rfind(')');
    return stat.empty() || (zavorka != std::string::npos && stat.substr(zavorka + 2, 1) == "Z");
}

template <class F>
bool do_peti_sekund(F podminka) {
    for (int i = 0; i < 500; i++) {
        if (podminka()) return true;
        usleep(10000);
    }
    return podminka();
}

pid_t pid_ze_souboru(const std::string& cesta) {
    for (int i = 0; i < 500 && read_file(cesta).empty(); i++) usleep(10000);
    return static_cast<pid_t>(std::stol(read_file(cesta)));
}

}  // namespace

// Every way a run can end, and the line the console gets for it.
TEST(SpustProgram, ReportsHowTheChildEnded) {
    const std::string dir = temp_dir();
    const std::string neni_program = dir + "/data.txt";
    write_file(neni_program, "not a program\n");
    chmod(neni_program.c_str(), 0644);
    struct Case {
        std::string program;
        std::vector<std::string> args;
        RunResult::Outcome outcome;
        int code;
        std::string popis;
    } cases[] = {
        {"/bin/sh", {"-c", "exit 0"}, RunResult::exited, 0, "exit status 0"},
        {"/bin/sh", {"-c", "exit 75"}, RunResult::exited, 75, "exit status 75"},
        {"/bin/sh", {"-c", "kill -TERM $$"}, RunResult::killed_by_signal, SIGTERM, "killed by signal 15 (SIGTERM)"},
        {"/bin/sh", {"-c", "kill -KILL $$"}, RunResult::killed_by_signal, SIGKILL, "killed by signal 9 (SIGKILL)"},
        {dir + "/missing", {}, RunResult::not_started, ENOENT,
         "cannot start " + dir + "/missing: No such file or directory"},
        {neni_program, {}, RunResult::not_started, EACCES, "cannot start " + neni_program + ": Permission denied"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        const RunResult r = spust_program(c.program, c.args, nullptr, nullptr);
        const std::string chyby = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.outcome, c.outcome) << c.popis;
        EXPECT_EQ(r.code, c.code) << c.popis;
        EXPECT_EQ(r.ok(), c.popis == "exit status 0");
        EXPECT_EQ(r.popis(), c.popis);
        if (c.outcome == RunResult::not_started) {
            EXPECT_EQ(chyby, "Cannot start " + c.popis.substr(13) + "\n");
        }
    }

    RunResult limit;
    limit.outcome = RunResult::timed_out;
    limit.limit = std::chrono::seconds(60);
    EXPECT_EQ(limit.popis(), "killed after 60 s");
    limit.stderr_tail = "msmtp: no answer";
    EXPECT_EQ(limit.popis(), "killed after 60 s: msmtp: no answer");
    EXPECT_FALSE(limit.ok());
}

// A child still running at its time limit is stopped and reaped, also when
// it ignores SIGTERM, when it never reads the input we have for it, and when
// what it started holds its pipes open.
TEST(SpustProgram, ChildOverItsLimitIsKilledAndReaped) {
    const std::string dir = temp_dir();
    const std::string velky_vstup(1 << 20, 'x');
    struct Case {
        std::string skript;
        const std::string* vstup;
        bool vnuk;  // the script started a grandchild that holds the pipes
    } cases[] = {
        {"echo $$ > '" + dir + "/pid'; exec sleep 30", nullptr, false},
        {"trap '' TERM; echo $$ > '" + dir + "/pid'; sleep 30", nullptr, false},
        {"echo $$ > '" + dir + "/pid'; exec sleep 30", &velky_vstup, false},
        {"sleep 30 & echo $! > '" + dir + "/vnuk'; echo $$ > '" + dir + "/pid'; echo started >&2; wait", nullptr,
         true},
    };
    for (const Case& c : cases) {
        std::remove((dir + "/pid").c_str());
        std::remove((dir + "/vnuk").c_str());
        std::string vystup, chyby;
        const auto zacatek = std::chrono::steady_clock::now();
        const RunResult r = sh(c.skript, &chyby, milliseconds(300), 1, c.vstup, &vystup);
        const double trvani = sekund_od(zacatek);
        EXPECT_EQ(r.outcome, RunResult::timed_out) << c.skript << ": " << r.popis();
        EXPECT_FALSE(r.ok());
        // SIGTERM at 0.3 s, SIGKILL two seconds later at the latest.
        EXPECT_LT(trvani, 10) << c.skript;
        const pid_t pid = pid_ze_souboru(dir + "/pid");
        EXPECT_TRUE(sklizen(pid)) << c.skript << ": the child was left a zombie or running";
        if (c.vnuk) {
            EXPECT_EQ(r.popis(), "killed after 300 ms: started");
            const pid_t vnuk = pid_ze_souboru(dir + "/vnuk");
            EXPECT_TRUE(do_peti_sekund([&] { return ukoncen(vnuk); })) << "the grandchild was stopped as well";
            kill(vnuk, SIGKILL);
        } else {
            EXPECT_EQ(r.popis(), "killed after 300 ms");
        }
    }
}

// A child that ends while what it started keeps its pipes open is not
// waited for beyond its own end: its status and its output are there.
TEST(SpustProgram, GrandchildHoldingThePipesDoesNotHoldTheCaller) {
    const std::string dir = temp_dir();
    std::string vystup, chyby;
    const auto zacatek = std::chrono::steady_clock::now();
    const RunResult r = sh("echo out; echo 'err line' >&2; sleep 30 & echo $! > '" + dir + "/vnuk'; exit 3", &chyby,
                           std::chrono::seconds(20), 1, nullptr, &vystup);
    const double trvani = sekund_od(zacatek);
    kill(pid_ze_souboru(dir + "/vnuk"), SIGKILL);
    EXPECT_EQ(r.outcome, RunResult::exited);
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.popis(), "exit status 3: err line");
    EXPECT_EQ(vystup, "out\n");
    EXPECT_EQ(chyby, "err line\n");
    EXPECT_LT(trvani, 10) << "waited for the grandchild";
}

// The last lines of standard error are kept as asked (blank lines skipped,
// control characters blanked, a long line cut), while every byte still
// reaches our own standard error.
TEST(SpustProgram, LastLinesOfStandardErrorAreKeptAndPassedThrough) {
    const std::string dlouhy(5000, 'y');
    const std::string skript = "printf 'first\\n\\n  \\nsecond\\r\\n' >&2; printf 'third\\tpart\\033[0m' >&2; exit 69";
    const std::string zapsano = "first\n\n  \nsecond\r\nthird\tpart\033[0m";
    struct Case {
        std::string skript, zapsano;
        size_t radky;
        std::string tail;
    } cases[] = {
        {skript, zapsano, 0, ""},
        {skript, zapsano, 1, "third part [0m"},
        {skript, zapsano, 2, "second; third part [0m"},
        {skript, zapsano, 9, "first; second; third part [0m"},
        {"printf '%s\\n' " + dlouhy + " >&2; exit 69", dlouhy + "\n", 1, dlouhy.substr(0, 1000)},
        {"exit 69", "", 1, ""},
    };
    for (const Case& c : cases) {
        std::string chyby;
        const RunResult r = sh(c.skript, &chyby, std::chrono::seconds(20), c.radky);
        EXPECT_EQ(r.code, 69);
        EXPECT_EQ(r.stderr_tail, c.tail) << c.radky;
        EXPECT_EQ(r.popis(), "exit status 69" + (c.tail.empty() ? "" : ": " + c.tail));
        EXPECT_EQ(chyby, c.zapsano) << c.radky;
    }
}

// Children run side by side (the parallel mail senders) write their standard
// error a few bytes at a time; ours gets each of their lines whole.
TEST(SpustProgram, StandardErrorOfChildrenSideBySideKeepsItsLines) {
    testing::internal::CaptureStderr();
    auto dite = [](char znak) {
        const std::string z(1, znak);
        spust_program("/bin/sh",
                      {"-c", "for i in 1 2 3 4 5 6; do printf " + z + " >&2; sleep 0.02; done; printf '\\n' >&2"},
                      nullptr, nullptr, std::chrono::seconds(20), 1);
    };
    std::thread a(dite, 'a');
    std::thread b(dite, 'b');
    a.join();
    b.join();
    const std::string zapsano = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(zapsano == "aaaaaa\nbbbbbb\n" || zapsano == "bbbbbb\naaaaaa\n") << zapsano;
}

// Input, output and standard error are served together: a child that
// answers its input as it reads it, and fills standard error meanwhile,
// would hang a caller that wrote all its input first.
TEST(SpustProgram, LargeInputOutputAndStandardErrorTogether) {
    std::string vstup;
    for (int i = 0; vstup.size() < (1u << 20); i++) vstup += "line " + std::to_string(i) + "\n";
    std::string vystup, chyby;
    const RunResult r = sh("head -c 300000 /dev/zero | tr '\\0' e >&2; echo >&2; cat; echo done >&2", &chyby,
                           std::chrono::seconds(20), 1, &vstup, &vystup);
    EXPECT_TRUE(r.ok()) << r.popis();
    EXPECT_EQ(r.stderr_tail, "done");
    // The input is a little over the output's bound: what is over is dropped.
    ASSERT_GT(vstup.size(), CHILD_OUTPUT_MAX);
    EXPECT_EQ(vystup.size(), CHILD_OUTPUT_MAX);
    EXPECT_TRUE(vystup == vstup.substr(0, CHILD_OUTPUT_MAX));
    EXPECT_EQ(r.stdout_dropped, vstup.size() - CHILD_OUTPUT_MAX);
    EXPECT_TRUE(chyby == std::string(300000, 'e') + "\ndone\n") << chyby.size();

    // A child that reads none of its input ends all the same. (Writing to
    // its closed input raises the broken-pipe signal, which the service
    // ignores.)
    struct sigaction ignoruj = {}, puvodni;
    ignoruj.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignoruj, &puvodni);
    const RunResult nic = sh("exit 4", nullptr, std::chrono::seconds(20), 0, &vstup, &vystup);
    sigaction(SIGPIPE, &puvodni, nullptr);
    EXPECT_EQ(nic.popis(), "exit status 4");
}

// Standard output is kept up to CHILD_OUTPUT_MAX; the rest is read and
// counted, so a child that writes without end still ends by itself instead
// of blocking on a full pipe until its time limit.
TEST(SpustProgram, StandardOutputIsKeptUpToItsBoundAndTheRestDrained) {
    const size_t mez = CHILD_OUTPUT_MAX;
    struct Case {
        size_t zapsano;
        size_t drzeno;
    } cases[] = {{0, 0}, {mez - 1, mez - 1}, {mez, mez}, {mez + 1, mez}, {5 * mez, mez}};
    for (const Case& c : cases) {
        std::string vystup = "old";
        const RunResult r = sh("head -c " + std::to_string(c.zapsano) + " /dev/zero | tr '\\0' o; echo done >&2",
                               nullptr, std::chrono::seconds(20), 1, nullptr, &vystup);
        EXPECT_EQ(r.outcome, RunResult::exited) << c.zapsano << ": " << r.popis();
        EXPECT_TRUE(r.ok()) << c.zapsano;
        EXPECT_EQ(r.stderr_tail, "done") << "the child did not get to its end";
        // (Compared whole, not printed: a mebibyte does not help.)
        EXPECT_EQ(vystup.size(), 3 + c.drzeno) << c.zapsano;
        EXPECT_TRUE(vystup == "old" + std::string(c.drzeno, 'o')) << c.zapsano;
        EXPECT_EQ(r.stdout_dropped, c.zapsano - c.drzeno) << c.zapsano;
    }
}

// The caller's stop flag ends a running child after the stop grace:
// SIGTERM, SIGKILL after the kill grace for one that ignores it, what it
// started with it, and the child is reaped. A flag set before the start
// starts nothing.
TEST(SpustProgram, StopFlagEndsTheChildWithinTheGrace) {
    const std::string dir = temp_dir();
    const double grace = std::chrono::duration<double>(CHILD_STOP_GRACE + CHILD_KILL_GRACE).count();
    struct Case {
        std::string skript;
        double do_konce;  // seconds from the flag to the return, at most
    } cases[] = {
        {"echo $$ > '" + dir + "/pid'; exec sleep 30", grace},
        {"trap '' TERM; echo $$ > '" + dir + "/pid'; sleep 30 & echo $! > '" + dir + "/vnuk'; wait", grace + 1.5},
        {"echo $$ > '" + dir + "/pid'; exec yes", grace},  // writes without end
    };
    for (const Case& c : cases) {
        std::remove((dir + "/pid").c_str());
        std::remove((dir + "/vnuk").c_str());
        std::atomic<bool> stop{false};
        const std::string vstup = "never ends";
        std::string vystup;
        RunResult r;
        std::thread beh([&] {
            testing::internal::CaptureStderr();
            r = spust_program("/bin/sh", {"-c", c.skript}, &vstup, &vystup, std::chrono::seconds(30), 0, &stop);
            testing::internal::GetCapturedStderr();
        });
        const pid_t pid = pid_ze_souboru(dir + "/pid");
        const auto zacatek = std::chrono::steady_clock::now();
        stop = true;
        beh.join();
        const double trvani = sekund_od(zacatek);
        EXPECT_EQ(r.outcome, RunResult::stopped) << c.skript << ": " << r.popis();
        EXPECT_EQ(r.popis(), "ended early: stop requested");
        EXPECT_FALSE(r.ok());
        EXPECT_LT(trvani, c.do_konce) << c.skript;
        EXPECT_TRUE(sklizen(pid)) << c.skript << ": the child was left a zombie or running";
        if (!read_file(dir + "/vnuk").empty()) {
            const pid_t vnuk = pid_ze_souboru(dir + "/vnuk");
            EXPECT_TRUE(do_peti_sekund([&] { return ukoncen(vnuk); })) << "the grandchild was left running";
            kill(vnuk, SIGKILL);
        }
    }

    // A child that ends on its own within the stop grace (a mail sender
    // saying goodbye to the relay) keeps its own outcome: what it did is done.
    {
        std::remove((dir + "/pid").c_str());
        std::atomic<bool> stop{false};
        std::string vystup;
        RunResult r;
        std::thread beh([&] {
            r = spust_program("/bin/sh", {"-c", "echo $$ > '" + dir + "/pid'; sleep 1; echo done"}, nullptr,
                              &vystup, std::chrono::seconds(30), 0, &stop);
        });
        pid_ze_souboru(dir + "/pid");
        stop = true;
        beh.join();
        EXPECT_EQ(r.outcome, RunResult::exited) << r.popis();
        EXPECT_TRUE(r.ok());
        EXPECT_EQ(vystup, "done\n");
    }

    std::atomic<bool> uz{true};
    testing::internal::CaptureStderr();
    const RunResult r = spust_program("/bin/sh", {"-c", "touch '" + dir + "/ran'"}, nullptr, nullptr,
                                      std::chrono::seconds(30), 0, &uz);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(r.outcome, RunResult::stopped);
    usleep(100000);
    EXPECT_EQ(access((dir + "/ran").c_str(), F_OK), -1) << "started after the stop";
}

// The child's time limit, the unit's stop timeout and its watchdog interval
// fit inside each other, and the unit file says what the code assumes.
TEST(TimeLimits, UnitFileMatchesTheServicesOwnLimits) {
    const std::string unit = read_file(std::string(TEST_SOURCE_DIR) + "/packaging/systemd/tervana-notifier.service");
    ASSERT_FALSE(unit.empty());
    auto sekund = [&unit](const std::string& klic) {
        std::smatch m;
        if (!std::regex_search(unit, m, std::regex("\n" + klic + "=([0-9]+)\n"))) return -1L;
        return std::stol(m[1]);
    };
    EXPECT_EQ(sekund("TimeoutStopSec"), STOP_TIMEOUT.count());
    EXPECT_EQ(sekund("WatchdogSec"), WATCHDOG_INTERVAL.count());
    const auto dite = CHILD_LIMIT + CHILD_KILL_GRACE + CHILD_REAP_LIMIT;
    EXPECT_LT(dite, STOP_GUARD);
    EXPECT_LT(STOP_GUARD, STOP_TIMEOUT);
    EXPECT_LT(STOP_TIMEOUT, WATCHDOG_INTERVAL);
    EXPECT_LT(dite, WATCHDOG_INTERVAL);
}
