#include "knihovny/tcpclient2.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "knihovny/debugerror.h"
#include "knihovny/generalfce.h"
#include "knihovny/socketfce.h"
#include "testutil.h"

// A listening socket on 127.0.0.1 at a free port. The test accepts the
// client's connection and talks to it with plain socket calls; the kernel
// completes the handshake, so the client connects before the test accepts.
struct Server {
    int fd = -1;
    int port = 0;
    explicit Server(bool posloucha = true) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
        if (posloucha) listen(fd, 4);
        socklen_t delka = sizeof a;
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &delka);
        port = ntohs(a.sin_port);
    }
    ~Server() { close(fd); }
    int prijmi() { return accept(fd, nullptr, nullptr); }
};

// Reads until `n` bytes have come or the peer has closed.
static std::string cti(int fd, size_t n) {
    std::string s;
    char buf[512];
    while (s.size() < n) {
        ssize_t r = read(fd, buf, std::min(sizeof buf, n - s.size()));
        if (r <= 0) break;
        s.append(buf, r);
    }
    return s;
}

static void posli(int fd, const std::string& s) {
    ASSERT_EQ(write(fd, s.data(), s.size()), ssize_t(s.size()));
}

// Waits for `podminka`; the deadline only keeps a broken test from hanging.
template <class F>
static bool dockej(F podminka) {
    for (int i = 0; i < 30000; i++) {
        if (podminka()) return true;
        MySleep(0, 1000 * 1000);
    }
    return podminka();
}

static std::string chybovy_radek(const std::string& zprava) {
    return "ERROR: " + zprava + " , in thread " +
           std::to_string(static_cast<unsigned long>(pthread_self())) + "\n";
}

// A client that records what its hooks receive. With `drz` set, the first
// received chunk parks the reader in its hook until Disconnect joins it.
class Klient final : public TcpClient2 {
public:
    ~Klient() {
        NastavUkonceni(true);
        Stop();
    }
    std::string binarni() { return vezmi(binarni_); }
    std::string text() { return vezmi(text_); }
    std::string znaky() { return vezmi(znaky_); }
    std::string bajty() { return vezmi(bajty_); }
    int priznaky_soketu() {
        MutexLock soket(mutexSock);
        return fcntl(sock, F_GETFD);
    }
    std::vector<int> vysledky() {
        std::lock_guard<std::mutex> l(m);
        return vysledky_;
    }

    std::atomic<int> cteni{0};  // AfterRead calls
    std::atomic<int> konce{0};  // AfterReaderEnd calls
    std::atomic<bool> drz{false};
    std::atomic<bool> drzi{false};

protected:
    void ZpracujPacket(int n, const unsigned char* b) override {
        pridej(binarni_, std::string(reinterpret_cast<const char*>(b), n));
        if (drz) {
            drzi = true;
            while (!stopping) MySleep(0, 1000 * 1000);
        }
    }
    void ZpracujPacket(const std::string& s) override { pridej(text_, s); }
    // A '!' would mark a text longer than one character.
    void ZpracujByte(const char* z) override {
        pridej(znaky_, std::string(1, z[0]) + (z[1] ? "!" : ""));
    }
    void ZpracujByte(uint8_t b) override { pridej(bajty_, std::string(1, char(b))); }
    void AfterRead(int r, const unsigned char*) override {
        if (r != 0) {
            std::lock_guard<std::mutex> l(m);
            vysledky_.push_back(r);
        }
        cteni++;
    }
    void AfterReaderEnd() override { konce++; }

private:
    std::string vezmi(const std::string& s) {
        std::lock_guard<std::mutex> l(m);
        return s;
    }
    void pridej(std::string& kam, const std::string& co) {
        std::lock_guard<std::mutex> l(m);
        kam += co;
    }
    std::mutex m;
    std::string binarni_, text_, znaky_, bajty_;
    std::vector<int> vysledky_;
};

// The idle close reads the clock through hodiny_us; the tests move it by hand.
static std::atomic<long long> cas_testu{0};
static void hodiny_testu(struct timeval* t) {
    long long us = cas_testu;
    t->tv_sec = us / 1000000;
    t->tv_usec = us % 1000000;
}

class TcpClient2Test : public testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);  // as the service does
        puvodni = hodiny_us;
        cas_testu = 1700000000LL * 1000000;
        hodiny_us = hodiny_testu;
    }
    void TearDown() override { hodiny_us = puvodni; }
    void (*puvodni)(struct timeval*) = nullptr;
};

TEST_F(TcpClient2Test, NobodyListensNothingIsSent) {
    Server s(false);
    Klient k;
    k.Init("127.0.0.1", s.port);
    int r = -9;
    EXPECT_EQ(capture_stdout([&] { r = k.SendBinary("x", 1); }), "");
    EXPECT_EQ(r, 0);
    EXPECT_FALSE(k.IsConnected());
    EXPECT_EQ(k.konce, 0);  // no reader was started
}

// The link stays open for minutes while the workers start children: they
// must not inherit it.
TEST_F(TcpClient2Test, SocketIsCloseOnExec) {
    Server s;
    Klient k;
    k.Init("127.0.0.1", s.port);
    ASSERT_EQ(k.SendBinary("x", 1), 1);
    const int f = k.priznaky_soketu();
    ASSERT_GE(f, 0);
    EXPECT_TRUE(f & FD_CLOEXEC);
}

TEST_F(TcpClient2Test, HostNameIsRefused) {
    Server s;
    Klient k;
    k.Init("localhost", s.port);
    int r = -9;
    EXPECT_EQ(capture_stdout([&] { r = k.SendBinary("x", 1); }),
              chybovy_radek("Na vstupu ma byt ip adresa.\n"));
    EXPECT_EQ(r, 0);
    EXPECT_FALSE(k.IsConnected());
}

TEST_F(TcpClient2Test, BytesArriveExactly) {
    Server s;
    Klient k;
    k.Init("127.0.0.1", s.port);
    std::string prikaz = std::string("t=11&prj=P\0&id=17", 17) + "\x03";
    ASSERT_EQ(k.SendBinary(prikaz.data(), prikaz.size()), int(prikaz.size()));
    EXPECT_TRUE(k.IsConnected());
    int c = s.prijmi();
    EXPECT_EQ(cti(c, prikaz.size()), prikaz);

    std::string data;
    for (int i = 0; i < 1300; i++) data += char(i * 7);  // every byte value, zero and line feed too
    posli(c, data);
    ASSERT_TRUE(dockej([&] { return k.bajty().size() >= data.size(); }));
    EXPECT_EQ(k.binarni(), data);
    EXPECT_EQ(k.text(), data);
    EXPECT_EQ(k.znaky(), data);  // each a one-character text
    EXPECT_EQ(k.bajty(), data);
    int soucet = 0;
    for (int n : k.vysledky()) {
        EXPECT_GT(n, 0);
        EXPECT_LE(n, 512);
        soucet += n;
    }
    EXPECT_EQ(soucet, int(data.size()));
    close(c);
}

TEST_F(TcpClient2Test, IdleCloseAfterFiveSecondsWithoutData) {
    Server s;
    Klient k;
    k.Init("127.0.0.1", s.port);
    ASSERT_EQ(k.SendBinary("x", 1), 1);
    int c = s.prijmi();
    EXPECT_EQ(cti(c, 1), "x");

    // Received data counts as activity.
    cas_testu += 4000000;
    posli(c, "a");
    ASSERT_TRUE(dockej([&] { return k.bajty() == "a"; }));
    cas_testu += 4000000;
    int n = k.cteni;
    ASSERT_TRUE(dockej([&] { return k.cteni >= n + 2; }));  // a whole read step saw the clock
    EXPECT_TRUE(k.IsConnected());

    cas_testu += 1000000;
    ASSERT_TRUE(dockej([&] { return k.konce == 1; }));
    EXPECT_FALSE(k.IsConnected());
    EXPECT_EQ(k.vysledky(), std::vector<int>{1});
    EXPECT_EQ(cti(c, 1), "");  // the server sees the close
    close(c);
}

TEST_F(TcpClient2Test, ServerCloseEndsTheReaderAndTheNextSendConnectsAgain) {
    Server s;
    Klient k;
    k.Init("127.0.0.1", s.port);
    ASSERT_EQ(k.SendBinary("a", 1), 1);
    int c = s.prijmi();
    EXPECT_EQ(cti(c, 1), "a");  // read first: unread data would make the close a reset
    close(c);
    ASSERT_TRUE(dockej([&] { return k.konce == 1; }));
    EXPECT_FALSE(k.IsConnected());
    EXPECT_EQ(k.vysledky(), std::vector<int>{-3});

    EXPECT_EQ(k.SendBinary("b", 1), 1);
    EXPECT_TRUE(k.IsConnected());
    c = s.prijmi();
    EXPECT_EQ(cti(c, 1), "b");
    close(c);
    ASSERT_TRUE(dockej([&] { return k.konce == 2; }));
}

TEST_F(TcpClient2Test, WriteToAClosedPeerReportsTheErrorAndDisconnects) {
    Server s;
    Klient k;
    k.drz = true;
    k.Init("127.0.0.1", s.port);
    ASSERT_EQ(k.SendBinary("a", 1), 1);
    int c = s.prijmi();
    EXPECT_EQ(cti(c, 1), "a");
    posli(c, "z");
    ASSERT_TRUE(dockej([&] { return bool(k.drzi); }));  // the reader cannot see the close now
    close(c);

    // The first write after the close may still be accepted by the kernel.
    int r = 1;
    std::string out = capture_stdout([&] {
        for (int i = 0; i < 100 && r > 0; i++) r = k.SendBinary("b", 1);
    });
    EXPECT_LT(r, 1);
    EXPECT_TRUE(out == chybovy_radek("SockWriteTimeout EPIPE") ||
                out == chybovy_radek("SockWriteTimeout jina chyba."))
        << out;
    EXPECT_FALSE(k.IsConnected());
    EXPECT_EQ(k.konce, 1);  // Disconnect joined the reader
}

TEST_F(TcpClient2Test, NothingIsWrittenAfterNastavUkonceni) {
    Server s;
    int c;
    {
        Klient k;
        k.Init("127.0.0.1", s.port);
        k.NastavUkonceni(true);
        EXPECT_EQ(k.SendBinary("a", 1), 0);
        c = s.prijmi();
    }
    EXPECT_EQ(cti(c, 1), "");  // closed without a byte
    close(c);
}

// Write ends for SockWriteTimeout; `druhy` is another descriptor to close
// afterwards, or -1.
static int roura(int& druhy) {
    int p[2];
    if (pipe(p) != 0) return -1;
    druhy = p[0];
    return p[1];
}
static int plna_roura(int& druhy) {
    int w = roura(druhy);
    fcntl(w, F_SETFL, O_NONBLOCK);
    std::string kus(4096, 'x');
    while (write(w, kus.data(), kus.size()) > 0) {
    }
    return w;
}
static int roura_bez_ctenare(int& druhy) {
    int w = roura(druhy);
    close(druhy);
    druhy = -1;
    return w;
}

TEST(SockWriteTimeout, ResultsAndErrorLines) {
    signal(SIGPIPE, SIG_IGN);  // as the service does
    struct Case {
        const char* name;
        int (*otevri)(int& druhy);
        int expected;
        const char* line;
    } cases[] = {
        {"whole length", roura, 3, nullptr},
        {"limit passes while the pipe stays full", plna_roura, -2, nullptr},
        {"bad descriptor", [](int&) { return -1; }, -1, "SockWriteTimeout EBADF"},
        {"no space", [](int&) { return open("/dev/full", O_WRONLY); }, -1,
         "SockWriteTimeout ENOSPC"},
        {"reader gone", roura_bez_ctenare, -1, "SockWriteTimeout EPIPE"},
        {"other error", [](int&) { return eventfd(0, 0); }, -1, "SockWriteTimeout jina chyba."},
    };
    for (const Case& c : cases) {
        int druhy = -1;
        int fd = c.otevri(druhy);
        int r = 0;
        std::string out = capture_stdout([&] { r = SockWriteTimeout(fd, "abc", 3, 0, 20000); });
        EXPECT_EQ(r, c.expected) << c.name;
        EXPECT_EQ(out, c.line ? chybovy_radek(c.line) : "") << c.name;
        if (fd >= 0) close(fd);
        if (druhy >= 0) close(druhy);
    }
}

TEST(DumpError, WritesTheLineWithTheThreadNumber) {
    EXPECT_EQ(capture_stdout([] { DumpError("SockRead EIO"); }), chybovy_radek("SockRead EIO"));
    EXPECT_EQ(capture_stdout([] { DumpError("Nelze vytvorit soket\n", 24); }),
              chybovy_radek("Nelze vytvorit soket\n"));  // the number is not printed
}
