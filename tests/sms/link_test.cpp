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
#include "notifier/sms/prikazy.h"
#include "notifier/tervana.h"
#include "test_services.h"
#include "testutil.h"

// The lines waiting for the main loop, joined by "|"; `vezmi` takes them as
// the main loop does.
static std::string rcv(bool vezmi = true) {
    MutexLock lock(data_mutex);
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

// The reader wakes whoever it was given once per line that waits, after the
// line is there to take; a dropped line wakes nobody.
TEST(Linka, EachWaitingLineCallsLineReady) {
    reset_state();
    SkladaniRadku l;
    std::vector<std::string> seen;  // what waited at each call
    l.line_ready = [&seen] { seen.push_back(rcv(false)); };
    const std::string a = "one\ntw";
    prijmi_bajty(l, a.data(), a.size());
    EXPECT_EQ(seen, std::vector<std::string>({"one"}));
    const std::string b = "o\n\n";
    prijmi_bajty(l, b.data(), b.size());
    EXPECT_EQ(seen, std::vector<std::string>({"one", "one|two", "one|two|"}));
    const std::string dlouhy = std::string(MAX_RADEK + 1, 'x') + "\n";
    capture_stdout([&] { prijmi_bajty(l, dlouhy.data(), dlouhy.size()); });
    EXPECT_EQ(seen.size(), 3u);
    // A stalled line dropped before its line feed wakes nobody either.
    const std::string c = "half";
    capture_stdout([&] {
        prijmi_bajty(l, c.data(), c.size(), 0);
        const std::string konec = "\n";
        prijmi_bajty(l, konec.data(), konec.size(), LINE_STALL_US);
    });
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(rcv(), "one|two|");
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
    MutexLock lock(data_mutex);
    ASSERT_EQ(data_rcv.size(), MAX_CEKAJICICH_RADKU);
    EXPECT_EQ(data_rcv.front(), "5");
    EXPECT_EQ(data_rcv.back(), std::to_string(MAX_CEKAJICICH_RADKU + 4));
}

TEST(Linka, ServerLinesReachTheMainLoopAndAClosedLinkDropsThePartialLine) {
    reset_state();
    konec_spojeni(data_buf);
    int port = 0;
    const int server = listening_socket(port);

    MyTcpClient k;
    k.Init("127.0.0.1", port);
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

// A line the server leaves incomplete holds back the history query only
// until 10 s after its first byte: then it is dropped with one line, and so
// is its rest when that comes late.
TEST(Linka, ALineNotCompletedWithin10SecondsIsDropped) {
    const int64_t T = 1000 * 1000 * 1000;
    const int64_t S = 1000 * 1000;
    struct Krok {
        int64_t at;          // microseconds after T
        bool read_step;      // a read step with nothing read (else: the chunk arrives)
        std::string chunk;
        std::string rcv;
        bool readok;
        std::string out;
    };
    const std::string zahozen = "Link: a line of the server not completed within 10 s was dropped\n";
    struct Case {
        const char* name;
        std::vector<Krok> kroky;
    } cases[] = {
        {"silence after half a line",
         {{0, false, "{\"d\":[", "", false, ""},
          {10 * S - 1, true, "", "", false, ""},
          {10 * S, true, "", "", true, zahozen},
          {11 * S, true, "", "", true, ""},
          {12 * S, false, "{\"d\":[]}\n", "", true, ""},
          {13 * S, false, "next\n", "next", true, ""}}},
        {"the age counts from the first byte, not the last",
         {{0, false, "a", "", false, ""},
          {9 * S, false, "b", "", false, ""},
          {10 * S, false, "c\nd\n", "d", true, zahozen}}},
        {"a line completed in time arrives; the next one has its own 10 s",
         {{0, false, "ab", "", false, ""},
          {9 * S, false, "c\nx", "abc", false, ""},
          {18 * S, true, "", "", false, ""},
          {19 * S - 1, false, "y\n", "xy", true, ""}}},
        {"without a partial line nothing is dropped",
         {{0, false, "one\n", "one", true, ""}, {60 * S, true, "", "", true, ""}}},
    };
    for (const Case& c : cases) {
        reset_state();
        SkladaniRadku l;
        for (const Krok& k : c.kroky) {
            const std::string out = capture_stdout([&] {
                if (k.read_step)
                    drop_stalled_line(l, T + k.at);
                else
                    prijmi_bajty(l, k.chunk.data(), k.chunk.size(), T + k.at);
            });
            EXPECT_EQ(out, k.out) << c.name << " at " << k.at;
            EXPECT_EQ(rcv(), k.rcv) << c.name << " at " << k.at;
            EXPECT_EQ(readok, k.readok) << c.name << " at " << k.at;
        }
    }
}

// The project identifier may hold "&" or a blank: the acknowledge command
// carries it encoded, so the server reads the same identifier and the
// command's other fields.
TEST(Linka, AcknowledgeCommandCarriesTheProjectIdEncoded) {
    TestServices sluzby;
    reset_state();
    int port = 0;
    const int server = listening_socket(port);
    tcps.NastavUkonceni(false);
    tcps.Init("127.0.0.1", port);
    projectID = "Plant A&B 2";

    PendingAcks acks;
    capture_stdout([&] { execute_sms_command(sluzby.services, acks, "ACK:17", 3, "+420601"); });
    int c = accept(server, nullptr, nullptr);
    std::string prijato;
    char buf[256];
    for (int i = 0; i < 100 && prijato.find('\x03') == std::string::npos; i++) {
        const ssize_t n = recv(c, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) prijato.append(buf, static_cast<size_t>(n));
        else MySleep(0, 10 * 1000 * 1000);
    }
    EXPECT_EQ(prijato, "t=11&prj=Plant%20A%26B%202&id=17&userID=3&ackText=ACK_SMS\x03");
    EXPECT_EQ(urldecode("Plant%20A%26B%202"), projectID);
    close(c);
    tcps.NastavUkonceni(true);
    tcps.Stop();
    tcps.Disconnect();
    tcps.NastavUkonceni(false);
    close(server);
}
