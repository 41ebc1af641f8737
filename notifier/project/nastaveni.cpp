/*
 * Holds one table of ranges for the whole-number settings of the two configuration files, and the
 * checks built on it. setting_from_json and setting_from_text turn a value into a number and test
 * it against its range; setting_problem words the console line for a refused value.
 * SmsSettingsReader::read loads the settings file and rebuilds the SMS values through
 * from_document only when the text changed since its last read. publish then copies those values
 * into the shared globals under data_mutex. time_of_day parses clock times.
 */
#include "nastaveni.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "../../knihovny/generalfce.h"
#include "../../knihovny/jsonfce.h"
#include "../../knihovny/konzole.h"
#include "../tervana.h"

namespace {

const int64_t WEEK = 7 * 24 * 3600;
// 366 days gives 31622400 seconds, so silenceMaxMinutes may reach 527040.
const int64_t YEAR = 366 * 24 * 3600;

// In the order of SettingKey.
// clang-format off
const SettingRange RANGES[] = {
    // file           key                        min  max        default  flag   meaning of the default
    {"settings.json", "smspeermin",              0,   10000,     10,      false, nullptr},
    {"settings.json", "resend_enable",           0,   INT32_MAX, 0,       true,  nullptr},
    {"settings.json", "resend_period1_timeout",  1,   WEEK,      300,     false, nullptr},
    {"settings.json", "resend_period1_quantity", 0,   100,       5,       false, nullptr},
    {"settings.json", "resend_period2_timeout",  1,   WEEK,      3600,    false, nullptr},
    {"settings.json", "resend_period2_quantity", 0,   100,       5,       false, nullptr},
    {"tervana.conf",  "https_port",              1,   65535,     443,     false, nullptr},
    {"tervana.conf",  "catchupSeconds",          0,   WEEK,      3600,    false, nullptr},
    {"tervana.conf",  "journalDays",             1,   3650,      90,      false, nullptr},
    {"tervana.conf",  "healthAfter",             1,   86400,     180,     false, nullptr},
    {"tervana.conf",  "healthGroup",             0,   OBSLUHOVANE_SKUPINY - 1, -1, false,
     "health notices go to nobody"},
    {"tervana.conf",  "mailSenders",             1,   32,        4,       false, nullptr},
    {"tervana.conf",  "floodMail",               0,   10000,     20,      false, nullptr},
    {"tervana.conf",  "floodSms",                0,   10000,     10,      false, nullptr},
    {"tervana.conf",  "futureSlack",             10,  86400,     300,     false, nullptr},
    {"tervana.conf",  "historyOverlap",          0,   3600,      10,      false, nullptr},
    {"tervana.conf",  "silenceMaxMinutes",       1,   YEAR / 60, 10080,   false, nullptr},
    {"tervana.conf",  "disabledWarnAfter",       10,  YEAR,      14400,   false, nullptr},
};
// clang-format on
static_assert(sizeof(RANGES) / sizeof(RANGES[0]) == SETTING_KEY_COUNT, "one range for each SettingKey");

bool in_range(const SettingRange& r, int64_t v) { return v >= r.min && v <= r.max; }

// A value as the file shows it, cut short so that one line stays one line.
std::string shown_json(const Json::Value& v) {
    // An empty indentation writes the value on one line; text over 40 bytes is cut and given a
    // trailing "...".
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    std::string text = Json::writeString(w, v);
    return text.size() > 40 ? utf8_cut(text, 37) + "..." : text;
}

void publish(const SmsSettings& n) {
    MutexLock lock(data_mutex);
    smspeermin = n.smspeermin;
    // Any nonzero value, up to INT32_MAX, switches re-sending on.
    resend_enable = n.resend_enable != 0;
    resend_period1_timeout = n.period1_timeout;
    resend_period1_quantity = n.period1_quantity;
    resend_period2_timeout = n.period2_timeout;
    resend_period2_quantity = n.period2_quantity;
    resend_max_quantity = n.period1_quantity + n.period2_quantity;  // at most 200: no overflow
}

// Each key of "modem" with the field it sets.
struct ModemKey {
    SettingKey key;
    // A pointer to member lets from_document set the six fields in one loop.
    int32_t SmsSettings::*field;
};
const ModemKey MODEM_KEYS[] = {
    {KEY_SMSPEERMIN, &SmsSettings::smspeermin},
    {KEY_RESEND_ENABLE, &SmsSettings::resend_enable},
    {KEY_RESEND_PERIOD1_TIMEOUT, &SmsSettings::period1_timeout},
    {KEY_RESEND_PERIOD1_QUANTITY, &SmsSettings::period1_quantity},
    {KEY_RESEND_PERIOD2_TIMEOUT, &SmsSettings::period2_timeout},
    {KEY_RESEND_PERIOD2_QUANTITY, &SmsSettings::period2_quantity},
};

// The values of a parsed document: what is missing takes the default, what is
// bad takes `so_far` (the defaults at the first read) and gives its line.
SmsSettings from_document(const Json::Value& root, const SmsSettings& so_far, bool kept) {
    // n starts from the struct defaults, which equal the table fallbacks, so a key missing at a
    // re-read also returns to its default.
    SmsSettings n;
    const Json::Value& modem = j_clen(root, "modem");
    // A null document or a missing "modem" section passes this check and leaves every key at its
    // default.
    if ((!root.isNull() && !root.isObject()) || (!modem.isNull() && !modem.isObject())) {
        vypis_problem(std::string("settings.json: ") + (root.isObject() ? "\"modem\"" : "the top level") +
                      " is not an object, " + (kept ? "the settings so far stay in use" : "the defaults are used"));
        // At a re-read the whole previous set is kept; at the first read the defaults are used.
        return kept ? so_far : n;
    }
    for (const ModemKey& k : MODEM_KEYS) {
        const SettingRange& r = range_of(k.key);
        const Json::Value& v = j_clen(modem, r.key);
        if (v.isNull()) continue;
        int64_t value;
        if (setting_from_json(r, v, value)) {
            // Every modem range lies within int32_t, so the cast keeps the value.
            n.*k.field = static_cast<int32_t>(value);
        } else {
            // A bad value keeps that one field's previous value at a re-read, or takes the table
            // fallback at the first read.
            n.*k.field = kept ? so_far.*k.field : static_cast<int32_t>(r.fallback);
            vypis_problem(setting_problem(r, shown_json(v), n.*k.field, kept));
        }
    }
    return n;
}

}  // namespace

// Indexed by the enum; the static_assert above ties the table length to SETTING_KEY_COUNT.
const SettingRange& range_of(SettingKey key) { return RANGES[key]; }

bool setting_from_json(const SettingRange& r, const Json::Value& v, int64_t& out) {
    // true gives 1 and false gives 0, accepted only for flag keys.
    if (v.isBool()) {
        out = v.asBool() ? 1 : 0;
        return r.flag;
    }
    // A real number counts when it is whole (2.0); 1.5 and 1e30 do not.
    if (!v.isInt64()) return false;
    out = v.asInt64();
    return in_range(r, out);
}

bool setting_from_text(const SettingRange& r, const std::string& text, int64_t& out) {
    // A leading minus is allowed; a plus sign or spaces make the text fail.
    const size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
    // The text is refused when it is empty, is a lone "-", or holds any non-digit after the sign,
    // as in "5 " or "1e3".
    if (text.size() == start || text.find_first_not_of("0123456789", start) != std::string::npos) return false;
    // errno is cleared so an out-of-range text, which strtoll clamps and flags with ERANGE, is
    // refused.
    errno = 0;
    out = strtoll(text.c_str(), nullptr, 10);
    return errno == 0 && in_range(r, out);
}

std::string setting_problem(const SettingRange& r, const std::string& shown, int64_t used, bool kept) {
    std::ostringstream s;
    const bool modem = std::string(r.file) == "settings.json";
    s << r.file << ": " << (modem ? "modem." : "") << r.key << " " << shown;
    if (r.flag)
        s << " is no flag (true, false or a whole number from " << r.min << ")";
    else
        s << " is no whole number from " << r.min << " to " << r.max;
    // Example: healthGroup's fallback -1 lies below its minimum 0, so the line ends "health
    // notices go to nobody" rather than "-1 is used".
    if (kept)
        s << ", " << used << " stays in use";
    else if (r.unset && used == r.fallback && !in_range(r, used))
        s << ", " << r.unset;
    else
        s << ", " << used << " is used";
    return s.str();
}

bool time_of_day(const std::string& text, int32_t& minutes) {
    const size_t dvojtecka = text.find(':');
    // No colon makes find return npos, which fails the bound. Exactly two digits must follow the
    // colon: "9:05" and "09:05" pass, "9:5" fails.
    if (dvojtecka < 1 || dvojtecka > 2 || text.size() != dvojtecka + 3) return false;
    if (text.find_first_not_of("0123456789:") != std::string::npos || text.find(':', dvojtecka + 1) != std::string::npos)
        return false;
    const int h = atoi(text.substr(0, dvojtecka).c_str());
    const int m = atoi(text.substr(dvojtecka + 1).c_str());
    // "24:00" and "12:60" are refused; "23:59" gives 1439.
    if (h > 23 || m > 59) return false;
    minutes = h * 60 + m;
    return true;
}

void SmsSettingsReader::read() {
    vypis() << "Nacitam settings.json\n";
    std::ifstream f(system_setting, std::ios::binary);
    std::ostringstream obsah;
    // A file that cannot be opened reads as empty text.
    if (f) obsah << f.rdbuf();
    std::string text = obsah.str();
    // The same file again: the same values, and its problems were said.
    if (!read_before_ || text != last_text_) {
        Json::Value root;
        std::string chyby;
        if (json_nacti(text, root, chyby)) {
            in_use_ = from_document(root, in_use_, read_before_);
        } else if (read_before_) {
            // The newline puts the closing line on a line of its own.
            if (!chyby.empty() && chyby.back() != '\n') chyby += "\n";
            vypis_problem("Failed to parse settings.json\n" + chyby + "settings.json: the settings so far stay in use");
        } else {
            vypis_problem("Failed to parse settings.json\n" + chyby);
        }
        // The text is remembered even when it fails to parse, so the same broken file is not
        // reported twice.
        last_text_.swap(text);
        read_before_ = true;
    }
    // The values are published on every call, changed or not.
    publish(in_use_);
    vypis() << "SMS Setting:  SMS peer minut = " << in_use_.smspeermin << "; \n";
    vypis_flush();
}

void readSMSset() {
    // A fresh reader counts as a first read, so bad values take the defaults and every problem is
    // reported.
    SmsSettingsReader reader;
    reader.read();
}
