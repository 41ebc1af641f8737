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

const time_t NOW = 1765890000;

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
    reset_state();
    use_test_clock(NOW);
    _alarm_def def;
    def.id = 42;
    def.message = "Pump failure";
    def.messageLangs = {{"cs", "Porucha"}};
    alarm_def_map[42] = def;
    // Anna is in both groups; Bob has no mail address, Cyril no number.
    list_group[0].alarm_ids = {42};
    list_group[0].users = {user("Anna", "a@x.test", "+1", "cs"), user("Bob", "", "+2", ""),
                           user("Cyril", "c@x.test", "", "")};
    list_group[2].alarm_ids = {7, 42};
    list_group[2].users = {user("Anna", "a@x.test", "+1", "cs"), user("Dana", "d@x.test", "+4", "")};
    list_group[5].alarm_ids = {7};
    list_group[5].users = {user("Eve", "e@x.test", "+5", "")};

    const time_t fresh = NOW - 10, old = NOW - ALARM_TIMEOUT - 1;
    const std::string timeout = "line: ALARM TIMEOUT !!! (" + std::to_string(old) + " " + cas_asctime(old) + ")\n";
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
        _alarm_tag e;
        e.id = c.id;
        e.stat = 1;
        e.atm[0] = c.at;
        const Expansion x = expand_event(e, c.channel, NOW);
        EXPECT_EQ(steps_of(x), c.steps) << c.what;
        EXPECT_EQ(rows_of(x), c.rows) << c.what;
        for (const Krok& k : x.steps) {
            if (!k.posli) continue;
            EXPECT_EQ(k.d.key, klic_doruceni(e, c.channel.name, k.d.recipient, k.d.user_name)) << c.what;
        }
    }
}

}  // namespace
