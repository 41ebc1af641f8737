#include "notifier/sms/sms.h"

#include <gtest/gtest.h>

#include <set>

#include <filesystem>

#include "knihovny/konzole.h"
#include "notifier/tervana.h"
#include "testutil.h"

namespace {

const time_t NOW = 1765890000;

_user uzivatel(int id, const std::string& mobil, const std::string& lang) {
    _user u;
    u.id = id;
    u.name = "user" + std::to_string(id);
    u.mobil = mobil;
    u.lang = lang;
    return u;
}

class SmsDispatch : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        reset_state();
        sms_count = 0;
        time_sms_count = 0;
        use_test_clock(NOW);
        dir = temp_dir();
        modem_handler = dir + "/modemHandler.sh";
        recording_program(modem_handler, dir);
        smspeermin = 10;

        _alarm_def def;
        def.id = 42;
        def.message = "Pump failure";
        def.messageLangs = {{"cs", "Porucha cerpadla"}};
        alarm_def_map[42] = def;
        list_group[0].alarm_ids = {42};
        list_group[0].users = {uzivatel(1, "+420601", "cs"), uzivatel(2, "", "")};
        list_group[2].alarm_ids = {7, 42};
        list_group[2].users = {uzivatel(3, "+420603", ""), uzivatel(1, "+420601", "cs")};
        list_group[11].alarm_ids = {42};
        list_group[11].users = {uzivatel(9, "+420609", "")};
    }
    void alarm(int stat, time_t at, int id = 42) {
        _alarm_tag e;
        e.id = id;
        e.stat = stat;
        e.atm[0] = e.dtm[0] = e.acktm[0] = at;
        fronta_sms.push_back(e);
    }
    void raw(const std::string& number, const std::string& text) {
        _sms_raw r;
        r.number = number;
        r.text = text;
        r.from_ip = ip;
        fronta_sms_raw.push_back(r);
    }
    std::string pass() { return capture_stdout(zpracuj_sms); }
    int sent() {
        int n = 0;
        while (std::filesystem::exists(dir + "/args" + std::to_string(n))) n++;
        return n;
    }
    std::string sms(int n) { return read_file(dir + "/args" + std::to_string(n)); }
};

TEST_F(SmsDispatch, OneSmsPerRecipientInTheirLanguage) {
    alarm(1, NOW - 10);
    alarm(0, NOW - 5);
    alarm(2, NOW - 1);
    std::string out = pass();
    // Three users with a number, one of them in two groups: a number gets one
    // SMS per event.
    ASSERT_EQ(sent(), 6);
    EXPECT_EQ(sms(0), "sendSms\n+420601\n(ACT) Porucha cerpadla /ack:42\n");
    EXPECT_EQ(sms(1), "sendSms\n+420603\n(ACT) Pump failure /ack:42\n");
    EXPECT_EQ(sms(2), "sendSms\n+420601\n(DEA) Porucha cerpadla\n");
    EXPECT_EQ(sms(3), "sendSms\n+420603\n(DEA) Pump failure\n");
    EXPECT_EQ(sms(5), "sendSms\n+420603\n(ACK) Pump failure\n");
    EXPECT_EQ(sms_count, 6);
    EXPECT_NE(out.find("(SMS) GROUP: 2 - +420601 gets this event already, no second SMS\n"), std::string::npos)
        << out;
    EXPECT_TRUE(fronta_sms.empty());
    EXPECT_NE(out.find("Zpracovavam sms queue SMS\n(SMS) GROUP: 0 - FOUND alarm ID: 42\n"
                       "Sending ....Number: +420601; Text: (ACT) Porucha cerpadla /ack:42\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Number: +420601; Text: (ACT) Porucha cerpadla /ack:42\n(SMS) GROUP: 2 - FOUND alarm ID: 42\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("+420609"), std::string::npos) << "group 11 never receives SMS";
}

// A window sends at most the limit plus one (the test is "more than the
// limit"), checked before every SMS; what is left keeps its place.
TEST_F(SmsDispatch, RateLimitWindow) {
    for (int i = 0; i < 25; i++) raw("+4206", "text " + std::to_string(i));
    pass();
    EXPECT_EQ(sent(), 11) << "smspeermin 10: eleven in a window";
    EXPECT_EQ(sms_count, 11);
    ASSERT_EQ(fronta_sms_raw.size(), 14u);
    EXPECT_EQ(fronta_sms_raw.front().text, "text 11") << "the rest keeps its order";

    test_now = NOW + 60;  // still the same window
    std::string out = pass();
    EXPECT_EQ(out, "!!!! COUNT SMS PEER MIN EXCEEDED !!!\n");
    EXPECT_EQ(sent(), 11);

    test_now = NOW + 61;  // a new window opens
    pass();
    EXPECT_EQ(sent(), 22);
    EXPECT_EQ(sms_count, 11);
    EXPECT_EQ(time_sms_count, NOW + 61);
    EXPECT_EQ(sms(11), "sendSms\n+4206\ntext 11\n");
}

// One event for more numbers than a window allows: the numbers past the
// limit wait for the next window, and then go out.
TEST_F(SmsDispatch, TheLimitHoldsWithinOneEvent) {
    list_group[0].users.clear();
    for (int i = 0; i < 30; i++) list_group[0].users.push_back(uzivatel(100 + i, "+4207" + std::to_string(i), ""));
    list_group[2].users.clear();
    alarm(1, NOW - 1);
    const std::string out = pass();
    EXPECT_EQ(sent(), 11);
    EXPECT_NE(out.find("SMS limit: the SMS to +420711 (alarm 42) waits for the next minute\n"), std::string::npos)
        << out;
    EXPECT_EQ(sms_retries(), 19u);

    test_now = NOW + 30;
    pass();
    EXPECT_EQ(sent(), 11) << "not before the next window";
    test_now = NOW + 61;
    pass();
    EXPECT_EQ(sent(), 22);
    test_now = NOW + 122;
    pass();
    EXPECT_EQ(sent(), 30);
    EXPECT_EQ(sms_retries(), 0u);
    std::set<std::string> cisla;
    for (int i = 0; i < 30; i++) cisla.insert(sms(i));
    EXPECT_EQ(cisla.size(), 30u) << "every number once";
}

TEST_F(SmsDispatch, LimitIsExceededOnlyAboveTheSetting) {
    struct Case {
        int count;
        int sent;
    } cases[] = {{10, 1}, {11, 0}};
    for (const Case& c : cases) {
        SetUp();
        time_sms_count = NOW;
        sms_count = c.count;
        raw("+4206", "x");
        pass();
        EXPECT_EQ(sent(), c.sent) << c.count;
    }
}

TEST_F(SmsDispatch, TooOldDisabledAndUnservedEvents) {
    alarm(1, NOW - 86400);
    std::string out = pass();
    EXPECT_EQ(sent(), 0);
    EXPECT_TRUE(fronta_sms.empty());
    EXPECT_NE(out.find("ALARM TIMEOUT !!! (1765803600 "), std::string::npos) << out;

    alarm(1, -9223372036854775807LL);  // no overflow may make it young
    out = pass();
    EXPECT_EQ(sent(), 0);
    EXPECT_NE(out.find("ALARM TIMEOUT !!! (-9223372036854775807 "), std::string::npos) << out;

    alarm(1, NOW, 99);  // no group lists it
    pass();
    EXPECT_EQ(sent(), 0);

    disable_notification = true;
    alarm(1, NOW);
    raw("+4207", "free text \"$HOME\" `id`\nline 2");
    out = pass();
    ASSERT_EQ(sent(), 1) << "free text still goes out";
    EXPECT_EQ(sms(0), "sendSms\n+4207\nfree text \"$HOME\" `id`\nline 2\n");
    EXPECT_EQ(sms_count, 3) << "two suppressed alarm SMS and the free text are counted";
    EXPECT_NE(out.find("Notification DISABLED !!!!\n"), std::string::npos);
    EXPECT_NE(out.find("Zpracovavam sms queue SMS RAW 1\n"), std::string::npos);
}

// An SMS the handler did not send gets one line with the number and the
// reason instead of the "Number: ...; Text: ..." of a sent one; the dispatch
// goes on with the next and the attempt counts towards the rate limit.
TEST_F(SmsDispatch, FailedHandlerIsReportedAndNotTakenForSent) {
    recording_program(dir + "/recorder", dir);
    // Fails for +420603 only.
    write_file(modem_handler,
               "#!/bin/sh\n'" + dir + "/recorder' \"$@\"\n"
               "[ \"$2\" = +420603 ] || exit 0\n"
               "echo 'modemHandler: cannot write into /var/spool/tervana-modem/sent' >&2; exit 1\n");
    alarm(1, NOW);
    raw("+420603", "free text");
    testing::internal::CaptureStderr();
    std::string out = pass();
    const std::string chyby = testing::internal::GetCapturedStderr();
    ASSERT_EQ(sent(), 3);
    EXPECT_EQ(sms_count, 3);
    const std::string selhani =
        "SMS to +420603 failed: exit status 1: modemHandler: cannot write into /var/spool/tervana-modem/sent\n";
    EXPECT_NE(out.find("Sending ....Number: +420603; Text: (ACT) Pump failure /ack:42\n" + selhani),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("\nNumber: +420603; Text:"), std::string::npos) << out;
    EXPECT_NE(out.find("Sending ....Number: +420603; Text: free text\n" + selhani), std::string::npos) << out;
    EXPECT_NE(out.find("\nNumber: +420601; Text: (ACT) Porucha cerpadla /ack:42\n"), std::string::npos) << out;
    EXPECT_EQ(chyby, "modemHandler: cannot write into /var/spool/tervana-modem/sent\n"
                     "modemHandler: cannot write into /var/spool/tervana-modem/sent\n");

    // The same for a handler that is missing or killed.
    struct Case {
        std::string handler, duvod;
    } cases[] = {
        {"#!/bin/sh\nkill -KILL $$\n", "killed by signal 9 (SIGKILL)"},
        {"", "cannot start " + modem_handler + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        if (c.handler.empty())
            std::filesystem::remove(modem_handler);
        else
            write_file(modem_handler, c.handler);
        testing::internal::CaptureStderr();
        bool odeslana = true;
        out = capture_stdout([&] {
            odeslana = sendSMS("+4207", "x");
            vypis_flush();
        });
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(odeslana);
        EXPECT_EQ(out, "Sending ....Number: +4207; Text: x\nSMS to +4207 failed: " + c.duvod + "\n");
    }
}

// An SMS the handler did not send is tried again 10 s later (alarm and free
// text alike), and every attempt counts towards the rate limit.
TEST_F(SmsDispatch, FailedSmsIsTriedAgainAndEveryAttemptCounts) {
    recording_program(dir + "/recorder", dir);
    // The first three runs fail.
    write_file(modem_handler,
               "#!/bin/sh\n'" + dir + "/recorder' \"$@\"\n"
               "[ -e \"" + dir + "/args3\" ] && exit 0\n"
               "echo 'modemHandler: mmcli failed' >&2; exit 1\n");
    list_group[2].alarm_ids.clear();
    list_group[0].users = {uzivatel(1, "+420601", "cs"), uzivatel(3, "+420603", "")};
    alarm(1, NOW);
    raw("+4207", "free text");
    testing::internal::CaptureStderr();
    std::string out = pass();
    EXPECT_EQ(sent(), 3);
    EXPECT_EQ(sms_count, 3);
    EXPECT_EQ(sms_retries(), 3u);
    EXPECT_NE(out.find("Retry: SMS to +4207 (free text) failed 1 time, next attempt in 10 s\n"), std::string::npos)
        << out;

    test_now += 9;
    pass();
    EXPECT_EQ(sent(), 3) << "not due yet";
    test_now += 1;
    out = pass();
    ASSERT_EQ(sent(), 6);
    EXPECT_EQ(sms(3), "sendSms\n+420601\n(ACT) Porucha cerpadla /ack:42\n");
    EXPECT_EQ(sms(5), "sendSms\n+4207\nfree text\n");
    EXPECT_NE(out.find("Retry 2 of the SMS to +420603 (alarm 42)\nSending ....Number: +420603; Text: (ACT) Pump "
                       "failure /ack:42\nNumber: +420603; Text: (ACT) Pump failure /ack:42\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(sms_count, 6);
    EXPECT_EQ(sms_retries(), 0u);
    testing::internal::GetCapturedStderr();
}

TEST_F(SmsDispatch, LongTextIsCutOnACharacter) {
    std::string dlouhy = "x";  // byte 998 then falls inside a character
    for (int i = 0; i < 600; i++) dlouhy += "\xC5\xBE";
    alarm_def_map[42].messageLangs.clear();
    alarm_def_map[42].message = dlouhy;
    list_group[2].alarm_ids.clear();
    alarm(2, NOW);
    pass();
    std::string text = sms(0).substr(std::string("sendSms\n+420601\n").size());
    text.pop_back();  // the recorder's line end
    EXPECT_EQ(text.size(), 997u);  // "(ACK) x" and 495 whole characters
    EXPECT_EQ(text.substr(0, 7), "(ACK) x");
    EXPECT_EQ(text.substr(995), "\xC5\xBE");
}

}  // namespace
