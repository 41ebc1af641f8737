/*
 * Tests the journal reader end to end. Each test first writes a journal through the service's own
 * Journal class under a test clock (napis_journal), then runs journal_main in process with fixed
 * arguments, a fixed "now" and captured streams (spust), and checks the table, the JSON, the exit
 * status and the one error line. The fixture pins TZ two hours east of UTC so that local times
 * show in the output. Tests of the SQL plans, of journal_duration and of the shared no-address
 * reasons check the reader's parts directly.
 */
#include "notifier/journal/reader.h"

#include "notifier/health/health.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "knihovny/generalfce.h"
#include "knihovny/jsonfce.h"
#include "notifier/journal/journal.h"
#include "notifier/deliveries.h"
#include "notifier/mail/alarm_mail.h"
#include "notifier/sms/sms.h"
#include "testutil.h"

namespace {

const int64_t T0 = 1700000000;  // 2023-11-14 22:13:20 UTC
// Two hours after T0, so a "--since 2h" window starts exactly at T0 and a "--since 1h" window
// starts at T0 + 3600.
const int64_t NOW = T0 + 7200;

// One delivery of a test journal and how it ended.
struct Zaznam {
    const char* label;
    // Free-text rows have no event: napis_journal gives them a fresh key and records them through
    // free_text, so they never get an alarm id.
    int alarm;  // 0: a free-text SMS of the control endpoint
    int stat;
    const char* channel;
    const char* recipient;
    const char* user;
    const char* state;  // the last state
    // For suppressed and silenced rows this text goes to expanded() as the reason; for rows with
    // attempts it goes to outcome() as the error.
    const char* error;  // the reason of a suppression, else the attempt's error
    int attempts;
    // May be negative: the clock-change test places rows before T0.
    int64_t at;      // seconds after T0 of the last change
    // napis_journal splits the number: repeat / 100000 becomes the marker, and repeat % 100000
    // becomes the level when the marker is MARKER_ESCALATED and marker_ref otherwise; 200001 gives
    // marker 2 and remainder 1.
    int repeat = 0;  // a marked repeat's number (repeat_no): escalated, after a silence
};

// Listed in rising `at`, so this order is also the reader's order, oldest change first. b_nomail
// is the only suppression whose reason is a missing address, so only --all lists it, while c_old's
// "too old" suppression shows by default.
const std::vector<Zaznam> ZAZNAMY = {
    {"a_mail", 101, 1, "mail", "alice@example.com", "alice", "sent", "", 1, 100},
    {"a_sms", 101, 1, "sms", "+420601000001", "alice", "failed-retrying",
     "exit status 1: modem busy", 2, 200},
    {"b_nomail", 102, 0, "mail", "", "bob", "suppressed", "user has no mail address", 0, 300},
    {"b_ack", 101, 2, "mail", "bob@example.com", "bob", "expired",
     "exit status 75: msmtp: cannot connect", 5, 3000},
    {"c_ack8", 103, 8, "sms", "+420601000003", "carol", "sent", "", 1, 4000},
    {"text", 0, 0, "sms", "+420601000009", "", "sent", "", 1, 5000},
    {"c_old", 104, 1, "mail", "carol@example.com", "carol", "suppressed", "too old", 0, 6000},
    {"a_queued", 102, 1, "mail", "alice@example.com", "alice", "queued", "", 0, 7000},
};

// Builds the event a delivery refers to. It activates 30 s before t, and t is the time of the
// state the row names: deactivation for 0, acknowledgement for 2 and 8.
_alarm_tag udalost(int id, int stat, int64_t t) {
    _alarm_tag e;
    e.id = id;
    e.stat = stat;
    e.msg = "Level high";
    e.atm[0] = t - 30;
    if (stat == 0) e.dtm[0] = t;
    // State 8 is dated by acknowledgement as well, and the table names it "Acknowledge".
    if (stat == 2 || stat == 8) e.acktm[0] = t;
    return e;
}

// A journal written by the service's own journal code under a test clock;
// `keys` gets each record's delivery key. The journal is stopped again.
std::string napis_journal(const std::vector<Zaznam>& zaznamy,
                          std::map<std::string, std::string>& keys) {
    // Each call gets its own folder, so every test reads a journal holding only its own rows.
    const std::string dir = temp_dir();
    reset_state();
    // The clock must be set before the journal starts so that its start-up work and the first rows
    // are dated in 2023-era test time rather than the real time.
    use_test_clock(T0);
    Health health;
    Journal journal(health);
    // Kept for a century, so that the start-up clean-up keeps the 2023 rows.
    capture_stdout([&] { EXPECT_TRUE(journal.start(dir, 36500)); });
    uint64_t ticket = 0;
    for (const Zaznam& z : zaznamy) {
        const std::string state = z.state;
        // Rows that end without a send attempt get one write at their own time; every other row is
        // created 50 s earlier and gets its outcome at T0 + at. For a_sms (at 200) this gives
        // created T0 + 150 and updated T0 + 200, as the JSON test expects.
        const bool bez_pokusu =
            state == DORUCENI_QUEUED || state == DORUCENI_SUPPRESSED || state == DORUCENI_SILENCED;
        test_now = T0 + z.at - (bez_pokusu ? 0 : 50);
        Delivery d;
        d.channel = z.channel;
        d.recipient = z.recipient;
        d.user_name = z.user;
        d.lang = "en";
        d.text = "Level high";
        d.created = ted();
        if (z.alarm == 0) {
            d.free_text = true;
            d.key = novy_klic("T");
            // The address is only recorded with the free text; nothing here depends on it.
            journal.free_text(d, "127.0.0.1");
        } else {
            d.event = udalost(z.alarm, z.stat, T0 + z.at - 60);
            if (z.repeat) {
                d.event.marker = z.repeat / 100000;
                if (d.event.marker == MARKER_ESCALATED)
                    d.event.level = z.repeat % 100000;
                else
                    d.event.marker_ref = z.repeat % 100000;
            }
            // The key comes from the event and channel as the service makes it, so a test can
            // compare keys with klic_doruceni directly.
            d.key = klic_doruceni(d.event, d.channel, d.recipient, d.user_name);
            // The event is journalled as waiting for the channel of the one delivery it gets.
            journal.event(d.event, "history", d.channel == "mail", d.channel == "sms");
            // Suppressed and silenced rows take their final state and reason straight from the
            // expansion; all others start queued and reach their state through outcome() below.
            const bool potlaceno = state == DORUCENI_SUPPRESSED || state == DORUCENI_SILENCED;
            journal.expanded(d.event, d.channel,
                             {{d, potlaceno ? z.state : DORUCENI_QUEUED, potlaceno ? z.error : ""}});
        }
        keys[z.label] = d.key;
        if (!bez_pokusu) {
            test_now = T0 + z.at;
            d.attempts = z.attempts;
            // A retrying row is due again 30 s after its outcome; other outcomes have no next try.
            d.next_try = state == DORUCENI_RETRYING ? ted() + 30 : 0;
            // Only the last ticket is kept; outcomes are queued to the writer in order, so waiting
            // for it below commits every row before the journal stops.
            ticket = journal.outcome(d, z.state, z.error);
        }
    }
    journal.wait(ticket);
    journal.stop();
    // Puts the clock and global state back for the caller, which then reads the file by path only.
    reset_state();
    return dir + "/journal.db";
}

struct Beh {
    int status;
    std::string out, err;
};

// Runs the reader's main in process: `now` is the reader's clock for --since, and both streams are
// captured instead of the terminal.
Beh spust(const std::vector<std::string>& args, int64_t now = NOW) {
    std::ostringstream out, err;
    const int status = journal_main(args, now, out, err);
    return {status, out.str(), err.str()};
}

// The keys of a --json listing, in its order.
std::vector<std::string> klice(const std::string& json) {
    // A listing that does not parse as a JSON array fails the calling test, and still yields
    // whatever keys were read.
    Json::Value root;
    std::string chyby;
    EXPECT_TRUE(json_nacti(json, root, chyby)) << chyby << json;
    EXPECT_TRUE(root.isArray()) << json;
    std::vector<std::string> v;
    for (const Json::Value& o : root) v.push_back(o["key"].asString());
    return v;
}

std::vector<std::string> radky(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream s(text);
    for (std::string r; std::getline(s, r);) v.push_back(r);
    return v;
}

// Characters (not bytes) before byte offset `pos`.
size_t sloupec(const std::string& line, size_t pos) {
    size_t n = 0;
    for (size_t i = 0; i < pos && i < line.size(); i++)
        if ((static_cast<unsigned char>(line[i]) & 0xc0) != 0x80) n++;
    return n;
}

// Times show in local time: a zone two hours east of UTC proves it.
class JournalReader : public ::testing::Test {
protected:
    // The caller's TZ is saved so that TearDown can put it back, or remove it if there was none.
    std::string puvodni_tz;
    bool mela_tz = false;
    void SetUp() override {
        if (const char* tz = getenv("TZ")) {
            mela_tz = true;
            puvodni_tz = tz;
        }
        // In POSIX TZ syntax the sign is inverted: "XYZ-2" is UTC plus two hours, with no daylight
        // saving, so every shown time is its UTC time plus two hours.
        setenv("TZ", "XYZ-2", 1);
        // tzset makes the C library pick up the changed TZ before the next local-time conversion.
        tzset();
    }
    void TearDown() override {
        if (mela_tz)
            setenv("TZ", puvodni_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

}  // namespace

// The accepted form is only digits with an optional lowercase s, m, h or d; signs, spaces,
// fractions, hex and any other unit are refused.
TEST(JournalDuration, ReadsSecondsAndUnits) {
    struct Case {
        const char* text;
        bool ok;
        int64_t seconds;
    } cases[] = {
        // clang-format off
        {"0", true, 0},        {"90", true, 90},           {"90s", true, 90},     {"15m", true, 900},
        {"2h", true, 7200},    {"7d", true, 604800},       {"007m", true, 420},   {"x", false, 0},
        {"", false, 0},        {"h", false, 0},            {"2w", false, 0},      {"2H", false, 0},
        {"-1h", false, 0},     {"+1h", false, 0},          {"1.5h", false, 0},    {" 2h", false, 0},
        {"2h ", false, 0},     {"2hh", false, 0},          {"2 h", false, 0},     {"0x10", false, 0},
        // clang-format on
        {"106751991167301d", false, 0},  // beyond 64 bits of seconds
        {"99999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        // Starting at -1 shows whether a successful parse wrote the result; refused input is not
        // checked for what it leaves behind.
        int64_t s = -1;
        EXPECT_EQ(journal_duration(c.text, s), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(s, c.seconds) << c.text;
        }
    }
}

TEST_F(JournalReader, EachFilterSelectsItsRows) {
    std::map<std::string, std::string> k;
    const std::string db = napis_journal(ZAZNAMY, k);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> labels;  // expected, in the printed order
    } cases[] = {
        {{}, {"a_mail", "a_sms", "b_ack", "c_ack8", "text", "c_old", "a_queued"}},
        {{"--all"}, {"a_mail", "a_sms", "b_nomail", "b_ack", "c_ack8", "text", "c_old", "a_queued"}},
        {{"--alarm", "101"}, {"a_mail", "a_sms", "b_ack"}},
        {{"--alarm=102"}, {"a_queued"}},
        {{"--alarm=102", "--all"}, {"b_nomail", "a_queued"}},
        {{"--alarm", "999"}, {}},
        {{"--user", "alice"}, {"a_mail", "a_sms", "a_queued"}},
        {{"--user", "bob"}, {"b_ack"}},
        {{"--user", "bob", "--all"}, {"b_nomail", "b_ack"}},
        {{"--user", "ALICE"}, {}},
        {{"--failed"}, {"a_sms", "b_ack"}},
        {{"--since", "1h"}, {"c_ack8", "text", "c_old", "a_queued"}},
        {{"--since", "2200"}, {"text", "c_old", "a_queued"}},  // a row changed exactly then is in
        {{"--since", "2199s"}, {"c_old", "a_queued"}},
        {{"--since", "2h"}, {"a_mail", "a_sms", "b_ack", "c_ack8", "text", "c_old", "a_queued"}},
        {{"--since", "2h", "--all"},
         {"a_mail", "a_sms", "b_nomail", "b_ack", "c_ack8", "text", "c_old", "a_queued"}},
        {{"--since", "0"}, {}},
        {{"--limit", "3"}, {"text", "c_old", "a_queued"}},  // the newest three, oldest first
        {{"--limit", "0", "--all"},
         {"a_mail", "a_sms", "b_nomail", "b_ack", "c_ack8", "text", "c_old", "a_queued"}},
        {{"--since", "1h", "--limit", "2"}, {"c_old", "a_queued"}},
        {{"--failed", "--user", "alice"}, {"a_sms"}},
        {{"--alarm", "101", "--failed"}, {"a_sms", "b_ack"}},
        {{"--alarm", "101", "--since", "1h"}, {}},
        {{"--user", "carol", "--since", "1h", "--limit", "1"}, {"c_old"}},
        {{"--failed", "--limit", "1"}, {"b_ack"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // JSON keys are compared because they name each row uniquely, whatever its text columns
        // hold.
        for (const char* a : {"--json", "--db"}) args.push_back(a);
        args.push_back(db);
        const Beh b = spust(args);
        std::string popis;
        for (const std::string& a : c.args) popis += a + " ";
        ASSERT_EQ(b.status, 0) << popis << b.err;
        EXPECT_EQ(b.err, "") << popis;
        std::vector<std::string> ocekavane;
        // at() makes an unknown label fail loudly instead of inserting an empty key.
        for (const std::string& l : c.labels) ocekavane.push_back(k.at(l));
        EXPECT_EQ(klice(b.out), ocekavane) << popis;
    }

    // More deliveries than the default shows: the newest 50 of them.
    std::vector<Zaznam> mnoho;
    std::vector<std::string> jmena;
    // The names are all made before any Zaznam takes c_str() of one, so the vector does not grow
    // and move its strings while the pointers are in use.
    for (int i = 0; i < 60; i++) jmena.push_back("u" + std::to_string(i));
    for (int i = 0; i < 60; i++)
        mnoho.push_back({jmena[i].c_str(), 200 + i, 1, "mail", "x@example.com", jmena[i].c_str(),
                         "sent", "", 1, 100 + i});
    std::map<std::string, std::string> km;
    const std::string velka = napis_journal(mnoho, km);
    const std::vector<std::string> vypsane = klice(spust({"--json", "--db", velka}).out);
    ASSERT_EQ(vypsane.size(), 50u);
    // Rows u0 to u59 change at T0 + 100 to T0 + 159; the newest 50 start at u10.
    EXPECT_EQ(vypsane.front(), km.at("u10"));
    EXPECT_EQ(vypsane.back(), km.at("u59"));
}

// The whole table of one alarm: local times of the last change, right-aligned
// numbers, state words as the mails name them, the user for a suppression
// without an address, the reason beside "suppressed", no trailing blanks.
TEST_F(JournalReader, PrintsTheAlignedTable) {
    std::map<std::string, std::string> k;
    const std::string db = napis_journal(ZAZNAMY, k);
    Beh b = spust({"--db", db, "--alarm", "101"});
    ASSERT_EQ(b.status, 0) << b.err;
    // clang-format off
    EXPECT_EQ(b.out,
              "TIME                 ALARM  STATE        CHANNEL  RECIPIENT          OUTCOME          ATTEMPTS  MARK  LAST ERROR\n"
              "2023-11-15 00:15:00    101  Activate     mail     alice@example.com  sent                    1  -\n"
              "2023-11-15 00:16:40    101  Activate     sms      +420601000001      failed-retrying         2  -     exit status 1: modem busy\n"
              "2023-11-15 01:03:20    101  Acknowledge  mail     bob@example.com    expired                 5  -     exit status 75: msmtp: cannot connect\n");
    // clang-format on

    b = spust({"--db", db, "--all"});
    ASSERT_EQ(b.status, 0) << b.err;
    const std::vector<std::string> r = radky(b.out);
    // One header line plus one line per record, as --all lists all of them.
    ASSERT_EQ(r.size(), ZAZNAMY.size() + 1);
    struct Case {
        size_t line;
        std::vector<std::string> cells;
    } cases[] = {
        {3, {"-", "102", "Deactivate", "(user bob)", "suppressed: user has no mail address"}},
        {5, {"103", "Acknowledge", "+420601000003"}},  // state 8 is dated by its acknowledgement
        {6, {" - ", " text ", "sms", "+420601000009", "sent"}},  // free text: no alarm, no state
        {7, {"suppressed: too old"}},
        {8, {"Activate", "queued", "0"}},
    };
    for (const Case& c : cases)
        for (const std::string& cell : c.cells)
            EXPECT_NE(r[c.line].find(cell), std::string::npos) << r[c.line];
    // Padding must stop at the last cell; a row without an error must not carry blanks for the
    // empty LAST ERROR column.
    for (const std::string& line : r) EXPECT_NE(line.back(), ' ') << line;

    // Nothing selected: the header and a line saying so.
    b = spust({"--db", db, "--user", "nobody"});
    EXPECT_EQ(b.status, 0);
    // With no rows every column is only as wide as its heading.
    EXPECT_EQ(
        b.out,
        "TIME  ALARM  STATE  CHANNEL  RECIPIENT  OUTCOME  ATTEMPTS  MARK  LAST ERROR\n(no deliveries)\n");
}

// Columns line up by characters, not bytes, whatever the recipients are; a
// line end or an escape in a text cannot break a line or reach the terminal.
TEST_F(JournalReader, AlignsLongAndUtf8Recipients) {
    // Wider than any other recipient, so the RECIPIENT column takes this width and every other row
    // must pad to it.
    const std::string dlouha = std::string(90, 'x') + "@example.com";
    const std::vector<Zaznam> zaznamy = {
        {"ascii", 1, 1, "mail", "x@y.cz", "x", "sent", "", 1, 10},
        {"cz", 2, 1, "mail", "jiří.novák@příklad.cz", "jiri", "sent", "", 1, 20},
        {"long", 3, 1, "mail", dlouha.c_str(), "long", "failed-retrying",
         "exit status 1: first\nsecond\x1b[31m", 1, 30},
        {"kun", 4, 0, "mail", "žluťoučký.kůň@úpěl.cz", "kun", "expired", "", 6, 40},
        {"nomail", 5, 1, "mail", "", "Zdeněk Čepička", "suppressed", "user has no mail address", 0,
         50},
    };
    std::map<std::string, std::string> k;
    const std::string db = napis_journal(zaznamy, k);
    const Beh b = spust({"--db", db, "--all"});
    ASSERT_EQ(b.status, 0) << b.err;
    const std::vector<std::string> r = radky(b.out);
    ASSERT_EQ(r.size(), zaznamy.size() + 1) << b.out;
    EXPECT_EQ(b.out.find('\x1b'), std::string::npos);
    // Header positions are taken in characters, so each row's cell must start at the same
    // character count, even when its bytes differ.
    const size_t recipient = sloupec(r[0], r[0].find("RECIPIENT"));
    const size_t outcome = sloupec(r[0], r[0].find("OUTCOME"));
    // ATTEMPTS is right-aligned, so its cells end where the heading ends, 8 characters after it
    // starts.
    const size_t attempts_end = sloupec(r[0], r[0].find("ATTEMPTS") + 8);
    const std::string vysledky[] = {"sent", "sent", "failed-retrying", "expired",
                                    "suppressed: user has no"};
    const std::string prijemci[] = {"x@y.cz", "jiří.novák@příklad.cz", dlouha,
                                    "žluťoučký.kůň@úpěl.cz", "(user Zdeněk Čepička)"};
    const std::string pokusy[] = {"1", "1", "1", "6", "0"};
    for (size_t i = 0; i < zaznamy.size(); i++) {
        const std::string& line = r[i + 1];
        const size_t p = line.find(prijemci[i]);
        ASSERT_NE(p, std::string::npos) << line;
        EXPECT_EQ(sloupec(line, p), recipient) << line;
        const size_t v = line.find(vysledky[i], p + prijemci[i].size());
        ASSERT_NE(v, std::string::npos) << line;
        EXPECT_EQ(sloupec(line, v), outcome) << line;
        // The attempt count is found after the outcome as two spaces and the number; the character
        // right after it must be where the heading ended.
        const size_t a = line.find("  " + pokusy[i], v + vysledky[i].size());
        ASSERT_NE(a, std::string::npos) << line;
        EXPECT_EQ(sloupec(line, a + 2 + pokusy[i].size()), attempts_end) << line;
    }
    // The line feed and the ESC byte each became a space, while the printable "[31m" stays.
    EXPECT_NE(r[3].find("exit status 1: first second [31m"), std::string::npos) << r[3];

    // A table longer than what is held in memory is read twice and comes
    // out the same, measured by every row (the longest is not held here).
    for (size_t n : {size_t(0), size_t(2), zaznamy.size() - 1, zaznamy.size()}) {
        JournalQuery q;
        q.rows_held = n;
        q.all = true;
        std::ostringstream out;
        std::string error;
        ASSERT_TRUE(journal_print(db, q, NOW, false, out, error)) << error;
        EXPECT_EQ(out.str(), b.out) << n;
    }
}

TEST_F(JournalReader, JsonHasEveryFieldOfEachDelivery) {
    std::map<std::string, std::string> k;
    const std::string db = napis_journal(ZAZNAMY, k);
    const Beh b = spust({"--db", db, "--json", "--all"});
    ASSERT_EQ(b.status, 0) << b.err;
    Json::Value root;
    std::string chyby;
    ASSERT_TRUE(json_nacti(b.out, root, chyby)) << chyby;
    ASSERT_TRUE(root.isArray());
    ASSERT_EQ(root.size(), ZAZNAMY.size());

    // --all orders by update time, so index 1 is a_sms (T0 + 200) and index 2 is b_nomail (T0 +
    // 300).
    const Json::Value& sms = root[1];
    EXPECT_EQ(sms["key"].asString(), k.at("a_sms"));
    // T0 + 200 is 22:16:40 UTC, shown two hours later in the fixture's zone.
    EXPECT_EQ(sms["time"].asString(), "2023-11-15 00:16:40");
    EXPECT_EQ(sms["updated"].asInt64(), T0 + 200);
    EXPECT_EQ(sms["created"].asInt64(), T0 + 150);
    EXPECT_EQ(sms["alarm_id"].asInt(), 101);
    EXPECT_EQ(sms["state"].asString(), "Activate");
    EXPECT_EQ(sms["channel"].asString(), "sms");
    EXPECT_EQ(sms["recipient"].asString(), "+420601000001");
    EXPECT_EQ(sms["user"].asString(), "alice");
    EXPECT_EQ(sms["outcome"].asString(), "failed-retrying");
    // "outcome" joins the status with its reason, so for a row without a reason the two are equal.
    EXPECT_EQ(sms["status"].asString(), "failed-retrying");
    // Only suppressed and silenced rows carry a reason; the attempt's error goes to last_error
    // instead.
    EXPECT_TRUE(sms["reason"].isNull());
    EXPECT_EQ(sms["attempts"].asInt(), 2);
    EXPECT_EQ(sms["last_error"].asString(), "exit status 1: modem busy");

    const Json::Value& nomail = root[2];
    EXPECT_EQ(nomail["recipient"].asString(), "");
    EXPECT_EQ(nomail["user"].asString(), "bob");
    EXPECT_EQ(nomail["state"].asString(), "Deactivate");
    EXPECT_EQ(nomail["outcome"].asString(), "suppressed: user has no mail address");
    EXPECT_EQ(nomail["reason"].asString(), "user has no mail address");
    EXPECT_TRUE(nomail["last_error"].isNull());

    // "text" changed at T0 + 5000, the sixth row in time order.
    const Json::Value& text = root[5];
    EXPECT_TRUE(text.isMember("alarm_id"));
    // The key is present with a null value, so a consumer can always expect the same set of
    // fields.
    EXPECT_TRUE(text["alarm_id"].isNull());
    EXPECT_EQ(text["state"].asString(), "text");

    // Every listed field must exist on every object, null or not.
    for (const Json::Value& o : root)
        for (const char* pole :
             {"time", "updated", "created", "key", "alarm_id", "state", "channel", "recipient",
              "user", "outcome", "status", "reason", "attempts", "mark", "silence", "last_error"})
            EXPECT_TRUE(o.isMember(pole)) << pole;

    // Nothing selected is an empty array.
    const Beh prazdny = spust({"--db", db, "--json", "--alarm", "999"});
    EXPECT_EQ(prazdny.status, 0);
    ASSERT_TRUE(json_nacti(prazdny.out, root, chyby)) << prazdny.out;
    EXPECT_TRUE(root.isArray());
    EXPECT_EQ(root.size(), 0u);
}

// The time of each row is its own local time, also where the clock changes
// between two rows of one listing or the zone's offset has seconds.
TEST_F(JournalReader, TimesAreLocalAcrossAClockChange) {
    // Three rows are placed one second before, at, and 61 s after this instant.
    const int64_t zmena =
        1698541200;  // 2023-10-29 01:00:00 UTC: central Europe back to winter time
    const std::vector<Zaznam> zaznamy = {
        {"pred", 1, 1, "mail", "a@example.com", "a", "sent", "", 1, zmena - 1 - T0},
        {"po", 2, 1, "mail", "a@example.com", "a", "sent", "", 1, zmena - T0},
        {"pozdeji", 3, 1, "mail", "a@example.com", "a", "sent", "", 1, zmena + 61 - T0},
    };
    std::map<std::string, std::string> k;
    const std::string db = napis_journal(zaznamy, k);
    struct Case {
        const char* tz;
        std::vector<std::string> casy;
    } cases[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3",
         {"2023-10-29 02:59:59", "2023-10-29 02:00:00", "2023-10-29 02:01:01"}},
        {"UTC0", {"2023-10-29 00:59:59", "2023-10-29 01:00:00", "2023-10-29 01:01:01"}},
        {"LMT-0:19:32", {"2023-10-29 01:19:31", "2023-10-29 01:19:32", "2023-10-29 01:20:33"}},
    };
    for (const Case& c : cases) {
        // The zone changes per case after the journal was written, so the reader converts each
        // stored time at read time.
        setenv("TZ", c.tz, 1);
        tzset();
        for (bool json : {true, false}) {
            std::vector<std::string> args = {"--db", db};
            if (json) args.push_back("--json");
            const Beh b = spust(args);
            ASSERT_EQ(b.status, 0) << b.err;
            std::vector<std::string> casy;
            if (json) {
                Json::Value root;
                std::string chyby;
                ASSERT_TRUE(json_nacti(b.out, root, chyby)) << chyby;
                for (const Json::Value& o : root) casy.push_back(o["time"].asString());
            } else {
                const std::vector<std::string> r = radky(b.out);
                // The first 19 characters of each table row after the header are the time cell.
                for (size_t i = 1; i < r.size(); i++) casy.push_back(r[i].substr(0, 19));
            }
            EXPECT_EQ(casy, c.casy) << c.tz << (json ? " json" : " table");
        }
    }
}

// Reading leaves the database and its folder as they were: no byte written,
// no WAL or shared-memory file made.
TEST_F(JournalReader, ReadsWithoutTouchingTheDatabase) {
    std::map<std::string, std::string> k;
    const std::string db = napis_journal(ZAZNAMY, k);
    const std::string dir = db.substr(0, db.rfind('/'));
    // Lists the folder's entries, so any WAL or shared-memory file a reader created would show as
    // a new name.
    auto obsah = [&dir] {
        std::set<std::string> v;
        DIR* d = opendir(dir.c_str());
        while (dirent* e = readdir(d)) v.insert(e->d_name);
        closedir(d);
        return v;
    };
    // Size and the modification time to the nanosecond together show that no byte was written to
    // the file.
    struct stat pred, po;
    ASSERT_EQ(stat(db.c_str(), &pred), 0);
    const std::set<std::string> soubory = obsah();
    // The three argument sets cover the table, the unlimited JSON and a filtered table.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--db", db},
          std::vector<std::string>{"--db", db, "--json", "--limit", "0"},
          std::vector<std::string>{"--db", db, "--failed", "--since", "1d"}})
        EXPECT_EQ(spust(args).status, 0);
    ASSERT_EQ(stat(db.c_str(), &po), 0);
    EXPECT_EQ(po.st_size, pred.st_size);
    EXPECT_EQ(po.st_mtim.tv_sec, pred.st_mtim.tv_sec);
    EXPECT_EQ(po.st_mtim.tv_nsec, pred.st_mtim.tv_nsec);
    EXPECT_EQ(obsah(), soubory);
}

// While the service runs its writer and another connection holds a write
// transaction open, the reader still reads, and sees what was committed.
TEST_F(JournalReader, ReadsWhileAWriteTransactionIsOpen) {
    std::map<std::string, std::string> k;
    const std::string db = napis_journal(ZAZNAMY, k);
    const std::string dir = db.substr(0, db.rfind('/'));
    Health health;
    // The service's journal is running on the same file, holding its own connection with its
    // writer.
    Journal journal(health);
    capture_stdout([&] { ASSERT_TRUE(journal.start(dir, 36500)); });

    sqlite3* w = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &w), SQLITE_OK);
    // The service's writer may be committing at that moment; waiting up to 10 s keeps BEGIN
    // IMMEDIATE from failing with SQLITE_BUSY.
    sqlite3_busy_timeout(w, 10000);
    const std::string vloz =
        "INSERT INTO deliveries(key, channel, kind, recipient, status, attempts, created, updated) "
        "VALUES("
        "'late', 'mail', 'alarm', 'late@example.com', 'queued', 0, " +
        std::to_string(T0 + 7100) + ", " + std::to_string(T0 + 7100) + ")";
    // BEGIN IMMEDIATE takes the database's write lock at once, so every listing below runs while a
    // writer holds it.
    ASSERT_EQ(sqlite3_exec(w, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(w);
    ASSERT_EQ(sqlite3_exec(w, vloz.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(w);

    for (const char* format : {"--json", "--limit"}) {
        std::vector<std::string> args = {"--db", db, "--all", format};
        // "--limit 0" gives the full table, the second of the two formats tried.
        if (std::string(format) == "--limit") args.push_back("0");
        const Beh b = spust(args);
        ASSERT_EQ(b.status, 0) << b.err;
        // The row inserted inside the open transaction is not committed yet, so no listing may
        // show it.
        EXPECT_EQ(b.out.find("late"), std::string::npos);
        const size_t radku =
            std::string(format) == "--json" ? klice(b.out).size() : radky(b.out).size() - 1;
        EXPECT_EQ(radku, ZAZNAMY.size());
    }
    ASSERT_EQ(sqlite3_exec(w, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(w);
    const std::vector<std::string> po = klice(spust({"--db", db, "--json"}).out);
    ASSERT_FALSE(po.empty());
    // The committed row, updated at T0 + 7100, is the newest one, so it is listed last.
    EXPECT_EQ(po.back(), "late");
    sqlite3_close(w);
    journal.stop();
}

// Without a readable journal: one line on standard error, status 2, nothing
// on standard output, and no database made.
TEST_F(JournalReader, MissingOrForeignDatabaseIsOneLineAndStatus2) {
    const std::string dir = temp_dir();
    // This configuration turns the journal off and names a state folder whose journal file does
    // not exist.
    write_file(dir + "/state.conf", "# test\nstateFolder " + dir + "/state\njournal off\n");
    write_file(dir + "/other.conf", "stateFolder " + dir + "\n");
    // The text is long enough to be checked as a database header and must be refused as not a
    // database.
    write_file(dir + "/notes.db",
               "just some text, not a database at all................................\n");
    {
        sqlite3* d = nullptr;
        // A valid SQLite file that lacks the deliveries table.
        ASSERT_EQ(sqlite3_open((dir + "/empty.db").c_str(), &d), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(d, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(d);
    }
    mkdir((dir + "/state").c_str(), 0700);
    // A folder with a database's name must be refused as not a file.
    mkdir((dir + "/folder.db").c_str(), 0700);
    struct Case {
        std::vector<std::string> args;
        std::string message;  // part of the line
    } cases[] = {
        {{"--db", dir + "/missing.db"},
         "no readable journal at " + dir + "/missing.db: No such file or directory"},
        {{"--db", dir + "/folder.db"}, dir + "/folder.db: not a file"},
        {{"-c", dir + "/state.conf"},
         dir + "/state/journal.db: No such file or directory (the configuration turns the journal "
               "off)"},
        {{"-c", dir + "/other.conf", "--json"}, "no readable journal at " + dir + "/journal.db"},
        {{"--db", dir + "/notes.db"}, "cannot read " + dir + "/notes.db: file is not a database"},
        {{"--db", dir + "/empty.db", "--json"},
         dir + "/empty.db is not a delivery journal (no such table: deliveries)"},
    };
    for (const Case& c : cases) {
        const Beh b = spust(c.args);
        EXPECT_EQ(b.status, 2) << c.message;
        EXPECT_EQ(b.out, "") << c.message;
        // rfind with position 0 checks that the error starts with the program's prefix.
        EXPECT_EQ(b.err.rfind("tervana-journal: ", 0), 0u) << b.err;
        EXPECT_NE(b.err.find(c.message), std::string::npos) << b.err;
        // The first line feed is the last byte, so the error is exactly one line.
        EXPECT_EQ(b.err.find('\n'), b.err.size() - 1) << b.err;
    }
    struct stat st;
    // None of the missing paths may have been created by a failed attempt to open it.
    EXPECT_NE(stat((dir + "/missing.db").c_str(), &st), 0);
    EXPECT_NE(stat((dir + "/state/journal.db").c_str(), &st), 0);
    EXPECT_NE(stat((dir + "/journal.db").c_str(), &st), 0);
}

TEST_F(JournalReader, BadOptionsAreOneLineAndStatus2) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--alarm", "abc"}, "--alarm: not an alarm id: abc"},
        {{"--alarm", "12x"}, "--alarm: not an alarm id: 12x"},
        {{"--alarm", ""}, "--alarm: not an alarm id: "},
        {{"--alarm", "99999999999"}, "--alarm: not an alarm id: 99999999999"},
        {{"--alarm"}, "option --alarm needs a value"},
        {{"--since", "x"}, "--since: not a time: x (a number of seconds, or with s, m, h or d)"},
        {{"--since", "2w"}, "--since: not a time: 2w"},
        {{"--since", "-1h"}, "--since: not a time: -1h"},
        {{"--since=1.5h"}, "--since: not a time: 1.5h"},
        {{"--limit", "-1"}, "--limit: not a number of deliveries: -1"},
        {{"--limit", "ten"}, "--limit: not a number of deliveries: ten"},
        {{"--db"}, "option --db needs a value"},
        {{"--json=yes"}, "option --json takes no value"},
        {{"--bogus"}, "unknown option --bogus"},
        {{"-x"}, "unknown option -x"},
        {{"journal.db"}, "unexpected argument journal.db"},
        {{"-c", "/x/tervana.conf", "--db", "/x/journal.db"}, "give either -c or --db, not both"},
        {{"-c", "/nonexistent/tervana.conf"},
         "cannot read the configuration /nonexistent/tervana.conf: No such file"},
    };
    for (const Case& c : cases) {
        const Beh b = spust(c.args);
        EXPECT_EQ(b.status, 2) << c.message;
        EXPECT_EQ(b.out, "") << c.message;
        EXPECT_EQ(b.err.rfind("tervana-journal: " + c.message, 0), 0u) << b.err;
        EXPECT_EQ(b.err.find('\n'), b.err.size() - 1) << b.err;
    }
    // -h after valid options still prints the usage and exits with 0, on standard output only.
    const Beh help = spust({"--since", "2h", "-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: tervana-journal", 0), 0u);
    EXPECT_EQ(help.err, "");
}

// Every listing reads the deliveries through an index (the journal holds
// months of rows); only --failed, which takes two statuses, sorts its rows.
TEST(JournalSql, EveryFilterUsesAnIndex) {
    std::map<std::string, std::string> k;
    // An empty journal is enough: the schema and its indexes exist and the plans depend only on
    // them.
    const std::string db = napis_journal({}, k);
    sqlite3* d = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &d, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // Column 3 of EXPLAIN QUERY PLAN output is the detail text of each step.
    auto plan = [d](const JournalQuery& q) {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(d, ("EXPLAIN QUERY PLAN " + journal_sql(q)).c_str(), -1, &st,
                                     nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(d);
        std::vector<std::string> v;
        while (st && sqlite3_step(st) == SQLITE_ROW)
            v.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
        sqlite3_finalize(st);
        return v;
    };
    JournalQuery zadny, alarm, user, failed, since, vse, alarm_since, user_failed, alarm_user_since, silenced,
        escalated, all;
    // The three flag-only queries are set in one chained assignment of true.
    silenced.silenced = escalated.escalated = all.all = true;
    alarm.alarm = alarm_since.alarm = alarm_user_since.alarm = 101;
    user.user = user_failed.user = alarm_user_since.user = "alice";
    failed.failed = user_failed.failed = true;
    since.since = alarm_since.since = alarm_user_since.since = 86400;
    // A limit of 0 lifts the limit, so these queries scan their whole range instead of only the
    // newest rows.
    since.limit = alarm_since.limit = vse.limit = 0;
    struct Case {
        const char* name;
        JournalQuery q;
        const char* index;  // the index it must use; null: any of them
        // -1 leaves the number of sorts unchecked.
        int sorts;          // temporary B-trees for ORDER BY
    } cases[] = {
        {"no filter", zadny, "deliveries_updated", 1},  // only the 50 found are put back in order
        {"all rows", vse, "deliveries_updated", 0},
        {"--alarm", alarm, "deliveries_alarm", 1},
        {"--user", user, "deliveries_user", 1},
        {"--failed", failed, "deliveries_status", 2},
        {"--since", since, "deliveries_updated", 0},
        {"--alarm --since", alarm_since, "deliveries_alarm", 0},
        {"--user --failed", user_failed, nullptr, -1},
        {"--silenced", silenced, "deliveries_status", 1},
        {"--escalated", escalated, "deliveries_updated", 1},  // rare rows, found among the newest
        {"--all", all, "deliveries_updated", 1},
        {"--alarm --user --since", alarm_user_since, nullptr, -1},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> p = plan(c.q);
        std::string text;
        int sorts = 0, deliveries = 0;
        // Each step is scanned for a temporary B-tree, which counts as a sort, and for the
        // deliveries table, which must be read through an index.
        for (const std::string& line : p) {
            text += line + "\n";
            if (line.find("TEMP B-TREE FOR ORDER BY") != std::string::npos) sorts++;
            if (line.find(" deliveries") == std::string::npos) continue;
            deliveries++;
            EXPECT_NE(line.find("USING INDEX"), std::string::npos) << c.name << "\n" << text;
            if (c.index) {
                EXPECT_NE(line.find(c.index), std::string::npos) << c.name << "\n" << text;
            }
        }
        // Deliveries must be read exactly once, not joined or scanned twice.
        EXPECT_EQ(deliveries, 1) << c.name << "\n" << text;
        if (c.sorts >= 0) {
            EXPECT_EQ(sorts, c.sorts) << c.name << "\n" << text;
        }
    }
    sqlite3_close(d);
}

// What the operators' tools did shows and filters: rows a silence held back
// ("silenced: silence N"), an escalation's rows and other marked repeats (the
// MARK column, "mark" in JSON), and the rows suppressed only for want of an
// address, which only --all lists.
TEST_F(JournalReader, SilencedEscalatedAndNoAddressRows) {
    // Covers both no-address reasons, a "too old" suppression, two rows a silence held back, and
    // four marked repeats.
    const std::vector<Zaznam> zaznamy = {
        {"sent", 101, 1, "mail", "alice@example.com", "alice", "sent", "", 1, 100},
        {"nomail", 101, 1, "mail", "", "bob", "suppressed", "user has no mail address", 0, 110},
        {"nonumber", 101, 1, "sms", "", "bob", "suppressed", "user has no number", 0, 120},
        {"old", 102, 1, "mail", "carol@example.com", "carol", "suppressed", "too old", 0, 130},
        {"held", 103, 1, "mail", "alice@example.com", "alice", "silenced", "silence 3", 0, 140},
        {"held_sms", 103, 1, "sms", "+420601000001", "alice", "silenced", "silence 3", 0, 150},
        {"esc1", 103, 1, "mail", "dan@example.com", "dan", "sent", "", 1, 160, 200001},
        {"esc2", 103, 1, "sms", "+420601000004", "erin", "failed-retrying", "modem busy", 1, 170, 200002},
        {"after", 103, 1, "mail", "alice@example.com", "alice", "sent", "", 1, 180, 100003},
        {"fallback", 103, 1, "mail", "alice@example.com", "alice", "sent", "", 1, 190, 300000},
    };
    std::map<std::string, std::string> k;
    const std::string db = napis_journal(zaznamy, k);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> labels;
    } cases[] = {
        {{}, {"sent", "old", "held", "held_sms", "esc1", "esc2", "after", "fallback"}},
        {{"--all"}, {"sent", "nomail", "nonumber", "old", "held", "held_sms", "esc1", "esc2", "after", "fallback"}},
        {{"--silenced"}, {"held", "held_sms"}},
        {{"--silenced", "--all", "--alarm", "103"}, {"held", "held_sms"}},
        {{"--escalated"}, {"esc1", "esc2"}},
        {{"--escalated", "--failed"}, {"esc2"}},
        {{"--escalated", "--user", "dan"}, {"esc1"}},
        {{"--silenced", "--escalated"}, {}},
        {{"--user", "bob"}, {}},
        {{"--user", "bob", "--all"}, {"nomail", "nonumber"}},
        {{"--failed", "--all"}, {"esc2"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        for (const char* a : {"--json", "--db"}) args.push_back(a);
        args.push_back(db);
        const Beh b = spust(args);
        std::string popis;
        for (const std::string& a : c.args) popis += a + " ";
        ASSERT_EQ(b.status, 0) << popis << b.err;
        std::vector<std::string> ocekavane;
        for (const std::string& l : c.labels) ocekavane.push_back(k.at(l));
        EXPECT_EQ(klice(b.out), ocekavane) << popis;
    }

    // JSON: the outcome with the silence, the mark of each marked repeat.
    Json::Value root;
    std::string chyby;
    ASSERT_TRUE(json_nacti(spust({"--db", db, "--json"}).out, root, chyby)) << chyby;
    // Ten records minus the two no-address rows.
    ASSERT_EQ(root.size(), 8u);
    std::map<std::string, Json::Value> podle;
    // Rows are looked up by key, so the checks do not depend on the listing's order.
    for (const Json::Value& o : root) podle[o["key"].asString()] = o;
    EXPECT_EQ(podle[k["held"]]["status"].asString(), "silenced");
    EXPECT_EQ(podle[k["held"]]["outcome"].asString(), "silenced: silence 3");
    EXPECT_TRUE(podle[k["sent"]]["mark"].isNull());
    EXPECT_TRUE(podle[k["held"]]["mark"].isNull());
    EXPECT_EQ(podle[k["esc1"]]["mark"].asString(), "escalated L1");
    EXPECT_EQ(podle[k["esc2"]]["mark"].asString(), "escalated L2");
    EXPECT_EQ(podle[k["after"]]["mark"].asString(), "after silence 3");
    EXPECT_EQ(podle[k["fallback"]]["mark"].asString(), "for a failed SMS");
    // An escalation's mail is a row of its own beside the event's first mail.
    EXPECT_NE(k["esc1"], klic_doruceni(udalost(103, 1, T0 + 100), "mail", "dan@example.com", "dan"));

    // The table: the mark in its column, the silence in the outcome.
    const std::vector<std::string> r = radky(spust({"--db", db, "--alarm", "103"}).out);
    // Alarm 103 has six rows plus the header.
    ASSERT_EQ(r.size(), 7u);
    const size_t mark = r[0].find("MARK");
    ASSERT_NE(mark, std::string::npos) << r[0];
    const std::string oznaceni[] = {"-", "-", "escalated L1", "escalated L2", "after silence 3", "for a failed SMS"};
    // The MARK cells start at the heading's byte position; the rows before the mark hold only
    // ASCII, so bytes and characters agree.
    for (size_t i = 0; i < 6; i++) EXPECT_EQ(r[i + 1].substr(mark, oznaceni[i].size()), oznaceni[i]) << r[i + 1];
    EXPECT_NE(r[1].find("silenced: silence 3"), std::string::npos) << r[1];

    // A silenced row whose reason is missing names its silence from the
    // silence column; JSON carries the number.
    sqlite3* d = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &d), SQLITE_OK);
    // The reason is cleared behind the journal's back, so the outcome text must fall back on the
    // silence column.
    ASSERT_EQ(sqlite3_exec(d, ("UPDATE deliveries SET reason = NULL, silence = 5 WHERE key = '" + k["held"] + "'").c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(d);
    ASSERT_TRUE(json_nacti(spust({"--db", db, "--json", "--silenced"}).out, root, chyby)) << chyby;
    ASSERT_EQ(root.size(), 2u);
    // held comes first among the silenced rows, so index 0 is the row just edited.
    EXPECT_EQ(root[0]["outcome"].asString(), "silenced: silence 5");
    EXPECT_EQ(root[0]["silence"].asInt(), 5);
}

// The reasons the views leave out are the ones the channels give a user
// without an address.
TEST(NoAddressReasons, AreTheChannelsOwn) {
    // The reader's list must hold exactly the two channels' own no-address texts, no more and no
    // fewer.
    const std::set<std::string> vynechane(std::begin(NO_ADDRESS_REASONS), std::end(NO_ADDRESS_REASONS));
    EXPECT_EQ(vynechane, (std::set<std::string>{MAIL_CHANNEL.no_address, SMS_CHANNEL.no_address}));
}

// A journal the service has not opened since before the silences' column
// came is still read; its rows are held by no silence.
TEST_F(JournalReader, ReadsAJournalWithoutTheSilenceColumn) {
    std::map<std::string, std::string> k;
    const std::string db = napis_journal(ZAZNAMY, k);
    sqlite3* d = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &d), SQLITE_OK);
    // The column is dropped to make a journal older than the silence column; the reader must still
    // build its query without it.
    ASSERT_EQ(sqlite3_exec(d, "ALTER TABLE deliveries DROP COLUMN silence", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(d);
    sqlite3_close(d);
    const Beh b = spust({"--db", db, "--json"});
    ASSERT_EQ(b.status, 0) << b.err;
    // One less than the records, as a default listing leaves out b_nomail.
    EXPECT_EQ(klice(b.out).size(), ZAZNAMY.size() - 1);
}
