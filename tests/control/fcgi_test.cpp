#include "notifier/control/fcgi.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "knihovny/generalfce.h"
#include "knihovny/jsonfce.h"
#include "knihovny/konzole.h"
#include "notifier/tervana.h"
#include "test_services.h"
#include "testutil.h"

namespace {

const std::string CHYBA = "\n{\"s\":0, \"err\":\"Failed to parse JSON\"}";

// Runs the request handling on `telo` and returns the reply; `log` gets what
// it printed.
FcgiOdpoved zpracuj(const std::string& telo, std::string& log, bool oriznute = false) {
    TestServices sluzby;
    FcgiOdpoved o;
    log = capture_stdout([&] {
        o = fcgi_zpracuj(sluzby.services, telo, oriznute);
        vypis_flush();
    });
    return o;
}

std::vector<_sms_raw> fronta() {
    MutexLock lock(data_mutex);
    return {fronta_sms_raw.begin(), fronta_sms_raw.end()};
}

void nastav_last_sms(int64_t timestamp, const std::string& from, const std::string& text) {
    MutexLock lock(data_mutex);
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

// One request apart from the socket: the two query-string lines always, the
// body only when CONTENT_LENGTH announces one, and a body that was cut to the
// size limit is refused unread.
TEST(FcgiPozadavek, LogsTheQueryAndHandlesOnlyAnAnnouncedBody) {
    TestServices sluzby;
    const std::string dotaz_radky = "FCGI: QUERY_STRING: a%2Bb+c , URI: /c?a%2Bb+c\n"
                                    "FCGI: QUERY_STRING after decode: a+b c \n";
    const std::string provedeno = "POST DATA: {\"t\":55}\nRequest protocol 55 (Disable notification)\n"
                                  "Response: {\"r\":55,\"s\":1}\n\n";
    struct Case {
        std::string delka;
        bool cele;
        std::string odpoved, log;
        bool vypnuto;
    } cases[] = {
        {"", true, "", "", false},
        {"0", true, "", "", false},
        {"-8", true, "", "", false},
        {"length", true, "", "", false},
        {"8", true, "\n{\"r\":55,\"s\":1}\n", provedeno, true},
        {" 99", true, "\n{\"r\":55,\"s\":1}\n", provedeno, true},
        {"8", false, CHYBA, "POST DATA: {\"t\":55}\nFailed to parse JSON\nRequest body over 1048576 bytes\n", false},
    };
    for (const Case& c : cases) {
        reset_state();
        FcgiOdpoved o;
        const std::string log = capture_stdout([&] {
            o = fcgi_pozadavek(sluzby.services, "a%2Bb+c", c.delka, R"({"t":55})", c.cele, "/c?a%2Bb+c");
            vypis_flush();
        });
        EXPECT_EQ(o.text, c.odpoved) << c.delka;
        EXPECT_EQ(log, dotaz_radky + c.log) << c.delka;
        EXPECT_EQ(disable_notification, c.vypnuto) << c.delka;
    }

    // Without a URI the line keeps its shape.
    const std::string log = capture_stdout([&] {
        fcgi_pozadavek(sluzby.services, "t=54", "", "", true);
        vypis_flush();
    });
    EXPECT_EQ(log, "FCGI: QUERY_STRING: t=54 , URI: \nFCGI: QUERY_STRING after decode: t=54 \n");
}

// --- The worker on a socket ---

namespace {

void zaznam(std::string& out, int typ, const std::string& obsah) {
    const unsigned char h[8] = {1, static_cast<unsigned char>(typ), 0, 1, static_cast<unsigned char>(obsah.size() >> 8),
                                static_cast<unsigned char>(obsah.size() & 0xFF), 0, 0};
    out.append(reinterpret_cast<const char*>(h), 8);
    out += obsah;
}

// The parts of one request as a client sends them: BEGIN_REQUEST
// (responder), the parameters and their end record, the body and its end
// record.
struct Casti {
    std::string zacatek, parametry, telo;
    std::string vse() const { return zacatek + parametry + telo; }
};

Casti casti(const std::string& telo) {
    Casti c;
    zaznam(c.zacatek, 1, std::string("\0\1\0\0\0\0\0\0", 8));
    std::string p;
    const std::string cl = std::to_string(telo.size());
    p += static_cast<char>(14);
    p += static_cast<char>(cl.size());
    p += "CONTENT_LENGTH" + cl;
    zaznam(c.parametry, 4, p);
    zaznam(c.parametry, 4, "");
    zaznam(c.telo, 5, telo);
    zaznam(c.telo, 5, "");
    return c;
}

// A connection to the endpoint at `port`, tried for up to 3 s while it is
// not listening yet.
int pripoj(int port) {
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    int s = socket(AF_INET, SOCK_STREAM, 0);
    for (int pokus = 0; pokus < 300 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0; pokus++) {
        close(s);
        MySleep(0, 10 * 1000 * 1000);
        s = socket(AF_INET, SOCK_STREAM, 0);
    }
    return s;
}

// Sends without the broken-pipe signal: false once the endpoint has closed.
bool posli(int s, const std::string& data) {
    return send(s, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// Everything the endpoint sends until it closes the connection; `stdout_data`
// gets the data of its STDOUT records.
std::string precti_do_konce(int s, std::string* stdout_data = nullptr) {
    std::string prijato;
    char buf[4096];
    ssize_t n;
    while ((n = read(s, buf, sizeof buf)) > 0) prijato.append(buf, n);
    if (stdout_data) {
        for (size_t i = 0; i + 8 <= prijato.size();) {
            const size_t delka =
                (static_cast<unsigned char>(prijato[i + 4]) << 8) | static_cast<unsigned char>(prijato[i + 5]);
            if (prijato[i + 1] == 6) *stdout_data += prijato.substr(i + 8, delka);
            i += 8 + delka + static_cast<unsigned char>(prijato[i + 6]);
        }
    }
    return prijato;
}

// A GET of `uri` without a body on a new connection; returns the STDOUT data.
std::string stranka(int port, const std::string& uri) {
    std::string p;
    auto par = [&p](const std::string& jmeno, const std::string& hodnota) {
        p += static_cast<char>(jmeno.size());
        p += static_cast<char>(hodnota.size());
        p += jmeno + hodnota;
    };
    par("REQUEST_METHOD", "GET");
    par("REQUEST_URI", uri);
    std::string data;
    zaznam(data, 1, std::string("\0\1\0\0\0\0\0\0", 8));
    zaznam(data, 4, p);
    zaznam(data, 4, "");
    zaznam(data, 5, "");
    const int s = pripoj(port);
    std::string stdout_data;
    if (posli(s, data)) precti_do_konce(s, &stdout_data);
    close(s);
    return stdout_data;
}

// One FastCGI request on a new connection; returns the STDOUT data.
std::string dotaz(int port, const std::string& telo) {
    const int s = pripoj(port);
    std::string stdout_data;
    if (posli(s, casti(telo).vse())) precti_do_konce(s, &stdout_data);
    close(s);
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

    TestServices sluzby;
    const int port = free_port();
    std::string odpoved;
    std::string out = capture_stdout([&] {
        MyThreadFCGI w{sluzby.services};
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

// The free-text SMS queue holds FCGI_MAX_FRONTA_SMS requests; one more is
// refused, and accepted again once the SMS worker has taken one.
TEST(FcgiZpracuj, SmsQueueIsBounded) {
    reset_state();
    {
        MutexLock lock(data_mutex);
        for (size_t i = 0; i < FCGI_MAX_FRONTA_SMS; i++) fronta_sms_raw.push_back({"+1", std::to_string(i), "", -1, "", 0});
    }
    const std::string telo = R"({"t":50,"number":"+1","text":"over"})";
    std::string log;
    FcgiOdpoved o = zpracuj(telo, log);
    EXPECT_EQ(o.text, CHYBA);
    EXPECT_EQ(log, "POST DATA: " + telo + "\nFCGI Request protocol 50 (Send SMS)\n"
                   "SMS queue full (1000 waiting), request refused\n");
    std::vector<_sms_raw> q = fronta();
    ASSERT_EQ(q.size(), FCGI_MAX_FRONTA_SMS);
    EXPECT_EQ(q.back().text, "999");

    {
        MutexLock lock(data_mutex);
        fronta_sms_raw.pop_front();
    }
    o = zpracuj(telo, log);
    EXPECT_EQ(o.text, "\n{\"s\":1,\"r\":50}\n");
    q = fronta();
    ASSERT_EQ(q.size(), FCGI_MAX_FRONTA_SMS);
    EXPECT_EQ(q.back().text, "over");
}

// The SMS worker is woken for a free-text SMS that was queued, and only for
// that: not for one the full queue refused, nor for the other requests.
TEST(FcgiZpracuj, AQueuedSmsWakesTheSmsWorker) {
    struct Case {
        const char* telo;
        bool plna;  // the queue is full before the request
        int buzeni;
    } cases[] = {
        {R"({"t":50,"number":"+1","text":"hi"})", false, 1},
        {R"({"t":50,"number":"+1","text":"hi"})", true, 0},
        {R"({"t":55})", false, 0},
        {R"({"t":54})", false, 0},
        {"no json", false, 0},
    };
    for (const Case& c : cases) {
        reset_state();
        if (c.plna) {
            MutexLock lock(data_mutex);
            fronta_sms_raw.resize(FCGI_MAX_FRONTA_SMS);
        }
        int buzeni = 0;
        EndpointContext kontext;
        kontext.sms_queued = [&buzeni] { buzeni++; };
        TestServices sluzby;
        capture_stdout([&] {
            fcgi_pozadavek(sluzby.services, "", "10", c.telo, true, "/c", "POST", kontext);
            vypis_flush();
        });
        EXPECT_EQ(buzeni, c.buzeni) << c.telo << (c.plna ? " (queue full)" : "");
    }
    reset_state();
}

// --- Slow, stalled and broken-off clients ---

namespace {

// The endpoint on a free port as the service runs it (the broken-pipe signal
// ignored); what it prints is collected until zastav().
class FcgiKlienti : public testing::Test {
protected:
    TestServices sluzby;
    void SetUp() override {
        reset_state();
        struct sigaction ignoruj = {};
        ignoruj.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignoruj, &puvodni_pipe);
        port = free_port();
        testing::internal::CaptureStdout();
        zachytava = true;
        w.NastavUkonceni(&konec);
        w.NastavAdresu("127.0.0.1:" + std::to_string(port));
        ASSERT_EQ(w.Start(0), 0);
    }
    void TearDown() override {
        if (zachytava) zastav();
        sigaction(SIGPIPE, &puvodni_pipe, nullptr);
    }
    // Stops the endpoint; returns what it printed.
    std::string zastav() {
        w.Stop();
        zachytava = false;
        return testing::internal::GetCapturedStdout();
    }

    MyThreadFCGI w{sluzby.services};
    int port = 0;
    struct sigaction puvodni_pipe;
    bool zachytava = false;
};

size_t pocet(const std::string& text, const std::string& co) {
    size_t n = 0;
    for (size_t i = text.find(co); i != std::string::npos; i = text.find(co, i + 1)) n++;
    return n;
}

// How many requests the endpoint's lines say it dropped for `reason` (""
// for any): "FCGI: request dropped: R" counts one, "FCGI: N requests dropped:
// R" counts N.
size_t dropped(const std::string& out, const std::string& reason = "") {
    size_t n = 0;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("FCGI: ", 0) != 0) continue;
        const size_t kde = line.find("dropped: ");
        if (kde == std::string::npos || (!reason.empty() && line.substr(kde + 9) != reason)) continue;
        if (line.rfind("FCGI: request dropped: ", 0) == 0)
            n++;
        else
            n += static_cast<size_t>(std::stoul(line.substr(6)));
    }
    return n;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

// Pauses of 300 ms between the records keep the request within its
// deadline: it is carried out and answered.
TEST_F(FcgiKlienti, ClientPausingBetweenRecordsIsServed) {
    const Casti c = casti(R"({"t":55})");
    const int s = pripoj(port);
    ASSERT_TRUE(posli(s, c.zacatek));
    MySleep(0, 300 * 1000 * 1000);
    ASSERT_TRUE(posli(s, c.parametry));
    MySleep(0, 300 * 1000 * 1000);
    ASSERT_TRUE(posli(s, c.telo));
    std::string odpoved;
    precti_do_konce(s, &odpoved);
    close(s);
    EXPECT_EQ(odpoved, "\n{\"r\":55,\"s\":1}\n");
    EXPECT_TRUE(disable_notification);
    const std::string out = zastav();
    EXPECT_NE(out.find("POST DATA: {\"t\":55}\nRequest protocol 55 (Disable notification)\n"), std::string::npos)
        << out;
    EXPECT_EQ(dropped(out), 0u) << out;
}

// A request that is not complete 1 s after the endpoint took its connection
// is dropped with one line: nothing of it is carried out, the client gets no
// reply, and the next client is served. The deadline holds for the request
// as a whole, so a client sending a byte now and then cannot stretch it.
TEST_F(FcgiKlienti, RequestNotCompleteByItsDeadlineIsDropped) {
    const Casti c = casti(R"({"t":55})");
    // The whole body arrives, but the record that ends it never does.
    std::string bez_konce;
    zaznam(bez_konce, 5, R"({"t":55})");
    const int stojici = pripoj(port);
    ASSERT_TRUE(posli(stojici, c.zacatek + c.parametry + bez_konce));
    // The whole request, a byte every 400 ms: about 30 s for all of it.
    const auto zacatek = std::chrono::steady_clock::now();
    const int kapajici = pripoj(port);
    std::atomic<bool> dost{false};
    std::thread kapani([&] {
        const std::string vse = c.vse();
        for (size_t i = 0; i < vse.size() && !dost; i++) {
            if (!posli(kapajici, vse.substr(i, 1))) break;
            for (int j = 0; j < 4 && !dost; j++) MySleep(0, 100 * 1000 * 1000);
        }
    });
    const std::string prijato_stojici = precti_do_konce(stojici);
    const std::string prijato_kapajici = precti_do_konce(kapajici);
    const double trvalo = seconds_since(zacatek);
    dost = true;
    kapani.join();
    close(stojici);
    close(kapajici);

    EXPECT_EQ(prijato_stojici, "");
    EXPECT_EQ(prijato_kapajici, "");
    EXPECT_GE(trvalo, 0.9);
    EXPECT_LT(trvalo, 2.5);
    EXPECT_FALSE(disable_notification);
    EXPECT_EQ(dotaz(port, R"({"t":54})").substr(0, 9), "\n{\"r\":54,");
    const std::string out = zastav();
    EXPECT_EQ(dropped(out, "not complete within 1 s"), 2u) << out;
    EXPECT_EQ(dropped(out), 2u) << out;
    EXPECT_EQ(pocet(out, "Disable notification"), 0u) << out;
    EXPECT_EQ(pocet(out, "Read last receive SMS"), 1u) << out;
}

// A stop while a client holds its request open ends the endpoint at once.
TEST_F(FcgiKlienti, StopEndsARequestBeingRead) {
    const int s = pripoj(port);
    ASSERT_TRUE(posli(s, casti("{}").zacatek));
    MySleep(0, 300 * 1000 * 1000);  // the endpoint takes the connection
    const auto zacatek = std::chrono::steady_clock::now();
    const std::string out = zastav();
    EXPECT_LT(std::chrono::steady_clock::now() - zacatek, std::chrono::seconds(2));
    close(s);
    EXPECT_EQ(dropped(out, "stopping"), 1u) << out;
    const std::string sbohem = "Koncim vlakno FCGI.\n";
    ASSERT_GE(out.size(), sbohem.size());
    EXPECT_EQ(out.substr(out.size() - sbohem.size()), sbohem);
}

// A connection that has sent half a request holds nothing up: a whole
// request on another connection is answered at once, and the half one is
// dropped about a second after it was taken.
TEST_F(FcgiKlienti, HalfRequestIsDroppedWhileAWholeOneIsAnsweredAtOnce) {
    const Casti c = casti(R"({"t":55})");
    const auto zacatek = std::chrono::steady_clock::now();
    const int polovina = pripoj(port);
    ASSERT_TRUE(posli(polovina, c.zacatek + c.parametry.substr(0, c.parametry.size() / 2)));
    MySleep(0, 100 * 1000 * 1000);

    const auto dotazano = std::chrono::steady_clock::now();
    EXPECT_EQ(dotaz(port, R"({"t":54})").substr(0, 9), "\n{\"r\":54,");
    EXPECT_LT(seconds_since(dotazano), 0.5);

    EXPECT_EQ(precti_do_konce(polovina), "");
    const double zahozeno = seconds_since(zacatek);
    close(polovina);
    EXPECT_GE(zahozeno, 0.9);
    EXPECT_LT(zahozeno, 2.0);
    EXPECT_FALSE(disable_notification);
    const std::string out = zastav();
    EXPECT_EQ(dropped(out, "not complete within 1 s"), 1u) << out;
}

// 300 stalled connections, cut at every stage of a request (nothing sent,
// inside the parameters, the body without its end record), and requests
// longer than the framing check looks that stall too: whole requests among
// them are answered at once, every stalled one is dropped after its second,
// and nothing of them is carried out.
TEST_F(FcgiKlienti, ManyStalledConnectionsHoldUpNoWholeRequest) {
    const Casti c = casti(R"({"t":55})");
    std::string bez_konce;
    zaznam(bez_konce, 5, R"({"t":55})");
    const std::string casti_pozadavku[] = {"", c.zacatek, c.zacatek + c.parametry.substr(0, 5), c.zacatek + c.parametry,
                                           c.zacatek + c.parametry + bez_konce};
    // Long requests: a body announced over the look-ahead, half of it sent.
    const Casti dlouhy = casti(std::string(3 * FCGI_PEEK_LIMIT, ' '));
    const std::string dlouhy_pul = dlouhy.vse().substr(0, 2 * FCGI_PEEK_LIMIT);

    std::vector<int> stojici;
    for (int i = 0; i < 300; i++) {
        const int s = pripoj(port);
        ASSERT_GE(s, 0);
        ASSERT_TRUE(posli(s, casti_pozadavku[i % 5])) << i;
        stojici.push_back(s);
    }
    for (size_t i = 0; i < FCGI_HANDLERS; i++) {
        const int s = pripoj(port);
        ASSERT_TRUE(posli(s, dlouhy_pul));
        stojici.push_back(s);
    }
    MySleep(0, 100 * 1000 * 1000);
    for (int i = 0; i < 5; i++) {
        const auto dotazano = std::chrono::steady_clock::now();
        EXPECT_EQ(dotaz(port, R"({"t":54})").substr(0, 9), "\n{\"r\":54,") << i;
        EXPECT_LT(seconds_since(dotazano), 0.5) << i;
    }
    for (int s : stojici) {
        EXPECT_EQ(precti_do_konce(s), "");
        close(s);
    }
    EXPECT_FALSE(disable_notification);
    const std::string out = zastav();
    EXPECT_EQ(dropped(out, "not complete within 1 s"), 300 + FCGI_HANDLERS) << out;
    EXPECT_EQ(pocet(out, "Read last receive SMS"), 5u) << out;
    EXPECT_EQ(pocet(out, "Disable notification"), 0u) << out;
}

// Several handlers answer at once; a whole request longer than the framing
// check looks is read by a handler and answered; a client that sends its
// request and closes its side still gets the reply; garbage is dropped at
// once.
TEST_F(FcgiKlienti, LongAndHalfClosedRequestsAreAnsweredGarbageIsDropped) {
    std::vector<std::thread> klienti;
    std::vector<std::string> odpovedi(8);
    for (size_t i = 0; i < odpovedi.size(); i++)
        klienti.emplace_back([&, i] { odpovedi[i] = dotaz(port, R"({"t":54})"); });
    for (auto& t : klienti) t.join();
    for (const std::string& o : odpovedi) EXPECT_EQ(o.substr(0, 9), "\n{\"r\":54,");

    // The read-only pages, several at once, as a status page and a metrics
    // collector ask for them.
    const std::string cesty[] = {"/notifier/metrics", "/notifier/status.json", "/notifier/status"};
    const std::string typy[] = {"Content-Type: text/plain", "Content-Type: application/json",
                                "Content-Type: text/html"};
    std::vector<std::thread> ctenari;
    std::vector<std::string> stranky(12);
    for (size_t i = 0; i < stranky.size(); i++)
        ctenari.emplace_back([&, i] { stranky[i] = stranka(port, cesty[i % 3]); });
    for (auto& t : ctenari) t.join();
    for (size_t i = 0; i < stranky.size(); i++) EXPECT_EQ(stranky[i].rfind(typy[i % 3], 0), 0u) << stranky[i];

    const std::string velky = R"({"t":54,"x":")" + std::string(3 * FCGI_PEEK_LIMIT, 'a') + "\"}";
    EXPECT_EQ(dotaz(port, velky).substr(0, 9), "\n{\"r\":54,");

    int s = pripoj(port);
    ASSERT_TRUE(posli(s, casti(R"({"t":54})").vse()));
    shutdown(s, SHUT_WR);
    std::string odpoved;
    precti_do_konce(s, &odpoved);
    close(s);
    EXPECT_EQ(odpoved.substr(0, 9), "\n{\"r\":54,");

    const auto zacatek = std::chrono::steady_clock::now();
    s = pripoj(port);
    ASSERT_TRUE(posli(s, "GET / HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(precti_do_konce(s), "");
    close(s);
    EXPECT_LT(seconds_since(zacatek), 0.5);
    const std::string out = zastav();
    EXPECT_EQ(dropped(out, "broken off or malformed"), 1u) << out;
    EXPECT_EQ(pocet(out, "Read last receive SMS"), 10u) << out;
}

// The framing check on the bytes of one connection, cut at every length.
TEST(FcgiFraming, FindsTheEndOfTheFirstRequest) {
    auto rozbor = [](const std::string& d) {
        return fcgi_framing(reinterpret_cast<const unsigned char*>(d.data()), d.size());
    };
    const std::string cely = casti(R"({"t":54})").vse();
    for (size_t n = 0; n < cely.size(); n++) {
        const FcgiFraming f = rozbor(cely.substr(0, n));
        EXPECT_EQ(f.result, FcgiFraming::INCOMPLETE) << n;
        EXPECT_GT(f.need, n) << n;
        EXPECT_LE(f.need, cely.size()) << n;
    }
    EXPECT_EQ(rozbor(cely).result, FcgiFraming::WHOLE);
    EXPECT_EQ(rozbor(cely + "more").result, FcgiFraming::WHOLE);

    auto zaznam_id = [](int typ, int id, const std::string& obsah, int vypln = 0) {
        std::string out;
        const unsigned char h[8] = {1, static_cast<unsigned char>(typ), static_cast<unsigned char>(id >> 8),
                                    static_cast<unsigned char>(id & 0xFF), static_cast<unsigned char>(obsah.size() >> 8),
                                    static_cast<unsigned char>(obsah.size() & 0xFF), static_cast<unsigned char>(vypln), 0};
        out.append(reinterpret_cast<const char*>(h), 8);
        return out + obsah + std::string(static_cast<size_t>(vypln), '\0');
    };
    const std::string begin7 = zaznam_id(1, 7, std::string("\0\1\0\0\0\0\0\0", 8));
    struct Case {
        std::string data;
        FcgiFraming::Result result;
    } cases[] = {
        // A management record before the request is skipped.
        {zaznam_id(9, 0, "") + begin7 + zaznam_id(4, 7, "") + zaznam_id(5, 7, ""), FcgiFraming::WHOLE},
        // End records of another request id end nothing.
        {begin7 + zaznam_id(4, 8, "") + zaznam_id(5, 8, ""), FcgiFraming::INCOMPLETE},
        // The body's end before the parameters' end is no end.
        {begin7 + zaznam_id(5, 7, "") + zaznam_id(4, 7, ""), FcgiFraming::INCOMPLETE},
        // The last record's padding must have arrived too.
        {begin7 + zaznam_id(4, 7, "") + zaznam_id(5, 7, "", 3).substr(0, 9), FcgiFraming::INCOMPLETE},
        {begin7 + zaznam_id(4, 7, "x", 7) + zaznam_id(4, 7, "") + zaznam_id(5, 7, "", 3), FcgiFraming::WHOLE},
        // Not FastCGI, or not a request's start.
        {"GET / HTTP/1.1\r\n", FcgiFraming::MALFORMED},
        {zaznam_id(4, 1, "") + zaznam_id(5, 1, ""), FcgiFraming::MALFORMED},
        {std::string("\2", 1) + begin7.substr(1), FcgiFraming::MALFORMED},
    };
    for (const Case& c : cases) EXPECT_EQ(rozbor(c.data).result, c.result) << testing::PrintToString(c.data);

    // A record header announcing a long content asks for all of it.
    EXPECT_EQ(rozbor(begin7 + zaznam_id(4, 7, std::string(40000, 'p')).substr(0, 8)).need, 16u + 8 + 40000 + 8);
}
