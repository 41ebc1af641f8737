#include "notifier/sms/link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "knihovny/generalfce.h"
#include "notifier/tervana.h"
#include "testutil.h"

// The lines waiting for the main loop, joined by "|"; `vezmi` takes them as
// the main loop does.
static std::string rcv(bool vezmi = true) {
    std::lock_guard<std::mutex> lock(data_mutex);
    std::string s;
    for (const std::string& r : data_rcv) s += (s.empty() ? "" : "|") + r;
    if (vezmi) data_rcv.clear();
    return s;
}

TEST(Linka, AssemblesLines) {
    struct Krok {
        bool konec_spojeni;  // the connection ends before the chunk
        std::string chunk;
        std::string rcv;
        bool readok;
    };
    struct Case {
        const char* name;
        std::vector<Krok> kroky;
    } cases[] = {
        {"two lines in one chunk: both wait, in order", {{false, "first\nsecond\n", "first|second", true}}},
        {"chunk ends mid-line",
         {{false, "{\"d\":", "", false}, {false, "[]}\n", "{\"d\":[]}", true}}},
        {"bytes after the last line feed wait",
         {{false, "one\ntw", "one", false}, {false, "o\n", "two", true}}},
        {"lines of several chunks wait together",
         {{false, "a\nb", "a", false}, {false, "\nc\n", "b|c", true}}},
        {"carriage return stays", {{false, "abc\r\n", "abc\r", true}}},
        {"zero byte stays", {{false, std::string("a\0b\n", 4), std::string("a\0b", 3), true}}},
        {"empty line", {{false, "x\n\n", "x|", true}}},
        {"connection end drops the partial line",
         {{false, "abc", "", false}, {true, "", "", true}, {false, "d\n", "d", true}}},
    };
    for (const Case& c : cases) {
        reset_state();
        SkladaniRadku l;
        for (const Krok& k : c.kroky) {
            if (k.konec_spojeni) konec_spojeni(l);
            prijmi_bajty(l, k.chunk.data(), k.chunk.size());
            EXPECT_EQ(rcv(), k.rcv) << c.name;
            EXPECT_EQ(readok, k.readok) << c.name;
        }
    }
}

// A server that never sends a line feed must not grow our memory, nor hold
// off the history query (which waits while a line is half received).
TEST(Linka, OverlongLineIsDroppedAndTheNextLineArrives) {
    reset_state();
    SkladaniRadku l;
    const std::string blok(64 * 1024, 'x');
    std::string out = capture_stdout([&] {
        for (size_t poslano = 0; poslano < 3 * MAX_RADEK; poslano += blok.size())
            prijmi_bajty(l, blok.data(), blok.size());
    });
    EXPECT_LT(l.radek.capacity(), blok.size());
    EXPECT_TRUE(readok);
    EXPECT_EQ(rcv(), "");
    EXPECT_EQ(out, "Link: a line of the server over 1048576 bytes was dropped\n");
    // The rest of the long line up to its line feed is dropped too.
    const std::string dalsi = "tail of the long line\n{\"d\":[]}\n";
    prijmi_bajty(l, dalsi.data(), dalsi.size());
    EXPECT_EQ(rcv(), "{\"d\":[]}");
    EXPECT_TRUE(readok);
    // A line of exactly the limit still arrives.
    const std::string presne = std::string(MAX_RADEK, 'y') + "\n";
    prijmi_bajty(l, presne.data(), presne.size());
    EXPECT_EQ(rcv().size(), MAX_RADEK);
}

// A server that sends lines faster than the main loop takes them must not
// grow our memory: the oldest go, with one console line, and the newest wait.
TEST(Linka, WaitingLinesAreBounded) {
    reset_state();
    SkladaniRadku l;
    std::string proud;
    for (size_t i = 0; i < MAX_CEKAJICICH_RADKU + 5; i++) proud += std::to_string(i) + "\n";
    const std::string out = capture_stdout([&] { prijmi_bajty(l, proud.data(), proud.size()); });
    EXPECT_EQ(out, "Link: more than 1000 lines wait for the main loop, the oldest are dropped\n");
    std::lock_guard<std::mutex> lock(data_mutex);
    ASSERT_EQ(data_rcv.size(), MAX_CEKAJICICH_RADKU);
    EXPECT_EQ(data_rcv.front(), "5");
    EXPECT_EQ(data_rcv.back(), std::to_string(MAX_CEKAJICICH_RADKU + 4));
}

TEST(Linka, ServerLinesReachTheMainLoopAndAClosedLinkDropsThePartialLine) {
    reset_state();
    konec_spojeni(data_buf);
    int server = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(server, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
    listen(server, 1);
    socklen_t delka = sizeof a;
    getsockname(server, reinterpret_cast<struct sockaddr*>(&a), &delka);

    MyTcpClient k;
    k.Init("127.0.0.1", ntohs(a.sin_port));
    ASSERT_EQ(k.SendBinary("ack\x03", 4), 4);
    int c = accept(server, nullptr, nullptr);
    const std::string odpoved = "{\"d\":[]}\n{\"d\"";
    ASSERT_EQ(write(c, odpoved.data(), odpoved.size()), ssize_t(odpoved.size()));

    // Wait for the partial line after the complete one; the deadline only
    // keeps a broken test from hanging.
    for (int i = 0; i < 30000 && !(rcv(false) == "{\"d\":[]}" && !readok); i++) MySleep(0, 1000 * 1000);
    ASSERT_EQ(rcv(false), "{\"d\":[]}");
    ASSERT_FALSE(readok);

    close(c);
    for (int i = 0; i < 30000 && k.IsConnected(); i++) MySleep(0, 1000 * 1000);
    ASSERT_FALSE(k.IsConnected());
    k.Stop();  // the reader has ended; joining it makes its last writes visible
    EXPECT_TRUE(readok);
    EXPECT_EQ(data_buf.radek, "");
    EXPECT_EQ(rcv(false), "{\"d\":[]}");
    close(server);
}
