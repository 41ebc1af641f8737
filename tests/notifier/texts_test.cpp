// The catalogue of the service's own texts: by id and language code, English
// for any code it does not know, places filled once.
#include "notifier/texts.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Texts, EachIdInTheLanguageOfTheCode) {
    struct Case {
        TextId id;
        const char* code;
        std::vector<std::string> args;
        const char* text;
    } cases[] = {
        // The markers' English words are fixed: recipients and tests rely on them.
        {TEXT_AFTER_SILENCE, "", {}, "still active after the silence"},
        {TEXT_ESCALATED, "en", {"15", "Operators"}, "escalated: not acknowledged for 15 minutes (Operators)"},
        {TEXT_SMS_FAILED, "de", {}, "SMS could not be delivered"},
        {TEXT_MAIL_FAILED, "", {}, "mail could not be delivered"},
        {TEXT_AFTER_SILENCE, "cs", {}, "stale aktivni po skonceni ztiseni"},
        {TEXT_ESCALATED, "cs", {"15", "Obsluha"}, "eskalovano: nepotvrzeno 15 minut (Obsluha)"},
        // The codes the users file carries, in the forms people write them.
        {TEXT_UNKNOWN_ALARM, "cs", {"499"}, "Neznamy alarm 499"},
        {TEXT_UNKNOWN_ALARM, "CS", {"499"}, "Neznamy alarm 499"},
        {TEXT_UNKNOWN_ALARM, "cs-CZ", {"499"}, "Neznamy alarm 499"},
        {TEXT_UNKNOWN_ALARM, "cs_CZ", {"499"}, "Neznamy alarm 499"},
        {TEXT_UNKNOWN_ALARM, "cz", {"499"}, "Neznamy alarm 499"},
        {TEXT_UNKNOWN_ALARM, "CZ", {"499"}, "Neznamy alarm 499"},
        // Anything else is English: other languages, empty, look-alikes.
        {TEXT_UNKNOWN_ALARM, "de", {"499"}, "Unknown alarm 499"},
        {TEXT_UNKNOWN_ALARM, "", {"499"}, "Unknown alarm 499"},
        {TEXT_UNKNOWN_ALARM, "c", {"499"}, "Unknown alarm 499"},
        {TEXT_UNKNOWN_ALARM, "csb", {"499"}, "Unknown alarm 499"},
        {TEXT_UNKNOWN_ALARM, "xx-cs", {"499"}, "Unknown alarm 499"},
        {TEXT_SHELVED, "", {"17", "14:05 18.12."}, "Alarm 17 shelved until 14:05 18.12."},
        {TEXT_SHELVED, "cs", {"17", "14:05 18.12."}, "Alarm 17 odlozen do 14:05 18.12."},
        {TEXT_UNSHELVED, "", {"17"}, "Alarm 17 unshelved"},
        {TEXT_NOT_SHELVED, "", {"17"}, "Alarm 17 is not shelved"},
        {TEXT_BAD_MINUTES, "", {"10080"}, "Minutes must be 1 to 10080"},
        {TEXT_BAD_MINUTES, "cs", {"10080"}, "Minuty musi byt 1 az 10080"},
        {TEXT_HEALTH_SINCE, "", {"mail delivery failing", "2026-12-18 02:00:00"},
         "Tervana health: mail delivery failing since 2026-12-18 02:00:00"},
        {TEXT_HEALTH_ENDED, "", {"mail delivery failing", "2026-12-18 02:00:00"},
         "Tervana health: mail delivery failing ended (since 2026-12-18 02:00:00)"},
        // Places: each filled once (an argument holding a place stays as it
        // is), one without an argument left standing.
        {TEXT_ESCALATED, "", {"{2}", "G"}, "escalated: not acknowledged for {2} minutes (G)"},
        {TEXT_ESCALATED, "", {"5"}, "escalated: not acknowledged for 5 minutes ({2})"},
    };
    for (const Case& c : cases) EXPECT_EQ(text_of(c.id, c.code, c.args), c.text) << c.id << " " << c.code;
}

TEST(Texts, EveryIdHasAnEnglishAndACzechTextThatFitsAnSms) {
    for (int id = 0; id < TEXT_COUNT; id++) {
        const std::string en = text_of(static_cast<TextId>(id), "en");
        const std::string cs = text_of(static_cast<TextId>(id), "cs");
        EXPECT_FALSE(en.empty()) << id;
        EXPECT_FALSE(cs.empty()) << id;
        EXPECT_NE(en, cs) << id;
        // GSM-7 without diacritics: one SMS part holds 160 of them.
        for (char ch : cs) EXPECT_EQ(static_cast<unsigned char>(ch) & 0x80, 0) << id << ": " << cs;
    }
    EXPECT_EQ(text_of(TEXT_COUNT, ""), "");
}

}  // namespace
