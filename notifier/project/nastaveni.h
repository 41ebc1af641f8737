// The whole-number settings of the system settings file (`system_setting`,
// section "modem") and of the service configuration file, with the range each
// may take, and the reader of the SMS and re-send settings.
//
// One table serves the readers and the check command (-T) alike, so the two
// never disagree about what a good value is.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

enum SettingKey {
    // settings.json, section "modem"
    KEY_SMSPEERMIN,
    KEY_RESEND_ENABLE,
    KEY_RESEND_PERIOD1_TIMEOUT,
    KEY_RESEND_PERIOD1_QUANTITY,
    KEY_RESEND_PERIOD2_TIMEOUT,
    KEY_RESEND_PERIOD2_QUANTITY,
    // tervana.conf
    KEY_HTTPS_PORT,
    KEY_CATCHUP_SECONDS,
    KEY_JOURNAL_DAYS,
    KEY_HEALTH_AFTER,
    KEY_HEALTH_GROUP,
    KEY_MAIL_SENDERS,
    KEY_FLOOD_MAIL,
    KEY_FLOOD_SMS,
    KEY_FUTURE_SLACK,
    KEY_HISTORY_OVERLAP,
    KEY_SILENCE_MAX_MINUTES,
    KEY_DISABLED_WARN_AFTER,
    SETTING_KEY_COUNT
};

struct SettingRange {
    const char* file;   // "settings.json" or "tervana.conf"
    const char* key;    // as written in the file
    int64_t min, max;   // the values that make sense, both included
    int64_t fallback;   // used when the key is missing, or bad at start-up
    bool flag;          // true and false are taken as well (as 1 and 0)
    const char* unset;  // what `fallback` means when it is no value of the range (or nullptr)
};

const SettingRange& range_of(SettingKey key);

// The setting's value in a JSON document: true with the number in `out` when
// `v` is a whole number in range (or a flag where the key takes one). Null
// is not judged here: a missing key is no problem.
bool setting_from_json(const SettingRange& r, const Json::Value& v, int64_t& out);

// The same for the text of a key-value file: only plain decimal digits with an
// optional minus sign, nothing before or after.
bool setting_from_text(const SettingRange& r, const std::string& text, int64_t& out);

// The one console line of a bad value: the file, the key, the value as
// written, the range, and what is used instead: `used` is the default at
// start-up, the value so far at a re-read (`kept`).
std::string setting_problem(const SettingRange& r, const std::string& shown, int64_t used,
                            bool kept);

// "HH:MM" (H:MM too) as minutes after midnight; false for anything else.
bool time_of_day(const std::string& text, int32_t& minutes);

// The SMS and re-send settings as the SMS worker uses them.
struct SmsSettings {
    int32_t smspeermin = 10;
    int32_t resend_enable = 0;
    int32_t period1_timeout = 300;
    int32_t period1_quantity = 5;
    int32_t period2_timeout = 3600;
    int32_t period2_quantity = 5;
};

// Reads the settings file again and again (the SMS worker, once a pass) and
// publishes smspeermin, resend_enable, the two re-send periods and
// resend_max_quantity (period 1 count + period 2 count) together under
// data_mutex. A key that is missing takes its default, so a key removed from
// the file returns to it. A bad value, or a file that does not parse, gives
// its problem line once per change of the file: the first read uses the
// default, a later one keeps the value in use. Not thread-safe: one owner.
class SmsSettingsReader {
  public:
    // Reads `system_setting`, publishes the values and writes its console
    // lines; flushes them.
    void read();

  private:
    bool read_before_ = false;
    std::string last_text_;  // the file as last read; the same text again says nothing new
    SmsSettings in_use_;
};

// One read with a reader of its own: the defaults stand for what is bad.
void readSMSset();
