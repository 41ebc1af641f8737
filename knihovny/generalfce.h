// General helpers shared by the service: the key-value file reader, the list
// splitter, lenient number reading, sleeping and the clock.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

// Reads a "key value" settings file into `mapa` (entries are added or
// overwritten, never removed). Returns 1 when the whole file was read, 0 when
// it could not be opened or a line had no key.
int ParamNacti(const std::string& path, std::map<std::string, std::string>& mapa);

// Splits `text` at every character of `delimiters`. Runs of delimiters count
// as one separator; no piece is ever empty; pieces are not trimmed.
std::vector<std::string> txt2vector(const std::string& text, const std::string& delimiters);

// Lenient decimal reading: optional white space and sign, then digits up to the
// first other character. No leading digits gives 0. Saturates instead of
// overflowing.
long long cti_cislo(const std::string& text);

// One sleep of the given length; a signal cuts it short and it is not resumed.
void MySleep(long seconds, long nanoseconds);

// Current time in whole seconds. Everything that schedules by the clock reads
// it through here so tests can move time by replacing `hodiny` before any
// thread starts.
extern time_t (*hodiny)();
inline time_t ted() { return hodiny(); }

// Current time in microseconds since the epoch, for the timing that needs
// more than whole seconds. Read through the replaceable `hodiny_us`
// (gettimeofday by default) for the same reason as `hodiny`.
extern void (*hodiny_us)(struct timeval*);
inline long long ted_us() {
    struct timeval t;
    hodiny_us(&t);
    return t.tv_sec * 1000000LL + t.tv_usec;
}

// cti_cislo clamped to the range of a 32-bit int.
int cti_int(const std::string& text);

// Shortens `text` to at most `max` bytes; a cut never splits a UTF-8
// character (it moves back to the start of the incomplete one, at most three
// bytes).
std::string utf8_cut(const std::string& text, size_t max);

// The character that starts at text[i] (i < text.size()) and its length in
// bytes. A byte that starts no valid UTF-8 sequence (also an overlong form, a
// surrogate or a code point above U+10FFFF, or one cut off by the end) stands
// alone: U+FFFD with length 1, so a valid U+FFFD is told apart by its length 3.
uint32_t utf8_char(const std::string& text, size_t i, size_t& length);

// Decodes a URL query string byte by byte: "+" becomes a blank, "%" with two
// hexadecimal digits (either case) becomes that byte. A "%" without two hex
// digits after it is dropped together with the one character that follows
// it (a "%" at the very end is dropped); every other byte is copied.
std::string urldecode(const std::string& text);

// Encodes a value for a URL query string or form body: letters, digits and
// "-._~" stay, every other byte becomes "%" and two upper-case hexadecimal
// digits (a blank "%20", "&" "%26").
std::string urlencode(const std::string& text);

// t in local time in the 24-character form "Tue Dec 16 13:00:00 2025".
std::string cas_asctime(time_t t);
