// The administrators' command line: the FastCGI client's records (checked
// against the endpoint's own framing check and a hand-made answer), and the
// commands against a stand-in for the endpoint and against the real request
// handling.
#include <gtest/gtest.h>

#include <sstream>

#include "notifier/control/fcgi.h"
#include "notifier/control/fcgi_client.h"
#include "notifier/control/operator_cli.h"
#include "notifier/tervana.h"
#include "test_services.h"
#include "testutil.h"

namespace {

// Builds one FastCGI record by hand, independent of the client under test. The header is version
// 1, the type, the request id in two big-endian bytes, the content length in two big-endian bytes
// (so content must stay within 65535 bytes), the padding length and a zero byte. The content and
// that many zero bytes follow. For example, record(3, 1, eight zeros) is a 16-byte END_REQUEST.
std::string record(unsigned char type, uint16_t id, const std::string& content, unsigned char padding = 0) {
    std::string r = {1, static_cast<char>(type), static_cast<char>(id >> 8), static_cast<char>(id & 0xFF),
                     static_cast<char>(content.size() >> 8), static_cast<char>(content.size() & 0xFF),
                     static_cast<char>(padding), 0};
    return r + content + std::string(padding, '\0');
}

}  // namespace

TEST(FcgiClient, RequestRecordsAreWholeToTheEndpoint) {
    // The body is 70000 bytes. One record holds at most 65535 content bytes, so the body splits
    // into 65535 + 4465.
    const std::string body(70000, 'x');  // two STDIN records
    const std::map<std::string, std::string> params = {
        {"CONTENT_LENGTH", std::to_string(body.size())}, {"REQUEST_URI", std::string(200, 'u')}};
    const std::string bytes = fcgi_request_bytes(params, body, 1);
    // The framing check reads unsigned bytes, so the string's buffer is viewed as such.
    const auto* d = reinterpret_cast<const unsigned char*>(bytes.data());
    // Every prefix is incomplete; the whole is whole.
    for (size_t cut : {size_t(0), size_t(8), size_t(16), size_t(30), bytes.size() - 9, bytes.size() - 1})
        EXPECT_EQ(fcgi_framing(d, cut).result, FcgiFraming::INCOMPLETE) << cut;
    // The cuts fall on an empty buffer, a bare header, the end of BEGIN_REQUEST, the middle of the
    // parameters and the last header. Only the full length may count as whole.
    EXPECT_EQ(fcgi_framing(d, bytes.size()).result, FcgiFraming::WHOLE);

    // BEGIN_REQUEST: responder, not kept.
    EXPECT_EQ(bytes.substr(0, 16), record(1, 1, std::string("\0\1\0\0\0\0\0\0", 8)));
    // The name-value pairs: a short length in one byte, a long one in four
    // with the top bit set.
    const std::string pairs = std::string("\x0e\x05", 2) + "CONTENT_LENGTH70000" + std::string("\x0b\x80\x00\x00\xc8", 5) +
                              "REQUEST_URI" + std::string(200, 'u');
    // Both pairs go in a single PARAMS record. 0x0e and 0x05 are the lengths 14 and 5. 200 is
    // 0xc8, sent as 0x800000c8.
    EXPECT_EQ(bytes.substr(16, 8 + pairs.size()), record(4, 1, pairs));
    // The extra 8 bytes pass over a header-only PARAMS record, which ends the parameter stream
    // before STDIN begins.
    const size_t stdin_at = 16 + 8 + pairs.size() + 8;
    // Only headers are compared. The first STDIN record is filled to the 65535-byte maximum with
    // no padding.
    EXPECT_EQ(bytes.substr(stdin_at, 8), record(5, 1, std::string(65535, 'x')).substr(0, 8));
    // The second STDIN record sits just before the final 8-byte record, which the offset relies
    // on: 70000 - 65535 = 4465 bytes, unpadded.
    EXPECT_EQ(bytes.substr(bytes.size() - 8 - 8 - 4465, 8), record(5, 1, std::string(4465, 'x')).substr(0, 8));
    // An empty STDIN record marks the end of the body.
    EXPECT_EQ(bytes.substr(bytes.size() - 8), record(5, 1, ""));
}

TEST(FcgiClient, ReplyRecordsAreJoinedUpToTheEnd) {
    // An END_REQUEST record for request 1 with eight zero content bytes.
    const std::string end = record(3, 1, std::string(8, '\0'));
    struct Case {
        const char* what;
        std::string data;
        std::string out;
        bool ended, malformed;
    } cases[] = {
        {"one record", record(6, 1, "\n{\"r\":58}\n") + record(6, 1, "") + end, "\n{\"r\":58}\n", true, false},
        {"split, padded, with stderr and another request between",
         record(6, 1, "ab", 6) + record(7, 1, "warn") + record(6, 2, "other") + record(6, 1, "cd") + end, "abcd", true,
         false},
        {"nothing after the end counts", record(6, 1, "a") + end + record(6, 1, "b"), "a", true, false},
        {"no end yet", record(6, 1, "a"), "a", false, false},
        {"cut in a header", record(6, 1, "a") + std::string("\x01\x06", 2), "a", false, true},
        {"cut in a content", record(6, 1, "abcdef").substr(0, 10), "", false, true},
        {"version 2", std::string("\x02") + record(6, 1, "a").substr(1), "", false, true},
    };
    // Type 6 is STDOUT and 7 is STDERR. Only request 1's STDOUT is joined, and padding is skipped.
    // A complete record before a cut still counts. A cut record adds nothing, and neither does
    // anything after END_REQUEST.
    for (const Case& c : cases) {
        const FcgiReply r = fcgi_parse_reply(c.data);
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.ended, c.ended) << c.what;
        EXPECT_EQ(r.malformed, c.malformed) << c.what;
    }
    // The reply carries a CGI header block ending at the first blank line. A leading newline means
    // the block is empty. Otherwise the body starts after "\r\n\r\n".
    EXPECT_EQ(fcgi_body("\n{\"r\":58}\n"), "{\"r\":58}\n");
    EXPECT_EQ(fcgi_body("Content-Type: application/json\r\nCache-Control: no-store\r\n\r\n{\"now\":1}"),
              "{\"now\":1}");
}

TEST(FcgiClient, NothingListeningIsAClearError) {
    std::string out, err;
    const std::string address = "127.0.0.1:" + std::to_string(free_port());
    // free_port() supplies the port, which the test expects to have no listener. The call must
    // fail and name the address in its error.
    EXPECT_FALSE(fcgi_call(address, {}, "", out, err, 1000));
    EXPECT_NE(err.find("cannot connect to " + address), std::string::npos) << err;
    EXPECT_FALSE(fcgi_call("localhost:80", {}, "", out, err, 1000));
    // The host must be numeric IPv4. "localhost" is refused with this message, and no connection
    // is attempted.
    EXPECT_EQ(err, "\"localhost:80\" is no IPv4 address:port");
}

namespace {

// A fixed clock value, so that relative times such as "+30" produce exact numbers.
constexpr time_t NOW = 1700000000;

// The commands against the endpoint's real request handling, with the
// requests they put recorded.
class OperatorCli : public ::testing::Test {
protected:
    // State is reset and the clock fixed at NOW. Alarm 17 is defined, while 499 is left undefined
    // for the refusal case.
    void SetUp() override {
        reset_state();
        use_test_clock(NOW);
        alarm_def_map[17] = _alarm_def();
        env.control_address = "127.0.0.1:9999";
        env.user = "admin";
        // This replaces the network call. Every address is recorded, and the unreachable flag
        // simulates a failure before any body is recorded. Otherwise the real handler answers: a
        // GET of /status.json or a POST of /control with the body's length. Its stdout is
        // swallowed, and its answer is stripped by fcgi_body just as a real reply would be.
        env.call = [this](const std::string& address, const std::string& body, bool get, std::string& reply,
                          std::string& err) {
            addresses.push_back(address);
            if (unreachable) {
                err = "cannot connect";
                return false;
            }
            FcgiOdpoved o;
            capture_stdout([&] {
                o = get ? fcgi_pozadavek(s.services, "", "0", "", true, "/status.json", "GET")
                        : fcgi_pozadavek(s.services, "", std::to_string(body.size()), body, true, "/control", "POST");
            });
            bodies.push_back(body);
            reply = fcgi_body(o.text);
            return true;
        };
    }
    void TearDown() override { reset_state(); }

    // Runs the command at NOW and keeps both streams so tests can inspect them. It returns the
    // exit status.
    int run(std::vector<std::string> args) {
        std::ostringstream o, e;
        const int rc = operator_cli(args, NOW, env, o, e);
        out = o.str();
        err = e.str();
        return rc;
    }

    TestServices s;
    OperatorCliEnv env;
    bool unreachable = false;
    std::vector<std::string> addresses, bodies;
    std::string out, err;
};

}  // namespace

TEST_F(OperatorCli, AddListExpireAndTheSwitch) {
    // The predicate decides whether an argument list is an operator command. Options alone, or no
    // arguments at all, do not qualify.
    EXPECT_TRUE(operator_command({"silence", "list"}));
    EXPECT_TRUE(operator_command({"--address", "127.0.0.1:1", "switch"}));
    EXPECT_FALSE(operator_command({"--alarm", "17"}));
    EXPECT_FALSE(operator_command({}));

    // "--from +30" means 30 minutes after NOW: 1700000000 + 1800 = 1700001800. "--minutes 120"
    // sets the end to 7200 seconds after that. Both "--group" options are collected.
    ASSERT_EQ(run({"silence", "add", "--alarm", "17", "--group", "1", "--group", "2", "--minutes", "120", "--from",
                   "+30", "--reason", "pump swap"}),
              0)
        << err;
    EXPECT_EQ(bodies.back(), R"({"alarms":[17],"author":"admin","from":1700001800,"groups":[1,2],"minutes":120,)"
                             R"("reason":"pump swap","source":"cli","t":57})");
    // rfind with position 0 checks for a prefix.
    EXPECT_EQ(out.rfind("Silence 1: alarms 17, groups 1,2, from ", 0), 0u) << out;
    const std::vector<Silence> made = s.silences.listed(NOW);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].source, "cli");
    EXPECT_EQ(made[0].author, "admin");
    EXPECT_EQ(made[0].from, NOW + 1800);
    EXPECT_EQ(made[0].until, NOW + 1800 + 7200);

    // "--address" after the subcommand overrides the configured address.
    ASSERT_EQ(run({"silence", "list", "--address", "127.0.0.1:7777"}), 0) << err;
    EXPECT_EQ(addresses.back(), "127.0.0.1:7777");
    EXPECT_NE(out.find("ID   FROM"), std::string::npos) << out;
    EXPECT_NE(out.find("17            1,2     cli      admin         pump swap\n"), std::string::npos) << out;

    // The service's refusal is its reason and exit status 1.
    EXPECT_EQ(run({"silence", "add", "--alarm", "499", "--minutes", "5"}), 1);
    EXPECT_EQ(err, "tervana-journal: refused: unknown alarm 499\n");
    EXPECT_EQ(run({"silence", "expire", "5"}), 1);
    EXPECT_EQ(err, "tervana-journal: refused: unknown silence\n");
    ASSERT_EQ(run({"silence", "expire", "1"}), 0) << err;
    EXPECT_EQ(out, "Silence 1 ended.\n");
    ASSERT_EQ(run({"silence", "list"}), 0);
    EXPECT_EQ(out, "No active or scheduled silences.\n");

    ASSERT_EQ(run({"switch"}), 0) << err;
    EXPECT_EQ(out, "Notifications: on\n");
    // A bounded off period: since one minute ago, until ten minutes from now.
    s.notifications.off(NOW - 60, NOW + 600, "endpoint");
    ASSERT_EQ(run({"switch"}), 0) << err;
    EXPECT_NE(out.find("Notifications: off since "), std::string::npos) << out;
    EXPECT_NE(out.find(", until "), std::string::npos) << out;
    // An end of 0 means the period is open-ended.
    s.notifications.off(NOW, 0, "endpoint");
    ASSERT_EQ(run({"switch"}), 0) << err;
    EXPECT_NE(out.find("until switched on\n"), std::string::npos) << out;
    // The first call used env.control_address, because no "--address" was given.
    EXPECT_EQ(addresses.front(), "127.0.0.1:9999") << "TERVANA_CONTROL_ADDRESS unless --address";
}

TEST_F(OperatorCli, BadUsageAndAnUnreachableServiceExitWithTwo) {
    const std::vector<std::vector<std::string>> bad = {
        {"silence"},
        {"silence", "add", "--alarm", "17"},
        {"silence", "add", "--alarm", "x", "--minutes", "5"},
        {"silence", "add", "--alarm", "17", "--minutes", "1.5"},
        {"silence", "add", "--alarm", "17", "--minutes"},
        {"silence", "add", "--alarm", "17", "--minutes", "5", "--from", "tomorrow"},
        {"silence", "add", "--alarm", "17", "--minutes", "5", "--colour", "red"},
        {"silence", "expire"},
        {"silence", "expire", "one"},
        {"silence", "list", "extra"},
        {"switch", "on"},
        {"switch", "--address"},
    };
    for (const auto& args : bad) {
        // Each malformed invocation exits with status 2 and prints the usage text, before any
        // request is sent.
        EXPECT_EQ(run(args), 2) << args.size();
        EXPECT_NE(err.find("usage: tervana-journal silence add"), std::string::npos) << err;
    }
    EXPECT_TRUE(bodies.empty()) << "nothing was asked";

    // A transport failure also exits with status 2. The message joins the address with the call's
    // own error, and stdout stays empty.
    unreachable = true;
    EXPECT_EQ(run({"silence", "list"}), 2);
    EXPECT_EQ(err, "tervana-journal: the service cannot be reached at 127.0.0.1:9999: cannot connect\n");
    EXPECT_EQ(out, "");
    EXPECT_EQ(run({"switch"}), 2);
}
