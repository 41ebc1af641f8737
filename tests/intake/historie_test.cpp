#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <chrono>
#include <string>
#include <thread>

#include "knihovny/generalfce.h"
#include "notifier/intake/intake.h"
#include "notifier/tervana.h"
#include "test_services.h"
#include "testutil.h"

// A server that takes the connection and never answers holds the history
// request; a stop request ends it at once and without a failure line (the
// service is stopping, nothing failed).
TEST(DotazHistorie, StopEndsARequestThatWaitsForTheServer) {
    TestServices sluzby;
    reset_state();
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(server, 4), 0);
    socklen_t delka = sizeof a;
    getsockname(server, reinterpret_cast<sockaddr*>(&a), &delka);
    const std::string puvodni_port = https_port, puvodni_ca = https_cafile;
    https_port = std::to_string(ntohs(a.sin_port));
    https_cafile.clear();

    using hodiny = std::chrono::steady_clock;
    hodiny::time_point zastaveno;
    std::atomic<bool> skoncil{false};
    // Takes the connection, lets the request wait, then asks for the stop.
    // Should the stop go unnoticed, closing the connection after 8 s still
    // ends the request, so the test cannot hang.
    std::thread server_vlakno([&] {
        const int spojeni = accept(server, nullptr, nullptr);
        MySleep(0, 500 * 1000 * 1000);
        zastaveno = hodiny::now();
        konec = true;
        for (int i = 0; i < 80 && !skoncil; i++) MySleep(0, 100 * 1000 * 1000);
        close(spojeni);
    });

    testing::internal::CaptureStderr();
    History historie;
    capture_stdout([&] {
        priprav_https(historie);
        dotaz_historie(sluzby.services, historie);
    });
    const hodiny::time_point skonceno = hodiny::now();
    skoncil = true;
    const std::string chyby = testing::internal::GetCapturedStderr();
    server_vlakno.join();
    uvolni_https(historie);
    close(server);
    https_port = puvodni_port;
    https_cafile = puvodni_ca;
    konec = false;

    EXPECT_LT(skonceno - zastaveno, std::chrono::seconds(2));
    EXPECT_EQ(chyby, "");
}

namespace {

// The SCADA server's stand-in, for as long as the object lives.
struct Standin {
    std::string dir = temp_dir();
    int https = free_port(), link = free_port();
    pid_t pid = -1;
    Standin() {
        const std::string skript = std::string(TEST_SOURCE_DIR) + "/tools/scada_standin.py";
        const std::string h = std::to_string(https), l = std::to_string(link);
        pid = fork();
        if (pid == 0) {
            execlp("python3", "python3", skript.c_str(), "--https-port", h.c_str(), "--link-port", l.c_str(),
                   "--workdir", dir.c_str(), "--duration", "60", static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 200 && !std::filesystem::exists(dir + "/ready"); i++) MySleep(0, 50 * 1000 * 1000);
    }
    ~Standin() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    bool ready() const { return std::filesystem::exists(dir + "/ready"); }
};

}  // namespace

// A real query to the server's stand-in: the project identifier goes
// encoded, the start is the cursor less the overlap (the server answers
// what lies strictly after it), and link lines that arrived while the query ran stay waiting, in
// their order, for the next intake.
TEST(DotazHistorie, EncodesTheProjectIdAndKeepsTheLinkLinesThatArriveMeanwhile) {
    TestServices sluzby;
    reset_state();
    Standin scada;
    ASSERT_TRUE(scada.ready());
    const std::string puvodni_port = https_port, puvodni_ca = https_cafile;
    https_port = std::to_string(scada.https);
    https_cafile.clear();
    projectID = "Plant A&B 2";
    last_timestamp = 1700000000;
    last_timestamp_ms = 5;
    {
        MutexLock lock(data_mutex);
        data_rcv = {"{\"d\":[]}", "second", "third"};
    }
    testing::internal::CaptureStderr();
    capture_stdout([&] {
        History historie;
        priprav_https(historie);
        dotaz_historie(sluzby.services, historie);
        uvolni_https(historie);
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    https_port = puvodni_port;
    https_cafile = puvodni_ca;

    EXPECT_EQ(read_file(scada.dir + "/queries.log"),
              "t=30&prj=Plant%20A%26B%202&start=1699999990.4&limit=10000\n");
    MutexLock lock(data_mutex);
    EXPECT_EQ(data_rcv, std::deque<std::string>({"{\"d\":[]}", "second", "third"}));
}
