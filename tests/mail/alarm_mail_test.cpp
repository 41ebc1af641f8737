#include "notifier/mail/alarm_mail.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "notifier/tervana.h"
#include "testutil.h"

namespace {

const time_t NOW = 1765890000;

_user uzivatel(int id, const std::string& name, const std::string& mail, const std::string& lang) {
    _user u;
    u.id = id;
    u.name = name;
    u.mail = mail;
    u.lang = lang;
    return u;
}

class AlarmMail : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        reset_state();
        setenv("TZ", "UTC", 1);
        tzset();
        use_test_clock(NOW);
        dir = temp_dir();
        binFolder = dir;
        recording_program(dir + "/ext/msmtp/msmtp", dir);
        mail_from = "alarm@example.test";

        _alarm_def def;
        def.id = 17;
        def.message = "High water";
        def.area = "Station 4";
        def.device = "L1";
        def.messageLangs = {{"de", "Hochwasser"}, {"cs", "Vysoka voda"}};
        alarm_def_map[17] = def;
        list_group[1].alarm_ids = {5, 17};
        list_group[1].users = {uzivatel(1, "Anna", "anna@example.test", "de"),
                               uzivatel(2, "Bob", "bob@example.test", "")};
        list_group[3].alarm_ids = {17, 17};
        list_group[3].users = {uzivatel(3, "Cyril", "cyril@example.test", "cs"),
                               uzivatel(4, "SMS only", "", "cs")};
        list_group[10].alarm_ids = {17};
        list_group[10].users = {uzivatel(5, "Never", "never@example.test", "")};
    }
    void queue(int stat, time_t at, const std::string& user = "") {
        _alarm_tag e;
        e.id = 17;
        e.stat = stat;
        e.sv = 3;
        e.atm[0] = at;
        if (stat == 0) e.dtm[0] = at;
        if (stat == 2 || stat == 8) e.acktm[0] = at;
        e.av = 4.756;
        e.dv = 1;
        e.user = user;
        fronta_mail.push_back(e);
    }
    std::string pass() { return capture_stdout(zpracuj_maily_by_users); }
    std::string mail(int n) { return read_file(dir + "/input" + std::to_string(n)); }
    int mails() {
        int n = 0;
        while (std::filesystem::exists(dir + "/input" + std::to_string(n))) n++;
        return n;
    }
};

// The quoted-printable body of a recorded mail, decoded.
std::string html_of(const std::string& mail) {
    size_t start = mail.find("Content-Disposition: inline\n\n");
    size_t end = mail.rfind("\n--_");
    std::string qp = mail.substr(start + 29, end - start - 29);
    std::string out;
    for (size_t i = 0; i < qp.size(); i++) {
        if (qp[i] != '=') {
            out += qp[i];
        } else if (qp[i + 1] == '\n') {
            i++;
        } else {
            out += static_cast<char>(std::stoi(qp.substr(i + 1, 2), nullptr, 16));
            i += 2;
        }
    }
    return out;
}

TEST_F(AlarmMail, OneMailPerUserEntryInTheUsersLanguage) {
    queue(1, NOW - 60);
    std::string out = pass();
    EXPECT_TRUE(fronta_mail.empty());
    ASSERT_EQ(mails(), 3);
    EXPECT_NE(mail(0).find("\nTo: anna@example.test\n"), std::string::npos);
    EXPECT_NE(mail(1).find("\nTo: bob@example.test\n"), std::string::npos);
    EXPECT_NE(mail(2).find("\nTo: cyril@example.test\n"), std::string::npos);
    EXPECT_NE(mail(0).find("\nSubject: Online Alarming\n"), std::string::npos);

    std::string html = html_of(mail(0));
    EXPECT_EQ(html.rfind(css_string + "<table border=1>\n<TR><TD>MESSAGE</TD>", 0), 0u);
    EXPECT_NE(html.find("<TR><TD>Hochwasser</TD><TD>Activate</TD><TD>3</TD><TD>Station 4</TD><TD>L1</TD>"
                        "<TD>Tue Dec 16 12:59:00 2025</TD><TD>-</TD><TD>-</TD><TD>4.76</TD><TD>1.00</TD>"
                        "<TD>0.00</TD><TD>-</TD></TR>\n</table>\n</body>\n</html>\n"),
              std::string::npos)
        << html;
    EXPECT_NE(html_of(mail(1)).find("<TD>High water</TD>"), std::string::npos);
    EXPECT_NE(html_of(mail(2)).find("<TD>Vysoka voda</TD>"), std::string::npos);

    EXPECT_NE(out.find("(MAIL FOR USER) GROUP: 1 - FOUND alarm ID: 17\n"
                       "-> Language: de\n"
                       "-> Mail: anna@example.test\n"
                       "-> Device lang: L1\n"
                       "-> Area lang: Station 4\n"
                       "-> Message lang: Hochwasser\n"
                       "-> Odesilam mail - group: 1 email: anna@example.test\n"
                       "Alarm email\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("-> Language: default\n-> Mail: bob@example.test\n"), std::string::npos);
    EXPECT_NE(out.find("(MAIL FOR USER) GROUP: 3 - user SMS only has no mail address, no mail\n"),
              std::string::npos);
    EXPECT_EQ(out.find("never@example.test"), std::string::npos) << "group 10 is not served";
}

TEST_F(AlarmMail, StatusWordsDatesAndTheAgeLimit) {
    struct Case {
        const char* name;
        int stat;
        time_t at;
        int mails;
        std::string needle;
    } cases[] = {
        {"just under a day", 1, NOW - 86399, 3, "<TD>Activate</TD>"},
        {"in the future", 1, NOW + 100, 3, "<TD>Activate</TD>"},
        {"a day old", 1, NOW - 86400, 0, "ALARM TIMEOUT !!! (1765803600 Mon Dec 15 13:00:00 2025)\n"},
        {"far before the epoch: no overflow makes it young", 1, -9223372036854775807LL, 0,
         "ALARM TIMEOUT !!! (-9223372036854775807 "},
        {"deactivation", 0, NOW - 5, 3, "<TD>Deactivate</TD>"},
        {"acknowledgement", 2, NOW - 5, 3, "<TD>Acknowledge</TD>"},
        {"state 8 reads as acknowledgement", 8, NOW - 5, 3, "<TD>Acknowledge</TD>"},
        {"unknown state", 5, NOW - 5, 3, "<TD>High water</TD><TD>-</TD>"},
    };
    for (const Case& c : cases) {
        SetUp();
        queue(c.stat, c.at);
        std::string out = pass();
        ASSERT_EQ(mails(), c.mails) << c.name;
        std::string seen = c.mails ? html_of(mail(1)) : out;
        EXPECT_NE(seen.find(c.needle), std::string::npos) << c.name << "\n" << seen;
        EXPECT_TRUE(fronta_mail.empty()) << c.name;
    }
}

TEST_F(AlarmMail, DisabledNotificationConsumesTheQueueWithoutMail) {
    disable_notification = true;
    queue(1, NOW);
    std::string out = pass();
    EXPECT_EQ(mails(), 0);
    EXPECT_TRUE(fronta_mail.empty());
    EXPECT_NE(out.find("-> Message lang: Hochwasser\nNotification DISABLED !!!!\n"), std::string::npos) << out;
}

// "-> Odeslan" follows only a mail the sender took; a mail it refused gets
// the failure line instead, and the users after it still get theirs.
TEST_F(AlarmMail, SentOnlyWhenTheSenderTookTheMail) {
    recording_program(dir + "/recorder", dir);
    // Refuses Bob's mail (the recipient comes from the mail's To: header).
    write_file(dir + "/ext/msmtp/msmtp",
               "#!/bin/sh\n'" + dir + "/recorder' \"$@\"\n"
               "n=0; while [ -e \"" + dir + "/input$((n+1))\" ]; do n=$((n+1)); done\n"
               "grep -q '^To: bob@' \"" + dir + "/input$n\" || exit 0\n"
               "echo 'msmtp: recipient address bob@example.test not accepted by the server' >&2; exit 69\n");
    queue(1, NOW);
    testing::internal::CaptureStderr();
    std::string out = pass();
    const std::string chyby = testing::internal::GetCapturedStderr();
    EXPECT_EQ(mails(), 3);
    EXPECT_NE(out.find("-> Odesilam mail - group: 1 email: anna@example.test\n"), std::string::npos);
    const size_t bob = out.find("-> Odesilam mail - group: 1 email: bob@example.test\n");
    const size_t cyril = out.find("-> Odesilam mail - group: 3 email: cyril@example.test\n");
    ASSERT_NE(bob, std::string::npos);
    ASSERT_NE(cyril, std::string::npos);
    const std::string bobuv = out.substr(bob, cyril - bob);
    EXPECT_NE(bobuv.find("\n-> Mail to bob@example.test failed: exit status 69: msmtp: recipient address "
                         "bob@example.test not accepted by the server\n"),
              std::string::npos)
        << bobuv;
    EXPECT_EQ(bobuv.find("-> Odeslan\n"), std::string::npos) << bobuv;
    EXPECT_NE(out.substr(cyril).find("-> Odeslan\n"), std::string::npos) << out;
    size_t odeslane = 0;
    for (size_t i = out.find("-> Odeslan\n"); i != std::string::npos; i = out.find("-> Odeslan\n", i + 1)) odeslane++;
    EXPECT_EQ(odeslane, 2u) << out;
    EXPECT_NE(chyby.find("not accepted by the server"), std::string::npos) << "the sender's own words reach stderr";
}

// A mail the sender did not take is tried again after 10 s, 30 s, 1 min,
// 2 min, then every 5 min; fresh events go before a due retry; a day after
// its event the mail expires.
TEST_F(AlarmMail, FailedMailIsTriedAgainOnScheduleUntilItExpires) {
    list_group[3].alarm_ids.clear();  // Anna and Bob only
    recording_program(dir + "/recorder", dir);
    // Refuses Bob's mails until the file "ok" exists.
    write_file(dir + "/ext/msmtp/msmtp",
               "#!/bin/sh\n'" + dir + "/recorder' \"$@\"\n"
               "n=0; while [ -e \"" + dir + "/input$((n+1))\" ]; do n=$((n+1)); done\n"
               "grep -q '^To: bob@' \"" + dir + "/input$n\" || exit 0\n"
               "[ -e \"" + dir + "/ok\" ] && exit 0\n"
               "echo 'msmtp: cannot connect to 127.0.0.1, port 25: Connection refused' >&2; exit 75\n");
    testing::internal::CaptureStderr();
    queue(1, NOW);
    std::string out = pass();
    EXPECT_EQ(mails(), 2);
    EXPECT_EQ(mail_retries(), 1u);
    EXPECT_NE(out.find("Retry: mail to bob@example.test (alarm 17) failed 1 time, next attempt in 10 s\n"),
              std::string::npos)
        << out;

    struct Krok {
        int za;     // seconds the clock moves before the pass
        int maily;  // sender runs in all afterwards
        const char* radek;
    } kroky[] = {
        {9, 2, nullptr},
        {1, 3, "-> Retry 2 of the mail to bob@example.test (alarm 17)\n"},
        {29, 3, nullptr},
        {1, 4, "next attempt in 60 s"},
        {60, 5, "next attempt in 120 s"},
        {120, 6, "next attempt in 300 s"},
        {299, 6, nullptr},
        {1, 7, "failed 6 times, next attempt in 300 s"},
    };
    for (const Krok& k : kroky) {
        test_now += k.za;
        out = pass();
        EXPECT_EQ(mails(), k.maily) << test_now - NOW;
        if (k.radek) {
            EXPECT_NE(out.find(k.radek), std::string::npos) << out;
        }
    }

    // A fresh event waiting in the queue goes first.
    test_now += 300;
    queue(2, test_now);
    out = pass();
    const size_t cerstvy = out.find("-> Odesilam mail - group: 1 email: anna@example.test\n");
    const size_t opakovany = out.find("-> Retry 7 of the mail to bob@example.test (alarm 17)\n");
    ASSERT_NE(cerstvy, std::string::npos) << out;
    ASSERT_NE(opakovany, std::string::npos) << out;
    EXPECT_LT(cerstvy, opakovany);
    EXPECT_EQ(mail_retries(), 2u) << "Bob's mails of both events wait";

    // A day after the activation its mail expires; the acknowledgement's
    // mail, dated later, goes out once the relay takes it.
    test_now = NOW + ALARM_TIMEOUT;
    write_file(dir + "/ok", "");
    out = pass();
    EXPECT_NE(out.find("Expired: mail to bob@example.test (alarm 17) after 7 attempts, older than 86400 s, no more "
                       "attempts\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("-> Odeslan\n"), std::string::npos) << out;
    EXPECT_EQ(mail_retries(), 0u);
    testing::internal::GetCapturedStderr();
}

TEST_F(AlarmMail, TextsAreEscapedAndTheRowIsCutOnACharacter) {
    alarm_def_map[17].messageLangs.clear();
    alarm_def_map[17].message = "<b>level</b> & \"more\"";
    alarm_def_map[17].device = " ";
    alarm_def_map[17].area = "";
    queue(1, NOW, "<script>alert('x')</script>");
    pass();
    std::string html = html_of(mail(1));
    EXPECT_NE(html.find("<TD>&lt;b&gt;level&lt;/b&gt; &amp; &quot;more&quot;</TD><TD>Activate</TD><TD>3</TD>"
                        "<TD>-</TD><TD>-</TD>"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("<TD>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</TD></TR>"), std::string::npos);

    // 2-byte characters from an odd offset: byte 998 falls inside one.
    SetUp();
    std::string dlouhy = "x";
    for (int i = 0; i < 600; i++) dlouhy += "\xC5\xBE";
    alarm_def_map[17].messageLangs.clear();
    alarm_def_map[17].message = dlouhy;
    queue(1, NOW);
    pass();
    html = html_of(mail(1));
    size_t row = html.find("<TR><TD>x");
    size_t end = html.find("</table>", row);
    std::string cut = html.substr(row, end - row);
    EXPECT_EQ(cut.size(), 997u);
    EXPECT_EQ(cut.substr(cut.size() - 2), "\xC5\xBE");
    EXPECT_EQ(html.substr(end), "</table>\n</body>\n</html>\n");
}

TEST(GetReadebleTime, FormatsInTheCLocale) {
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(getReadebleTime(0), "-");
    EXPECT_EQ(getReadebleTime(-5), "-");
    EXPECT_EQ(getReadebleTime(1765890000), "Tue Dec 16 13:00:00 2025");
    EXPECT_EQ(getReadebleTime(86400 * 3), "Sun Jan  4 00:00:00 1970");
}

}  // namespace
