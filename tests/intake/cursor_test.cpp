// The history cursor's rules, answer after answer: what each answer
// notifies, where the cursor stands and where the next query starts.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "notifier/health/health.h"
#include "notifier/intake/intake.h"
#include "notifier/sluzba.h"
#include "notifier/tervana.h"
#include "test_services.h"
#include "testutil.h"

namespace {

const int64_t NOW = 1765890000;
const int64_t T = NOW - 60;  // a record time of the last minute
const int64_t S = 1000000;   // microseconds in a second
const int64_t ROK = 365 * 24 * 3600;

// One record of alarm `id` in state `stat`, dated `t_us` by that state.
std::string zaznam(int id, int stat, int64_t t_us) {
    const char* pole = stat == 0 ? "dtm" : stat == 1 ? "atm" : "acktm";
    char buf[200];
    snprintf(buf, sizeof buf, "{\"id\":%d,\"cell\":{\"stat\":%d,\"%s\":[%lld,%lld]}}", id, stat, pole,
             static_cast<long long>(t_us / S), static_cast<long long>(t_us % S));
    return buf;
}

std::string dokument(const std::vector<std::string>& zaznamy) {
    std::string d = "{\"d\":[";
    for (const std::string& z : zaznamy) d += (d.back() == '[' ? "" : ",") + z;
    return d + "]}";
}

// A full answer (HISTORY_LIMIT records): `filler` records of alarm 99 (no
// definition, routed nowhere) a microsecond apart, ending `pred` before
// `konec_us`, then `zbytek` as given.
std::string plna(int64_t konec_us, int64_t pred, const std::vector<std::string>& zbytek) {
    std::vector<std::string> z;
    const int64_t pocet = static_cast<int64_t>(HISTORY_LIMIT - zbytek.size());
    for (int64_t i = 0; i < pocet; i++) z.push_back(zaznam(99, 1, konec_us - pred - (pocet - 1 - i)));
    z.insert(z.end(), zbytek.begin(), zbytek.end());
    return dokument(z);
}

// A full answer whose records all have the time `t_us`.
std::string stejne(int64_t t_us) { return dokument(std::vector<std::string>(HISTORY_LIMIT, zaznam(99, 1, t_us))); }

int64_t kurzor() { return last_timestamp * S + last_timestamp_ms; }

// The next query's start= value as microseconds.
int64_t zacatek(const History& historie) {
    int64_t s, us;
    history_query_start(historie, s, us);
    return s * S + us;
}

struct Krok {
    std::string doc;
    size_t routed;          // events in fronta_mail afterwards, all answers so far
    int64_t cursor_us;      // the cursor afterwards
    int64_t start_us;       // the next query's start= afterwards
    std::string line = "";  // a console line this answer must give
};

class Kurzor : public ::testing::Test {
protected:
    TestServices sluzby;
    std::unique_ptr<History> historie;
    void SetUp() override {
        reset_state();
        historie = std::make_unique<History>();
        use_test_clock(NOW);
        for (int id = 17; id <= 24; id++) {
            _alarm_def def;
            def.id = id;
            def.email = true;
            alarm_def_map[id] = def;
        }
        // A start without a journal a few minutes ago.
        capture_stdout([&] { nastav_kurzor(*historie, false, 0, 0, 3600, HistorySettings(), NOW - 300); });
    }
};

TEST_F(Kurzor, AnswerAfterAnswer) {
    const int64_t t = T * S;
    const int64_t ov = 10 * S;  // historyOverlap
    struct Case {
        const char* name;
        std::vector<Krok> kroky;
    } cases[] = {
        {"an equal time written after the answer",
         {{dokument({zaznam(17, 1, t)}), 1, t, t - ov - 1},
          {dokument({zaznam(17, 1, t), zaznam(18, 1, t)}), 2, t, t - ov - 1},
          {dokument({zaznam(17, 1, t), zaznam(18, 1, t)}), 2, t, t - ov - 1}}},
        {"one microsecond after the last record",
         {{dokument({zaznam(17, 1, t)}), 1, t, t - ov - 1},
          {dokument({zaznam(17, 1, t), zaznam(18, 1, t + 1)}), 2, t + 1, t + 1 - ov - 1}}},
        {"a record written 5 s late",
         {{dokument({zaznam(17, 1, t)}), 1, t, t - ov - 1},
          {dokument({zaznam(18, 0, t - 5 * S), zaznam(17, 1, t)}), 2, t, t - ov - 1}}},
        {"the overlap moves with the cursor",
         {{dokument({zaznam(17, 1, t)}), 1, t, t - ov - 1},
          {dokument({zaznam(17, 1, t + 20 * S)}), 2, t + 20 * S, t + 10 * S - 1},
          {dokument({zaznam(17, 1, t + 20 * S), zaznam(17, 1, t + 21 * S)}), 3, t + 21 * S, t + 11 * S - 1}}},
        // The next query starts at the cut answer's last time, not back by
        // the overlap, and brings the records of that time beyond the limit.
        {"an answer cut at the limit with more records at its last time",
         {{plna(t, 5 * S, {zaznam(17, 1, t), zaznam(18, 1, t)}), 2, t, t - 1},
          {dokument({zaznam(17, 1, t), zaznam(18, 1, t), zaznam(19, 1, t), zaznam(20, 1, t + 1)}), 4, t + 1,
           t + 1 - ov - 1}}},
        {"cut answers are walked through",
         {{plna(t, 30 * S, {zaznam(17, 1, t - 20 * S)}), 1, t - 20 * S, t - 20 * S - 1},
          {plna(t, 0, {zaznam(18, 1, t)}), 2, t, t - 1},
          {dokument({zaznam(18, 1, t), zaznam(19, 1, t + 2)}), 3, t + 2, t + 2 - ov - 1}}},
        // A time that alone fills a whole answer would be asked for again
        // and again: the query after it starts a microsecond later.
        {"one time fills a whole answer",
         {{plna(t, 1, {zaznam(17, 1, t)}), 1, t, t - 1},
          {stejne(t), 1, t, t, "fill a whole answer (10000 records): the next query starts 1 us later"},
          {dokument({zaznam(18, 1, t + 3)}), 2, t + 3, t + 3 - ov - 1}}},
        // A record dated ahead is notified but moves nothing; fetched again
        // at every query, it is recognised.
        {"a record a year ahead",
         {{dokument({zaznam(17, 1, t), zaznam(18, 1, (NOW + ROK) * S)}), 2, t, t - ov - 1,
           "(alarm 18, state 1) is dated 1797426000.000000, more than futureSlack (300 s) ahead of this "
           "machine's clock: notified, the cursor stays\n"},
          {dokument({zaznam(17, 1, t), zaznam(19, 1, t + S), zaznam(18, 1, (NOW + ROK) * S)}), 3, t + S,
           t + S - ov - 1}}},
        {"a record within futureSlack moves the cursor",
         {{dokument({zaznam(17, 1, (NOW + 299) * S)}), 1, (NOW + 299) * S, (NOW + 289) * S - 1}}},
        {"a full answer ending with records ahead is not cut",
         {{plna(t, 1, {zaznam(17, 1, t), zaznam(18, 1, (NOW + ROK) * S)}), 2, t, t - ov - 1}}},
        {"a state that dates no event is skipped and the cursor passes it",
         {{dokument({zaznam(17, 1, t), "{\"id\":18,\"cell\":{\"stat\":3,\"atm\":[" + std::to_string(T + 5) +
                                           ",0]}}"}),
           1, t + 5 * S, t + 5 * S - ov - 1, "JSON: record 1 (alarm 18) is in state 3, which dates no event: skipped\n"},
          {dokument({"{\"id\":18,\"cell\":{\"stat\":3,\"atm\":[" + std::to_string(T + 5) + ",0]}}",
                     zaznam(19, 1, t + 6 * S)}),
           2, t + 6 * S, t + 6 * S - ov - 1}}},
    };
    for (const Case& c : cases) {
        SetUp();
        for (size_t i = 0; i < c.kroky.size(); i++) {
            const Krok& k = c.kroky[i];
            const std::string out = capture_stdout([&] { json_parse(sluzby.services, *historie, k.doc); });
            const std::string kde = std::string(c.name) + ", answer " + std::to_string(i);
            EXPECT_EQ(fronta_mail.size(), k.routed) << kde;
            EXPECT_EQ(kurzor(), k.cursor_us) << kde;
            EXPECT_EQ(zacatek(*historie), k.start_us) << kde;
            if (!k.line.empty()) {
                EXPECT_NE(out.find(k.line), std::string::npos) << kde << "\n" << out.substr(0, 2000);
            }
            // The lines of records ahead and of stateless records come once.
            if (i > 0) {
                EXPECT_EQ(out.find("ahead of this machine's clock"), std::string::npos) << kde;
                EXPECT_EQ(out.find("dates no event"), std::string::npos) << kde;
            }
        }
    }
}

// A record dated ahead in every answer keeps the condition: it starts once
// such answers have come for more than healthAfter, and ends with an answer
// that holds none. An answer cut at the limit ends nothing: records ahead
// come after its cut.
TEST_F(Kurzor, RecordsAheadStartTheCondition) {
    HealthSettings h;
    h.after = 30;
    Health& health = sluzby.health;
    health.start(h, NOW);
    const std::string doc = dokument({zaznam(17, 1, T * S), zaznam(18, 1, (NOW + ROK) * S)});
    auto aktivni = [&](int64_t now) {
        capture_stdout([&] { health.evaluate(now, {}); });
        return health.snapshot(now, {}).conditions[CONDITION_RECORDS_AHEAD].active;
    };
    for (int64_t t = NOW; t <= NOW + 30; t += 5) {
        test_now = t;
        capture_stdout([&] { json_parse(sluzby.services, *historie, doc); });
        EXPECT_FALSE(aktivni(t)) << t - NOW << " s";
    }
    test_now = NOW + 35;
    capture_stdout([&] { json_parse(sluzby.services, *historie, plna(T * S, 1, {zaznam(19, 1, T * S)})); });
    EXPECT_TRUE(aktivni(NOW + 35));
    EXPECT_EQ(health.snapshot(NOW + 35, {}).conditions[CONDITION_RECORDS_AHEAD].since, NOW);
    EXPECT_STREQ(popis_podminky(CONDITION_RECORDS_AHEAD), "record times ahead of this machine's clock");
    EXPECT_STREQ(nazev_podminky(CONDITION_RECORDS_AHEAD), "records_ahead");
    // An answer without one: over.
    capture_stdout([&] { json_parse(sluzby.services, *historie, dokument({zaznam(17, 1, T * S)})); });
    EXPECT_FALSE(aktivni(NOW + 40));
    EXPECT_EQ(fronta_mail.size(), 3u) << "each record once";
}

// At a restart the journal's cursor follows the same rules.
TEST(KurzorPoStartu, FromTheJournalsCursor) {
    const int64_t ted_ = NOW;
    struct Case {
        const char* name;
        bool ma;
        int64_t s, us, catchup;
        int64_t cursor_s, cursor_us;
        int64_t start_us;  // the first query's start=
        const char* line;
    } cases[] = {
        {"no cursor: from the start", false, 0, 0, 3600, ted_, 0, ted_ * S - 1, nullptr},
        {"the cursor less the overlap", true, ted_ - 30, 7, 3600, ted_ - 30, 7, (ted_ - 40) * S + 6,
         "(the journal's cursor)\n"},
        {"the overlap stops at catchupSeconds", true, ted_ - 3595, 0, 3600, ted_ - 3595, 0, (ted_ - 3600) * S - 1,
         "(the journal's cursor)\n"},
        {"older than catchupSeconds", true, ted_ - 7200, 7, 3600, ted_ - 3600, 0, (ted_ - 3600) * S - 1,
         "is older than catchupSeconds (3600)\n"},
        {"catchupSeconds 0", true, ted_ - 30, 7, 0, ted_, 0, ted_ * S - 1, "History starts now (catchupSeconds 0)"},
        {"within futureSlack", true, ted_ + 200, 0, 3600, ted_ + 200, 0, (ted_ + 190) * S - 1,
         "(the journal's cursor)\n"},
        {"a year ahead: catchupSeconds back", true, ted_ + ROK, 0, 3600, ted_ - 3600, 0, (ted_ - 3600) * S - 1,
         "is more than futureSlack (300 s) ahead of this machine's clock\n"},
    };
    for (const Case& c : cases) {
        reset_state();
        History historie;
        const std::string out =
            capture_stdout([&] { nastav_kurzor(historie, c.ma, c.s, c.us, c.catchup, HistorySettings(), ted_); });
        EXPECT_EQ(last_timestamp, c.cursor_s) << c.name;
        EXPECT_EQ(last_timestamp_ms, c.cursor_us) << c.name;
        EXPECT_EQ(zacatek(historie), c.start_us) << c.name;
        if (c.line) {
            EXPECT_NE(out.find(c.line), std::string::npos) << c.name << "\n" << out;
        } else {
            EXPECT_EQ(out, "") << c.name;
        }
    }
}

}  // namespace
