/*
 * Tests the handling of SMS commands: upper-casing, the ACK command and the bytes it puts on the
 * server link, acknowledgements queued in PendingAcks while that link is down, reading the modem
 * handler's JSON answer in parsuj_sms, and the SHELVE/UNSHELVE commands with the grammar behind
 * them. LinkServer is a loopback TCP server on its own thread that records every byte, so a test
 * can compare exactly what tcps wrote. The tests share global state (tcps, projectID, user_list,
 * the SMS queues, the test clock), so each one begins with reset_state and ends a link it started
 * with NastavUkonceni(true) and Stop.
 */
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
    // A port of 0 lets the system pick a free one, which getsockname then reads back into `port`.
    // SO_REUSEADDR lets a later server bind the port an earlier one has just closed, as the
    // waiting-acknowledgement test does. The thread starts last, once the socket is listening.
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
    // stop_ is set first so that run leaves its loop. Shutting down the listening socket makes
    // accept fail, and shutting down the client ends a blocked read. The join comes before close
    // so the thread never uses a closed descriptor.
    ~LinkServer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        shutdown(client_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    // Returns a copy taken under the lock, because run appends from the other thread.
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
    // Serves one connection at a time and accepts the next one after the peer closes. Bytes from
    // all connections go into one string, so a reconnect by tcps reads as one continuous stream. A
    // failing accept, as after the destructor's shutdown, ends the thread.
    void run() {
        while (!stop_) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            // Kept so that the destructor can interrupt the read below.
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

// The expected bytes of one acknowledgement on the link: fields joined by '&', then the byte 0x03.
// For id "17" and user 5 this is "t=11&prj=plant-7&id=17&userID=5&ackText=ACK_SMS" followed by
// 0x03. prj is the projectID the tests set.
std::string command(const std::string& id, int user) {
    return "t=11&prj=plant-7&id=" + id + "&userID=" + std::to_string(user) + "&ackText=ACK_SMS\x03";
}

TEST(StringToUpper, OnlyAsciiLetters) {
    // Only a–z change. The non-ASCII bytes and '{' pass through unchanged, while 'z' becomes 'Z'.
    EXPECT_EQ(StringToUpper("ack:17 \xC5\xBE\xC3\xA1 z{"), "ACK:17 \xC5\xBE\xC3\xA1 Z{");
}

// Checks the ACK grammar through its console lines. The text is upper-cased and stripped of CR/LF
// before it is echoed. Colons around the id are skipped, so "ACK::12" and ":ack:12:" both
// acknowledge 12. An id with a space, a letter or a trailing part gets the "not found" line. A
// text that is not an ACK command, such as "ACK 17" or "/ack:42", gets only the echo.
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
    // Built from the bytes the accepted cases send, in case order. Rejected cases add "".
    std::string expected;
    for (const Case& c : cases) {
        std::string out = capture_stdout([&] { execute_sms_command(sluzby.services, acks, c.text, 5); });
        EXPECT_EQ(out, c.out) << c.text;
        expected += c.sent;
    }
    // A last command marks the end: everything before it arrived in order.
    capture_stdout([&] { execute_sms_command(sluzby.services, acks, "ack:99", 6); });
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
    // Fixes test_now, and the test moves it by hand to reach the 10-second retry and the 10-minute
    // give-up.
    use_test_clock(1765890000);
    projectID = "plant-7";
    int port;
    {
        LinkServer zavreny;
        port = zavreny.port;
    }
    tcps.Disconnect();
    tcps.NastavUkonceni(false);
    // Reconnects tcps to the dead port, so the acknowledgements below cannot be written.
    tcps.Init("127.0.0.1", port);
    std::string out = capture_stdout([&] { execute_sms_command(sluzby.services, acks, "ACK:17", 5, "+420601"); });
    EXPECT_NE(out.find("Acknowledge command for alarm 17 waits for the server link\n"), std::string::npos) << out;
    out = capture_stdout([&] { execute_sms_command(sluzby.services, acks, "ACK:18", 5, "+420601"); });
    EXPECT_NE(out.find("Acknowledge command for alarm 18 waits for the server link\n"), std::string::npos)
        << "a later command does not overtake: " << out;
    EXPECT_EQ(acks.size(), 2u);

    {
        // Rebinds the same port, so the next retry finds a listener.
        LinkServer server(port);
        test_now += 9;
        capture_stdout([&] { acks.send_waiting(sluzby.journal); });
        EXPECT_EQ(acks.size(), 2u) << "tried every 10 s";
        // At exactly 10 s after queueing, both acknowledgements go out in queue order and the
        // queue empties.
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
    capture_stdout([&] { execute_sms_command(sluzby.services, acks, "ACK:19", 5, "+420601"); });
    // Exactly 600 s after queueing, the acknowledgement is dropped with one line.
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
    // recording_program replaces the modem handler with a script whose runs leave their arguments
    // in dir/args0, args1 and so on. Users 1 and 2 share +420601, and only user 2 holds
    // sms_control. User 3 at +420603 has no right.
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
    // Builds an answer in the modem handler's shape: sms.dbus-path, sms.content.number and
    // sms.content.text.
    static std::string answer(const std::string& path, const std::string& number, const std::string& text) {
        Json::Value v;
        v["sms"]["dbus-path"] = path;
        v["sms"]["content"]["number"] = number;
        v["sms"]["content"]["text"] = text;
        return v.toStyledString();
    }
};

// An answer is recorded only when it carries a dbus-path that is a string and not empty. Each
// recorded SMS is deleted by one handler run with "delSms" and its path, whatever the
// authorisation. A number is authorised when any user with that number holds sms_control.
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
    // Counts handler runs. The k-th recorded SMS must be the k-th run.
    int deleted = 0;
    PendingAcks acks;
    for (const Case& c : cases) {
        // A fresh record has timestamp 0, which means "not recorded" in the check below.
        last_sms = _last_sms();
        std::string out = capture_stdout([&] { parsuj_sms(sluzby.services, acks, c.answer); });
        EXPECT_NE(out.find(c.out_part), std::string::npos) << c.name << "\n" << out;
        EXPECT_EQ(out.find(c.not_in_out), std::string::npos) << c.name << "\n" << out;
        EXPECT_EQ(last_sms.timestamp != 0, c.recorded) << c.name;
        if (c.recorded) {
            EXPECT_EQ(read_file(dir + "/args" + std::to_string(deleted)), "delSms\n" + last_sms.path + "\n")
                << c.name;
            deleted++;
        }
    }
    // No run beyond the recorded SMS happened.
    EXPECT_FALSE(std::filesystem::exists(dir + "/args" + std::to_string(deleted)));
}

}  // namespace

namespace {

// Shelve commands of an authorised user: what is shelved or unshelved, the
// reply SMS to the sender in their language, one at a time, in order.
TEST(ExecuteSmsCommand, ShelveAndUnshelveWithTheirReplies) {
    // UTC makes the reply times fixed: now + 1800 reads "13:30 16.12.".
    setenv("TZ", "UTC", 1);
    tzset();
    reset_state();
    const int64_t now = 1765890000;  // 2025-12-16 13:00:00 UTC
    use_test_clock(now);
    TestServices sluzby;
    PendingAcks acks;
    {
        // The definitions and users are shared with the code under test, so they are filled in
        // under data_mutex.
        MutexLock lock(data_mutex);
        _alarm_def def;
        def.id = 17;
        alarm_def_map[17] = def;
        _user anna;
        anna.id = 5;
        anna.name = "Anna";
        anna.mobil = "+420601";
        anna.sms_control = true;
        user_list = {anna};
    }
    // A refused command leaves the last shelve, now + 3600, in place. SHELVE on a shelved alarm
    // replaces its end instead of adding a silence. The upper limit of 10080 minutes (604800 s)
    // gives 13:00 23.12.
    struct Case {
        const char* command;
        const char* reply;
        int64_t until;  // the SMS shelve of alarm 17 listed afterwards; 0: none
        const char* outcome;
    } cases[] = {
        {"shelve:17:30\r\n", "Alarm 17 shelved until 13:30 16.12.", now + 1800, "shelved until 13:30 16.12."},
        {"SHELVE:17:60", "Alarm 17 shelved until 14:00 16.12.", now + 3600, "shelved until 14:00 16.12."},
        {"SHELVE:17", "Use SHELVE:<id>:<minutes> or UNSHELVE:<id>", now + 3600, "refused: malformed"},
        {"SHELVE:17:ten", "Use SHELVE:<id>:<minutes> or UNSHELVE:<id>", now + 3600, "refused: malformed"},
        {"SHELVE:17:30:1", "Use SHELVE:<id>:<minutes> or UNSHELVE:<id>", now + 3600, "refused: malformed"},
        {"SHELVE:x17:30", "Use SHELVE:<id>:<minutes> or UNSHELVE:<id>", now + 3600, "refused: malformed"},
        {"SHELVE:17: 30", "Use SHELVE:<id>:<minutes> or UNSHELVE:<id>", now + 3600, "refused: malformed"},
        {"SHELVE:17:0", "Minutes must be 1 to 10080", now + 3600, "refused: minutes out of range"},
        {"SHELVE:17:10081", "Minutes must be 1 to 10080", now + 3600, "refused: minutes out of range"},
        {"SHELVE:17:99999999999999999999", "Minutes must be 1 to 10080", now + 3600, "refused: minutes out of range"},
        {"SHELVE:499:30", "Unknown alarm 499", now + 3600, "refused: unknown alarm"},
        {"UNSHELVE:17:5", "Use SHELVE:<id>:<minutes> or UNSHELVE:<id>", now + 3600, "refused: malformed"},
        {"unshelve:17", "Alarm 17 unshelved", 0, "unshelved"},
        {"UNSHELVE:17", "Alarm 17 is not shelved", 0, "refused: nothing to unshelve"},
        {"UNSHELVE:499", "Unknown alarm 499", 0, "refused: unknown alarm"},
        {"SHELVE::17::10080", "Alarm 17 shelved until 13:00 23.12.", now + 10080 * 60, "shelved until 13:00 23.12."},
    };
    for (const Case& c : cases) {
        const std::string out =
            capture_stdout([&] { execute_sms_command(sluzby.services, acks, c.command, 5, "+420601"); });
        EXPECT_NE(out.find(std::string(": ") + c.outcome), std::string::npos) << c.command << "\n" << out;
        std::deque<_sms_raw> replies;
        {
            MutexLock lock(data_mutex);
            // Moving the replies out keeps the next case's count at exactly one.
            replies.swap(fronta_sms_raw);
        }
        ASSERT_EQ(replies.size(), 1u) << c.command;
        EXPECT_EQ(replies[0].number, "+420601") << c.command;
        EXPECT_EQ(replies[0].text, c.reply) << c.command;
        EXPECT_FALSE(replies[0].key.empty());
        const std::vector<Silence> listed = sluzby.silences.listed(now);
        if (c.until == 0) {
            EXPECT_TRUE(listed.empty()) << c.command;
            continue;
        }
        ASSERT_EQ(listed.size(), 1u) << c.command << ": SHELVE again replaces the end";
        EXPECT_EQ(listed[0].alarms, std::vector<int32_t>{17});
        EXPECT_EQ(listed[0].until, c.until) << c.command;
        EXPECT_EQ(listed[0].source, "sms");
        EXPECT_EQ(listed[0].author, "Anna (5)");
        // holding answers the id of the silence that covers alarm 17 one second later.
        EXPECT_EQ(sluzby.silences.holding(17, now + 1), listed[0].id);
    }
    EXPECT_TRUE(acks.size() == 0) << "no shelve command goes to the server link";

    // In the user's language; no number to answer to, no reply.
    {
        MutexLock lock(data_mutex);
        user_list[0].lang = "cs";
    }
    capture_stdout([&] { execute_sms_command(sluzby.services, acks, "SHELVE:499:5", 5, "+420601"); });
    capture_stdout([&] { execute_sms_command(sluzby.services, acks, "SHELVE:17:5", 5); });
    MutexLock lock(data_mutex);
    ASSERT_EQ(fronta_sms_raw.size(), 1u);
    EXPECT_EQ(fronta_sms_raw[0].text, "Neznamy alarm 499");
}

// The grammar alone: which texts are shelve commands and what they hold.
TEST(ReadShelve, Grammar) {
    // read_shelve checks only the form. An out-of-range count such as 0 is still SHELVE, and a
    // count too large to hold comes back as -1; execute_sms_command refuses both. MALFORMED and
    // NONE leave the alarm empty and minutes at 0. Lower case is NONE because the text is
    // upper-cased before this call.
    struct Case {
        const char* text;
        ShelveCommand::Kind kind;
        const char* alarm;
        int64_t minutes;
    } cases[] = {
        {"SHELVE:17:30", ShelveCommand::SHELVE, "17", 30},
        {":SHELVE:17::30:", ShelveCommand::SHELVE, "17", 30},
        {"SHELVE:17:0", ShelveCommand::SHELVE, "17", 0},
        {"SHELVE:17:1234567890", ShelveCommand::SHELVE, "17", -1},
        {"UNSHELVE:17", ShelveCommand::UNSHELVE, "17", 0},
        {"SHELVE", ShelveCommand::MALFORMED, "", 0},
        {"SHELVE:17", ShelveCommand::MALFORMED, "", 0},
        {"SHELVE:17:-5", ShelveCommand::MALFORMED, "", 0},
        {"SHELVE:17:1.5", ShelveCommand::MALFORMED, "", 0},
        {"UNSHELVE", ShelveCommand::MALFORMED, "", 0},
        {"UNSHELVE:A", ShelveCommand::MALFORMED, "", 0},
        {"ACK:17", ShelveCommand::NONE, "", 0},
        {"SHELVE 17 30", ShelveCommand::NONE, "", 0},
        {"shelve:17:30", ShelveCommand::NONE, "", 0},  // upper-cased before it is read
        {"", ShelveCommand::NONE, "", 0},
    };
    for (const Case& c : cases) {
        const ShelveCommand r = read_shelve(c.text);
        EXPECT_EQ(r.kind, c.kind) << c.text;
        EXPECT_EQ(r.alarm, c.alarm) << c.text;
        EXPECT_EQ(r.minutes, c.minutes) << c.text;
    }
}

}  // namespace
