/*
 * Tests the general helpers: reading a key-value config file, splitting text at delimiters,
 * lenient number parsing, and cutting and decoding UTF-8. Most tests walk a table of cases and
 * stream the case name or input into each expectation, so a failure names its row. The config
 * tests write real files into a temporary directory and capture standard output, so that what the
 * reader prints is checked along with what it stores.
 */
#include "knihovny/generalfce.h"

#include <gtest/gtest.h>

#include <climits>

#include "testutil.h"

using Mapa = std::map<std::string, std::string>;

TEST(ParamNacti, ReadsTheLineFormat) {
    struct Case {
        const char* name;
        std::string file;
        Mapa expected;
    } cases[] = {
        {"key and path", "pFolder /opt/project\n", {{"pFolder", "/opt/project"}}},
        {"value keeps its spaces", "k  two words \n", {{"k", " two words "}}},
        {"key alone", "alone\nspaced \n", {{"alone", ""}, {"spaced", ""}}},
        {"no equals syntax", "key=value\n", {{"key=value", ""}}},
        {"ignored lines", "#c x\n$d y\n e z\n\nk v\n", {{"k", "v"}}},
        {"tab is no separator", "\tk v\n", {{"\tk", "v"}}},
        {"last line without line feed is lost", "a 1\nb 2", {{"a", "1"}}},
        {"CR LF reads as LF", "a 1\r\nb 2\r\n", {{"a", "1"}, {"b", "2"}}},
        {"later line wins", "a 1\na 2\n", {{"a", "2"}}},
    };
    // One directory serves every case, and each case overwrites the same f.conf before it is read.
    std::string dir = temp_dir();
    for (const Case& c : cases) {
        write_file(dir + "/f.conf", c.file);
        Mapa m;
        int rc = 0;
        // The call runs inside the capture lambda so anything it prints is caught, and rc is
        // passed out by reference because the lambda returns nothing.
        std::string out = capture_stdout([&] { rc = ParamNacti(dir + "/f.conf", m); });
        EXPECT_EQ(rc, 1) << c.name;
        EXPECT_EQ(m, c.expected) << c.name;
        EXPECT_EQ(out, "") << c.name;
    }
}

// The file name is read from the map that also receives the results, and the map still holds just
// its two presets afterwards, so a failed open adds nothing and drops nothing.
TEST(ParamNacti, KeepsPresetsAndReportsFailures) {
    std::string dir = temp_dir();
    Mapa m{{"config", dir + "/missing"}, {"projectID", "0"}};
    std::string out = capture_stdout([&] { EXPECT_EQ(ParamNacti(m["config"], m), 0); });
    EXPECT_EQ(out, "Nelze otevrit konfiguracni soubor\n");
    EXPECT_EQ(m.size(), 2u);

    // A line that starts with a zero byte has no key: reading stops there.
    write_file(dir + "/zero.conf", std::string("a 1\n\0x 2\nb 3\n", 12));
    // Only "a", read before the zero byte, joins the preset; "b" after it is never reached. Unlike
    // the open failure, this message ends without a line feed.
    Mapa z{{"projectID", "0"}};
    out = capture_stdout([&] { EXPECT_EQ(ParamNacti(dir + "/zero.conf", z), 0); });
    EXPECT_EQ(out, "Chybny konfiguracni soubor");
    EXPECT_EQ(z, (Mapa{{"a", "1"}, {"projectID", "0"}}));
}

TEST(Txt2vector, SplitsAtRunsOfDelimiters) {
    using V = std::vector<std::string>;
    struct Case {
        std::string text, delims;
        V expected;
    } cases[] = {
        {"a;b;c", ";", {"a", "b", "c"}},
        {";;a;;b;;", ";", {"a", "b"}},
        {" a ; b ", ";", {" a ", " b "}},
        {"", ";", {}},
        {";;;", ";", {}},
        {"ACK::12", ":", {"ACK", "12"}},
        {"a;b:c", ";:", {"a", "b", "c"}},
    };
    // A run of delimiters counts as one and edge runs give no empty items, so ";;a;;b;;" yields
    // two items. Every character of delims splits, and the spaces around items are kept.
    for (const Case& c : cases) EXPECT_EQ(txt2vector(c.text, c.delims), c.expected) << c.text;
}

TEST(CtiCislo, IsLenient) {
    struct Case {
        const char* text;
        long long expected;
    } cases[] = {
        {"42", 42}, {"0042", 42}, {"  -3", -3}, {"+7x", 7}, {"abc", 0}, {"", 0},
        {"12.5", 12}, {"- 3", 0}, {"99999999999999999999999", LLONG_MAX},
    };
    // Parsing stops at the first non-digit, so "12.5" gives 12 and "+7x" gives 7, while text with
    // no leading digits gives 0. A value past the range clamps to LLONG_MAX.
    for (const Case& c : cases) EXPECT_EQ(cti_cislo(c.text), c.expected) << c.text;
    // cti_int clamps to the int range in both directions rather than wrapping.
    EXPECT_EQ(cti_int("99999999999"), INT_MAX);
    EXPECT_EQ(cti_int("-99999999999"), INT_MIN);
}

TEST(Utf8Cut, NeverSplitsACharacter) {
    struct Case {
        std::string text;
        size_t max;
        std::string expected;
    } cases[] = {
        {"abcdef", 4, "abcd"},
        {"abc", 10, "abc"},
        {"a\xC5\xBE" "b", 2, "a"},               // 2-byte character split after its lead byte
        {"a\xC5\xBE" "b", 3, "a\xC5\xBE"},       // cut right after the character
        {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},  // 3-byte character split in its middle
        {"\xF0\x9F\x92\xA7x", 3, ""},              // 4-byte character at the start
        // Invalid UTF-8: a run of continuation bytes costs at most three.
        {std::string(1000, '\x80'), 998, std::string(995, '\x80')},
        {"ab\x80\x80\x80\x80\x80", 6, "ab\x80"},
    };
    // max counts bytes, and a cut that lands inside a character drops the whole character. With
    // invalid input the cut gives up at most three bytes: 998 continuation bytes become 995.
    for (const Case& c : cases) EXPECT_EQ(utf8_cut(c.text, c.max), c.expected) << c.text << " " << c.max;
}

TEST(Utf8Char, DecodesValidCharactersAndRejectsEveryInvalidForm) {
    struct Case {
        std::string text;
        size_t at;
        uint32_t code;
        size_t length;
    } cases[] = {
        {"A", 0, 'A', 1},
        {"x\xC5\xBE", 1, 0x17E, 2},                   // 2 bytes
        {"\xE2\x82\xAC", 0, 0x20AC, 3},               // 3 bytes
        {"\xF0\x9F\x92\xA7", 0, 0x1F4A7, 4},          // 4 bytes
        {"\xEF\xBF\xBD", 0, 0xFFFD, 3},               // a real U+FFFD keeps its length
        {"\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4},         // the last code point
        {"\xED\x9F\xBF", 0, 0xD7FF, 3},               // just below the surrogates
        {"\x80", 0, 0xFFFD, 1},                       // a continuation byte alone
        {"\xC0\xAF", 0, 0xFFFD, 1},                   // overlong, 2 bytes
        {"\xC1\xBF", 0, 0xFFFD, 1},
        {"\xE0\x9F\xBF", 0, 0xFFFD, 1},               // overlong, 3 bytes
        {"\xF0\x8F\xBF\xBF", 0, 0xFFFD, 1},           // overlong, 4 bytes
        {"\xED\xA0\x80", 0, 0xFFFD, 1},               // a surrogate
        {"\xF4\x90\x80\x80", 0, 0xFFFD, 1},           // above U+10FFFF
        {"\xF5\x80\x80\x80", 0, 0xFFFD, 1},
        {"\xFF", 0, 0xFFFD, 1},
        {"\xE2\x82", 0, 0xFFFD, 1},                   // cut off by the end
        {"\xE2\x82\xACx", 1, 0xFFFD, 1},              // started in the middle
        {"\xE2(\xAC", 0, 0xFFFD, 1},                  // a continuation byte missing
        {"\xF0\x9F\x92", 0, 0xFFFD, 1},
    };
    for (const Case& c : cases) {
        // Starting at 99 makes a call that never sets length fail the check. Every invalid form
        // returns 0xFFFD with length 1, while a genuine U+FFFD reports 3.
        size_t length = 99;
        EXPECT_EQ(utf8_char(c.text, c.at, length), c.code) << testing::PrintToString(c.text) << " " << c.at;
        EXPECT_EQ(length, c.length) << testing::PrintToString(c.text) << " " << c.at;
    }
}
