#include "notifier/sms/sms.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "knihovny/konzole.h"
#include "notifier/journal/journal.h"
#include "notifier/tervana.h"
#include "test_services.h"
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
    TestServices sluzby;
    Journal& journal = sluzby.journal;
    std::string dir;
    std::optional<SmsDispatcher> dispatch;  // each SetUp makes a fresh one
    void SetUp() override {
        reset_state();
        dispatch.emplace(sluzby.services, 10, 60);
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
    std::string pass() { return capture_stdout([&] { dispatch->pass(); }); }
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
    EXPECT_EQ(dispatch->in_window(), 6);
    EXPECT_TRUE(fronta_sms.empty());
    // Every event is expanded (its lines, in the order of the groups) before
    // the first SMS goes out.
    const std::string rozpis = "Zpracovavam sms queue SMS\n(SMS) GROUP: 0 - FOUND alarm ID: 42\n"
                               "(SMS) GROUP: 2 - FOUND alarm ID: 42\n"
                               "(SMS) GROUP: 2 - +420601 gets this event already, no second SMS\n";
    std::string tri;
    for (int i = 0; i < 3; i++) tri += rozpis;
    EXPECT_EQ(out.find(tri + "Sending ....Number: +420601; Text: (ACT) Porucha cerpadla /ack:42\n"
                             "Number: +420601; Text: (ACT) Porucha cerpadla /ack:42\n"),
              0u)
        << out;
    EXPECT_EQ(out.find("+420609"), std::string::npos) << "group 11 never receives SMS";
}

// A window sends at most the limit plus one (the test is "more than the
// limit"), checked before every SMS; what is left keeps its place.
TEST_F(SmsDispatch, RateLimitWindow) {
    for (int i = 0; i < 25; i++) raw("+4206", "text " + std::to_string(i));
    pass();
    EXPECT_EQ(sent(), 11) << "smspeermin 10: eleven in a window";
    EXPECT_EQ(dispatch->in_window(), 11);
    ASSERT_EQ(fronta_sms_raw.size(), 14u);
    EXPECT_EQ(fronta_sms_raw.front().text, "text 11") << "the rest keeps its order";

    test_now = NOW + 60;  // still the same window
    std::string out = pass();
    EXPECT_EQ(out, "!!!! COUNT SMS PEER MIN EXCEEDED !!!\n");
    EXPECT_EQ(sent(), 11);

    test_now = NOW + 61;  // a new window opens
    pass();
    EXPECT_EQ(sent(), 22);
    EXPECT_EQ(dispatch->in_window(), 11);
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
    EXPECT_EQ(dispatch->waiting(), 19u);
    EXPECT_EQ(dispatch->retries(), 0u) << "held back by the limit, not failed";

    test_now = NOW + 30;
    pass();
    EXPECT_EQ(sent(), 11) << "not before the next window";
    test_now = NOW + 61;
    pass();
    EXPECT_EQ(sent(), 22);
    test_now = NOW + 122;
    pass();
    EXPECT_EQ(sent(), 30);
    EXPECT_EQ(dispatch->waiting(), 0u);
    std::set<std::string> cisla;
    for (int i = 0; i < 30; i++) cisla.insert(sms(i));
    EXPECT_EQ(cisla.size(), 30u) << "every number once";
}

TEST_F(SmsDispatch, LimitIsExceededOnlyAboveTheSetting) {
    struct Case {
        int limit, queued, sent;
    } cases[] = {{10, 12, 11}, {10, 11, 11}, {0, 2, 1}, {3, 3, 3}};
    for (const Case& c : cases) {
        SetUp();
        smspeermin = c.limit;
        for (int i = 0; i < c.queued; i++) raw("+4206", "x");
        pass();
        EXPECT_EQ(sent(), c.sent) << c.limit << " " << c.queued;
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
    EXPECT_EQ(dispatch->in_window(), 3) << "two suppressed alarm SMS and the free text are counted";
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
    EXPECT_EQ(dispatch->in_window(), 3);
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
    EXPECT_EQ(dispatch->in_window(), 3);
    EXPECT_EQ(dispatch->retries(), 3u);
    EXPECT_NE(out.find("Retry: SMS to +4207 (free text) failed 1 time, next attempt in 10 s\n"), std::string::npos)
        << out;

    test_now += 9;
    pass();
    EXPECT_EQ(sent(), 3) << "not due yet";
    test_now += 1;
    out = pass();
    ASSERT_EQ(sent(), 6);
    EXPECT_EQ(sms(3), "sendSms\n+420601\n(ACT) Porucha cerpadla /ack:42\n");
    // The free text took its turn after the first alarm SMS, and kept it.
    EXPECT_EQ(sms(4), "sendSms\n+4207\nfree text\n");
    EXPECT_NE(out.find("Retry 2 of the SMS to +420603 (alarm 42)\nSending ....Number: +420603; Text: (ACT) Pump "
                       "failure /ack:42\nNumber: +420603; Text: (ACT) Pump failure /ack:42\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(dispatch->in_window(), 6);
    EXPECT_EQ(dispatch->retries(), 0u);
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


// How an SMS part counts a text: GSM-7 septets up to 160, the extension
// table counting two; anything outside GSM-7 makes it UTF-16 units up to 70.
TEST(SmsLengthTest, SeptetsOrUtf16Units) {
    struct Case {
        std::string text;
        size_t units, max;
    } cases[] = {
        {"Pump failure /ack:42", 20, 160},
        {"@$_!?\n\r", 7, 160},
        {"[x]^{}\\~|", 17, 160},                                    // eight extension characters and x
        {"\xE2\x82\xAC" "5", 3, 160},                               // the euro sign counts two
        {"\x0C", 2, 160},                                           // form feed: extension table
        {"\xC3\xA9\xC3\xA0\xC3\x9C\xC2\xA3\xCE\x94\xCE\xA9", 6, 160},  // basic set beyond ASCII
        {"`", 1, 70},
        {"\xC4\x8D" "erpadlo", 8, 70},                              // c with caron is not GSM-7
        {"\xF0\x9F\x94\xA5!", 3, 70},                               // outside the BMP: two units
        {"a\xFF" "b", 3, 70},                                       // a stray byte goes as U+FFFD
        {"\xE2\x82", 2, 70},                                        // a cut sequence: two stray bytes
    };
    for (const Case& c : cases) {
        const SmsLength l = sms_length(c.text);
        EXPECT_EQ(l.units, c.units) << c.text;
        EXPECT_EQ(l.max, c.max) << c.text;
    }
}

std::string opakuj(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; i++) r += s;
    return r;
}

// Cut to 998 bytes, an SMS text gives up the end of its message, never its
// state word or reply hint, and never half a character.
TEST(SmsTextTest, TheMessageIsCutTheWordAndHintStay) {
    struct Case {
        const char* what;
        int stat, id;
        std::string message, text;
    } cases[] = {
        {"short activation", 1, 42, "Pump failure", "(ACT) Pump failure /ack:42"},
        {"short deactivation", 0, 42, "Pump failure", "(DEA) Pump failure"},
        {"short acknowledgement", 2, 42, "Pump failure", "(ACK) Pump failure"},
        {"a state not sent by SMS", 8, 42, "Pump failure", ""},
        // 998 - 6 - 8 = 984 bytes of message.
        {"long activation keeps its hint", 1, 42, opakuj("x", 1200), "(ACT) " + opakuj("x", 984) + " /ack:42"},
        {"a message of exactly the room", 1, 42, opakuj("x", 984), "(ACT) " + opakuj("x", 984) + " /ack:42"},
        // 998 - 6 - 12 = 980: byte 980 would split the 490th two-byte character.
        {"two-byte characters", 1, 123456, "x" + opakuj("\xC5\xBE", 600),
         "(ACT) x" + opakuj("\xC5\xBE", 489) + " /ack:123456"},
        // 998 - 6 - 7 = 985: 328 euro signs of three bytes.
        {"three-byte characters", 1, 7, opakuj("\xE2\x82\xAC", 400), "(ACT) " + opakuj("\xE2\x82\xAC", 328) + " /ack:7"},
        {"four-byte characters", 0, 7, opakuj("\xF0\x9F\x94\xA5", 300), "(DEA) " + opakuj("\xF0\x9F\x94\xA5", 248)},
        {"acknowledgement: all the room is message", 2, 7, "xy" + opakuj("\xC5\xBE", 600), "(ACK) xy" + opakuj("\xC5\xBE", 495)},
    };
    for (const Case& c : cases) {
        const std::string text = sms_text(c.stat, c.id, c.message);
        EXPECT_EQ(text, c.text) << c.what;
        EXPECT_LE(text.size(), 998u) << c.what;
    }
}

// The digest's header counts what waits; its texts follow in the given order
// as long as the whole still fits one SMS part; a first text too long alone
// is cut on a character.
TEST(SmsDigestTest, HeaderThenWhatFits) {
    const std::string a14 = opakuj("a", 14);  // 15 with its line feed
    struct Case {
        const char* what;
        size_t waiting;
        std::vector<std::string> texts;
        std::string digest;
        size_t held;
    } cases[] = {
        {"in order", 200, {"(ACT) A /ack:1", "(DEA) B", "(ACK) C"},
         "(FLOOD) 200\n(ACT) A /ack:1\n(DEA) B\n(ACK) C", 3},
        // "(FLOOD) 20" and nine texts of 15: 145; one of 14 more ends at 160 exactly.
        {"exactly 160", 20, {a14, a14, a14, a14, a14, a14, a14, a14, a14, "bbbbbbbbbbbbbb", "c"},
         "(FLOOD) 20" + opakuj("\n" + a14, 9) + "\nbbbbbbbbbbbbbb", 10},
        {"extension characters count two", 20, {a14, a14, a14, a14, a14, a14, a14, a14, a14, "bbbbbbbbbbbb[]"},
         "(FLOOD) 20" + opakuj("\n" + a14, 9), 9},
        // 60 septets fit, but the c with caron makes the whole UCS-2: 72 > 70.
        {"UCS-2 lowers the limit to 70", 2, {opakuj("a", 60), "\xC4\x8D"}, "(FLOOD) 2\n" + opakuj("a", 60), 1},
        {"UCS-2 text within 70", 3, {"\xC4\x8D" + opakuj("a", 50), "bbbbbbbb", "c"},
         "(FLOOD) 3\n\xC4\x8D" + opakuj("a", 50) + "\nbbbbbbbb", 2},
        {"a long first text is cut", 12, {opakuj("x", 300), "y"}, "(FLOOD) 12\n" + opakuj("x", 149), 1},
        // 160 - 10 - 1 - 6 - 8 = 135 characters of the message.
        {"a long activation keeps its word and hint", 12, {"(ACT) " + opakuj("x", 300) + " /ack:42", "y"},
         "(FLOOD) 12\n(ACT) " + opakuj("x", 135) + " /ack:42", 1},
        {"a long deactivation keeps its word", 2, {"(DEA) " + opakuj("x", 300)}, "(FLOOD) 2\n(DEA) " + opakuj("x", 144), 1},
        // UCS-2: 70 - 9 - 1 - 6 - 7 = 47 characters.
        {"UCS-2 activation keeps its hint", 3, {"(ACT) " + opakuj("\xC5\xBE", 100) + " /ack:7"},
         "(FLOOD) 3\n(ACT) " + opakuj("\xC5\xBE", 47) + " /ack:7", 1},
        // An emoji counts two: 70 - 10 - 1 - 6 - 9 = 44, 22 emoji.
        {"hint kept beside characters outside the BMP", 11, {"(ACT) " + opakuj("\xF0\x9F\x94\xA5", 40) + " /ack:999"},
         "(FLOOD) 11\n(ACT) " + opakuj("\xF0\x9F\x94\xA5", 22) + " /ack:999", 1},
        // Eleven units of header and line feed leave 59: 29 characters of two units each.
        {"cut on a character", 11, {opakuj("\xF0\x9F\x94\xA5", 40)}, "(FLOOD) 11\n" + opakuj("\xF0\x9F\x94\xA5", 29), 1},
        {"cut on a character, GSM-7 first", 11, {opakuj("x", 55) + opakuj("\xC5\xBE", 20)},
         "(FLOOD) 11\n" + opakuj("x", 55) + opakuj("\xC5\xBE", 4), 1},
        {"nothing to hold", 0, {}, "(FLOOD) 0", 0},
    };
    for (const Case& c : cases) {
        size_t held = 99;
        const std::string digest = sms_digest(c.waiting, c.texts, held);
        EXPECT_EQ(digest, c.digest) << c.what;
        EXPECT_EQ(held, c.held) << c.what;
        const SmsLength l = sms_length(digest);
        EXPECT_LE(l.units, l.max) << c.what;
    }
}

// The SMS of one run of the recording modem: number and text.
struct Sms {
    std::string number, text;
};

// A flood: alarms 1..60 ("A<id>") go to three numbers in group 1.
class SmsFlood : public SmsDispatch {
protected:
    const std::vector<std::string> cisla = {"+491", "+492", "+493"};
    void SetUp() override {
        SmsDispatch::SetUp();
        smspeermin = 1000;
        for (_group& g : list_group) g = _group();
        for (int i = 1; i <= 60; i++) {
            _alarm_def def;
            def.id = i;
            def.message = "A" + std::to_string(i);
            alarm_def_map[i] = def;
            list_group[1].alarm_ids.push_back(i);
        }
        list_group[1].users = {uzivatel(21, cisla[0], ""), uzivatel(22, cisla[1], ""), uzivatel(23, cisla[2], "")};
    }
    void TearDown() override { journal.stop(); }
    // Event `stat` of alarm `id`, the `resend`th re-send of it when not 0.
    void event(int id, int stat, int resend = 0) {
        _alarm_tag e;
        e.id = id;
        e.stat = stat;
        e.atm[0] = e.dtm[0] = e.acktm[0] = test_now - 100 + id;
        e.notificaion_no = resend;
        fronta_sms.push_back(e);
    }
    Sms sms_at(int n) {
        const std::string args = sms(n);
        const size_t a = args.find('\n') + 1, b = args.find('\n', a);
        return {args.substr(a, b - a), args.substr(b + 1, args.size() - b - 2)};
    }
    std::vector<Sms> all() {
        std::vector<Sms> v;
        for (int i = 0; i < sent(); i++) v.push_back(sms_at(i));
        return v;
    }
    static bool is_digest(const Sms& s) { return s.text.compare(0, 8, "(FLOOD) ") == 0; }
    // The alarm texts a digest or single SMS carries.
    static std::vector<std::string> texts(const Sms& s) {
        std::vector<std::string> v;
        size_t a = 0;
        for (size_t b; (b = s.text.find('\n', a)) != std::string::npos; a = b + 1) v.push_back(s.text.substr(a, b - a));
        v.push_back(s.text.substr(a));
        if (is_digest(s)) v.erase(v.begin());
        return v;
    }
};

// 30 alarms for each of three numbers, floodSms 10: one digest per number
// and SMS minute, activations first, until ten or fewer wait; those go
// singly. Every alarm reaches every number once.
TEST_F(SmsFlood, OneDigestPerNumberAndMinuteUntilTheFloodEnds) {
    for (int i = 1; i <= 30; i++) event(i, i % 3 == 0 ? 0 : 1);  // every third one a deactivation
    std::string out = pass();
    ASSERT_EQ(sent(), 3) << out;
    std::vector<Sms> s = all();
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(s[k].number, cisla[k]);
        EXPECT_EQ(s[k].text.compare(0, 11, "(FLOOD) 30\n"), 0) << s[k].text;
        // Activations first, in event order: 1, 2, 4, 5, 7, 8, 10, 11, 13 fit.
        EXPECT_EQ(s[k].text, "(FLOOD) 30\n(ACT) A1 /ack:1\n(ACT) A2 /ack:2\n(ACT) A4 /ack:4\n(ACT) A5 /ack:5\n"
                             "(ACT) A7 /ack:7\n(ACT) A8 /ack:8\n(ACT) A10 /ack:10\n(ACT) A11 /ack:11\n"
                             "(ACT) A13 /ack:13");
    }
    EXPECT_NE(out.find("Flood: SMS digest to +491 holds 9 of 30 waiting alarms\n"), std::string::npos) << out;
    EXPECT_EQ(dispatch->in_window(), 3);
    EXPECT_EQ(dispatch->waiting(), 63u);

    test_now = NOW + 60;
    pass();
    EXPECT_EQ(sent(), 3) << "one digest per number and minute";

    std::map<std::string, std::multiset<std::string>> dostal;
    for (int krok = 1; krok <= 5 && dispatch->waiting() > 0; krok++) {
        test_now = NOW + 61 * krok;
        const int pred = sent();
        pass();
        ASSERT_GT(sent(), pred) << krok;
        std::map<std::string, int> souhrny;
        for (int i = pred; i < sent(); i++)
            if (is_digest(sms_at(i))) souhrny[sms_at(i).number]++;
        for (const auto& n : souhrny) EXPECT_EQ(n.second, 1) << n.first << " in step " << krok;
    }
    EXPECT_EQ(dispatch->waiting(), 0u);
    int digests = 0;
    for (const Sms& x : all()) {
        if (is_digest(x)) digests++;
        const SmsLength l = sms_length(x.text);
        EXPECT_LE(l.units, l.max) << x.text;
        for (const std::string& t : texts(x)) dostal[x.number].insert(t);
    }
    EXPECT_EQ(digests, 9) << "30, 21 and 13 waiting: three digests each, then one singly";
    for (const std::string& c : cisla) {
        std::multiset<std::string> cekano;
        for (int i = 1; i <= 30; i++)
            cekano.insert(i % 3 == 0 ? "(DEA) A" + std::to_string(i)
                                     : "(ACT) A" + std::to_string(i) + " /ack:" + std::to_string(i));
        EXPECT_EQ(dostal[c], cekano) << c;
    }
    // The last one of a number went singly, after its third digest.
    const std::vector<Sms> v = all();
    EXPECT_FALSE(is_digest(v.back()));
    EXPECT_EQ(std::count_if(v.begin(), v.end(), [](const Sms& x) { return !is_digest(x); }), 3);
}

// Re-sends of unacknowledged alarms never enter a digest nor count towards a
// flood; floodSms 0 sends everything singly.
TEST_F(SmsFlood, WhatNeverFolds) {
    struct Case {
        const char* what;
        int flood, fresh, resends;
        int digests, singles;
    } cases[] = {
        {"ten fresh and five re-sends are no flood", 10, 10, 5, 0, 15},
        {"eleven fresh are; the re-sends go singly", 10, 11, 3, 1, 3 + 11 - 9},
        {"floodSms 0: never a digest", 0, 30, 0, 0, 30},
        {"floodSms 1: two fresh fold", 1, 2, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        list_group[1].users.resize(1);
        dispatch.emplace(sluzby.services, c.flood, 60);
        for (int i = 1; i <= c.fresh; i++) event(i, 1);
        for (int i = 1; i <= c.resends; i++) event(50 + i, 1, 1);
        pass();
        int digests = 0, singles = 0;
        std::multiset<std::string> dostal;
        for (const Sms& x : all()) {
            (is_digest(x) ? digests : singles)++;
            for (const std::string& t : texts(x)) {
                dostal.insert(t);
                if (is_digest(x)) {
                    EXPECT_LT(std::stoi(t.substr(t.find("/ack:") + 5)), 50) << c.what << ": a re-send folded";
                }
            }
        }
        EXPECT_EQ(digests, c.digests) << c.what;
        EXPECT_EQ(singles, c.singles) << c.what;
        EXPECT_EQ(dostal.size(), static_cast<size_t>(c.fresh + c.resends)) << c.what;
        EXPECT_EQ(dispatch->waiting(), 0u) << c.what;
    }
}

// A digest is one SMS for the limit, checked before it; numbers that the
// limit cannot all serve take turns.
TEST_F(SmsFlood, TheLimitCountsADigestAsOne) {
    smspeermin = 1;  // two a minute
    for (int i = 1; i <= 40; i++) event(i, 1);
    pass();
    ASSERT_EQ(sent(), 2);
    EXPECT_EQ(sms_at(0).number, "+491");
    EXPECT_EQ(sms_at(1).number, "+492");
    EXPECT_EQ(dispatch->in_window(), 2);
    test_now = NOW + 61;
    pass();
    ASSERT_EQ(sent(), 4);
    EXPECT_EQ(sms_at(2).number, "+493") << "the number left out comes first";
    EXPECT_EQ(sms_at(3).number, "+491");
    EXPECT_TRUE(is_digest(sms_at(2)) && is_digest(sms_at(3)));
}

// One `okno`-second window, wherever it starts, sends at most the limit plus
// one: an SMS counts until its own window has passed, not until a fixed
// minute ends.
// Six numbers the network refuses (+49901 to +49906, alarm 42) and one it
// serves (+4980, alarm 43). `hold`: a refusal waits until the file `go`
// exists (at most 5 s), so a test can act while a retry is under way.
class SmsRetries : public SmsDispatch {
protected:
    void SetUp() override {
        SmsDispatch::SetUp();
        for (_group& g : list_group) g = _group();
        list_group[0].alarm_ids = {42};
        for (int i = 1; i <= 6; i++) list_group[0].users.push_back(uzivatel(i, "+4990" + std::to_string(i), ""));
        alarm_def_map[43].message = "Mains lost";
        list_group[1].alarm_ids = {43};
        list_group[1].users = {uzivatel(10, "+4980", "")};
        refusing(false);
        testing::internal::CaptureStderr();
    }
    void TearDown() override { testing::internal::GetCapturedStderr(); }
    void refusing(bool hold) {
        recording_program(dir + "/recorder", dir);
        const std::string cekej =
            hold ? "i=0; while [ ! -e '" + dir + "/go' ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done; " : "";
        write_file(modem_handler, "#!/bin/sh\n'" + dir + "/recorder' \"$@\"\n"
                                  "case \"$2\" in +4990*) " + cekej +
                                      "echo 'modemHandler: refused' >&2; exit 1;; esac\n");
    }
    std::string number(int n) {
        const std::string s = sms(n);
        return s.substr(8, s.find('\n', 8) - 8);
    }
    bool retry(int n) { return number(n).rfind("+4990", 0) == 0; }
};

// Retries of SMS the modem refused take what first sends leave of the
// limit: a fresh alarm SMS goes before every retry that is due, a free-text
// SMS keeps its turn, and the retries fill the rest of the minute.
TEST_F(SmsRetries, FirstSendsGoBeforeRetriesAndRetriesTakeTheRest) {
    alarm(1, NOW);  // six SMS, all refused: six retries 10 s later
    pass();
    ASSERT_EQ(sent(), 6);
    ASSERT_EQ(dispatch->retries(), 6u);

    smspeermin = 2;  // three SMS a minute from now on
    test_now = NOW + 61;
    alarm(1, NOW + 60, 43);
    raw("+4970", "free text");
    std::string out = pass();
    ASSERT_EQ(sent(), 9) << out;
    EXPECT_EQ(sms(6), "sendSms\n+4980\n(ACT) Mains lost /ack:43\n") << "the fresh alarm SMS first";
    EXPECT_EQ(sms(7), "sendSms\n+4970\nfree text\n") << "the free text keeps its turn";
    EXPECT_TRUE(retry(8)) << "a retry takes the rest of the minute: " << sms(8);
    EXPECT_EQ(dispatch->retries(), 6u);

    // A fresh alarm while retries wait for the limit: it takes the next free
    // place, before the retries that were due long before it.
    test_now = NOW + 100;
    alarm(0, NOW + 100, 43);
    alarm(2, NOW + 100, 43);
    pass();
    EXPECT_EQ(sent(), 9) << "the minute is used up";
    test_now = NOW + 122;  // the minute of NOW + 61 is over
    out = pass();
    ASSERT_EQ(sent(), 12) << out;
    EXPECT_EQ(sms(9), "sendSms\n+4980\n(DEA) Mains lost\n");
    EXPECT_EQ(sms(10), "sendSms\n+4980\n(ACK) Mains lost\n");
    EXPECT_TRUE(retry(11)) << sms(11);

    // With nothing fresh waiting, the retries have the whole minute.
    test_now = NOW + 183;
    pass();
    ASSERT_EQ(sent(), 15);
    for (int n = 12; n < 15; n++) EXPECT_TRUE(retry(n)) << sms(n);
}

// An alarm queued while a retry is under way goes before the next retry,
// not after all the retries of the pass.
TEST_F(SmsRetries, AnAlarmQueuedDuringRetriesGoesBeforeTheNextRetry) {
    alarm(1, NOW);
    pass();
    ASSERT_EQ(dispatch->retries(), 6u);
    refusing(true);
    test_now = NOW + 61;  // every retry due, the minute free
    std::thread router([&] {
        // Once the first retry is with the modem handler, as the main
        // thread would route it.
        for (int i = 0; i < 500 && !std::filesystem::exists(dir + "/args6"); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        {
            MutexLock lock(data_mutex);
            _alarm_tag e;
            e.id = 43;
            e.stat = 1;
            e.atm[0] = NOW + 61;
            fronta_sms.push_back(e);
        }
        write_file(dir + "/go", "");
    });
    std::string out = pass();
    router.join();
    ASSERT_EQ(sent(), 13) << out;
    EXPECT_TRUE(retry(6)) << sms(6);
    EXPECT_EQ(sms(7), "sendSms\n+4980\n(ACT) Mains lost /ack:43\n") << out;
    for (int n = 8; n < 13; n++) EXPECT_TRUE(retry(n)) << sms(n);
}

TEST_F(SmsDispatch, TheLimitSlides) {
    smspeermin = 2;
    raw("+4201", "a");
    pass();
    test_now = NOW + 30;
    raw("+4202", "b");
    raw("+4203", "c");
    raw("+4204", "d");
    raw("+4205", "e");
    pass();
    EXPECT_EQ(sent(), 3);
    test_now = NOW + 61;  // only the first has left the window
    pass();
    EXPECT_EQ(sent(), 4);
    EXPECT_EQ(sms(3), "sendSms\n+4204\nd\n");
    test_now = NOW + 90;
    pass();
    EXPECT_EQ(sent(), 4) << "the two of NOW + 30 still count";
    test_now = NOW + 91;
    pass();
    EXPECT_EQ(sent(), 5);

    // TERVANA_SMS_WINDOW shortens the window for tests of the service.
    SetUp();
    dispatch.emplace(sluzby.services, 10, 5);
    smspeermin = 0;
    raw("+4201", "a");
    raw("+4202", "b");
    pass();
    test_now = NOW + 5;
    pass();
    EXPECT_EQ(sent(), 1);
    test_now = NOW + 6;
    pass();
    EXPECT_EQ(sent(), 2);
}


// A digest the modem refused leaves what it held waiting, and the number's
// next digest comes after the first retry pause; the journal shows the failed
// digest, then the sent one, and each folded SMS as sent in it.
TEST_F(SmsFlood, AFailedDigestKeepsItsAlarmsAndTheJournalShowsBoth) {
    journal.start(dir, 90);
    recording_program(dir + "/recorder", dir);
    const std::string selhani = dir + "/modem-down";
    write_file(selhani, "");
    write_file(modem_handler, "#!/bin/sh\n'" + dir + "/recorder' \"$@\"\n"
                              "[ -e '" + selhani + "' ] || exit 0\n"
                              "echo 'modemHandler: no modem' >&2; exit 1\n");
    list_group[1].users.resize(1);
    for (int i = 1; i <= 12; i++) event(i, 1);
    testing::internal::CaptureStderr();
    std::string out = pass();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(sent(), 1);
    EXPECT_NE(out.find("Flood: SMS digest to +491 holds 9 of 12 waiting alarms\nSending ....Number: +491; Text: "
                       "(FLOOD) 12\n(ACT) A1 /ack:1\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("SMS to +491 failed: exit status 1: modemHandler: no modem\n"), std::string::npos) << out;
    EXPECT_EQ(dispatch->waiting(), 12u);
    test_now = NOW + 9;
    pass();
    EXPECT_EQ(sent(), 1) << "not before the first retry pause";

    std::filesystem::remove(selhani);
    test_now = NOW + 10;
    pass();
    ASSERT_EQ(sent(), 5) << "the digest, then the three left singly";
    EXPECT_EQ(texts(sms_at(1)).size(), 9u);
    EXPECT_EQ(sms_at(1).text.compare(0, 11, "(FLOOD) 12\n"), 0);
    EXPECT_EQ(dispatch->waiting(), 0u);
    journal.stop();

    const std::string db = dir + "/journal.db";
    EXPECT_EQ(dotaz(db, "SELECT kind, status, reason, recipient, attempts FROM deliveries WHERE kind = 'digest'"
                        " ORDER BY id"),
              "digest|suppressed|digest failed: exit status 1: modemHandler: no modem|+491|1\n"
              "digest|sent|NULL|+491|1");
    EXPECT_EQ(dotaz(db, "SELECT text FROM deliveries WHERE kind = 'digest' AND status = 'sent'"), sms_at(1).text);
    const std::string klic = dotaz(db, "SELECT key FROM deliveries WHERE kind = 'digest' AND status = 'sent'");
    EXPECT_EQ(dotaz(db, "SELECT group_concat(alarm_id) FROM (SELECT alarm_id FROM deliveries WHERE kind = 'alarm'"
                        " AND status = 'sent' AND attempts = 1 AND reason = 'in the digest " + klic +
                        "' ORDER BY alarm_id)"),
              "1,2,3,4,5,6,7,8,9");
    EXPECT_EQ(dotaz(db, "SELECT group_concat(alarm_id) FROM (SELECT alarm_id FROM deliveries WHERE kind = 'alarm'"
                        " AND status = 'sent' AND reason IS NULL ORDER BY alarm_id)"),
              "10,11,12");
    EXPECT_EQ(dotaz(db, "SELECT group_concat(c.status, '>') FROM changes c JOIN deliveries d ON d.id = c.delivery"
                        " WHERE d.alarm_id = 1 AND d.kind = 'alarm'"),
              "queued>sent");
}

}  // namespace
