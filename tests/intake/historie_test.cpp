#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "knihovny/generalfce.h"
#include "notifier/intake/intake.h"
#include "notifier/tervana.h"
#include "testutil.h"

// A server that takes the connection and never answers holds the history
// request; a stop request ends it at once and without a failure line (the
// service is stopping, nothing failed).
TEST(DotazHistorie, StopEndsARequestThatWaitsForTheServer) {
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
    capture_stdout([] {
        priprav_https();
        dotaz_historie();
    });
    const hodiny::time_point skonceno = hodiny::now();
    skoncil = true;
    const std::string chyby = testing::internal::GetCapturedStderr();
    server_vlakno.join();
    uvolni_https();
    close(server);
    https_port = puvodni_port;
    https_cafile = puvodni_ca;
    konec = false;

    EXPECT_LT(skonceno - zastaveno, std::chrono::seconds(2));
    EXPECT_EQ(chyby, "");
}
