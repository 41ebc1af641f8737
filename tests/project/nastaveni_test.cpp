/*
 * Tests how the "modem" object of settings.json becomes the published SMS and resend limits:
 * through readSMSset, through SmsSettingsReader across repeated reads, and against the ranges that
 * range_of reports and the documentation lists. It also tests time_of_day, the "H:MM" parser. The
 * values live in globals read under data_mutex. Each test resets state and points system_setting
 * at a temporary file before reading. Every expectation compares both the published values and the
 * exact console text.
 */
#include "notifier/project/nastaveni.h"

#include <gtest/gtest.h>

#include "knihovny/jsonfce.h"
#include "notifier/tervana.h"
#include "testutil.h"

namespace {

// The seven published values, in the order zverejnene fills them. operator== and operator<< let
// EXPECT_EQ compare and print a whole snapshot.
struct Hodnoty {
    int smspeermin, enable, p1_timeout, p1_quantity, p2_timeout, p2_quantity, max;
    bool operator==(const Hodnoty& o) const {
        return smspeermin == o.smspeermin && enable == o.enable && p1_timeout == o.p1_timeout &&
               p1_quantity == o.p1_quantity && p2_timeout == o.p2_timeout && p2_quantity == o.p2_quantity &&
               max == o.max;
    }
};

std::ostream& operator<<(std::ostream& os, const Hodnoty& h) {
    return os << "{" << h.smspeermin << "," << h.enable << "," << h.p1_timeout << "," << h.p1_quantity << ","
              << h.p2_timeout << "," << h.p2_quantity << "," << h.max << "}";
}

Hodnoty zverejnene() {
    // The published globals are read under data_mutex, as the service reads them.
    MutexLock lock(data_mutex);
    return {smspeermin, resend_enable,          resend_period1_timeout, resend_period1_quantity,
            resend_period2_timeout, resend_period2_quantity, resend_max_quantity};
}

// max is not a key of its own. Every case shows it as the sum of the two period quantities: 5+5=10
// here, 2+1=3 and 5+4=9 below.
const Hodnoty VYCHOZI = {10, 0, 300, 5, 3600, 5, 10};

// The whole expected output: the header line, any problem lines, then the summary with the
// smspeermin in use.
std::string vystup(const std::string& mezi, int smspeermin) {
    return "Nacitam settings.json\n" + mezi + "SMS Setting:  SMS peer minut = " + std::to_string(smspeermin) +
           "; \n";
}

// Writes the content to the file and returns what readSMSset prints.
std::string nacti(const std::string& soubor, const std::string& obsah) {
    write_file(soubor, obsah);
    return capture_stdout([] { readSMSset(); });
}

}  // namespace

// A missing or null "modem", or other sections, leave the defaults silently. For resend_enable,
// true or any positive number gives 1, while false, 0 and null give 0. smspeermin 0 is in range.
// Each wrongly typed value gives one line and its default, while the valid keys beside it are
// still taken. A non-object top level or "modem" gives one line and all defaults.
TEST(ReadSMSset, TakesTheModemSection) {
    struct Case {
        const char* soubor;
        Hodnoty ocekavane;
        std::string radek;  // extra console line, if any
    } cases[] = {
        {"{}", VYCHOZI, ""},
        {R"({"other": {"smspeermin": 1}})", VYCHOZI, ""},
        {R"({"modem": null})", VYCHOZI, ""},
        {R"({"modem": {"resend_enable": true}})", {10, 1, 300, 5, 3600, 5, 10}, ""},
        {R"({"modem": {"resend_enable": 1}})", {10, 1, 300, 5, 3600, 5, 10}, ""},
        {R"({"modem": {"resend_enable": 2}})", {10, 1, 300, 5, 3600, 5, 10}, ""},
        {R"({"modem": {"resend_enable": false}})", VYCHOZI, ""},
        {R"({"modem": {"resend_enable": 0}})", VYCHOZI, ""},
        {R"({"modem": {"resend_enable": null}})", VYCHOZI, ""},
        {R"({"modem": {"smspeermin": 0}})", {0, 0, 300, 5, 3600, 5, 10}, ""},
        {R"({"modem": {"resend_period1_timeout": 60}})", {10, 0, 60, 5, 3600, 5, 10}, ""},
        {R"({"modem": {"smspeermin": 3, "resend_enable": 1, "resend_period1_timeout": 30,
             "resend_period1_quantity": 2, "resend_period2_timeout": 600, "resend_period2_quantity": 1}})",
         {3, 1, 30, 2, 600, 1, 3}, ""},
        {R"({"modem": {"smspeermin": "5", "resend_period1_quantity": [1], "resend_period2_timeout": {},
             "resend_period2_quantity": 4}})",
         {10, 0, 300, 5, 3600, 4, 9},
         "settings.json: modem.smspeermin \"5\" is no whole number from 0 to 10000, 10 is used\n"
         "settings.json: modem.resend_period1_quantity [1] is no whole number from 0 to 100, 5 is used\n"
         "settings.json: modem.resend_period2_timeout {} is no whole number from 1 to 604800, 3600 is used\n"},
        {"[1]", VYCHOZI, "settings.json: the top level is not an object, the defaults are used\n"},
        {R"({"modem": "x"})", VYCHOZI, "settings.json: \"modem\" is not an object, the defaults are used\n"},
    };
    std::string soubor = temp_dir() + "/settings.json";
    for (const Case& c : cases) {
        // The same file path is reused, so the state is reset before each case to keep the results
        // of one case out of the next.
        reset_state();
        system_setting = soubor;
        std::string out = nacti(soubor, c.soubor);
        EXPECT_EQ(zverejnene(), c.ocekavane) << c.soubor;
        EXPECT_EQ(out, vystup(c.radek, c.ocekavane.smspeermin)) << c.soubor;
    }
}

// A plain readSMSset keeps nothing from an earlier read: without the key, smspeermin goes back to
// 10, not to the earlier 3.
TEST(ReadSMSset, RemovedKeyReturnsToItsDefault) {
    reset_state();
    system_setting = temp_dir() + "/settings.json";
    nacti(system_setting, R"({"modem": {"smspeermin": 3}})");
    EXPECT_EQ(zverejnene().smspeermin, 3);
    nacti(system_setting, R"({"modem": {}})");
    EXPECT_EQ(zverejnene(), VYCHOZI);
}

TEST(ReadSMSset, MissingFileGivesFailureLineAndDefaults) {
    reset_state();
    system_setting = temp_dir() + "/missing.json";
    Json::Value nic;
    std::string chyby;
    // The expected failure text is taken from json_nacti on an empty string. A missing file must
    // therefore print exactly what the parser says for empty input.
    ASSERT_FALSE(json_nacti("", nic, chyby));
    std::string out = capture_stdout([] { readSMSset(); });
    EXPECT_EQ(out, vystup("Failed to parse settings.json\n" + chyby + "\n", 10));
    EXPECT_EQ(zverejnene(), VYCHOZI);
}

namespace {

// What readSMSset published for each key of "modem", with the range the
// documentation gives it.
struct ModemKey {
    const char* key;
    // dflt is what must be published after a rejected value. min and max are inclusive.
    int32_t dflt, min, max;
    bool flag;  // true and false are taken
    // Reads the published global back for this key.
    int32_t (*published)();
};

// The value is taken by reference, so it is read only after the lock is held; a by-value parameter
// would copy it before the lock.
int32_t locked(const int32_t& v) {
    MutexLock lock(data_mutex);
    return v;
}

// resend_enable accepts any whole number from 0 to INT32_MAX, or true, and its global is read back
// as 0 or 1.
const ModemKey MODEM_KEYS[] = {
    {"smspeermin", 10, 0, 10000, false, [] { return locked(smspeermin); }},
    {"resend_enable", 0, 0, INT32_MAX, true,
     [] {
         MutexLock lock(data_mutex);
         return int32_t(resend_enable);
     }},
    {"resend_period1_timeout", 300, 1, 604800, false, [] { return locked(resend_period1_timeout); }},
    {"resend_period1_quantity", 5, 0, 100, false, [] { return locked(resend_period1_quantity); }},
    {"resend_period2_timeout", 3600, 1, 604800, false, [] { return locked(resend_period2_timeout); }},
    {"resend_period2_quantity", 5, 0, 100, false, [] { return locked(resend_period2_quantity); }},
};

// Counts occurrences, overlapping ones included, because the search resumes one past each match:
// "aa" occurs twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t i = text.find(part); i != std::string::npos; i = text.find(part, i + 1)) n++;
    return n;
}

}  // namespace

// Every key with a wrong type, a negative, zero, a fraction and absurd sizes:
// what is in range is taken, anything else gives one line naming the file,
// the key and the value, and the default is used (never a crash, never a
// negative limit).
TEST(SmsSettingsReader, EveryKeyIsRangeChecked) {
    // Only whole JSON numbers are range-checked. "true" carries n=1 for the flag key alone. 2.5
    // and 1e+30 are not whole. -2147483649 is whole but below the int32 range, so it must be
    // rejected rather than wrap.
    struct Value {
        const char* json;
        bool number;  // a whole JSON number (checked against the range)
        int64_t n;
    } values[] = {
        {"\"7\"", false, 0}, {"[1]", false, 0},  {"{}", false, 0},         {"true", false, 1},
        {"-1", true, -1},    {"0", true, 0},     {"2.5", false, 0},        {"1000000000", true, 1000000000},
        {"1e+30", false, 0},  {"-2147483649", true, -2147483649LL},
    };
    system_setting = temp_dir() + "/settings.json";
    for (const ModemKey& k : MODEM_KEYS) {
        std::vector<Value> cases(std::begin(values), std::end(values));
        // Each key also gets its own bounds: min and max must be accepted and max+1 rejected.
        // int64 keeps INT32_MAX+1 from overflowing.
        cases.push_back({nullptr, true, k.min});
        cases.push_back({nullptr, true, k.max});
        cases.push_back({nullptr, true, int64_t(k.max) + 1});
        for (const Value& v : cases) {
            const std::string json = v.json ? v.json : std::to_string(v.n);
            // Example: smspeermin -1 is not good, so 10 is published with one line. resend_enable
            // 1000000000 is good, so 1 is published.
            const bool good = (v.number && v.n >= k.min && v.n <= k.max) || (k.flag && json == "true");
            reset_state();
            const std::string out = nacti(system_setting, std::string("{\"modem\": {\"") + k.key + "\": " + json + "}}");
            const std::string what = std::string(k.key) + " " + json;
            // resend_enable is published as on or off.
            const int32_t taken = k.flag ? v.n != 0 : int32_t(v.n);
            EXPECT_EQ(k.published(), good ? taken : k.dflt) << what;
            // Exactly one problem line for a rejected value and none for an accepted one.
            EXPECT_EQ(count(out, "settings.json: modem."), good ? 0u : 1u) << what << "\n" << out;
            if (!good) {
                // The line must name the key and the value as written in the JSON, then the
                // default that is used.
                EXPECT_NE(out.find(std::string("settings.json: modem.") + k.key + " " + json + " is no "),
                          std::string::npos)
                    << out;
                EXPECT_NE(out.find(", " + std::to_string(k.dflt) + " is used\n"), std::string::npos) << out;
            }
        }
    }
    // A whole number written as 2.0 is a whole number.
    reset_state();
    nacti(system_setting, R"({"modem": {"smspeermin": 2.0}})");
    EXPECT_EQ(zverejnene().smspeermin, 2);
}

// A re-read of the same file says nothing new; a changed file is judged
// again, and a bad value then keeps the value in use, not the default.
TEST(SmsSettingsReader, ReReadSaysEachProblemOncePerChangeAndKeepsTheLastGoodValue) {
    reset_state();
    system_setting = temp_dir() + "/settings.json";
    SmsSettingsReader reader;
    const auto cti = [&](const std::string& obsah) {
        write_file(system_setting, obsah);
        return capture_stdout([&] { reader.read(); });
    };
    cti(R"({"modem": {"smspeermin": 25, "resend_period1_timeout": 60}})");
    EXPECT_EQ(zverejnene().smspeermin, 25);

    const std::string spatny = R"({"modem": {"smspeermin": -1, "resend_period1_timeout": 60}})";
    std::string out = cti(spatny);
    // A good value was already in use, so the line says that 25 stays rather than naming the
    // default 10.
    EXPECT_EQ(out, vystup("settings.json: modem.smspeermin -1 is no whole number from 0 to 10000, 25 stays in use\n",
                          25));
    // Unchanged content repeats only the summary, with no problem line.
    EXPECT_EQ(cti(spatny), vystup("", 25)) << "the same file again says nothing new";
    EXPECT_EQ(cti(spatny), vystup("", 25));

    // Another key changes: the file is judged again, -1 still keeps 25.
    out = cti(R"({"modem": {"smspeermin": -1, "resend_period1_timeout": 90}})");
    // The changed file repeats the smspeermin line exactly once.
    EXPECT_EQ(count(out, "modem.smspeermin -1"), 1u) << out;
    EXPECT_EQ(zverejnene().smspeermin, 25);
    EXPECT_EQ(zverejnene().p1_timeout, 90);

    // A file that no longer parses keeps every value in use, said once.
    out = cti(R"({"modem": {"smspeermin": 3,)");
    // A parse failure prints the parser's line and one line saying the settings so far stay, and
    // leaves every value as it was.
    EXPECT_EQ(count(out, "Failed to parse settings.json\n"), 1u) << out;
    EXPECT_NE(out.find("settings.json: the settings so far stay in use\n"), std::string::npos) << out;
    EXPECT_EQ(zverejnene().smspeermin, 25);
    EXPECT_EQ(zverejnene().p1_timeout, 90);
    EXPECT_EQ(cti(R"({"modem": {"smspeermin": 3,)"), vystup("", 25));

    // Fixed: taken at once; a removed key returns to its default.
    EXPECT_EQ(cti(R"({"modem": {"smspeermin": 3}})"), vystup("", 3));
    // resend_period1_timeout is no longer in the file, so it returns to 300.
    EXPECT_EQ(zverejnene().p1_timeout, 300);
}

// The first read of a broken file uses the defaults (the service starts), and
// says so once however often the worker reads it.
TEST(SmsSettingsReader, FirstReadOfABadFileUsesTheDefaultsAndSaysSoOnce) {
    reset_state();
    system_setting = temp_dir() + "/settings.json";
    write_file(system_setting, R"({"modem": {"smspeermin": -1}})");
    SmsSettingsReader reader;
    std::string out;
    // The same bad file is read three times: the problem line appears once, the summary three
    // times.
    for (int i = 0; i < 3; i++) out += capture_stdout([&] { reader.read(); });
    EXPECT_EQ(count(out, "settings.json: modem.smspeermin -1 is no whole number from 0 to 10000, 10 is used\n"), 1u)
        << out;
    EXPECT_EQ(count(out, "SMS Setting:  SMS peer minut = 10; \n"), 3u) << out;
    EXPECT_EQ(zverejnene(), VYCHOZI);
}

// Accepts only one or two hour digits with hours 0 to 23, a colon and exactly two minute digits up
// to 59, with nothing around them. The result is minutes since midnight: "7:05" gives 7*60+5=425.
TEST(TimeOfDay, HoursAndMinutes) {
    struct Case {
        const char* text;
        int32_t minutes;  // -1: no time
    } cases[] = {
        {"07:00", 420}, {"7:05", 425}, {"00:00", 0},  {"23:59", 1439}, {"24:00", -1}, {"07:60", -1},
        {"7:5", -1},    {"07:00 ", -1}, {" 07:00", -1}, {"0700", -1},   {"-1:00", -1}, {"07:00:00", -1},
        {"", -1},       {"ab:cd", -1},  {":00", -1},   {"123:00", -1},
    };
    for (const Case& c : cases) {
        int32_t m = -1;
        const bool ok = time_of_day(c.text, m);
        EXPECT_EQ(ok, c.minutes >= 0) << c.text;
        // m is compared only on success, because nothing is expected of it on failure.
        if (ok) {
            EXPECT_EQ(m, c.minutes) << c.text;
        }
    }
}

// The documentation lists every key of the table with the same range, so an
// administrator reads what the service does.
TEST(SettingRanges, EveryKeyIsDocumentedWithItsRange) {
    // Each key's row is found by the cell "| `key` |". The rest of that line must hold "min to
    // max".
    const std::string docs = read_file(std::string(TEST_SOURCE_DIR) + "/docs/configuration.md");
    for (int k = 0; k < SETTING_KEY_COUNT; k++) {
        const SettingRange& r = range_of(static_cast<SettingKey>(k));
        const std::string klic = std::string("| `") + r.key + "` |";
        const size_t radek = docs.find(klic);
        ASSERT_NE(radek, std::string::npos) << r.key;
        // If the row is the last line and has no newline, find gives npos and substr takes the
        // rest of the text.
        const std::string text = docs.substr(radek, docs.find('\n', radek) - radek);
        const std::string rozsah = std::to_string(r.min) + " to " + std::to_string(r.max);
        EXPECT_NE(text.find(rozsah), std::string::npos) << text << "\nlacks " << rozsah;
        // Only for a key whose unset is null must the row also carry the fallback as a cell of its
        // own.
        if (r.unset == nullptr) {
            EXPECT_NE(text.find("| " + std::to_string(r.fallback) + " |"), std::string::npos)
                << text << "\nlacks the default " << r.fallback;
        }
    }
}
