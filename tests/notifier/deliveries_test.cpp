// An event's expansion into deliveries, on both channels: the console lines,
// the deliveries and the journal's rows in the order mail and SMS have
// always made them.
#include "notifier/deliveries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knihovny/generalfce.h"
#include "notifier/mail/alarm_mail.h"
#include "notifier/sms/sms.h"
#include "notifier/tervana.h"
#include "testutil.h"

namespace {

// The pinned clock for this file; event times are set relative to it, so only their distance from
// NOW matters.
const time_t NOW = 1765890000;

// An empty mail or mobil leaves the user unreachable on that channel, which gives the suppressed
// rows below; an empty lang gets the base message.
_user user(const std::string& name, const std::string& mail, const std::string& mobil, const std::string& lang) {
    _user u;
    u.name = name;
    u.mail = mail;
    u.mobil = mobil;
    u.lang = lang;
    return u;
}

// Steps as "line: ..." or "send: <recipient> <text> (<user>, group <g>)";
// rows as "<channel> <recipient>|<group>|<user>|<state>|<reason>".
std::vector<std::string> steps_of(const Expansion& x) {
    std::vector<std::string> v;
    // A step with posli set is a send whose Delivery d is printed; any other step counts only by
    // its console line radek.
    for (const Krok& k : x.steps)
        v.push_back(k.posli ? "send: " + k.d.recipient + " " + k.d.text + " (" + k.d.user_name + ", group " +
                                  std::to_string(k.d.group) + ")"
                            : "line: " + k.radek);
    return v;
}
std::vector<std::string> rows_of(const Expansion& x) {
    std::vector<std::string> v;
    for (const NovaDelivery& r : x.rows)
        v.push_back(r.d.channel + " " + r.d.recipient + "|" + std::to_string(r.d.group) + "|" + r.d.user_name + "|" +
                    r.state + "|" + r.reason);
    return v;
}

TEST(ExpandEvent, BothChannelsKeepTheirLinesRowsAndOrder) {
    // reset_state empties the shared alarm and group tables before this test fills them, and
    // use_test_clock pins the clock to NOW.
    reset_state();
    use_test_clock(NOW);
    _alarm_def def;
    def.id = 42;
    def.message = "Pump failure";
    // There is only a cs text, so only the cs user gets it and every other user gets message.
    def.messageLangs = {{"cs", "Porucha"}};
    alarm_def_map[42] = def;
    // Anna is in both groups; Bob has no mail address, Cyril no number.
    list_group[0].alarm_ids = {42};
    list_group[0].users = {user("Anna", "a@x.test", "+1", "cs"), user("Bob", "", "+2", ""),
                           user("Cyril", "c@x.test", "", "")};
    // Group 2 lists 42 among other ids, so it is reached as well; group 5 lists only 7, so its
    // user never appears in any case.
    list_group[2].alarm_ids = {7, 42};
    list_group[2].users = {user("Anna", "a@x.test", "+1", "cs"), user("Dana", "d@x.test", "+4", "")};
    list_group[5].alarm_ids = {7};
    list_group[5].users = {user("Eve", "e@x.test", "+5", "")};

    // fresh is 10 s old, well inside the timeout; old is one second beyond it, so NOW - old is
    // ALARM_TIMEOUT + 1 and the event counts as too old.
    const time_t fresh = NOW - 10, old = NOW - ALARM_TIMEOUT - 1;
    // This is the single line that both old cases expect, giving the event's time as a number and
    // as asctime text.
    const std::string timeout = "line: ALARM TIMEOUT !!! (" + std::to_string(old) + " " + cas_asctime(old) + ")\n";
    // In the fresh mail case the address seen again in group 2 gets a console line but no row,
    // while the user without an address gets a suppressed row. The SMS case adds a FOUND line per
    // group and wraps each text in the state word and the reply hint.
    struct Case {
        const char* what;
        const DeliveryChannel& channel;
        int id;
        time_t at;
        std::vector<std::string> steps, rows;
    } cases[] = {
        {"mail", MAIL_CHANNEL, 42, fresh,
         {"send: a@x.test Porucha (Anna, group 0)",
          "line: (MAIL FOR USER) GROUP: 0 - user Bob has no mail address, no mail\n",
          "send: c@x.test Pump failure (Cyril, group 0)",
          "line: (MAIL FOR USER) GROUP: 2 - a@x.test gets this event already, no second mail\n",
          "send: d@x.test Pump failure (Dana, group 2)"},
         {"mail a@x.test|0|Anna|queued|", "mail |0|Bob|suppressed|user has no mail address",
          "mail c@x.test|0|Cyril|queued|", "mail d@x.test|2|Dana|queued|"}},
        {"sms", SMS_CHANNEL, 42, fresh,
         {"line: (SMS) GROUP: 0 - FOUND alarm ID: 42\n", "send: +1 (ACT) Porucha /ack:42 (Anna, group 0)",
          "send: +2 (ACT) Pump failure /ack:42 (Bob, group 0)", "line: (SMS) GROUP: 2 - FOUND alarm ID: 42\n",
          "line: (SMS) GROUP: 2 - +1 gets this event already, no second SMS\n",
          "send: +4 (ACT) Pump failure /ack:42 (Dana, group 2)"},
         {"sms +1|0|Anna|queued|", "sms +2|0|Bob|queued|", "sms |0|Cyril|suppressed|user has no number",
          "sms +4|2|Dana|queued|"}},
        // Too old: nothing is sent and nothing said but the one line; each
        // entry is recorded, a second entry of an address too.
        {"old mail", MAIL_CHANNEL, 42, old, {timeout},
         {"mail a@x.test|0|Anna|suppressed|too old", "mail |0|Bob|suppressed|user has no mail address",
          "mail c@x.test|0|Cyril|suppressed|too old", "mail a@x.test|2|Anna|suppressed|too old",
          "mail d@x.test|2|Dana|suppressed|too old"}},
        {"old sms", SMS_CHANNEL, 42, old, {timeout},
         {"sms +1|0|Anna|suppressed|too old", "sms +2|0|Bob|suppressed|too old",
          "sms |0|Cyril|suppressed|user has no number", "sms +1|2|Anna|suppressed|too old",
          "sms +4|2|Dana|suppressed|too old"}},
        {"unlisted mail", MAIL_CHANNEL, 9, fresh, {}, {"mail |-1||suppressed|no group lists it"}},
        {"unlisted sms", SMS_CHANNEL, 9, fresh, {}, {"sms |-1||suppressed|no group lists it"}},
    };
    for (const Case& c : cases) {
        // Each case is an activation (stat 1) of c.id, timed at c.at through atm[0].
        _alarm_tag e;
        e.id = c.id;
        e.stat = 1;
        e.atm[0] = c.at;
        // NOW is passed in explicitly, and the age check against ALARM_TIMEOUT is measured from
        // it.
        const Expansion x = expand_event(e, c.channel, NOW);
        EXPECT_EQ(steps_of(x), c.steps) << c.what;
        EXPECT_EQ(rows_of(x), c.rows) << c.what;
        for (const Krok& k : x.steps) {
            if (!k.posli) continue;
            // Every send must carry the key that klic_doruceni derives from the event, the
            // channel's name, the recipient and the user name.
            EXPECT_EQ(k.d.key, klic_doruceni(e, c.channel.name, k.d.recipient, k.d.user_name)) << c.what;
        }
    }
}

// Whether `s` is whole UTF-8: no character cut in two.
bool whole_utf8(const std::string& s) {
    // i always lands on the first byte of a character, so the check walks the string one character
    // at a time.
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx
        // is 4. Anything else, such as a stray continuation byte, gives 0. For example, 0xC4 >> 5
        // is 6, so "\xC4\x8C" is two bytes long.
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A character whose bytes run past the end means the string was cut inside it.
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// A repeat the service makes carries its marker in front of the message, in
// the user's language, on both channels: the SMS keeps its state word first
// and its reply hint last.
TEST(ExpandEvent, MarkersGoInFrontOfTheMessageOnBothChannels) {
    reset_state();
    use_test_clock(NOW);
    _alarm_def def;
    def.id = 17;
    def.message = "Pump 3 failure";
    def.messageLangs = {{"cs", "Porucha cerpadla 3"}};
    alarm_def_map[17] = def;
    // Group 1 lists no alarm and only names the origin in the escalated marker. Group 6 has no
    // name, so that marker says "group 6".
    list_group[1].groupname = "Operators";
    list_group[2].alarm_ids = {17};
    // The expectations show that "de" has no wording here, so the second user gets the base
    // message and the English markers.
    list_group[2].users = {user("Anna", "a@x.test", "+1", "cs"), user("Bob", "b@x.test", "+2", "de")};
    struct Case {
        int32_t marker;
        // Only MARKER_ESCALATED prints marker_ref, as minutes; the ref of 4 given with
        // MARKER_AFTER_SILENCE does not appear in the text.
        int64_t ref;
        int32_t origin;
        std::string anna, bob;  // the marked message each of them gets
    } cases[] = {
        {MARKER_NONE, 0, -1, "Porucha cerpadla 3", "Pump 3 failure"},
        {MARKER_AFTER_SILENCE, 4, -1, "stale aktivni po skonceni ztiseni: Porucha cerpadla 3",
         "still active after the silence: Pump 3 failure"},
        {MARKER_ESCALATED, 15, 1, "eskalovano: nepotvrzeno 15 minut (Operators): Porucha cerpadla 3",
         "escalated: not acknowledged for 15 minutes (Operators): Pump 3 failure"},
        {MARKER_ESCALATED, 5, 6, "eskalovano: nepotvrzeno 5 minut (group 6): Porucha cerpadla 3",
         "escalated: not acknowledged for 5 minutes (group 6): Pump 3 failure"},
        {MARKER_SMS_FAILED, 0, -1, "SMS nebylo mozne dorucit: Porucha cerpadla 3",
         "SMS could not be delivered: Pump 3 failure"},
        {MARKER_MAIL_FAILED, 0, -1, "e-mail nebylo mozne dorucit: Porucha cerpadla 3",
         "mail could not be delivered: Pump 3 failure"},
    };
    for (const Case& c : cases) {
        _alarm_tag e;
        e.id = 17;
        e.stat = 1;
        e.atm[0] = NOW - 10;
        e.marker = c.marker;
        e.marker_ref = c.ref;
        e.origin_group = c.origin;
        // The same event goes through both channels: the SMS adds the FOUND line and the "(ACT) "
        // and " /ack:17" around the marked text, while mail sends the marked text alone.
        EXPECT_EQ(steps_of(expand_event(e, SMS_CHANNEL, NOW)),
                  (std::vector<std::string>{"line: (SMS) GROUP: 2 - FOUND alarm ID: 17\n",
                                            "send: +1 (ACT) " + c.anna + " /ack:17 (Anna, group 2)",
                                            "send: +2 (ACT) " + c.bob + " /ack:17 (Bob, group 2)"}))
            << c.marker;
        EXPECT_EQ(steps_of(expand_event(e, MAIL_CHANNEL, NOW)),
                  (std::vector<std::string>{"send: a@x.test " + c.anna + " (Anna, group 2)",
                                            "send: b@x.test " + c.bob + " (Bob, group 2)"}))
            << c.marker;
    }

    // A long message gives way after the marker, on a character; the word,
    // the marker and the hint stay whole.
    std::string long_message;
    // 600 two-byte characters make 1200 bytes, so the message must be shortened.
    for (int i = 0; i < 600; i++) long_message += "\xC4\x8C";  // "C" with a caron, two bytes
    alarm_def_map[17].message = long_message;
    _alarm_tag e;
    e.id = 17;
    e.stat = 1;
    e.atm[0] = NOW - 10;
    e.marker = MARKER_ESCALATED;
    e.marker_ref = 15;
    e.origin_group = 1;
    const Expansion x = expand_event(e, SMS_CHANNEL, NOW);
    ASSERT_EQ(x.steps.size(), 3u);
    // Step 0 is the FOUND line and step 1 the cs user, so step 2 is the user with the English
    // marker.
    const std::string& text = x.steps[2].d.text;  // Bob's
    const std::string head = "(ACT) escalated: not acknowledged for 15 minutes (Operators): ";
    // A compare result of 0 means the text starts with the state word and the whole marker.
    EXPECT_EQ(text.compare(0, head.size(), head), 0) << text.substr(0, 80);
    EXPECT_EQ(text.substr(text.size() - 8), " /ack:17");
    // The cut leaves the text between 996 and 998 bytes, and whole_utf8 confirms that it fell
    // between characters.
    EXPECT_LE(text.size(), 998u);
    EXPECT_GE(text.size(), 996u);
    EXPECT_TRUE(whole_utf8(text));
}

}  // namespace
