#include "notifier/control/fcgi.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "knihovny/generalfce.h"
#include "knihovny/jsonfce.h"
#include "knihovny/konzole.h"
#include "notifier/tervana.h"
#include "testutil.h"

namespace {

const std::string CHYBA = "\n{\"s\":0, \"err\":\"Failed to parse JSON\"}";

// Runs the request handling on `telo` and returns the reply; `log` gets what
// it printed.
FcgiOdpoved zpracuj(const std::string& telo, std::string& log, bool oriznute = false) {
    FcgiOdpoved o;
    log = capture_stdout([&] {
        o = fcgi_zpracuj(telo, oriznute);
        vypis_flush();
    });
    return o;
}

std::vector<_sms_raw> fronta() {
    std::lock_guard<std::mutex> lock(data_mutex);
    return {fronta_sms_raw.begin(), fronta_sms_raw.end()};
}

void nastav_last_sms(int64_t timestamp, const std::string& from, const std::string& text) {
    std::lock_guard<std::mutex> lock(data_mutex);
    last_sms.timestamp = timestamp;
    last_sms.from = from;
    last_sms.text = text;
    last_sms.path = "/org/modem/sms/1";
}

}  // namespace

TEST(Urldecode, DecodesQueryStrings) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a%2Bb+c", "a+b c"},
        {"100%25", "100%"},
        {"%zz", "z"},
        {"x%4", "x"},
        {"abc%", "abc"},
        {"%4a%4A", "JJ"},
        {"%%41", "41"},
        {"%+x", "x"},
        {"a%00b", std::string("a\0b", 3)},
        {"%C3%A9", "\xC3\xA9"},
        {"t=54&x=1", "t=54&x=1"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(urldecode(c.in), c.out) << c.in;
}

TEST(FcgiZpracuj, SmsRequestIsQueuedForTheSmsWorker) {
    struct Case {
        std::string telo, number, text;
    } cases[] = {
        {R"({"t":50,"number":"+420123456789","text":"Hello"})", "+420123456789", "Hello"},
        {R"({"t":50})", "", ""},
        {R"({"t":50,"number":420123,"text":null})", "420123", ""},
    };
    for (const Case& c : cases) {
        reset_state();
        std::string log;
        FcgiOdpoved o = zpracuj(c.telo, log);
        EXPECT_EQ(o.text, "\n{\"s\":1,\"r\":50}\n") << c.telo;
        EXPECT_TRUE(o.typ);
        EXPECT_EQ(log, "POST DATA: " + c.telo + "\nFCGI Request protocol 50 (Send SMS)\n");
        std::vector<_sms_raw> q = fronta();
        ASSERT_EQ(q.size(), 1u) << c.telo;
        EXPECT_EQ(q[0].number, c.number);
        EXPECT_EQ(q[0].text, c.text);
        EXPECT_EQ(q[0].from_ip, "127.0.0.1");
        EXPECT_EQ(q[0].from_port, -1);
    }
}

TEST(FcgiZpracuj, NotificationSwitchAndLastSms) {
    reset_state();
    std::string log;
    FcgiOdpoved o = zpracuj(R"({"t":55})", log);
    EXPECT_EQ(o.text, "\n{\"r\":55,\"s\":1}\n");
    EXPECT_EQ(log, "POST DATA: {\"t\":55}\nRequest protocol 55 (Disable notification)\n"
                   "Response: {\"r\":55,\"s\":1}\n\n");
    EXPECT_TRUE(disable_notification);

    o = zpracuj(R"({"t":56})", log);
    EXPECT_EQ(o.text, "\n{\"r\":56,\"s\":1}\n");
    EXPECT_EQ(log, "POST DATA: {\"t\":56}\nRequest protocol 56 (Enable notification)\n"
                   "Response: {\"r\":56,\"s\":1}\n\n");
    EXPECT_FALSE(disable_notification);

    const std::string pred_prvni = "{\"r\":54,\"s\":1,\"d\":{\"Timestamp\":0,\"From\":\"\",\"Text\":\"\"}}\n";
    o = zpracuj(R"({"t":54})", log);
    EXPECT_EQ(o.text, "\n" + pred_prvni);
    EXPECT_TRUE(o.typ);
    EXPECT_EQ(log, "POST DATA: {\"t\":54}\nRequest protocol 54 (Read last receive SMS)\nResponse: " + pred_prvni +
                       "\n");

    nastav_last_sms(1700000000, "+420603", "ACK:17");
    o = zpracuj("{\"t\":54}\0ignored", log);
    EXPECT_EQ(o.text, "\n{\"r\":54,\"s\":1,\"d\":{\"Timestamp\":1700000000,\"From\":\"+420603\",\"Text\":\"ACK:17\"}}\n");
    EXPECT_TRUE(fronta().empty());
}

// The reply to type 54 is valid JSON whose texts decode back to the received
// ones; a byte that is no valid UTF-8 becomes U+FFFD.
TEST(FcgiZpracuj, LastSmsTextsAreJsonStrings) {
    struct Case {
        std::string text, decoded;
    } cases[] = {
        {"say \"hi\"", "say \"hi\""},
        {"C:\\path\\", "C:\\path\\"},
        {"line\r\nnext\ttab\b\f", "line\r\nnext\ttab\b\f"},
        {std::string("nul\0\x01\x1f\x7f", 7), std::string("nul\0\x01\x1f\x7f", 7)},
        {"\xC5\xBEluva \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC5\xBEluva \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"bad \xFF \xC3 \xED\xA0\x80 \xC0\xAF end", "bad \xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD "
                                                    "\xEF\xBF\xBD\xEF\xBF\xBD end"},
        {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        reset_state();
        nastav_last_sms(42, "+49 \"170\"\\1", c.text);
        std::string log;
        FcgiOdpoved o = zpracuj(R"({"t":54})", log);
        ASSERT_EQ(o.text.substr(0, 1), "\n");
        Json::Value root;
        std::string chyby;
        ASSERT_TRUE(json_nacti(o.text.substr(1), root, chyby)) << chyby << o.text;
        EXPECT_EQ(root["d"]["Timestamp"].asInt(), 42);
        EXPECT_EQ(root["d"]["From"].asString(), "+49 \"170\"\\1");
        EXPECT_EQ(root["d"]["Text"].asString(), c.decoded) << o.text;
        EXPECT_EQ(root["r"].asInt(), 54);
    }
}

TEST(FcgiZpracuj, BadBodiesGetTheFailureReplyAndChangeNothing) {
    const char* cases[] = {
        "garbage", "", "{\"t\":", "[50]", "54", "\"t\"", "null",
        R"({"t":"50"})", R"({"t":[50]})", R"({"t":{"v":50}})", R"({"t":5000000000})",
        R"({"t":50,"number":["+420"]})", R"({"t":50,"text":{"a":1}})", R"({"t":55,"text":[]})",
    };
    for (const char* telo : cases) {
        reset_state();
        disable_notification = true;
        std::string log;
        FcgiOdpoved o = zpracuj(telo, log);
        EXPECT_EQ(o.text, CHYBA) << telo;
        EXPECT_FALSE(o.typ);
        EXPECT_EQ(log.find("POST DATA: " + std::string(telo) + "\nFailed to parse JSON\n"), 0u) << log;
        EXPECT_TRUE(fronta().empty()) << telo;
        EXPECT_TRUE(disable_notification) << telo;
    }

    // A body over the size limit is refused without being looked at.
    reset_state();
    std::string log;
    FcgiOdpoved o = zpracuj(R"({"t":55})", log, true);
    EXPECT_EQ(o.text, CHYBA);
    EXPECT_EQ(log, "POST DATA: {\"t\":55}\nFailed to parse JSON\nRequest body over 1048576 bytes\n");
    EXPECT_FALSE(disable_notification);

    // The parser's report follows the failure line.
    zpracuj("garbage", log);
    EXPECT_EQ(log, "POST DATA: garbage\nFailed to parse JSON\n* Line 1, Column 1\n"
                   "  Syntax error: value, object or array expected.\n\n");
}

TEST(FcgiZpracuj, OtherTypesGetAnEmptyResponse) {
    const char* cases[] = {"{}", R"({"t":99})", R"({"t":0,"number":"+1"})", R"({"t":null})", R"({"t":true})",
                           R"({"t":-50})"};
    for (const char* telo : cases) {
        reset_state();
        std::string log;
        FcgiOdpoved o = zpracuj(telo, log);
        EXPECT_EQ(o.text, "") << telo;
        EXPECT_EQ(log, "POST DATA: " + std::string(telo) + "\n");
        EXPECT_FALSE(o.typ);
        EXPECT_TRUE(fronta().empty()) << telo;
        EXPECT_FALSE(disable_notification) << telo;
    }
}

// --- The worker on a socket ---

namespace {

int volny_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    close(s);
    return ntohs(a.sin_port);
}

void zaznam(std::string& out, int typ, const std::string& obsah) {
    const unsigned char h[8] = {1, static_cast<unsigned char>(typ), 0, 1, static_cast<unsigned char>(obsah.size() >> 8),
                                static_cast<unsigned char>(obsah.size() & 0xFF), 0, 0};
    out.append(reinterpret_cast<const char*>(h), 8);
    out += obsah;
}

// One FastCGI request on a new connection; returns the STDOUT data.
std::string dotaz(int port, const std::string& telo) {
    std::string z;
    zaznam(z, 1, std::string("\0\1\0\0\0\0\0\0", 8));  // BEGIN_REQUEST, responder
    std::string p;
    const std::string cl = std::to_string(telo.size());
    p += static_cast<char>(14);
    p += static_cast<char>(cl.size());
    p += "CONTENT_LENGTH" + cl;
    zaznam(z, 4, p);
    zaznam(z, 4, "");
    zaznam(z, 5, telo);
    zaznam(z, 5, "");

    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    std::string prijato;
    for (int pokus = 0; pokus < 300 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0; pokus++) {
        close(s);  // not listening yet
        MySleep(0, 10 * 1000 * 1000);
        s = socket(AF_INET, SOCK_STREAM, 0);
    }
    if (write(s, z.data(), z.size()) == static_cast<ssize_t>(z.size())) {
        char buf[4096];
        ssize_t n;
        while ((n = read(s, buf, sizeof buf)) > 0) prijato.append(buf, n);
    }
    close(s);
    std::string stdout_data;
    for (size_t i = 0; i + 8 <= prijato.size();) {
        const size_t delka = (static_cast<unsigned char>(prijato[i + 4]) << 8) | static_cast<unsigned char>(prijato[i + 5]);
        if (prijato[i + 1] == 6) stdout_data += prijato.substr(i + 8, delka);
        i += 8 + delka + static_cast<unsigned char>(prijato[i + 6]);
    }
    return stdout_data;
}

void zachyt(int) {}

void (*obsluha(int signal))(int) {
    struct sigaction sa;
    sigaction(signal, nullptr, &sa);
    return sa.sa_handler;
}

}  // namespace

// The worker keeps the process's signal handlers, answers a request, and a
// stop while it waits for the next connection ends it at once.
TEST(MyThreadFCGI, KeepsSignalHandlersAnswersAndStopsWhileWaiting) {
    reset_state();
    // As the service sets them: its own handlers, the broken-pipe signal ignored.
    const int signaly[] = {SIGTERM, SIGINT, SIGUSR1, SIGPIPE};
    void (*const obsluhy[])(int) = {zachyt, zachyt, zachyt, SIG_IGN};
    struct sigaction puvodni[4];
    for (int i = 0; i < 4; i++) {
        struct sigaction sa = {};
        sa.sa_handler = obsluhy[i];
        sigaction(signaly[i], &sa, &puvodni[i]);
    }

    const int port = volny_port();
    std::string odpoved;
    std::string out = capture_stdout([&] {
        MyThreadFCGI w;
        w.NastavUkonceni(&konec);
        w.NastavAdresu("127.0.0.1:" + std::to_string(port));
        ASSERT_EQ(w.Start(0), 0);
        odpoved = dotaz(port, R"({"t":50,"number":"+1","text":"x"})");
        w.Stop();  // konec is not set: the stop request alone ends the worker
    });
    for (int i = 0; i < 4; i++) EXPECT_EQ(obsluha(signaly[i]), obsluhy[i]) << "signal " << signaly[i];
    for (int i = 0; i < 4; i++) sigaction(signaly[i], &puvodni[i], nullptr);

    EXPECT_EQ(odpoved, "\n{\"s\":1,\"r\":50}\n");
    EXPECT_EQ(fronta().size(), 1u);
    EXPECT_EQ(out.find("Starting FCGI thread.\n"), 0u) << out;
    EXPECT_NE(out.find("FCGI Request protocol 50 (Send SMS)\n"), std::string::npos) << out;
    const std::string sbohem = "Koncim vlakno FCGI.\n";
    ASSERT_GE(out.size(), sbohem.size());
    EXPECT_EQ(out.substr(out.size() - sbohem.size()), sbohem);
}
