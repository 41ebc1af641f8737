#include "notifier/sms/prikazy.h"

#include <arpa/inet.h>
#include <json/json.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "notifier/sms/link.h"
#include "notifier/tervana.h"
#include "test_services.h"
#include "testutil.h"

namespace {

// The server end of the line link: accepts connections one after another
// and keeps every byte received.
class LinkServer {
public:
    explicit LinkServer(int na_portu = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        const int ano = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &ano, sizeof ano);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(na_portu));
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 4);
        socklen_t n = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~LinkServer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        shutdown(client_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    std::string received() {
        std::lock_guard<std::mutex> lock(m_);
        return data_;
    }
    // Waits until `text` has arrived; false after ten seconds.
    bool wait_for(const std::string& text) {
        for (int i = 0; i < 1000; i++) {
            if (received().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    int port = 0;

private:
    void run() {
        while (!stop_) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            client_ = c;
            char buf[512];
            ssize_t n;
            while ((n = read(c, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> lock(m_);
                data_.append(buf, static_cast<size_t>(n));
            }
            close(c);
        }
    }
    int fd_;
    std::atomic<int> client_{-1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::string data_;
};

std::string command(const std::string& id, int user) {
    return "t=11&prj=plant-7&id=" + id + "&userID=" + std::to_string(user) + "&ackText=ACK_SMS\x03";
}

TEST(StringToUpper, OnlyAsciiLetters) {
    EXPECT_EQ(StringToUpper("ack:17 \xC5\xBE\xC3\xA1 z{"), "ACK:17 \xC5\xBE\xC3\xA1 Z{");
}

TEST(ExecuteSmsCommand, GrammarAndTheAcknowledgeCommand) {
    TestServices sluzby;
    reset_state();
    PendingAcks acks;
    projectID = "plant-7";
    LinkServer server;
    tcps.Init("127.0.0.1", server.port);
    struct Case {
        std::string text;
        std::string out;   // console lines
        std::string sent;  // bytes sent on the link
    } cases[] = {
        {"ack:17\r\n", "Execute command: ACK:17\nAcknowledge alarm id: 17\n", command("17", 5)},
        {"ACK::12", "Execute command: ACK::12\nAcknowledge alarm id: 12\n", command("12", 5)},
        {":ack:12:", "Execute command: :ACK:12:\nAcknowledge alarm id: 12\n", command("12", 5)},
        {"ACK:17:X", "Execute command: ACK:17:X\nAalarm ID not found\n", ""},
        {"ACK:12A", "Execute command: ACK:12A\nAalarm ID not found\n", ""},
        {"ACK: 17", "Execute command: ACK: 17\nAalarm ID not found\n", ""},
        {"ACK 17", "Execute command: ACK 17\n", ""},
        {"ACK", "Execute command: ACK\n", ""},
        {"\r\n\r\n", "Execute command: \n", ""},
        {"/ack:42", "Execute command: /ACK:42\n", ""},
    };
    std::string expected;
    for (const Case& c : cases) {
        std::string out = capture_stdout([&] { execute_sms_command(sluzby.journal, acks, c.text, 5); });
        EXPECT_EQ(out, c.out) << c.text;
        expected += c.sent;
    }
    // A last command marks the end: everything before it arrived in order.
    capture_stdout([&] { execute_sms_command(sluzby.journal, acks, "ack:99", 6); });
    ASSERT_TRUE(server.wait_for(command("99", 6)));
    EXPECT_EQ(server.received(), expected + command("99", 6));
    tcps.NastavUkonceni(true);
    tcps.Stop();
}

// An acknowledgement the server link cannot take is kept: it goes out when
// the link is back, in order with the ones after it, and is given up after
// 10 minutes with one line.
TEST(ExecuteSmsCommand, AcknowledgementWaitsForTheLink) {
    TestServices sluzby;
    reset_state();
    PendingAcks acks;
    use_test_clock(1765890000);
    projectID = "plant-7";
    int port;
    {
        LinkServer zavreny;
        port = zavreny.port;
    }
    tcps.Disconnect();
    tcps.NastavUkonceni(false);
    tcps.Init("127.0.0.1", port);
    std::string out = capture_stdout([&] { execute_sms_command(sluzby.journal, acks, "ACK:17", 5, "+420601"); });
    EXPECT_NE(out.find("Acknowledge command for alarm 17 waits for the server link\n"), std::string::npos) << out;
    out = capture_stdout([&] { execute_sms_command(sluzby.journal, acks, "ACK:18", 5, "+420601"); });
    EXPECT_NE(out.find("Acknowledge command for alarm 18 waits for the server link\n"), std::string::npos)
        << "a later command does not overtake: " << out;
    EXPECT_EQ(acks.size(), 2u);

    {
        LinkServer server(port);
        test_now += 9;
        capture_stdout([&] { acks.send_waiting(sluzby.journal); });
        EXPECT_EQ(acks.size(), 2u) << "tried every 10 s";
        test_now += 1;
        out = capture_stdout([&] { acks.send_waiting(sluzby.journal); });
        EXPECT_EQ(out,
                  "Acknowledge command for alarm 17 sent to the server link\n"
                  "Acknowledge command for alarm 18 sent to the server link\n");
        ASSERT_TRUE(server.wait_for(command("18", 5)));
        EXPECT_EQ(server.received(), command("17", 5) + command("18", 5));
        EXPECT_EQ(acks.size(), 0u);
        tcps.NastavUkonceni(true);
        tcps.Stop();
    }

    // With the link gone for good the command is given up after 10 minutes.
    reset_state();
    acks = PendingAcks();
    use_test_clock(1765890000);
    tcps.Disconnect();
    tcps.NastavUkonceni(false);
    tcps.Init("127.0.0.1", port);
    capture_stdout([&] { execute_sms_command(sluzby.journal, acks, "ACK:19", 5, "+420601"); });
    test_now += 600;
    out = capture_stdout([&] { acks.send_waiting(sluzby.journal); });
    EXPECT_EQ(out, "Acknowledge command for alarm 19 failed: the server link was down for 10 minutes\n");
    EXPECT_EQ(acks.size(), 0u);
    tcps.NastavUkonceni(true);
    tcps.Stop();
}

class ParsujSms : public ::testing::Test {
protected:
    TestServices sluzby;
    std::string dir;
    void SetUp() override {
        reset_state();
        use_test_clock(1765890000);
        dir = temp_dir();
        modem_handler = dir + "/modemHandler.sh";
        recording_program(modem_handler, dir);
        _user a, b, c;
        a.id = 1, a.mobil = "+420601", a.sms_control = false;
        b.id = 2, b.mobil = "+420601", b.sms_control = true;
        c.id = 3, c.mobil = "+420603", c.sms_control = false;
        user_list = {a, b, c};
    }
    static std::string answer(const std::string& path, const std::string& number, const std::string& text) {
        Json::Value v;
        v["sms"]["dbus-path"] = path;
        v["sms"]["content"]["number"] = number;
        v["sms"]["content"]["text"] = text;
        return v.toStyledString();
    }
};

TEST_F(ParsujSms, RecordsDeletesAndAuthorises) {
    struct Case {
        const char* name;
        std::string answer;
        bool recorded;
        std::string out_part;
        std::string not_in_out;
    } cases[] = {
        {"no SMS waiting", "{\"sms\":{\"dbus-path\":\"\"}}", false, "", "NOt empty"},
        {"handler could not start", "ERROR", false, "Failed to JSON parse SMS\n* Line 1", "NOt empty"},
        {"sender without the right", answer("/inbox/1", "+420603", "ack:17"), true,
         "NOt empty\nSMS from: +420603, text: ack:17, path: /inbox/1\n\tClearing SMS..... \n"
         "UNAUTHORIZED USER !!!\n\n",
         "Execute"},
        {"unknown sender", answer("/inbox/2", "+1", "hello"), true, "UNAUTHORIZED USER !!!\n\n", "Execute"},
        {"empty text", answer("/inbox/3", "+420601", ""), true, "\tClearing SMS..... \n", "AUTHORIZED"},
        {"second user of a shared number holds the right", answer("/inbox/4", "+420601", "hello"), true,
         "AUTHORIZED USER !!!\n\nExecute command: HELLO\n", "UNAUTHORIZED"},
        {"wrong types", "{\"sms\":{\"dbus-path\":\"/inbox/5\",\"content\":{\"number\":[1],\"text\":\"x\"}}}", true,
         "SMS: the sender or text of the modem's answer is not a text, read as empty\n", "AUTHORIZED"},
        {"path of the wrong type", "{\"sms\":{\"dbus-path\":{}}}", false,
         "SMS: \"dbus-path\" of the modem's answer is not a text, ignored\n", "NOt empty"},
    };
    int deleted = 0;
    PendingAcks acks;
    for (const Case& c : cases) {
        last_sms = _last_sms();
        std::string out = capture_stdout([&] { parsuj_sms(sluzby.journal, acks, c.answer); });
        EXPECT_NE(out.find(c.out_part), std::string::npos) << c.name << "\n" << out;
        EXPECT_EQ(out.find(c.not_in_out), std::string::npos) << c.name << "\n" << out;
        EXPECT_EQ(last_sms.timestamp != 0, c.recorded) << c.name;
        if (c.recorded) {
            EXPECT_EQ(read_file(dir + "/args" + std::to_string(deleted)), "delSms\n" + last_sms.path + "\n")
                << c.name;
            deleted++;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/args" + std::to_string(deleted)));
}

}  // namespace
