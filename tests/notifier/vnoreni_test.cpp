// Deeply nested JSON from any peer or file is a document that cannot be read,
// never the end of the process.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "knihovny/jsonfce.h"
#include "knihovny/konzole.h"
#include "notifier/control/fcgi.h"
#include "notifier/intake/intake.h"
#include "notifier/project/nastaveni.h"
#include "notifier/sms/prikazy.h"
#include "tests/project/projekt_pomocne.h"
#include "test_services.h"
#include "testutil.h"

// vnorene(n) writes n opening brackets and then n closing ones, so the text nests exactly n levels
// deep; vnorene(3) is "[[[]]]".
static std::string vnorene(size_t hloubka) { return std::string(hloubka, '[') + std::string(hloubka, ']'); }

TEST(Vnoreni, ReaderReportsTooDeepNestingAsAParseFailure) {
    struct Case {
        std::string text;
        bool ok;
        const char* chyby;
    } cases[] = {
        {vnorene(500), true, ""},
        {vnorene(501), false, "* Line 1, Column 501\n  Nested deeper than 500 levels\n"},
        {vnorene(1200), false, "* Line 1, Column 501\n  Nested deeper than 500 levels\n"},
        {vnorene(100000), false, "* Line 1, Column 501\n  Nested deeper than 500 levels\n"},
        {"{\"a\":\n  " + std::string(600, '{'), false, "* Line 2, Column 502\n  Nested deeper than 500 levels\n"},
        // Brackets in strings are text, also after an escaped quote.
        {"[\"\\\"" + std::string(600, '[') + "\"]", true, ""},
        // Closing brackets beyond the opening ones do not hide depth.
        {"]]]]" + vnorene(501), false, "* Line 1, Column 505\n  Nested deeper than 500 levels\n"},
    };
    for (const Case& c : cases) {
        // The root starts as a non-null value, so seeing it null after a failure shows the reader
        // cleared it rather than leaving it untouched.
        Json::Value root(5);
        std::string chyby;
        EXPECT_EQ(json_nacti(c.text, root, chyby), c.ok) << c.text.substr(0, 40);
        if (!c.ok) {
            EXPECT_EQ(chyby, c.chyby);
            EXPECT_TRUE(root.isNull());
        }
    }
}

TEST(Vnoreni, EveryEntryPointPrintsItsFailureLineAndGoesOn) {
    TestServices sluzby;
    // The "d" member wraps the 1200 levels, so the document is 1201 deep, far past the limit
    // wherever it is read.
    const std::string doc = "{\"d\":" + vnorene(1200) + "}";
    ProjektovaSlozka slozka;
    // system_setting is a global that the settings.json case repoints; it is saved here and put
    // back at the end so later tests see the original path.
    const std::string puvodni_nastaveni = system_setting;
    struct Case {
        const char* name;
        std::function<void()> run;
        const char* line;
    } cases[] = {
        {"history answer",
         [&] {
             History historie;
             json_parse(sluzby.services, historie, doc);
         }, "Failed to parse JSON\n"},
        {"modem handler's answer", [&] {
             PendingAcks acks;
             parsuj_sms(sluzby.journal, acks, doc);
         }, "Failed to JSON parse SMS\n"},
        {"control request",
         [&] { vypis() << fcgi_zpracuj(sluzby.services, doc).text << "\n"; },
         "{\"s\":0, \"err\":\"Failed to parse JSON\"}"},
        {"settings.json",
         [&] {
             write_file(slozka.dir + "/settings.json", doc);
             system_setting = slozka.dir + "/settings.json";
             readSMSset();
         },
         "Failed to parse settings.json\n"},
        {"cas.json",
         [&] {
             write_file(cas_list_json, doc);
             readAlarmDefJson();
         },
         "Failed to JSON parse cas.json\n"},
        {"groups.json",
         [&] {
             write_file(group_list_json, doc);
             readGroupJson();
         },
         "Failed to JSON parse groups.json\n"},
        {"users.json",
         [&] {
             write_file(acc_list_json, doc);
             readUserJson();
         },
         "Failed to JSON parse users.json\n"},
        {"setting.json",
         [&] {
             write_file(project_file_json, doc);
             readProjectIdJson();
         },
         "Failed to JSON parse setting.json\n"},
    };
    for (const Case& c : cases) {
        // Each case starts from reset state, so one reader's leftovers cannot change what the next
        // one prints.
        reset_state();
        std::string out = capture_stdout([&] {
            c.run();
            // The flush happens inside the capture so that text buffered by vypis reaches the
            // captured output before capturing ends.
            vypis_flush();
        });
        // A search rather than equality, because a reader may print further detail, such as the
        // reader's own line and column, around its failure line.
        EXPECT_NE(out.find(c.line), std::string::npos) << c.name << ": " << out.substr(0, 300);
    }
    system_setting = puvodni_nastaveni;
}
