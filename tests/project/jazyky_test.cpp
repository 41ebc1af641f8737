/*
 * Tests getTextForLangs, which for an alarm id and a language key picks the translated device,
 * message and area texts and falls back to the base text of each. The first test fills
 * alarm_def_map directly through definice. The second loads the translations from cas.json through
 * nacti_projekt.
 */
#include <gtest/gtest.h>

#include "notifier/project/projekt.h"
#include "projekt_pomocne.h"

namespace {

// Id 17 covers a matching translation with empty text, an empty language key and two languages. Id
// -4 covers a negative id and a key listed twice.
void definice() {
    _alarm_def d;
    d.id = 17;
    d.device = "Cerpadlo";
    d.area = "Hala";
    d.message = "Porucha";
    d.deviceLangs = {{"en", ""}};  // matches, but has no text
    d.areaLangs = {{"", "Bez klice"}, {"en", "Hall"}};
    d.messageLangs = {{"de", "Storung"}, {"en", "Fault"}};
    alarm_def_map[17] = d;

    _alarm_def z;
    z.id = -4;
    z.device = "Ventil";
    z.area = "Sklep";
    z.message = "Uniklo";
    z.messageLangs = {{"cs", "Prvni"}, {"cs", "Druhy"}};
    alarm_def_map[-4] = z;
}

}  // namespace

// Keys match as exact strings, with no case folding and no trimming. An empty translation falls
// back to the base text. Of two entries with the same key the last one wins. Unknown ids give
// three empty texts.
TEST(GetTextForLangs, ChoosesTranslationOrBaseText) {
    struct Case {
        int id;
        const char* lang;
        const char* device;
        const char* message;
        const char* area;
    } cases[] = {
        {17, "en", "Cerpadlo", "Fault", "Hall"},
        {17, "de", "Cerpadlo", "Storung", "Hala"},
        {17, "EN", "Cerpadlo", "Porucha", "Hala"},       // case-sensitive
        {17, "en ", "Cerpadlo", "Porucha", "Hala"},      // no trimming
        {17, "", "Cerpadlo", "Porucha", "Bez klice"},    // an empty key matches an empty lang
        {17, "default", "Cerpadlo", "Porucha", "Hala"},  // no reserved key
        {-4, "cs", "Ventil", "Druhy", "Sklep"},          // the last match wins
        {-4, "", "Ventil", "Uniklo", "Sklep"},
        {99, "en", "", "", ""},
        {-99, "", "", "", ""},
    };
    reset_state();
    definice();
    for (const Case& c : cases) {
        _langs t = getTextForLangs(c.id, c.lang);
        EXPECT_EQ(t.deviceLangs, c.device) << c.id << " " << c.lang;
        EXPECT_EQ(t.messageLangs, c.message) << c.id << " " << c.lang;
        EXPECT_EQ(t.areaLangs, c.area) << c.id << " " << c.lang;
    }
    // The map still holds two entries, so looking up an unknown id does not insert one.
    EXPECT_EQ(alarm_def_map.size(), 2u);  // unknown ids added nothing
}

// The messageLangs and deviceLangs objects of cas.json become the translations. The area has none,
// so it falls back to its base text.
TEST(GetTextForLangs, UsesTranslationsLoadedFromCasJson) {
    reset_state();
    ProjektovaSlozka slozka;
    const std::string& dir = slozka.dir;
    write_file(dir + "/cas.json",
               R"([{"id": 5, "message": "Pozar", "device": "Cidlo", "area": "Sal",
                    "messageLangs": {"en": "Fire", "de": "Feuer"}, "deviceLangs": {"de": "Melder"}}])");
    capture_stdout(nacti_projekt);
    _langs en = getTextForLangs(5, "en");
    _langs de = getTextForLangs(5, "de");
    EXPECT_EQ(en.messageLangs, "Fire");
    EXPECT_EQ(en.deviceLangs, "Cidlo");
    EXPECT_EQ(de.messageLangs, "Feuer");
    EXPECT_EQ(de.deviceLangs, "Melder");
    EXPECT_EQ(de.areaLangs, "Sal");
}
