/*
 * Tests the service's read-only outputs: the metrics text, the JSON status document, the delivery
 * journal that feeds it, and the endpoint's routing of those pages. snimek and operatori build
 * inputs with a different value in every field, so a figure shown under the wrong name fails a
 * comparison. rozeber parses the metrics text into samples, family types and format errors, and
 * rozeber_json parses the document. The StatusJournal fixture starts a real journal in a temporary
 * directory under the test clock; radek writes deliveries, and sync must run before journal_status
 * reads, so the rows are committed. The last tests drive fcgi_pozadavek by path, method, length
 * and query string, and check which page comes back.
 */
#include "notifier/control/status.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "knihovny/generalfce.h"
#include "knihovny/jsonfce.h"
#include "knihovny/konzole.h"
#include "notifier/control/fcgi.h"
#include "notifier/control/status_page.h"
#include "notifier/journal/journal.h"
#include "notifier/journal/reader.h"
#include "notifier/deliveries.h"
#include "notifier/mail/alarm_mail.h"
#include "notifier/sms/sms.h"
#include "notifier/tervana.h"
#include "test_services.h"
#include "testutil.h"

namespace {

// STARTED lies 5400 s (90 minutes) before NOW, so the start hour is not the current hour.
const int64_t NOW = 1765890000;      // 13:00 UTC
const int64_t STARTED = NOW - 5400;  // 11:30

// A snapshot with a different value in every field.
HealthSnapshot snimek() {
    HealthSnapshot s;
    s.started = STARTED;
    s.now = NOW;
    s.after = 180;
    // Only mail, journal and thread_stuck are set active. The other conditions keep their defaults
    // and appear as inactive with since 0 in both outputs.
    s.conditions[PODMINKA_MAIL] = {true, NOW - 600, ""};
    s.conditions[PODMINKA_ZURNAL] = {true, NOW - 300, ""};
    // Gives a query age of 12 s. The value 0 stands for no successful query yet, and then shows as
    // NaN.
    s.last_query_ok = NOW - 12;
    s.cursor_s = NOW - 20;
    s.cursor_us = 123456;
    s.queries_ok = 40;
    s.queries_failed = 3;
    s.link_known = true;
    s.link_up = true;
    s.queue_mail = 2;
    s.queue_sms = 1;
    s.queue_text = 4;
    s.retries_mail = 8;
    s.retries_sms = 9;
    s.wait_list = 5;
    s.sms_minute = 6;
    s.sms_limit = 10;
    s.disabled = true;
    s.disabled_since = NOW - 900;
    s.disabled_until = NOW + 300;
    // Per channel (0 mail, 1 sms), the four counts in the order sent, failed, expired, suppressed,
    // as the expected metric labels show.
    s.deliveries[0] = {7, 11, 13, 17};
    s.deliveries[1] = {19, 23, 29, 31};
    // 24 hours ending with the current hour. Hour i holds i sent, so the JSON test can tell this
    // run's counts from those added from the journal.
    s.first_hour = NOW / 3600 - 23;
    for (size_t i = 0; i < s.hours.size(); i++) s.hours[i] = {static_cast<uint32_t>(i), 0, 0, 0};
    // Six ages, in order: mail, sms, sms_text, mail_retries, sms_waiting, journal.
    s.overdue = {37, 41, 43, 47, 53, 59};
    // Milliseconds per thread (main, mail, sms, link, journal, endpoint, inbox), shown as whole
    // seconds by truncation: 2999 gives 2, 999 gives 0, 61000 gives 61. The -1 shows as NaN in the
    // metrics and as null in the JSON.
    s.progress_age_ms = {1500, 2999, 0, -1, 61000, 999, 4200};
    // This condition carries its own text, which replaces the stock popis_podminky text in the
    // document.
    s.conditions[CONDITION_THREAD_STUCK] = {true, NOW - 200, "SMS worker stuck"};
    // Five escalation counts for levels 1 to 4 and "5+", and two fallback counts, to mail and to
    // sms.
    s.escalations = {61, 67, 71, 73, 79};
    s.fallbacks = {83, 89};
    return s;
}

// What the operators' tools hold back, with a different value in every field.
OperatorStatus operatori() {
    OperatorStatus o;
    Silence a;
    a.id = 4;
    a.alarms = {17, 18};
    a.from = NOW - 60;
    a.until = NOW + 3600;
    // The quotes and the line break check that texts are escaped in the document.
    a.author = "Eva \"night\" shift";
    a.reason = "pump\nrepair";
    a.source = "endpoint";
    Silence g;
    g.id = 9;
    g.groups = {2};
    g.from = NOW + 600;
    g.until = NOW + 7200;
    g.ended = NOW + 1800;  // ended early: shown with that end
    g.author = "Jan Novak (7)";
    g.source = "sms";
    o.silences = {a, g};
    // The active count is given here, not counted from the list.
    o.silences_active = 1;
    o.escalations = {{17, NOW - 900, 2, 1, 3, NOW + 120, true}};
    // Shown as the silenced-notifications total.
    o.held = 97;
    return o;
}

// The metrics text taken apart: each sample by its name and labels as
// written, with every line that breaks the format named in `chyby`.
struct Metriky {
    std::map<std::string, std::string> hodnoty;  // "name{labels}" -> value
    std::map<std::string, std::string> typy;     // family -> counter/gauge
    std::vector<std::string> chyby;
};

// Reads the text line by line. A HELP line sets the family that a following TYPE must name, a TYPE
// opens that family, and each sample must belong to the family opened last. Example: after HELP
// and TYPE for x, the line `x{a="b"} 5` gives key `x{a="b"}`, name x and value 5.
Metriky rozeber(const std::string& text) {
    Metriky m;
    std::string rodina, s_popisem;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t konec = text.find('\n', pos);
        // The last line must also end with a line end, or the leftover text is reported.
        if (konec == std::string::npos) {
            m.chyby.push_back("no line end after: " + text.substr(pos));
            break;
        }
        const std::string radek = text.substr(pos, konec - pos);
        pos = konec + 1;
        if (radek.rfind("# HELP ", 0) == 0) {
            // Seven is the length of "# HELP ". The name runs up to the next space. With no space
            // the name takes the rest of the line, and the HELP is reported as empty.
            const size_t mezera = radek.find(' ', 7);
            s_popisem = radek.substr(7, mezera - 7);
            if (mezera == std::string::npos || mezera + 1 >= radek.size())
                m.chyby.push_back("empty HELP: " + radek);
        } else if (radek.rfind("# TYPE ", 0) == 0) {
            const size_t mezera = radek.find(' ', 7);
            rodina = radek.substr(7, mezera - 7);
            // A TYPE must directly name the family of the preceding HELP. A family typed twice is
            // an error too.
            if (rodina != s_popisem) m.chyby.push_back("TYPE without HELP: " + radek);
            if (m.typy.count(rodina)) m.chyby.push_back("family twice: " + radek);
            m.typy[rodina] = mezera == std::string::npos ? "" : radek.substr(mezera + 1);
        } else {
            // The value is everything after the last space. With no space, both substr calls take
            // the whole line (npos + 1 wraps to 0), and the line is reported as an error.
            const size_t mezera = radek.rfind(' ');
            const std::string klic = radek.substr(0, mezera);
            const std::string jmeno = klic.substr(0, klic.find('{'));
            if (mezera == std::string::npos || jmeno != rodina)
                m.chyby.push_back("sample outside its family: " + radek);
            // A repeated key is reported, and the later value is the one kept.
            if (m.hodnoty.count(klic)) m.chyby.push_back("sample twice: " + radek);
            m.hodnoty[klic] = radek.substr(mezera + 1);
        }
    }
    return m;
}

}  // namespace

// Every figure of the snapshot under its name and labels, every family
// announced with HELP and TYPE before its samples, names prefixed.
TEST(MetricsText, EveryFigureUnderItsNameAndLabels) {
    // 123456789 is the journal size, expected back as the journal size sample.
    const Metriky m = rozeber(metrics_text(snimek(), 123456789, operatori()));
    EXPECT_TRUE(m.chyby.empty()) << ::testing::PrintToString(m.chyby);

    // The whole map is compared, so an extra, missing or renamed sample fails as well as a wrong
    // value. Inactive conditions give 0 for both the flag and the since time.
    const std::map<std::string, std::string> ocekavane = {
        {R"(tervana_deliveries_total{channel="mail",outcome="sent"})", "7"},
        {R"(tervana_deliveries_total{channel="mail",outcome="failed"})", "11"},
        {R"(tervana_deliveries_total{channel="mail",outcome="expired"})", "13"},
        {R"(tervana_deliveries_total{channel="mail",outcome="suppressed"})", "17"},
        {R"(tervana_deliveries_total{channel="sms",outcome="sent"})", "19"},
        {R"(tervana_deliveries_total{channel="sms",outcome="failed"})", "23"},
        {R"(tervana_deliveries_total{channel="sms",outcome="expired"})", "29"},
        {R"(tervana_deliveries_total{channel="sms",outcome="suppressed"})", "31"},
        {R"(tervana_retries_pending{channel="mail"})", "8"},
        {R"(tervana_retries_pending{channel="sms"})", "9"},
        {R"(tervana_queue_length{queue="mail"})", "2"},
        {R"(tervana_queue_length{queue="sms"})", "1"},
        {R"(tervana_queue_length{queue="sms_text"})", "4"},
        {R"(tervana_queue_oldest_due_age_seconds{queue="mail"})", "37"},
        {R"(tervana_queue_oldest_due_age_seconds{queue="sms"})", "41"},
        {R"(tervana_queue_oldest_due_age_seconds{queue="sms_text"})", "43"},
        {R"(tervana_queue_oldest_due_age_seconds{queue="mail_retries"})", "47"},
        {R"(tervana_queue_oldest_due_age_seconds{queue="sms_waiting"})", "53"},
        {R"(tervana_queue_oldest_due_age_seconds{queue="journal"})", "59"},
        {R"(tervana_thread_progress_age_seconds{thread="main"})", "1"},
        {R"(tervana_thread_progress_age_seconds{thread="mail"})", "2"},
        {R"(tervana_thread_progress_age_seconds{thread="sms"})", "0"},
        {R"(tervana_thread_progress_age_seconds{thread="link"})", "NaN"},
        {R"(tervana_thread_progress_age_seconds{thread="journal"})", "61"},
        {R"(tervana_thread_progress_age_seconds{thread="endpoint"})", "0"},
        {R"(tervana_thread_progress_age_seconds{thread="inbox"})", "4"},
        {"tervana_wait_list_length", "5"},
        {"tervana_sms_sent_current_minute", "6"},
        {"tervana_sms_limit_per_minute", "10"},
        {R"(tervana_history_queries_total{outcome="ok"})", "40"},
        {R"(tervana_history_queries_total{outcome="failed"})", "3"},
        {"tervana_last_successful_query_age_seconds", "12"},
        {"tervana_link_up", "1"},
        {"tervana_notifications_disabled", "1"},
        {R"(tervana_health_condition{condition="history"})", "0"},
        {R"(tervana_health_condition{condition="mail"})", "1"},
        {R"(tervana_health_condition{condition="sms"})", "0"},
        {R"(tervana_health_condition{condition="link"})", "0"},
        {R"(tervana_health_condition{condition="journal"})", "1"},
        {R"(tervana_health_condition{condition="mail_overdue"})", "0"},
        {R"(tervana_health_condition{condition="sms_overdue"})", "0"},
        {R"(tervana_health_condition{condition="journal_overdue"})", "0"},
        {R"(tervana_health_condition{condition="thread_stuck"})", "1"},
        {R"(tervana_health_condition{condition="modem"})", "0"},
        {R"(tervana_health_condition{condition="sms_delete"})", "0"},
        {R"(tervana_health_condition{condition="records_ahead"})", "0"},
        {R"(tervana_health_condition{condition="notifications_disabled"})", "0"},
        {R"(tervana_health_condition_since_seconds{condition="history"})", "0"},
        {R"(tervana_health_condition_since_seconds{condition="mail"})", std::to_string(NOW - 600)},
        {R"(tervana_health_condition_since_seconds{condition="sms"})", "0"},
        {R"(tervana_health_condition_since_seconds{condition="link"})", "0"},
        {R"(tervana_health_condition_since_seconds{condition="journal"})",
         std::to_string(NOW - 300)},
        {R"(tervana_health_condition_since_seconds{condition="mail_overdue"})", "0"},
        {R"(tervana_health_condition_since_seconds{condition="sms_overdue"})", "0"},
        {R"(tervana_health_condition_since_seconds{condition="journal_overdue"})", "0"},
        {R"(tervana_health_condition_since_seconds{condition="thread_stuck"})", std::to_string(NOW - 200)},
        {R"(tervana_health_condition_since_seconds{condition="modem"})", "0"},
        {R"(tervana_health_condition_since_seconds{condition="sms_delete"})", "0"},
        {R"(tervana_health_condition_since_seconds{condition="records_ahead"})", "0"},
        {R"(tervana_health_condition_since_seconds{condition="notifications_disabled"})", "0"},
        {"tervana_silences_active", "1"},
        {"tervana_notifications_silenced_total", "97"},
        {R"(tervana_escalations_total{level="1"})", "61"},
        {R"(tervana_escalations_total{level="2"})", "67"},
        {R"(tervana_escalations_total{level="3"})", "71"},
        {R"(tervana_escalations_total{level="4"})", "73"},
        {R"(tervana_escalations_total{level="5+"})", "79"},
        {R"(tervana_fallbacks_total{to="mail"})", "83"},
        {R"(tervana_fallbacks_total{to="sms"})", "89"},
        {"tervana_journal_size_bytes", "123456789"},
        {"process_start_time_seconds", std::to_string(STARTED)},
    };
    EXPECT_EQ(m.hodnoty, ocekavane);

    // Families whose names end in _total must be counters, all others gauges. The size check keeps
    // substr inside the name. Only process_start_time_seconds may lack the shared prefix.
    for (const auto& [rodina, typ] : m.typy) {
        EXPECT_EQ(typ, rodina.size() > 6 && rodina.substr(rodina.size() - 6) == "_total" ? "counter"
                                                                                         : "gauge")
            << rodina;
        EXPECT_TRUE(rodina.rfind("tervana_", 0) == 0 || rodina == "process_start_time_seconds")
            << rodina;
    }
}

// Before the first good query its age is NaN (the HELP says so), an untried
// link counts as down, and nothing switched off shows 0.
TEST(MetricsText, FiguresThatDoNotExistYet) {
    HealthSnapshot s = snimek();
    s.last_query_ok = 0;
    s.link_known = false;
    s.link_up = false;
    s.disabled = false;
    // Without an operators argument, and with a journal size of 0, which must show as 0.
    const std::string text = metrics_text(s, 0);
    const Metriky m = rozeber(text);
    EXPECT_TRUE(m.chyby.empty()) << ::testing::PrintToString(m.chyby);
    EXPECT_EQ(m.hodnoty.at("tervana_last_successful_query_age_seconds"), "NaN");
    EXPECT_NE(text.find("# HELP tervana_last_successful_query_age_seconds Seconds since the last "
                        "successful alarm "
                        "history query; NaN until the first one succeeded.\n"),
              std::string::npos);
    EXPECT_EQ(m.hodnoty.at("tervana_link_up"), "0");
    EXPECT_EQ(m.hodnoty.at("tervana_notifications_disabled"), "0");
    EXPECT_EQ(m.hodnoty.at("tervana_journal_size_bytes"), "0");
}

namespace {

// Whether every byte of `text` is part of a valid UTF-8 sequence.
bool platne_utf8(const std::string& text) {
    // The lead byte fixes the sequence length: below 0x80 one byte, C2–DF two, E0–EF three, F0–F4
    // four. Any other lead byte (80–C1, F5–FF) fails. Example: C5 BE passes, because BE & C0 is
    // 80; a lone FF fails at once.
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t n = c < 0x80                 ? 1
                         : c >= 0xC2 && c <= 0xDF ? 2
                         : c >= 0xE0 && c <= 0xEF ? 3
                         : c >= 0xF0 && c <= 0xF4 ? 4
                                                  : 0;
        // Also fails a sequence cut short by the end of the text.
        if (n == 0 || i + n > text.size()) return false;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// Fails the test, showing the parser's message and the text, when parsing fails. Then it returns a
// null value.
Json::Value rozeber_json(const std::string& text) {
    Json::Value root;
    std::string chyby;
    EXPECT_TRUE(json_nacti(text, root, chyby)) << chyby << "\n" << text;
    return root;
}

}  // namespace

// The document holds the snapshot under the names the page reads, the
// chart adds the journal's hours before the start to this run's, and the
// deliveries keep their order.
TEST(StatusJson, HoldsTheSnapshotTheChartAndTheDeliveries) {
    const HealthSnapshot s = snimek();
    JournalStatus j;
    j.on = true;
    RecentDelivery mail;
    mail.time = NOW - 5;
    mail.alarm = 17;
    mail.state = 1;
    mail.channel = "mail";
    mail.recipient = "anna@example.test";
    mail.user = "Anna";
    mail.outcome = "failed-retrying";
    mail.attempts = 2;
    mail.error = "exit status 75";
    RecentDelivery text;
    text.time = NOW - 60;
    text.text = true;
    text.channel = "sms";
    text.recipient = "+420603";
    text.outcome = "sent";
    text.attempts = 1;
    j.recent = {mail, text};
    // Journal hours are keyed by hour number, i.e. seconds since 1970 divided by 3600.
    j.before_start[s.first_hour] = {100, 1, 2, 3};      // the oldest hour shown
    j.before_start[s.first_hour - 1] = {999, 9, 9, 9};  // an hour too old for the chart
    j.before_start[STARTED / 3600] = {5, 0, 0, 0};      // the hour of the start

    const Json::Value d = rozeber_json(status_json(s, j));
    EXPECT_EQ(d["now"].asInt64(), NOW);
    EXPECT_EQ(d["started"].asInt64(), STARTED);
    EXPECT_EQ(d["healthAfter"].asInt64(), 180);
    // Thirteen conditions in a fixed order. Position 8 (thread_stuck) shows the snapshot's own
    // text; the others show popis_podminky of their position.
    ASSERT_EQ(d["conditions"].size(), 13u);
    const char* const jmena[] = {"history", "mail", "sms", "link", "journal",
                                 "mail_overdue", "sms_overdue", "journal_overdue", "thread_stuck",
                                 "modem",        "sms_delete",   "records_ahead", "notifications_disabled"};
    for (Json::ArrayIndex p = 0; p < 13; p++) {
        const Json::Value& c = d["conditions"][p];
        EXPECT_EQ(c["name"].asString(), jmena[p]);
        EXPECT_EQ(c["text"].asString(), p == 8 ? "SMS worker stuck" : popis_podminky(static_cast<int>(p)));
        EXPECT_EQ(c["active"].asBool(), p == 1 || p == 4 || p == 8);
        EXPECT_EQ(c["since"].asInt64(), p == 1 ? NOW - 600 : p == 4 ? NOW - 300 : p == 8 ? NOW - 200 : 0);
    }
    EXPECT_EQ(d["overdue"]["mail"].asInt(), 37);
    EXPECT_EQ(d["overdue"]["sms_text"].asInt(), 43);
    EXPECT_EQ(d["overdue"]["sms_waiting"].asInt(), 53);
    EXPECT_EQ(d["overdue"]["journal"].asInt(), 59);
    EXPECT_EQ(d["threads"]["journal"].asInt(), 61);
    // The -1 progress value comes out as null here, while the metrics show NaN.
    EXPECT_TRUE(d["threads"]["link"].isNull()) << "the link reader does not run";
    EXPECT_EQ(d["lastQuery"].asInt64(), NOW - 12);
    EXPECT_EQ(d["cursor"].asInt64(), NOW - 20);
    EXPECT_EQ(d["cursorUs"].asInt64(), 123456);
    EXPECT_EQ(d["link"].asString(), "up");
    EXPECT_EQ(d["queues"]["mail"].asInt(), 2);
    EXPECT_EQ(d["queues"]["sms"].asInt(), 1);
    EXPECT_EQ(d["queues"]["text"].asInt(), 4);
    EXPECT_EQ(d["retries"]["mail"].asInt(), 8);
    EXPECT_EQ(d["retries"]["sms"].asInt(), 9);
    EXPECT_EQ(d["waitList"].asInt(), 5);
    EXPECT_EQ(d["sms"]["minute"].asInt(), 6);
    EXPECT_EQ(d["sms"]["limit"].asInt(), 10);
    EXPECT_TRUE(d["disabled"].isBool() && d["disabled"].asBool());
    EXPECT_TRUE(d["switch"]["off"].asBool());
    EXPECT_EQ(d["switch"]["since"].asInt64(), NOW - 900);
    EXPECT_EQ(d["switch"]["until"].asInt64(), NOW + 300);

    ASSERT_EQ(d["hours"].size(), 24u);
    for (Json::ArrayIndex i = 0; i < 24; i++) {
        const Json::Value& h = d["hours"][i];
        const int64_t hodina = s.first_hour + i;
        EXPECT_EQ(h["start"].asInt64(), hodina * 3600) << i;
        // With NOW / 3600 = 490525, first_hour = 490502 and the start hour is 490523, i.e. index
        // 21. So hour 0 shows 0 + 100 sent with 1, 2 and 3 in the other outcomes, hour 21 shows 21
        // + 5 sent, and the 999 from the hour before first_hour appears nowhere.
        const int64_t drive = i == 0 ? 100 : hodina == STARTED / 3600 ? 5 : 0;
        EXPECT_EQ(h["sent"].asInt64(), static_cast<int64_t>(i) + drive) << i;
        EXPECT_EQ(h["failed"].asInt64(), i == 0 ? 1 : 0) << i;
        EXPECT_EQ(h["expired"].asInt64(), i == 0 ? 2 : 0) << i;
        EXPECT_EQ(h["suppressed"].asInt64(), i == 0 ? 3 : 0) << i;
    }

    ASSERT_EQ(d["deliveries"].size(), 2u);
    // The deliveries keep the journal's order. A delivery with the text flag set is of kind
    // "text", with null alarm and state and "" as its error when none was set.
    const Json::Value& a = d["deliveries"][0];
    EXPECT_EQ(a["time"].asInt64(), NOW - 5);
    EXPECT_EQ(a["alarm"].asInt(), 17);
    EXPECT_EQ(a["state"].asInt(), 1);
    EXPECT_EQ(a["kind"].asString(), "alarm");
    EXPECT_EQ(a["channel"].asString(), "mail");
    EXPECT_EQ(a["recipient"].asString(), "anna@example.test");
    EXPECT_EQ(a["user"].asString(), "Anna");
    EXPECT_EQ(a["outcome"].asString(), "failed-retrying");
    EXPECT_EQ(a["attempts"].asInt(), 2);
    EXPECT_EQ(a["error"].asString(), "exit status 75");
    const Json::Value& t = d["deliveries"][1];
    EXPECT_TRUE(t["alarm"].isNull());
    EXPECT_TRUE(t["state"].isNull());
    EXPECT_EQ(t["kind"].asString(), "text");
    EXPECT_EQ(t["error"].asString(), "");

    EXPECT_EQ(d["journal"].asString(), "on");
    // With an empty error the member is left out, not written as "".
    EXPECT_FALSE(d.isMember("journalError"));
}

// Whatever a recipient, a user name or an error holds (quotes, a closing
// script tag, control bytes, bytes that are no UTF-8), the document stays
// valid JSON in valid UTF-8 and the texts come back as they were, an invalid
// byte as U+FFFD.
TEST(StatusJson, HostileTextsStayInsideTheirStrings) {
    // A NUL in a string literal would end it, so it is appended as std::string("\0", 1). Control
    // bytes, the escape sequence and a closing script tag must all stay inside the JSON string.
    const std::string zlovolny =
        std::string("\"};alert(1)//</script><script>x\\ \x01\x1b[2J\x7f tab\t\r\n nul") +
        std::string("\0", 1) + " \xC5\xBE \xFF \xC3 end";
    // The expected text is the same, except that the lone FF and the lone C3 (followed by a space)
    // each become the three-byte U+FFFD sequence. The valid two-byte pair is kept.
    const std::string dekodovany =
        std::string("\"};alert(1)//</script><script>x\\ \x01\x1b[2J\x7f tab\t\r\n nul") +
        std::string("\0", 1) + " \xC5\xBE \xEF\xBF\xBD \xEF\xBF\xBD end";
    struct Case {
        const char* pole;
        // Lambdas without captures convert to this function pointer; each case sets one field to
        // the hostile text.
        void (*nastav)(RecentDelivery&, JournalStatus&, const std::string&);
    } cases[] = {
        {"recipient",
         [](RecentDelivery& r, JournalStatus&, const std::string& v) { r.recipient = v; }},
        {"user", [](RecentDelivery& r, JournalStatus&, const std::string& v) { r.user = v; }},
        {"message", [](RecentDelivery& r, JournalStatus&, const std::string& v) { r.message = v; }},
        {"error", [](RecentDelivery& r, JournalStatus&, const std::string& v) { r.error = v; }},
        {"channel", [](RecentDelivery& r, JournalStatus&, const std::string& v) { r.channel = v; }},
        {"outcome", [](RecentDelivery& r, JournalStatus&, const std::string& v) { r.outcome = v; }},
        {"journalError",
         [](RecentDelivery&, JournalStatus& j, const std::string& v) { j.error = v; }},
    };
    for (const Case& c : cases) {
        JournalStatus j;
        j.on = true;
        RecentDelivery r;
        // A fixed alarm lets the check below show that the hostile field did not spill into the
        // fields around it.
        r.alarm = 1;
        r.state = 0;
        c.nastav(r, j, zlovolny);
        j.recent = {r};
        const std::string doc = status_json(snimek(), j);
        EXPECT_TRUE(platne_utf8(doc)) << c.pole;
        // No raw byte below 0x20 may appear: tabs, line ends and NULs must be escaped. Only the
        // last byte is skipped, as it may be the document's closing line end.
        for (size_t i = 0; i + 1 < doc.size(); i++)
            ASSERT_GE(static_cast<unsigned char>(doc[i]), 0x20) << c.pole << " at " << i;
        const Json::Value d = rozeber_json(doc);
        // journalError sits at the top level; every other field is in the first delivery.
        const Json::Value& v =
            std::string(c.pole) == "journalError" ? d[c.pole] : d["deliveries"][0][c.pole];
        EXPECT_EQ(v.asString(), dekodovany) << c.pole;
        EXPECT_EQ(d["deliveries"][0]["alarm"].asInt(), 1) << c.pole;
        EXPECT_EQ(d["journal"].asString(), "on") << c.pole;
    }
}

// The silences active and scheduled (with an early end as their end) and the
// escalations due, texts escaped; with nothing held back the lists are
// empty. They are there also without a journal.
TEST(StatusJson, ListsSilencesEscalationsAndTheSwitch) {
    // A default JournalStatus is off and has no error.
    JournalStatus j;  // the journal off
    const Json::Value d = rozeber_json(status_json(snimek(), j, operatori()));
    EXPECT_EQ(d["journal"].asString(), "off");
    ASSERT_EQ(d["silences"].size(), 2u);
    const Json::Value& a = d["silences"][0];
    EXPECT_EQ(a["id"].asInt(), 4);
    EXPECT_EQ(a["alarms"], rozeber_json("[17,18]"));
    EXPECT_EQ(a["groups"], rozeber_json("[]"));
    EXPECT_EQ(a["from"].asInt64(), NOW - 60);
    EXPECT_EQ(a["until"].asInt64(), NOW + 3600);
    EXPECT_EQ(a["author"].asString(), "Eva \"night\" shift");
    EXPECT_EQ(a["reason"].asString(), "pump\nrepair");
    EXPECT_EQ(a["source"].asString(), "endpoint");
    const Json::Value& g = d["silences"][1];
    EXPECT_EQ(g["id"].asInt(), 9);
    EXPECT_EQ(g["alarms"], rozeber_json("[]"));
    EXPECT_EQ(g["groups"], rozeber_json("[2]"));
    EXPECT_EQ(g["from"].asInt64(), NOW + 600);
    // The early end (NOW + 1800) replaces the planned end (NOW + 7200) as "until".
    EXPECT_EQ(g["until"].asInt64(), NOW + 1800) << "ended early";
    EXPECT_EQ(g["source"].asString(), "sms");
    EXPECT_EQ(g["reason"].asString(), "");

    ASSERT_EQ(d["escalations"].size(), 1u);
    const Json::Value& e = d["escalations"][0];
    EXPECT_EQ(e["alarm"].asInt(), 17);
    EXPECT_EQ(e["level"].asInt(), 2);
    EXPECT_EQ(e["fromGroup"].asInt(), 1);
    EXPECT_EQ(e["toGroup"].asInt(), 3);
    EXPECT_EQ(e["due"].asInt64(), NOW + 120);
    // "held" must be a JSON bool, not 1.
    EXPECT_TRUE(e["held"].isBool() && e["held"].asBool());


    // Without the operators argument the two lists are still present, as empty arrays.
    const Json::Value nic = rozeber_json(status_json(snimek(), j));
    EXPECT_TRUE(nic["silences"].isArray() && nic["silences"].empty());
    EXPECT_TRUE(nic["escalations"].isArray() && nic["escalations"].empty());
}

// --- The journal ---

namespace {

// Makes an alarm event with its time in the array chosen by stat: atm for 1, dtm for 0, acktm for
// any other value.
_alarm_tag udalost(int id, int stat, int64_t s) {
    _alarm_tag e;
    e.id = id;
    e.stat = stat;
    e.msg = "Pump failure";
    (stat == 1 ? e.atm : stat == 0 ? e.dtm : e.acktm)[0] = s;
    return e;
}

// The key is made by klic_doruceni from the event, channel, recipient and user, and the creation
// time comes from ted().
Delivery doruceni(const _alarm_tag& e, const std::string& channel, const std::string& recipient,
                  const std::string& user) {
    Delivery d;
    d.channel = channel;
    d.event = e;
    d.group = 0;
    d.recipient = recipient;
    d.user_name = user;
    d.created = ted();
    d.key = klic_doruceni(e, channel, recipient, user);
    return d;
}

class StatusJournal : public ::testing::Test {
  protected:
    TestServices sluzby;
    Journal& journal = sluzby.journal;
    std::string dir;
    void SetUp() override {
        reset_state();
        use_test_clock(NOW);
        // Each test gets its own directory, so journals of different tests never share a file.
        dir = temp_dir();
    }
    void TearDown() override { reset_state(); }
    void start() {
        // The journal's start-up output is captured and dropped. The ASSERT inside the lambda
        // leaves only the lambda, but it still marks the test as failed.
        capture_stdout([&] { ASSERT_TRUE(journal.start(dir, 90)); });
    }
    // Commits everything handed over so far.
    void sync() { journal.wait(journal.outcome(Delivery(), DORUCENI_SENT, "")); }
    // A delivery of alarm `id` that reached `state` at `at`.
    void radek(int id, const std::string& channel, const std::string& recipient, int64_t at,
               const char* state, const std::string& error = "") {
        // Setting the clock first makes `at` the time the journal records for both the expansion
        // and the outcome.
        test_now = at;
        const _alarm_tag e = udalost(id, 1, at);
        Delivery d = doruceni(e, channel, recipient, "User " + std::to_string(id));
        // Each row is first recorded as queued. An outcome is recorded only for other states, with
        // one attempt.
        journal.expanded(e, channel, {{d, DORUCENI_QUEUED, ""}});
        d.attempts = 1;
        // The state is a C string, so it is compared as text, not as a pointer.
        if (std::string(state) != DORUCENI_QUEUED) journal.outcome(d, state, error);
    }
};

}  // namespace

// The newest 50 deliveries, newest first, as the journal holds them: the
// free-text SMS without alarm, the suppressed one with its reason.
TEST_F(StatusJournal, ReadsTheNewestDeliveries) {
    start();
    // 60 mails for alarms 100 to 159, one second apart. Together with the three rows below that
    // makes 63, more than the 50 that are read.
    for (int i = 0; i < 60; i++)
        radek(100 + i, "mail", "u" + std::to_string(i) + "@example.test", NOW - 600 + i,
              DORUCENI_SENT);
    radek(17, "sms", "+420601", NOW - 30, DORUCENI_RETRYING,
          "exit status 1: modemHandler: no modem");
    test_now = NOW - 20;
    const _alarm_tag e = udalost(18, 0, NOW - 20);
    Delivery bez_cisla = doruceni(e, "sms", "", "Bob");
    journal.expanded(e, "sms", {{bez_cisla, DORUCENI_SUPPRESSED, "no number"}});
    test_now = NOW - 10;
    Delivery text;
    text.key = novy_klic("T");
    text.channel = "sms";
    text.free_text = true;
    text.recipient = "+420602";
    text.text = "Pump 4 <b>off</b>";
    text.created = NOW - 10;
    // A free-text SMS: no alarm and no state, with the text itself as the message.
    journal.free_text(text, "127.0.0.1");
    sync();

    const JournalStatus j = journal_status(sluzby.journal, STARTED, "");
    EXPECT_TRUE(j.on);
    EXPECT_EQ(j.error, "");
    ASSERT_EQ(j.recent.size(), 50u);
    const RecentDelivery& t = j.recent[0];
    EXPECT_EQ(t.time, NOW - 10);
    EXPECT_TRUE(t.text);
    EXPECT_FALSE(t.alarm);
    EXPECT_FALSE(t.state);
    EXPECT_EQ(t.recipient, "+420602");
    EXPECT_EQ(t.message, "Pump 4 <b>off</b>");
    // Nothing followed the free text's queuing, so "queued" is its outcome.
    EXPECT_EQ(t.outcome, "queued");
    const RecentDelivery& s = j.recent[1];
    EXPECT_EQ(s.alarm, 18);
    EXPECT_EQ(s.state, 0);
    EXPECT_EQ(s.recipient, "");
    EXPECT_EQ(s.user, "Bob");
    EXPECT_EQ(s.outcome, "suppressed");
    EXPECT_EQ(s.error, "no number");
    const RecentDelivery& f = j.recent[2];
    EXPECT_EQ(f.time, NOW - 30);
    EXPECT_EQ(f.alarm, 17);
    EXPECT_EQ(f.state, 1);
    EXPECT_FALSE(f.text);
    EXPECT_EQ(f.channel, "sms");
    EXPECT_EQ(f.user, "User 17");
    // A retrying delivery shows as "failed-retrying", carrying its attempt count and error.
    EXPECT_EQ(f.outcome, "failed-retrying");
    EXPECT_EQ(f.attempts, 1);
    EXPECT_EQ(f.error, "exit status 1: modemHandler: no modem");
    // Then the mails, newest first, down to the 50th row.
    for (size_t i = 3; i < 50; i++) {
        // Index 3 is alarm 159 and index 49 is alarm 113. The ten oldest mails fall outside the 50
        // rows.
        EXPECT_EQ(j.recent[i].alarm, 159 - static_cast<int64_t>(i - 3)) << i;
        EXPECT_EQ(j.recent[i].outcome, "sent") << i;
    }

    // A new delivery shows at the next request: the kept connection sees it.
    radek(200, "mail", "new@example.test", NOW - 1, DORUCENI_SENT);
    sync();
    EXPECT_EQ(journal_status(sluzby.journal, STARTED, "").recent[0].alarm, 200);
}

// The chart's hours before the start come from the deliveries last changed
// in the 24 hours before it; later ones are this run's own counts, older
// ones are outside the chart, and queued ones have no outcome yet.
TEST_F(StatusJournal, CountsTheHoursBeforeTheStart) {
    // Only outcomes last changed within the 24 hours before the start (STARTED - 86400 up to, but
    // not including, STARTED) are counted, in four columns: sent, failed, expired, suppressed.
    start();
    const int64_t h = STARTED / 3600;  // the hour of the start
    // One second before the window's start, so it is not counted.
    radek(1, "mail", "a@example.test", STARTED - 24 * 3600 - 1, DORUCENI_SENT);  // too old
    radek(2, "mail", "a@example.test", STARTED - 24 * 3600,
          DORUCENI_SENT);  // the oldest that counts
    // Hour h - 3 gets one sent, one retrying (counted as failed) and one expired: {1, 1, 1, 0}.
    radek(3, "sms", "+1", (h - 3) * 3600 + 10, DORUCENI_SENT);
    radek(4, "sms", "+1", (h - 3) * 3600 + 20, DORUCENI_RETRYING, "busy");
    radek(5, "mail", "b@example.test", (h - 3) * 3600 + 30, DORUCENI_EXPIRED);
    radek(6, "mail", "c@example.test", STARTED - 1, DORUCENI_SENT);
    // Still queued, so it has no outcome to count.
    radek(7, "mail", "d@example.test", STARTED - 2, DORUCENI_QUEUED);
    radek(8, "mail", "e@example.test", STARTED, DORUCENI_SENT);  // this run's
    // STARTED is h * 3600 + 1800, so this suppressed row and the sent one at STARTED - 1 both fall
    // in hour h: {1, 0, 0, 1}.
    test_now = STARTED - 100;
    const _alarm_tag e = udalost(9, 1, STARTED - 100);
    journal.expanded(e, "sms", {{doruceni(e, "sms", "", "Bob"), DORUCENI_SUPPRESSED, "no number"}});
    sync();

    const JournalStatus j = journal_status(sluzby.journal, STARTED, "");
    EXPECT_EQ(j.error, "");
    using P = std::array<uint32_t, POCET_VYSLEDKU>;
    const HourCounts ocekavane = {
        {(STARTED - 24 * 3600) / 3600, P{1, 0, 0, 0}},
        {h - 3, P{1, 1, 1, 0}},
        {h, P{1, 0, 0, 1}},
    };
    EXPECT_EQ(j.before_start, ocekavane);

    // Another start (health_start again) reads them again for its own 24 hours.
    EXPECT_EQ(journal_status(sluzby.journal, h * 3600, "").before_start,
              (HourCounts{{h - 24, P{2, 0, 0, 0}}, {h - 3, P{1, 1, 1, 0}}}));
}

// Without a journal the document says so and reads nothing; a database that
// cannot be read gives the reason and the rest of the document as ever.
TEST_F(StatusJournal, NoJournalOrOneThatCannotBeRead) {
    // With no path and the fixture's journal never started, the status reads nothing and reports
    // the journal as off.
    JournalStatus j = journal_status(sluzby.journal, STARTED, "");
    EXPECT_FALSE(j.on);
    EXPECT_TRUE(j.recent.empty());
    EXPECT_EQ(j.error, "");
    Json::Value d = rozeber_json(status_json(snimek(), j));
    EXPECT_EQ(d["journal"].asString(), "off");
    EXPECT_FALSE(d.isMember("journalError"));
    EXPECT_EQ(d["deliveries"].size(), 0u);
    // The chart still has its 24 hours.
    EXPECT_EQ(d["hours"].size(), 24u);

    // Three failures: opening fails for a missing file, reading fails for a text file, and reading
    // fails for a database without the deliveries table.
    struct Case {
        std::string soubor, obsah, chyba;
    } cases[] = {
        {"missing.db", "", "cannot open " + dir + "/missing.db: unable to open database file"},
        {"notes.txt", "not a database at all, but long enough to be looked at as one",
         "cannot read " + dir + "/notes.txt: file is not a database"},
        {"other.db", "", "cannot read " + dir + "/other.db: no such table: deliveries"},
    };
    {
        // A real database with only an unrelated table.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir + "/other.db").c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    write_file(dir + "/notes.txt", cases[1].obsah);
    for (const Case& c : cases) {
        j = journal_status(sluzby.journal, STARTED, dir + "/" + c.soubor);
        // Once a path is given the journal counts as on, even when reading fails.
        EXPECT_TRUE(j.on) << c.soubor;
        EXPECT_TRUE(j.recent.empty()) << c.soubor;
        EXPECT_EQ(j.error, c.chyba) << c.soubor;
        d = rozeber_json(status_json(snimek(), j));
        EXPECT_EQ(d["journalError"].asString(), j.error) << c.soubor;
        EXPECT_EQ(d["now"].asInt64(), NOW) << c.soubor;
    }
    // Reading must not create the missing file.
    EXPECT_FALSE(std::ifstream(dir + "/missing.db").good()) << "a read-only reader made the file";
}

// The endpoint's status document reads the journal its context names (the
// benchmark's), and the service's own journal without one.
TEST_F(StatusJournal, TheEndpointReadsTheJournalOfItsContext) {
    start();
    radek(17, "mail", "a@example.test", NOW - 5, DORUCENI_SENT);
    sync();
    // Stopping the service's journal means the context's path is read on its own. The context
    // without a path falls back to the stopped journal and reports "off".
    journal.stop();
    EndpointContext kontext, bez_cesty;
    kontext.journal_path = dir + "/journal.db";
    struct Case {
        const EndpointContext& kontext;
        const char* journal;
        size_t deliveries;
    } cases[] = {{kontext, "on", 1}, {bez_cesty, "off", 0}};
    for (const Case& c : cases) {
        const FcgiOdpoved o =
            fcgi_pozadavek(sluzby.services, "", "", "", true, "/status.json", "GET", c.kontext);
        // Headers and body are split at the first blank line.
        const size_t telo = o.text.find("\r\n\r\n");
        ASSERT_NE(telo, std::string::npos) << o.text;
        const Json::Value d = rozeber_json(o.text.substr(telo + 4));
        EXPECT_EQ(d["journal"].asString(), c.journal) << o.text;
        EXPECT_EQ(d["deliveries"].size(), c.deliveries) << o.text;
    }
}

// A writer that holds the database for longer than the reader waits: the
// document answers with the reason, and once the writer let go the next
// request reads again.
TEST_F(StatusJournal, ABusyJournalGivesItsReasonAndIsReadAgainLater) {
    start();
    radek(17, "mail", "a@example.test", NOW - 5, DORUCENI_SENT);
    sync();
    journal.stop();
    const std::string db_path = dir + "/journal.db";
    // The first read, with nothing holding the file, succeeds.
    ASSERT_EQ(journal_status(sluzby.journal, STARTED, db_path).recent.size(), 1u);

    // A connection in exclusive locking mode keeps every reader out of a
    // database in write-ahead-log mode while it holds its transaction.
    sqlite3* zamek = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &zamek), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(zamek, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE", nullptr,
                           nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(zamek);
    struct stat st;
    // The -wal file must exist, which shows the database is in write-ahead-log mode, the case
    // described above.
    ASSERT_EQ(stat((db_path + "-wal").c_str(), &st), 0) << "the log exists: the reader shares it";
    const JournalStatus j = journal_status(sluzby.journal, STARTED, db_path);
    EXPECT_TRUE(j.on);
    EXPECT_EQ(j.error, "cannot read " + db_path + ": database is locked");
    EXPECT_TRUE(j.recent.empty());
    EXPECT_EQ(rozeber_json(status_json(snimek(), j))["journalError"].asString(), j.error);
    // Committing and closing lets go of the lock; the next read must work again with the same
    // path.
    sqlite3_exec(zamek, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(zamek);

    const JournalStatus po = journal_status(sluzby.journal, STARTED, db_path);
    EXPECT_EQ(po.error, "");
    ASSERT_EQ(po.recent.size(), 1u);
    EXPECT_EQ(po.recent[0].alarm, 17);
}

// --- The endpoint's routing ---

// A GET, or a request without a body, for a path ending in one of the three
// names gets that page with its header lines and prints nothing; everything
// else (other paths, a query that merely mentions one, a POST with a body)
// goes the way it always went.
TEST(FcgiPozadavek, ReadOnlyPagesByTheEndOfThePath) {
    // The path's ending picks the page, and whatever follows '?' is ignored. The other pages print
    // nothing and leave o.typ false.
    TestServices sluzby;
    const std::string metriky =
        "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\nCache-Control: no-store\r\n\r\n";
    const std::string json = "Content-Type: application/json\r\nCache-Control: no-store\r\n\r\n";
    const std::string html =
        "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n\r\n";
    const std::string post =
        "POST DATA: {\"t\":55}\nRequest protocol 55 (Disable notification)\n"
        "Response: {\"r\":55,\"s\":1}\n\n";
    struct Case {
        std::string uri, metoda, delka;
        std::string hlavicky;  // the page's header lines; empty: handled as before
        bool vypnuto;          // the body {"t":55} was carried out
    } cases[] = {
        {"/notifier/metrics", "GET", "", metriky, false},
        {"/notifier/metrics?name[]=x&t=55", "GET", "", metriky, false},
        {"/notifier/status.json", "GET", "", json, false},
        {"/notifier/status", "GET", "", html, false},
        {"/other/prefix/status?now=1", "HEAD", "", html, false},
        {"/notifier/metrics", "", "", metriky, false},      // no method given, no body
        {"/notifier/metrics", "GET", "8", metriky, false},  // a GET's body is not a request
        {"/notifier/status", "POST", "8", "", true},        // a POST with its body is one
        {"/notifier/control", "GET", "", "", false},
        {"/notifier/control?page=/metrics", "GET", "", "", false},
        {"/notifier/metrics/", "GET", "", "", false},
        {"/notifier/statusjson", "GET", "", "", false},
        {"/notifier/my-status", "GET", "", "", false},
        {"", "GET", "", "", false},
    };
    for (const Case& c : cases) {
        // Reset for every case, so the switch-off done by the POST case does not carry into the
        // next ones.
        reset_state();
        FcgiOdpoved o;
        const std::string log = capture_stdout([&] {
            // Every case sends the same query, "q=1", and the same body, {"t":55}. Only the length
            // and the method decide whether that body is carried out.
            o = fcgi_pozadavek(sluzby.services, "q=1", c.delka, R"({"t":55})", true, c.uri, c.metoda);
            vypis_flush();
        });
        EXPECT_EQ(disable_notification, c.vypnuto) << c.uri;
        EXPECT_EQ(o.typ, c.vypnuto) << c.uri;
        // Not a page: the request takes the ordinary path, which logs the query string twice and
        // carries out the body only in the POST case.
        if (c.hlavicky.empty()) {
            EXPECT_EQ(log, "FCGI: QUERY_STRING: q=1 , URI: " + c.uri +
                               "\nFCGI: QUERY_STRING after decode: q=1 \n" +
                               (c.vypnuto ? post : ""))
                << c.uri;
            EXPECT_EQ(o.text, c.vypnuto ? "\n{\"r\":55,\"s\":1}\n" : "") << c.uri;
            continue;
        }
        EXPECT_EQ(log, "") << c.uri;
        ASSERT_EQ(o.text.substr(0, c.hlavicky.size()), c.hlavicky) << c.uri;
        const std::string telo = o.text.substr(c.hlavicky.size());
        // Each page body is checked for its kind: the metrics must parse cleanly, the document
        // must parse, and the HTML must equal status_page_html().
        if (c.hlavicky == metriky) {
            const Metriky m = rozeber(telo);
            EXPECT_TRUE(m.chyby.empty()) << c.uri;
            EXPECT_EQ(m.hodnoty.at("tervana_notifications_disabled"), "0") << c.uri;
        } else if (c.hlavicky == json) {
            EXPECT_EQ(rozeber_json(telo)["journal"].asString(), "off") << c.uri;
        } else {
            EXPECT_EQ(telo, status_page_html()) << c.uri;
        }
    }
}

// Deliveries suppressed only because the user has no address for the
// channel are left out unless all of them are asked for; a silenced one
// gives its silence, an escalation's its mark.
TEST_F(StatusJournal, NoAddressRowsOnlyOnRequestSilencedAndEscalatedShown) {
    start();
    radek(1, "mail", "a@example.test", NOW - 50, DORUCENI_SENT);
    test_now = NOW - 40;
    const _alarm_tag e = udalost(2, 1, NOW - 40);
    // The suppression reasons are the channels' own no_address texts, as shown in the rows asked
    // for with "all".
    journal.expanded(e, "mail", {{doruceni(e, "mail", "", "Bob"), DORUCENI_SUPPRESSED, MAIL_CHANNEL.no_address}});
    journal.expanded(e, "sms", {{doruceni(e, "sms", "", "Bob"), DORUCENI_SUPPRESSED, SMS_CHANNEL.no_address}});
    test_now = NOW - 30;
    const _alarm_tag f = udalost(3, 1, NOW - 30);
    journal.expanded(f, "mail", {{doruceni(f, "mail", "c@example.test", "Cyril"), DORUCENI_SILENCED, "silence 6"}});
    test_now = NOW - 20;
    // An event flagged as escalated at level 1, shown with the mark "escalated L1".
    _alarm_tag g = udalost(3, 1, NOW - 30);
    g.marker = MARKER_ESCALATED;
    g.level = 1;
    g.target_group = 2;
    journal.expanded(g, "mail", {{doruceni(g, "mail", "d@example.test", "Dana"), DORUCENI_QUEUED, ""}});
    sync();

    // Sums up each row as "alarm channel outcome error|mark", with -1 when the row has no alarm.
    auto popis = [](const JournalStatus& j) {
        std::vector<std::string> v;
        for (const RecentDelivery& r : j.recent)
            v.push_back(std::to_string(r.alarm.value_or(-1)) + " " + r.channel + " " + r.outcome + " " + r.error +
                        "|" + r.mark);
        return v;
    };
    const JournalStatus j = journal_status(sluzby.journal, STARTED, "");
    EXPECT_EQ(j.error, "");
    EXPECT_EQ(popis(j), (std::vector<std::string>{"3 mail queued |escalated L1", "3 mail silenced silence 6|",
                                                  "1 mail sent |"}));
    // The last argument asks for every row, including the two no-address suppressions, in time
    // order.
    const JournalStatus vse = journal_status(sluzby.journal, STARTED, "", true);
    EXPECT_EQ(popis(vse), (std::vector<std::string>{"3 mail queued |escalated L1", "3 mail silenced silence 6|",
                                                    "2 sms suppressed user has no number|",
                                                    "2 mail suppressed user has no mail address|", "1 mail sent |"}));
    // Asked for one way and then the other, each read keeps its own.
    EXPECT_EQ(popis(journal_status(sluzby.journal, STARTED, "")), popis(j));

    const Json::Value d = rozeber_json(status_json(snimek(), j));
    EXPECT_EQ(d["deliveries"][0]["mark"].asString(), "escalated L1");
    EXPECT_EQ(d["deliveries"][1]["outcome"].asString(), "silenced");
    EXPECT_EQ(d["deliveries"][1]["error"].asString(), "silence 6");
}

// The status document and the metrics read the silences and the switch of
// the service, and the escalations from the endpoint's context; all=1 in the
// query string asks for the rows without an address.
TEST_F(StatusJournal, TheEndpointShowsWhatTheOperatorsHoldBack) {
    start();
    test_now = NOW - 40;
    const _alarm_tag e = udalost(2, 1, NOW - 40);
    journal.expanded(e, "mail", {{doruceni(e, "mail", "", "Bob"), DORUCENI_SUPPRESSED, MAIL_CHANNEL.no_address}});
    sync();
    test_now = NOW;
    Silence a;
    a.alarms = {17};
    a.from = NOW - 10;
    a.until = NOW + 600;
    a.author = "Eva";
    a.reason = "maintenance";
    a.source = "endpoint";
    Silence later;
    later.groups = {1};
    later.from = NOW + 60;
    later.until = NOW + 120;
    later.source = "cli";
    capture_stdout([&] {
        sluzby.silences.add(a, NOW);
        sluzby.silences.add(later, NOW);
        // count_held(3) is what the silenced-notifications total shows below.
        sluzby.silences.count_held(3);
        sluzby.notifications.off(NOW - 5, NOW + 300, "endpoint");
    });
    EndpointContext kontext;
    // The escalations come from the context's callback, not from the service.
    kontext.pending_escalations = [] {
        return std::vector<PendingEscalation>{{17, NOW - 100, 1, 0, 2, NOW + 50, false}};
    };
    const std::string json = "Content-Type: application/json\r\nCache-Control: no-store\r\n\r\n";
    // Only an exact "all=1" counts, alone or after other pairs; "all=10" does not. The journal's
    // one row is a no-address suppression, so it appears only when all rows are asked for.
    for (const char* query : {"", "all=1", "x=2&all=1", "all=10"}) {
        const FcgiOdpoved o =
            fcgi_pozadavek(sluzby.services, query, "", "", true, "/notifier/status.json", "GET", kontext);
        ASSERT_EQ(o.text.substr(0, json.size()), json) << query;
        const Json::Value d = rozeber_json(o.text.substr(json.size()));
        ASSERT_EQ(d["silences"].size(), 2u) << query;
        EXPECT_EQ(d["silences"][0]["alarms"], rozeber_json("[17]"));
        EXPECT_EQ(d["silences"][0]["reason"].asString(), "maintenance");
        EXPECT_EQ(d["silences"][1]["groups"], rozeber_json("[1]"));
        ASSERT_EQ(d["escalations"].size(), 1u);
        EXPECT_EQ(d["escalations"][0]["toGroup"].asInt(), 2);
        EXPECT_TRUE(d["switch"]["off"].asBool());
        EXPECT_EQ(d["switch"]["until"].asInt64(), NOW + 300);
        const bool all = std::string(query) == "all=1" || std::string(query) == "x=2&all=1";
        EXPECT_EQ(d["deliveries"].size(), all ? 1u : 0u) << query;
    }
    const FcgiOdpoved m = fcgi_pozadavek(sluzby.services, "", "", "", true, "/notifier/metrics", "GET", kontext);
    // The metrics body starts after the first blank line.
    const Metriky metriky = rozeber(m.text.substr(m.text.find("\r\n\r\n") + 4));
    EXPECT_EQ(metriky.hodnoty.at("tervana_silences_active"), "1") << "the scheduled one does not hold yet";
    EXPECT_EQ(metriky.hodnoty.at("tervana_notifications_silenced_total"), "3");
}
