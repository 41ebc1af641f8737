#include "notifier/sms/inbox.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "notifier/health/health.h"
#include "notifier/journal/journal.h"
#include "notifier/sms/prikazy.h"
#include "notifier/tervana.h"
#include "test_services.h"
#include "testutil.h"

namespace {

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t i = text.find(part); i != std::string::npos; i = text.find(part, i + 1)) n++;
    return n;
}

// A modem with an inbox folder: readSms shows the first file by name (its
// content is the whole answer) until it is deleted, like the handler. While
// the file fail_delete exists every delete fails, while fail_read exists
// every read fails, each with exit status 1.
class Inbox : public ::testing::Test {
protected:
    TestServices sluzby;
    Journal& journal = sluzby.journal;
    Health& health = sluzby.health;
    std::string dir;
    int added = 0;

    void SetUp() override {
        reset_state();
        use_test_clock(1765890000);
        HealthSettings h;
        h.after = 30;
        health.start(h, test_now);
        dir = temp_dir();
        std::filesystem::create_directory(dir + "/inbox");
        modem_handler = dir + "/modem.sh";
        write_file(modem_handler,
                   "#!/bin/bash\n"
                   "d='" + dir + "'\n"
                   "case $1 in\n"
                   "readSms) [ -e \"$d/fail_read\" ] && exit 1\n"
                   "  f=$(ls \"$d/inbox\" | head -n 1)\n"
                   "  if [ -z \"$f\" ]; then echo '{\"sms\":{\"dbus-path\":\"\"}}'; else cat \"$d/inbox/$f\"; fi ;;\n"
                   "delSms) [ -e \"$d/fail_delete\" ] && exit 1\n"
                   "  rm \"$2\" ;;\n"
                   "esac\n");
        chmod(modem_handler.c_str(), 0755);
        _user anna;
        anna.id = 1, anna.mobil = "+420601", anna.sms_control = true;
        user_list = {anna};
    }
    void TearDown() override { journal.stop(); }

    // Puts a message at the back of the inbox; `time` empty: the modem gave none.
    void receive(const std::string& text, const std::string& time, const std::string& from = "+420601") {
        char name[16];
        snprintf(name, sizeof name, "%05d", added++);
        const std::string path = dir + "/inbox/" + name;
        Json::Value v;
        v["sms"]["dbus-path"] = path;
        v["sms"]["content"]["number"] = from;
        v["sms"]["content"]["text"] = text;
        if (!time.empty()) v["sms"]["content"]["timestamp"] = time;
        Json::StreamWriterBuilder w;
        w["indentation"] = "";
        write_file(path, Json::writeString(w, v) + "\n");
    }
    void flag(const char* name, bool on) {
        if (on) write_file(dir + "/" + name, "");
        else std::filesystem::remove(dir + "/" + name);
    }
    size_t waiting() const {
        return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir + "/inbox"),
                                                 std::filesystem::directory_iterator()));
    }
    bool condition(int p) { return health.snapshot(test_now, {}).conditions[static_cast<size_t>(p)].active; }
};

// A message whose delete fails is read again at every pass: it is carried
// out once, said once, and recognised also by the next run through the
// journal. Another message of the same sender and text but another time is
// carried out; so is one without a modem time at another handle.
TEST_F(Inbox, MessageReadAgainAfterAFailedDeleteIsNotCarriedOutAgain) {
    journal.start(dir, 90);
    receive("ACK:17", "2026-12-16T13:00:00+01:00");
    flag("fail_delete", true);
    PendingAcks acks;
    SmsInbox inbox(konec, sluzby.services, acks);
    std::string out;
    for (int i = 0; i < 3; i++) {
        out += capture_stdout([&] { EXPECT_FALSE(inbox.pass()); });
        test_now += 20;
        health.evaluate(test_now, {});
    }
    EXPECT_EQ(count(out, "Execute command: ACK:17\n"), 1u) << out;
    EXPECT_EQ(count(out, "could not be deleted from the modem: exit status 1;"), 1u) << out;
    EXPECT_EQ(count(out, "SMS from: +420601, text: ACK:17"), 1u) << out;
    EXPECT_TRUE(condition(CONDITION_SMS_DELETE)) << "failing for 60 s, healthAfter 30";
    EXPECT_FALSE(condition(CONDITION_MODEM_SILENT)) << "a delete that fails is an answer";
    EXPECT_EQ(acks.size(), 1u) << "the one command waits for the link";

    // The next run knows it from the journal.
    journal.stop();
    journal.start(dir, 90);
    EXPECT_EQ(journal.resume().received_keys.size(), 1u);
    journal.stop();
    journal.start(dir, 90);
    PendingAcks next_acks;
    SmsInbox next(konec, sluzby.services, next_acks);
    next.resume(journal.resume().received_keys);
    out = capture_stdout([&] { next.pass(); });
    EXPECT_EQ(count(out, "Execute command"), 0u) << out;

    // The same text from the same sender at another time is another message;
    // without a modem time the handle tells them apart.
    receive("ACK:17", "2026-12-16T13:05:00+01:00");
    receive("ACK:17", "");
    receive("ACK:17", "");
    flag("fail_delete", false);
    out = capture_stdout([&] { EXPECT_FALSE(next.pass()); });
    EXPECT_EQ(count(out, "Execute command: ACK:17\n"), 3u) << out;
    EXPECT_EQ(waiting(), 0u);
    health.evaluate(test_now, {});
    EXPECT_FALSE(condition(CONDITION_SMS_DELETE)) << "the delete works again";
}

// A modem that fails to read starts the condition once it has lasted
// healthAfter; one read that works ends it.
TEST_F(Inbox, ModemThatDoesNotAnswerIsACondition) {
    PendingAcks acks;
    SmsInbox inbox(konec, sluzby.services, acks);
    flag("fail_read", true);
    for (int i = 0; i < 3; i++) {
        capture_stdout([&] { inbox.pass(); });
        test_now += 20;
        health.evaluate(test_now, {});
    }
    EXPECT_TRUE(condition(CONDITION_MODEM_SILENT));
    flag("fail_read", false);
    capture_stdout([&] { inbox.pass(); });
    health.evaluate(test_now, {});
    EXPECT_FALSE(condition(CONDITION_MODEM_SILENT));
}

// A full inbox is read in passes of MAX_PER_PASS that say more may wait; each
// message is carried out once, in order, the last pass finds it empty.
TEST_F(Inbox, FullInboxIsDrainedInBoundedPasses) {
    const int n = 2 * SmsInbox::MAX_PER_PASS + 20;
    for (int i = 0; i < n; i++) receive("ACK:" + std::to_string(1000 + i), "2026-12-16T13:00:00+01:00");
    PendingAcks acks;
    SmsInbox inbox(konec, sluzby.services, acks);
    std::string out;
    std::vector<size_t> left;
    bool more = true;
    int passes = 0;
    while (more && passes < 10) {
        out += capture_stdout([&] { more = inbox.pass(); });
        left.push_back(waiting());
        passes++;
    }
    EXPECT_EQ(left, (std::vector<size_t>{n - 50u, n - 100u, 0u}));
    size_t from = 0;
    for (int i = 0; i < n; i++) {
        const size_t at = out.find("Execute command: ACK:" + std::to_string(1000 + i) + "\n");
        ASSERT_NE(at, std::string::npos) << i;
        EXPECT_GE(at, from) << "in inbox order";
        from = at;
    }
    EXPECT_EQ(count(out, "Execute command"), static_cast<size_t>(n));
}

TEST(ReceivedKeys, ForgetsTheOldestBeyondItsBound) {
    ReceivedKeys k(2);
    k.add("a");
    k.add("b");
    k.add("a");  // known already: no second place in the order
    k.add("c");
    EXPECT_FALSE(k.contains("a"));
    EXPECT_TRUE(k.contains("b"));
    EXPECT_TRUE(k.contains("c"));
    EXPECT_EQ(k.size(), 2u);
}

}  // namespace
