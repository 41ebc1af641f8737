#include "notifier/project/nastaveni.h"

#include <gtest/gtest.h>

#include "knihovny/jsonfce.h"
#include "notifier/tervana.h"
#include "testutil.h"

namespace {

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
    std::lock_guard<std::mutex> lock(data_mutex);
    return {smspeermin, resend_enable,          resend_period1_timeout, resend_period1_quantity,
            resend_period2_timeout, resend_period2_quantity, resend_max_quantity};
}

const Hodnoty VYCHOZI = {10, 0, 300, 5, 3600, 5, 10};

std::string vystup(const std::string& mezi, int smspeermin) {
    return "Nacitam settings.json\n" + mezi + "SMS Setting:  SMS peer minut = " + std::to_string(smspeermin) +
           "; \n";
}

std::string nacti(const std::string& soubor, const std::string& obsah) {
    write_file(soubor, obsah);
    return capture_stdout([] { readSMSset(); });
}

}  // namespace

TEST(ReadSMSset, TakesTheModemSection) {
    const std::string chyba = "settings.json: chybny typ hodnoty, plati vychozi: ";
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
         chyba + "modem.smspeermin, modem.resend_period1_quantity, modem.resend_period2_timeout\n"},
        {"[1]", VYCHOZI, chyba + "modem\n"},
        {R"({"modem": "x"})", VYCHOZI, chyba + "modem\n"},
    };
    std::string soubor = temp_dir() + "/settings.json";
    for (const Case& c : cases) {
        reset_state();
        system_setting = soubor;
        std::string out = nacti(soubor, c.soubor);
        EXPECT_EQ(zverejnene(), c.ocekavane) << c.soubor;
        EXPECT_EQ(out, vystup(c.radek, c.ocekavane.smspeermin)) << c.soubor;
    }
}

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
    ASSERT_FALSE(json_nacti("", nic, chyby));
    std::string out = capture_stdout([] { readSMSset(); });
    EXPECT_EQ(out, vystup("Failed to parse settings.json\n" + chyby + "\n", 10));
    EXPECT_EQ(zverejnene(), VYCHOZI);
}
