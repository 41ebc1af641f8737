#include "notifier/mail/alarm_mail.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "notifier/journal/journal.h"
#include "notifier/tervana.h"
#include "test_services.h"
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
    TestServices sluzby;
    Journal& journal = sluzby.journal;
    std::string dir;
    std::optional<MailDispatcher> posta;  // each SetUp makes a fresh one
    void SetUp() override {
        reset_state();
        setenv("TZ", "UTC", 1);
        tzset();
        use_test_clock(NOW);
        dir = temp_dir();
        binFolder = dir;
        recording_program(dir + "/ext/msmtp/msmtp", dir);
        mail_from = "alarm@example.test";
        // One sender, as before parallel senders: the recording program
        // numbers its runs, which only works one run at a time.
        posta.emplace(sluzby.services, 1, 20);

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
    std::string pass() { return capture_stdout([&] { posta->pass(); }); }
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
    EXPECT_EQ(posta->retries(), 1u);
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
    EXPECT_EQ(posta->retries(), 2u) << "Bob's mails of both events wait";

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
    EXPECT_EQ(posta->retries(), 0u);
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

    // 2-byte characters from an odd offset: the message cell is cut between
    // characters and the row keeps every cell after it.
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
    EXPECT_LE(cut.size(), 998u);
    EXPECT_GT(cut.size(), 990u) << "the message keeps what room there is";
    const size_t message_end = cut.find("</TD>");
    EXPECT_EQ(cut.substr(message_end - 2, 2), "\xC5\xBE");
    EXPECT_EQ(cut.substr(message_end), "</TD><TD>Activate</TD><TD>3</TD><TD>Station 4</TD><TD>L1</TD>"
                                       "<TD>Tue Dec 16 13:00:00 2025</TD><TD>-</TD><TD>-</TD><TD>4.76</TD>"
                                       "<TD>1.00</TD><TD>0.00</TD><TD>-</TD></TR>\n");
    EXPECT_EQ(html.substr(end), "</table>\n</body>\n</html>\n");
}

// A repeat the service makes (here an escalation) shows its marker in bold
// in front of the message cell, escaped, in each user's language.
TEST_F(AlarmMail, TheMarkerGoesInFrontOfTheMessageCell) {
    list_group[1].groupname = "Shift <A&B>";
    _alarm_tag e;
    e.id = 17;
    e.stat = 1;
    e.sv = 3;
    e.atm[0] = NOW - 60;
    e.marker = MARKER_ESCALATED;
    e.marker_ref = 15;
    e.origin_group = 1;
    e.level = 1;
    fronta_mail.push_back(e);
    pass();
    ASSERT_EQ(mails(), 3);
    EXPECT_NE(html_of(mail(0)).find("<TR><TD><b>escalated: not acknowledged for 15 minutes (Shift &lt;A&amp;B&gt;):"
                                    "</b> Hochwasser</TD><TD>Activate</TD>"),
              std::string::npos)
        << html_of(mail(0));
    EXPECT_NE(html_of(mail(2)).find("<TR><TD><b>eskalovano: nepotvrzeno 15 minut (Shift &lt;A&amp;B&gt;):</b> "
                                    "Vysoka voda</TD>"),
              std::string::npos)
        << html_of(mail(2));

    // A long message gives way after the marker, on a character; the row
    // keeps its 998 bytes and every cell.
    std::string dlouhy;
    for (int i = 0; i < 700; i++) dlouhy += "\xC5\xBE";
    const std::string row = alarm_radek(e, "Activate", dlouhy, "Station 4", "L1", "still active after the silence");
    EXPECT_LE(row.size(), 998u);
    EXPECT_GT(row.size(), 990u);
    const std::string head = "<TR><TD><b>still active after the silence:</b> \xC5\xBE";
    EXPECT_EQ(row.compare(0, head.size(), head), 0) << row.substr(0, 80);
    const size_t message_end = row.find("</TD>");
    EXPECT_EQ(row.substr(message_end - 2, 2), "\xC5\xBE");
    EXPECT_NE(row.find("<TD>Station 4</TD><TD>L1</TD>"), std::string::npos);
}

// Whether `text` is well-formed UTF-8.
bool utf8_valid(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > text.size()) return false;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// The text of an escaped cell, or "(bad)" when it holds a tag or a broken entity.
std::string unescaped(const std::string& cell) {
    static const std::pair<const char*, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
    std::string out;
    for (size_t i = 0; i < cell.size(); i++) {
        if (cell[i] == '<' || cell[i] == '>') return "(bad)";
        if (cell[i] != '&') {
            out += cell[i];
            continue;
        }
        bool known = false;
        for (const auto& e : entities)
            if (cell.compare(i, strlen(e.first), e.first) == 0) {
                out += e.second;
                i += strlen(e.first) - 1;
                known = true;
                break;
            }
        if (!known) return "(bad)";
    }
    return out;
}

// A row too long for its 998 bytes cuts its texts, the message first, and
// keeps all twelve cells: the state, time and value cells whole, each text a
// start of the original cut between characters and between entities.
TEST(AlarmRow, ALongRowCutsItsTextsAndKeepsItsCells) {
    setenv("TZ", "UTC", 1);
    tzset();
    std::string zz, tags, a600(600, 'a');
    for (int i = 0; i < 700; i++) zz += "\xC5\xBE";                   // 2 bytes each
    for (int i = 0; i < 400; i++) tags += "<b>&\"'";                  // 4 to 6 bytes escaped each
    const std::string emoji = "x" + std::string(300, 'y') + "\xF0\x9F\x94\xA5\xF0\x9F\x94\xA5";
    struct Case {
        const char* name;
        std::string message, area, device, user;
        double av;
        bool message_whole;        // the message cell is the whole message
        size_t names_at_most;      // area, device and user cells are at most this long (escaped)
    } cases[] = {
        {"short row: nothing cut", "High water <5 m>", "Station 4", "L1", "op", 4.756, true, 20},
        {"long ASCII message", std::string(2000, 'm'), "Station 4", "L1", "op", 1, false, 20},
        {"two-byte characters", "x" + zz, "Station 4", "L1", "op", 1, false, 20},
        {"HTML specials escape to entities", tags, "A&B", "<dev>", "o'p", 1, false, 20},
        {"four-byte characters", emoji + emoji + emoji + emoji, "Station", "L1", "op", 1, false, 20},
        {"long names leave the message room", std::string(900, 'm'), a600, tags, zz, 1, false, 100},
        {"long names beside a short message fit whole", "Leak", std::string(200, 'a'), std::string(200, 'd'),
         std::string(200, 'u'), 1, true, 200},
        {"a nonsense value cannot fill the row", std::string(2000, 'm'), "Station", "L1", "op", 1e300, false, 20},
    };
    for (const Case& c : cases) {
        _alarm_tag e;
        e.id = 17;
        e.sv = 3;
        e.atm[0] = NOW;
        e.acktm[0] = NOW + 60;
        e.av = c.av;
        e.dv = 2.5;
        e.user = c.user;
        const std::string row = alarm_radek(e, "Acknowledge", c.message, c.area, c.device);
        EXPECT_LE(row.size(), 998u) << c.name;
        EXPECT_TRUE(utf8_valid(row)) << c.name;
        ASSERT_EQ(row.rfind("<TR><TD>", 0), 0u) << c.name;
        ASSERT_EQ(row.substr(row.size() - 11), "</TD></TR>\n") << c.name;
        std::vector<std::string> cells;
        const std::string inner = row.substr(8, row.size() - 19);
        for (size_t from = 0;;) {
            const size_t to = inner.find("</TD><TD>", from);
            cells.push_back(inner.substr(from, to == std::string::npos ? std::string::npos : to - from));
            if (to == std::string::npos) break;
            from = to + 9;
        }
        ASSERT_EQ(cells.size(), 12u) << c.name << "\n" << row;
        const std::string value = c.av > 1e100 ? "1e+300" : c.av == 1 ? "1.00" : "4.76";
        EXPECT_EQ(std::vector<std::string>(cells.begin() + 1, cells.begin() + 3),
                  (std::vector<std::string>{"Acknowledge", "3"}))
            << c.name;
        EXPECT_EQ(std::vector<std::string>(cells.begin() + 5, cells.begin() + 11),
                  (std::vector<std::string>{"Tue Dec 16 13:00:00 2025", "-", "Tue Dec 16 13:01:00 2025", value,
                                            "2.50", "0.00"}))
            << c.name;
        const std::string* texts[] = {&c.message, &c.area, &c.device, &c.user};
        const size_t at[] = {0, 3, 4, 11};
        for (int k = 0; k < 4; k++) {
            const std::string text = unescaped(cells[at[k]]);
            EXPECT_EQ(texts[k]->rfind(text, 0), 0u) << c.name << ": cell " << at[k] << " is no start of its text";
            EXPECT_TRUE(utf8_valid(text)) << c.name << ": cell " << at[k];
            if (k > 0) {
                EXPECT_LE(cells[at[k]].size(), c.names_at_most) << c.name << ": cell " << at[k];
            }
        }
        if (c.message_whole) {
            EXPECT_EQ(unescaped(cells[0]), c.message) << c.name;
        } else {
            EXPECT_LT(unescaped(cells[0]).size(), c.message.size()) << c.name;
            EXPECT_GE(cells[0].size(), 200u) << c.name << ": the message keeps room";
            EXPECT_GT(row.size(), 998u - 6) << c.name << ": cut no more than needed";
        }
    }
}

// Table rows of a decoded mail, the header row first.
std::vector<std::string> rows_of(const std::string& html) {
    std::vector<std::string> rows;
    for (size_t i = html.find("<TR>"); i != std::string::npos; i = html.find("<TR>", i + 1))
        rows.push_back(html.substr(i, html.find("</TR>", i) + 5 - i));
    return rows;
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t i = text.find(needle); i != std::string::npos; i = text.find(needle, i + 1)) n++;
    return n;
}

// Group 5 lists alarms 100, 101, ... ("Alarm N", German "Alarm N (de)") for
// Anna, Bob and Cyril; groups 1, 3 and 10 list nothing.
class MailFlood : public AlarmMail {
protected:
    void SetUp() override {
        AlarmMail::SetUp();
        for (int g : {1, 3, 10}) list_group[g].alarm_ids.clear();
        list_group[5].users = {uzivatel(1, "Anna", "anna@example.test", "de"),
                               uzivatel(2, "Bob", "bob@example.test", ""),
                               uzivatel(3, "Cyril", "cyril@example.test", "cs")};
    }
    // `n` activations of alarms 100... , a second apart, in that order.
    void flood(int n) {
        for (int i = 0; i < n; i++) {
            const int id = 100 + i;
            _alarm_def def;
            def.id = id;
            def.message = "Alarm " + std::to_string(id);
            def.messageLangs = {{"de", def.message + " (de)"}};
            alarm_def_map[id] = def;
            list_group[5].alarm_ids.push_back(id);
            _alarm_tag e;
            e.id = id;
            e.stat = 1;
            e.sv = 2;
            e.atm[0] = NOW - n + i;
            fronta_mail.push_back(e);
        }
    }
    // {address: the decoded HTML of its mails, in the order they were sent}
    std::map<std::string, std::vector<std::string>> by_address() {
        std::map<std::string, std::vector<std::string>> m;
        for (int i = 0; i < mails(); i++) {
            const std::string text = mail(i);
            const size_t to = text.find("\nTo: ") + 5;
            m[text.substr(to, text.find('\n', to) - to)].push_back(html_of(text));
        }
        return m;
    }
};

// The digest is the single mail's document with one row per event: the rows
// are exactly those of the single mails, in event order, under one header,
// with the number of events first in the body. "More than floodMail" is
// meant strictly, and 0 never folds.
TEST_F(MailFlood, DigestHoldsTheRowsOfTheSingleMails) {
    flood(5);
    posta.emplace(sluzby.services, 1, 0);
    pass();
    std::map<std::string, std::vector<std::string>> singles = by_address();
    ASSERT_EQ(singles.size(), 3u);
    std::map<std::string, std::vector<std::string>> single_rows;
    for (const auto& a : singles) {
        ASSERT_EQ(a.second.size(), 5u) << a.first;
        for (const std::string& html : a.second) single_rows[a.first].push_back(rows_of(html).at(1));
    }
    EXPECT_NE(single_rows["anna@example.test"][0].find("<TD>Alarm 100 (de)</TD><TD>Activate</TD>"),
              std::string::npos);

    struct Case {
        int flood_mail;
        bool digest;
    } cases[] = {{0, false}, {5, false}, {4, true}, {1, true}};
    for (const Case& c : cases) {
        SetUp();
        flood(5);
        posta.emplace(sluzby.services, 1, c.flood_mail);
        const std::string out = pass();
        EXPECT_TRUE(fronta_mail.empty());
        const auto sent = by_address();
        ASSERT_EQ(sent.size(), 3u) << c.flood_mail;
        for (const auto& a : sent) {
            if (!c.digest) {
                EXPECT_EQ(a.second.size(), 5u) << c.flood_mail << " " << a.first;
                continue;
            }
            ASSERT_EQ(a.second.size(), 1u) << c.flood_mail << " " << a.first;
            const std::string& html = a.second[0];
            EXPECT_EQ(html.rfind(css_string + "<p>5 alarm events</p>\n<table border=1>\n<TR><TD>MESSAGE</TD>", 0), 0u)
                << html.substr(css_string.size());
            EXPECT_EQ(count_of(html, "<TD>MESSAGE</TD>"), 1u);
            std::vector<std::string> rows = rows_of(html);
            rows.erase(rows.begin());
            EXPECT_EQ(rows, single_rows[a.first]) << a.first;
            EXPECT_NE(out.find("Flood: mail digest to " + a.first + " holds 5 alarm events\n"), std::string::npos);
        }
        EXPECT_EQ(out.find("Flood:") == std::string::npos, !c.digest) << out;
        if (c.digest) {
            EXPECT_NE(mail(0).find("\nSubject: Online Alarming\n"), std::string::npos);
        }
    }
}

// A flood bigger than one digest goes as several of at most 500 rows, in
// event order; what is left after them goes singly once it is no flood.
TEST_F(MailFlood, DigestsHoldAtMost500Events) {
    list_group[5].users.resize(1);  // Anna alone
    struct Case {
        int events;
        std::vector<size_t> digests;  // rows of each
        int singles;
    } cases[] = {{1100, {500, 500, 100}, 0}, {510, {500}, 10}, {21, {21}, 0}, {20, {}, 20}};
    for (const Case& c : cases) {
        SetUp();
        list_group[5].users.resize(1);
        flood(c.events);
        posta.emplace(sluzby.services, 1, 20);
        pass();
        std::vector<size_t> digests;
        int singles = 0, next = 100;
        const auto sent = by_address();
        ASSERT_EQ(sent.size(), 1u);
        for (const std::string& html : sent.at("anna@example.test")) {
            std::vector<std::string> rows = rows_of(html);
            const bool digest = html.find("<p>") != std::string::npos;
            if (digest) {
                digests.push_back(rows.size() - 1);
                EXPECT_NE(html.find("<p>" + std::to_string(rows.size() - 1) + " alarm events</p>"), std::string::npos);
            } else {
                singles++;
            }
            for (size_t r = 1; r < rows.size(); r++, next++)
                ASSERT_EQ(rows[r].rfind("<TR><TD>Alarm " + std::to_string(next) + " (de)</TD>", 0), 0u)
                    << c.events << ": " << rows[r];
        }
        EXPECT_EQ(next, 100 + c.events) << "every event once, in order";
        EXPECT_EQ(digests, c.digests) << c.events;
        EXPECT_EQ(singles, c.singles) << c.events;
    }
}

// One row of the journal's database, read on a connection of its own.
std::vector<std::string> journal_rows(const std::string& db, const std::string& sql) {
    std::vector<std::string> out;
    sqlite3* c = nullptr;
    if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) {
                std::string row;
                for (int i = 0; i < sqlite3_column_count(st); i++) {
                    const unsigned char* t = sqlite3_column_text(st, i);
                    row += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
                }
                out.push_back(row);
            }
        } else {
            out.push_back(std::string("(error) ") + sqlite3_errmsg(c));
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(c);
    return out;
}

// A digest the relay refuses: each event in it has had a failed attempt and
// waits on the retry schedule; 10 s later they go again in one digest, and
// the journal shows each as sent in the digest that carried it.
TEST_F(MailFlood, AFailedDigestLeavesItsEventsForTheRetrySchedule) {
    list_group[5].users.resize(1);
    const std::string state = dir + "/state";
    std::filesystem::create_directories(state);
    bool started = false;
    capture_stdout([&] { started = journal.start(state, 90); });
    ASSERT_TRUE(started);
    recording_program(dir + "/recorder", dir);
    write_file(dir + "/ext/msmtp/msmtp",
               "#!/bin/sh\n'" + dir + "/recorder' \"$@\"\n"
               "[ -e '" + dir + "/ok' ] && exit 0\n"
               "echo 'msmtp: cannot connect to 127.0.0.1, port 25: Connection refused' >&2; exit 75\n");
    flood(3);
    posta.emplace(sluzby.services, 1, 2);
    testing::internal::CaptureStderr();
    std::string out = pass();
    EXPECT_NE(out.find("Flood: mail digest to anna@example.test holds 3 alarm events\n"), std::string::npos) << out;
    for (int id : {100, 101, 102})
        EXPECT_NE(out.find("Retry: mail to anna@example.test (alarm " + std::to_string(id) +
                           ") failed 1 time, next attempt in 10 s\n"),
                  std::string::npos)
            << out;
    EXPECT_EQ(posta->retries(), 3u);

    test_now += 9;
    pass();
    EXPECT_EQ(mails(), 1) << "nothing is due yet";
    test_now += 1;
    write_file(dir + "/ok", "");
    out = pass();
    testing::internal::GetCapturedStderr();
    const size_t digest = out.find("Flood: mail digest to anna@example.test holds 3 alarm events\n");
    ASSERT_NE(digest, std::string::npos) << out;
    EXPECT_NE(out.find("-> Odeslan\n", digest), std::string::npos) << out;
    ASSERT_EQ(mails(), 2);
    EXPECT_EQ(rows_of(html_of(mail(1))).size(), 4u);
    EXPECT_EQ(posta->retries(), 0u);
    journal.stop();

    const std::string db = state + "/journal.db";
    const std::vector<std::string> digests =
        journal_rows(db, "SELECT key, status, reason, attempts, text FROM deliveries WHERE kind = 'digest' ORDER BY created, rowid");
    ASSERT_EQ(digests.size(), 2u);
    EXPECT_NE(digests[0].find("|suppressed|digest failed: exit status 75: msmtp: cannot connect to 127.0.0.1, port 25: "
                              "Connection refused|1|digest of 3 events"),
              std::string::npos)
        << digests[0];
    EXPECT_NE(digests[1].find("|sent|NULL|1|digest of 3 events"), std::string::npos) << digests[1];
    const std::string key = digests[1].substr(0, digests[1].find('|'));
    EXPECT_EQ(journal_rows(db, "SELECT alarm_id, status, reason, attempts FROM deliveries WHERE kind = 'alarm' "
                               "ORDER BY alarm_id"),
              (std::vector<std::string>{"100|sent|in the digest " + key + "|2", "101|sent|in the digest " + key + "|2",
                                        "102|sent|in the digest " + key + "|2"}));
}

// With one sender a pass goes exactly as before parallel senders: event after
// event, in each the users in their groups' order, the lines about users
// without a mail between the mails where they stood.
TEST_F(AlarmMail, OneSenderKeepsTheOrderOfEventsAndUsers) {
    queue(1, NOW - 10);
    queue(0, NOW - 5);
    const std::string out = pass();
    ASSERT_EQ(mails(), 6);
    const char* const order[] = {"anna", "bob", "cyril", "anna", "bob", "cyril"};
    for (int i = 0; i < 6; i++)
        EXPECT_NE(mail(i).find(std::string("\nTo: ") + order[i] + "@example.test\n"), std::string::npos) << i;
    EXPECT_NE(html_of(mail(2)).find("<TD>Activate</TD>"), std::string::npos);
    EXPECT_NE(html_of(mail(3)).find("<TD>Deactivate</TD>"), std::string::npos);
    std::vector<size_t> at;
    for (const char* line : {"-> Odesilam mail - group: 1 email: anna@example.test\n",
                             "-> Odesilam mail - group: 1 email: bob@example.test\n",
                             "-> Odesilam mail - group: 3 email: cyril@example.test\n",
                             "(MAIL FOR USER) GROUP: 3 - user SMS only has no mail address, no mail\n",
                             "-> Odesilam mail - group: 1 email: anna@example.test\n",
                             "-> Odesilam mail - group: 3 email: cyril@example.test\n",
                             "(MAIL FOR USER) GROUP: 3 - user SMS only has no mail address, no mail\n"})
        at.push_back(out.find(line, at.empty() ? 0 : at.back() + 1));
    for (size_t i = 1; i < at.size(); i++) EXPECT_LT(at[i - 1], at[i]) << i << "\n" << out;
    EXPECT_EQ(count_of(out, "-> Odeslan\n"), 6u);
}

// Several senders: as many addresses at once as there are senders (and
// addresses), but each address by one sender at a time, in event order. The
// mail sender stand-in logs its start and end and takes 0.15 s; it refuses
// Bob's mails until the file "ok" exists, so they wait for a retry, and go
// again in event order.
TEST_F(MailFlood, SendersServeAddressesAtOnceEachInEventOrder) {
    struct Case {
        int senders;
        int at_once;
    } cases[] = {{1, 1}, {2, 2}, {8, 3}};
    for (const Case& c : cases) {
        SetUp();
        write_file(dir + "/ext/msmtp/msmtp",
                   "#!/bin/sh\nd='" + dir + "'\n"
                   "cat > \"$d/mail-$$\"\n"
                   "echo \"begin $$\" >> \"$d/log\"\n"
                   "sleep 0.15\n"
                   "echo \"end $$\" >> \"$d/log\"\n"
                   "grep -q '^To: bob@' \"$d/mail-$$\" && [ ! -e \"$d/ok\" ] && { echo refused >&2; exit 75; }\n"
                   "exit 0\n");
        flood(3);
        posta.emplace(sluzby.services, c.senders, 0);
        testing::internal::CaptureStderr();
        const std::string out = pass();
        EXPECT_EQ(posta->retries(), 3u) << c.senders;
        test_now += 10;
        write_file(dir + "/ok", "");
        const std::string again = pass();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(posta->retries(), 0u) << c.senders;
        for (int id : {100, 101, 102})
            EXPECT_NE(again.find("-> Retry 2 of the mail to bob@example.test (alarm " + std::to_string(id) + ")\n"),
                      std::string::npos)
                << again;

        // Replays the log: who was being sent to at each moment.
        std::istringstream log(read_file(dir + "/log"));
        std::string word, pid;
        std::map<std::string, std::string> running;  // pid -> address
        std::map<std::string, std::vector<std::string>> sent;  // address -> the alarms of its mails, in order
        size_t most = 0;
        while (log >> word >> pid) {
            const std::string text = read_file(dir + "/mail-" + pid);
            const size_t to = text.find("\nTo: ") + 5;
            const std::string address = text.substr(to, text.find('\n', to) - to);
            if (word == "end") {
                running.erase(pid);
                continue;
            }
            for (const auto& r : running) EXPECT_NE(r.second, address) << c.senders << ": two mails to one address at once";
            running[pid] = address;
            most = std::max(most, running.size());
            const std::string row = rows_of(html_of(text)).at(1);
            sent[address].push_back(row.substr(8, row.find("</TD>") - 8));
        }
        EXPECT_EQ(most, static_cast<size_t>(c.at_once)) << c.senders;
        const std::vector<std::string> in_order = {"Alarm 100", "Alarm 101", "Alarm 102"};
        const std::vector<std::string> de = {"Alarm 100 (de)", "Alarm 101 (de)", "Alarm 102 (de)"};
        EXPECT_EQ(sent["anna@example.test"], de) << c.senders;
        EXPECT_EQ(sent["cyril@example.test"], in_order) << c.senders;
        std::vector<std::string> bob = in_order;
        bob.insert(bob.end(), in_order.begin(), in_order.end());
        EXPECT_EQ(sent["bob@example.test"], bob) << c.senders << ": refused, then tried again in order";
        EXPECT_EQ(count_of(out + again, "-> Odeslan\n"), 9u) << c.senders;
    }
}

// A relay that hangs on some addresses (until the file "hang" goes, like a
// relay that never answers until the sender's time limit) and refuses them
// otherwise: the other addresses' mails of later passes go out while those
// senders hang, each address still gets its mails one at a time and in order,
// and the hung addresses never take every sender.
TEST_F(AlarmMail, AnAddressWhoseRelayHangsHoldsUpOnlyItself) {
    struct Case {
        int senders;
        int stuck;  // addresses stuck1@, stuck2@ ...: listed before Anna and Bob
    } cases[] = {{4, 1}, {2, 2}};
    for (const Case& c : cases) {
        SetUp();
        list_group[3].alarm_ids.clear();
        list_group[1].users.clear();
        for (int i = 1; i <= c.stuck; i++)
            list_group[1].users.push_back(
                uzivatel(10 + i, "Stuck", "stuck" + std::to_string(i) + "@example.test", ""));
        list_group[1].users.push_back(uzivatel(1, "Anna", "anna@example.test", ""));
        list_group[1].users.push_back(uzivatel(2, "Bob", "bob@example.test", ""));
        write_file(dir + "/ext/msmtp/msmtp",
                   "#!/bin/sh\nd='" + dir + "'\n"
                   "cat > \"$d/mail-$$\"\n"
                   "echo \"begin $$\" >> \"$d/log\"\n"
                   "if grep -q '^To: stuck' \"$d/mail-$$\"; then\n"
                   "  n=0; while [ -e \"$d/hang\" ] && [ $n -lt 300 ]; do sleep 0.05; n=$((n+1)); done\n"
                   "  echo \"end $$\" >> \"$d/log\"; echo 'msmtp: the relay did not answer' >&2; exit 75\n"
                   "fi\n"
                   "echo \"end $$\" >> \"$d/log\"\n");
        posta.emplace(sluzby.services, c.senders, 20);
        testing::internal::CaptureStderr();

        // Replays the log: each address's mails (their state words) in the
        // order they started, how many of its runs have ended, and the most
        // runs at once, in all and to stuck addresses once the relay hangs
        // (from line `hung` of the log on).
        std::map<std::string, std::vector<std::string>> sent;
        std::map<std::string, int> ended;
        size_t most = 0, most_stuck = 0, hung = SIZE_MAX;
        auto replay = [&] {
            sent.clear();
            ended.clear();
            std::istringstream log(read_file(dir + "/log"));
            std::string word, pid;
            std::map<std::string, std::string> running;  // pid -> address
            for (size_t line = 0; log >> word >> pid; line++) {
                const std::string text = read_file(dir + "/mail-" + pid);
                const size_t to = text.find("\nTo: ") + 5;
                const std::string address = text.substr(to, text.find('\n', to) - to);
                if (word == "end") {
                    running.erase(pid);
                    ended[address]++;
                    continue;
                }
                for (const auto& r : running) EXPECT_NE(r.second, address) << c.senders << ": two mails at once";
                running[pid] = address;
                most = std::max(most, running.size());
                if (line >= hung)
                    most_stuck = std::max<size_t>(most_stuck, std::count_if(running.begin(), running.end(), [](const auto& r) {
                                                  return r.second.rfind("stuck", 0) == 0;
                                              }));
                const std::string row = rows_of(html_of(text)).at(1);
                const size_t state = row.find("</TD><TD>") + 9;
                sent[address].push_back(row.substr(state, row.find("</TD>", state) - state));
            }
        };

        // The stuck addresses refuse their first mails at once.
        queue(1, NOW);
        pass();
        EXPECT_EQ(posta->retries(), static_cast<size_t>(c.stuck));
        // Then their relay hangs: on the retries, and on the fresh mails of
        // the next events, which wait behind them.
        write_file(dir + "/hang", "");
        hung = count_of(read_file(dir + "/log"), "\n");
        test_now += 10;
        queue(0, test_now);
        const std::string second = pass();
        queue(2, test_now);
        const std::string third = pass();
        replay();
        for (const char* address : {"anna@example.test", "bob@example.test"}) {
            EXPECT_EQ(sent[address], (std::vector<std::string>{"Activate", "Deactivate", "Acknowledge"}))
                << c.senders << " " << address;
            EXPECT_EQ(ended[address], 3) << c.senders << " " << address << ": not sent while the relay hangs";
        }
        EXPECT_EQ(ended["stuck1@example.test"], 1) << c.senders << ": the hung sender is still on its mail";
        EXPECT_NE((second + third).find("-> Odesilam mail - group: 1 email: anna@example.test\n"), std::string::npos);

        // The relay answers again (refusing): every stuck address has had each
        // of its mails tried in order, one at a time.
        std::filesystem::remove(dir + "/hang");
        posta->senders_wait();
        pass();
        testing::internal::GetCapturedStderr();
        replay();
        for (int i = 1; i <= c.stuck; i++)
            EXPECT_EQ(sent["stuck" + std::to_string(i) + "@example.test"],
                      (std::vector<std::string>{"Activate", "Deactivate", "Activate", "Acknowledge"}))
                << c.senders << " " << i;
        EXPECT_EQ(posta->retries(), static_cast<size_t>(3 * c.stuck)) << c.senders;
        EXPECT_LE(most, static_cast<size_t>(c.senders));
        EXPECT_LE(most_stuck, static_cast<size_t>(c.senders - 1)) << "the hung addresses leave a sender free";
    }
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
