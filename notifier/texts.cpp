/*
 * Looks up one of the service's texts by id and language and fills its {n} places with arguments.
 * language_of picks the table column from a code's first two letters, and text_of reads that
 * column and fills the places in one scan from left to right.
 */
#include "texts.h"

#include <array>
#include <cctype>

namespace {

// By TextId, then by Language. The Czech texts go without diacritics: most
// of them are sent by SMS, where one such letter halves what a part holds.
const std::array<std::array<const char*, LANGUAGE_COUNT>, TEXT_COUNT> TEXTS = {{
    {{"still active after the silence", "stale aktivni po skonceni ztiseni"}},
    {{"escalated: not acknowledged for {1} minutes ({2})", "eskalovano: nepotvrzeno {1} minut ({2})"}},
    {{"SMS could not be delivered", "SMS nebylo mozne dorucit"}},
    {{"mail could not be delivered", "e-mail nebylo mozne dorucit"}},
    {{"Tervana health: {1} since {2}", "Tervana stav: {1} od {2}"}},
    {{"Tervana health: {1} ended (since {2})", "Tervana stav: {1} skoncilo (od {2})"}},
    {{"Tervana heartbeat since {1}", "Tervana prehled od {1}"}},
    {{"Alarm {1} shelved until {2}", "Alarm {1} odlozen do {2}"}},
    {{"Alarm {1} unshelved", "Alarm {1} znovu hlasen"}},
    {{"Alarm {1} is not shelved", "Alarm {1} neni odlozen"}},
    {{"Unknown alarm {1}", "Neznamy alarm {1}"}},
    {{"Minutes must be 1 to {1}", "Minuty musi byt 1 az {1}"}},
    {{"Use SHELVE:<id>:<minutes> or UNSHELVE:<id>", "Pouzijte SHELVE:<id>:<minuty> nebo UNSHELVE:<id>"}},
}};

}  // namespace

Language language_of(const std::string& code) {
    std::string two;
    for (size_t i = 0; i < code.size() && i < 2; i++)
        two += static_cast<char>(std::tolower(static_cast<unsigned char>(code[i])));
    // The two letters count only as the whole code or before '-' or '_', so "cs-CZ" is Czech but
    // "css" is English.
    const bool whole = code.size() == 2 || (code.size() > 2 && (code[2] == '-' || code[2] == '_'));
    return whole && (two == "cs" || two == "cz") ? LANGUAGE_CS : LANGUAGE_EN;
}

std::string text_of(TextId id, const std::string& code, const std::vector<std::string>& args) {
    // An id outside the table gives an empty text instead of reading past the array.
    if (id < 0 || id >= TEXT_COUNT) return "";
    const std::string text = TEXTS[static_cast<size_t>(id)][language_of(code)];
    std::string out;
    // Filled in one pass, so an argument holding "{2}" is never filled again.
    for (size_t i = 0; i < text.size(); i++) {
        const size_t end = text.find('}', i);
        // A place is exactly "{d}" with d from 1 to 9 and an argument for it. With one argument,
        // "{2}" and "{10}" are copied as they stand.
        if (text[i] == '{' && end != std::string::npos && end == i + 2 && text[i + 1] >= '1' &&
            text[i + 1] <= '9' && static_cast<size_t>(text[i + 1] - '1') < args.size()) {
            out += args[static_cast<size_t>(text[i + 1] - '1')];
            // Jumps to the '}', so the loop's increment resumes right after the place.
            i = end;
        } else {
            out += text[i];
        }
    }
    return out;
}
