/*
 * Reads settings files, splits and parses text, handles UTF-8 and URL encoding, and supplies the
 * replaceable clock. Clock reads go through the function pointers hodiny and hodiny_us, which
 * start at the system clock. ParamNacti builds each line byte by byte and stores its key and value
 * in the caller's map. The other helpers work only on their arguments and share no state.
 */
#include "generalfce.h"

#include <cctype>
#include <climits>
#include <cstdio>

#include "konzole.h"

static time_t systemove_hodiny() { return time(nullptr); }
time_t (*hodiny)() = systemove_hodiny;

static void systemove_hodiny_us(struct timeval* t) { gettimeofday(t, nullptr); }
void (*hodiny_us)(struct timeval*) = systemove_hodiny_us;

int ParamNacti(const std::string& path, std::map<std::string, std::string>& mapa) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        vypis() << "Nelze otevrit konfiguracni soubor\n";
        vypis_flush();
        return 0;
    }
    std::string radek;
    int c;
    while ((c = fgetc(f)) != EOF) {
        // Carriage returns are dropped wherever they appear, so CRLF files read like LF files.
        if (c == '\r') continue;
        if (c != '\n') {
            radek += static_cast<char>(c);
            continue;
        }
        bool nastaveni = !radek.empty() && radek[0] != '#' && radek[0] != '$' && radek[0] != ' ';
        if (nastaveni) {
            // The key runs to the first blank and the value is everything after it, blanks
            // included: "port 80 81" gives key "port", value "80 81"; a line with no blank gets an
            // empty value.
            size_t mezera = radek.find(' ');
            std::string klic = radek.substr(0, mezera);
            // A key is read as a C string, so a line that starts with a zero
            // byte has none.
            klic = klic.substr(0, klic.find('\0'));
            if (klic.empty()) {
                vypis() << "Chybny konfiguracni soubor";
                vypis_flush();
                fclose(f);
                return 0;
            }
            mapa[klic] = mezera == std::string::npos ? std::string() : radek.substr(mezera + 1);
        }
        radek.clear();
    }
    fclose(f);
    return 1;
}

std::vector<std::string> txt2vector(const std::string& text, const std::string& delimiters) {
    std::vector<std::string> kusy;
    // Example: ",a,,b," with delimiter "," gives "a" and "b"; when find_first_of returns npos the
    // substr runs to the end, and the next search from npos gives npos, which ends the loop.
    size_t zacatek = text.find_first_not_of(delimiters);
    while (zacatek != std::string::npos) {
        size_t konec = text.find_first_of(delimiters, zacatek);
        kusy.push_back(text.substr(zacatek, konec - zacatek));
        zacatek = text.find_first_not_of(delimiters, konec);
    }
    return kusy;
}

long long cti_cislo(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) i++;
    bool zaporne = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) zaporne = text[i++] == '-';
    long long hodnota = 0;
    for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); i++) {
        int cislice = text[i] - '0';
        // Checked before multiplying: with hodnota 922337203685477580 and digit 8, (LLONG_MAX - 8)
        // / 10 is 922337203685477579, which is smaller, so it saturates; digit 7 still fits and
        // gives LLONG_MAX.
        if (hodnota > (LLONG_MAX - cislice) / 10) return zaporne ? LLONG_MIN : LLONG_MAX;
        hodnota = hodnota * 10 + cislice;
    }
    return zaporne ? -hodnota : hodnota;
}

void MySleep(long seconds, long nanoseconds) {
    struct timespec t = {seconds, nanoseconds};
    nanosleep(&t, nullptr);
}

int cti_int(const std::string& text) {
    long long n = cti_cislo(text);
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

std::string utf8_cut(const std::string& text, size_t max) {
    // Example: "aé" is 61 C3 A9; with max 2, text[2] is the continuation byte A9, so konec steps
    // back to 1 and the result is "a".
    if (text.size() <= max) return text;
    // text[max] is the first byte left out. When it continues a character,
    // step back to that character's lead byte and cut before it. A character
    // has at most three continuation bytes; a longer run is no UTF-8, and
    // stepping over all of it would throw the whole text away.
    size_t konec = max;
    for (int krok = 0; krok < 3 && konec > 0 && (static_cast<unsigned char>(text[konec]) & 0xC0) == 0x80; krok++)
        konec--;
    return text.substr(0, konec);
}

uint32_t utf8_char(const std::string& text, size_t i, size_t& length) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char c = b(0);
    length = 1;
    if (c < 0x80) return c;
    size_t n;
    uint32_t cp, min;
    // Lead bytes C0, C1 and F5 to FF are refused here; min catches the remaining overlong forms,
    // e.g. E0 80 80 decodes to 0, below 0x800.
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07, min = 0x10000;
    else return 0xFFFD;
    if (i + n > text.size()) return 0xFFFD;
    for (size_t k = 1; k < n; k++) {
        if ((b(k) & 0xC0) != 0x80) return 0xFFFD;
        // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9 with length 2.
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
    length = n;
    return cp;
}

static int hex_cislice(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string urldecode(const std::string& text) {
    std::string vysledek;
    vysledek.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if (c == '+') {
            vysledek += ' ';
        } else if (c != '%') {
            vysledek += c;
        } else if (i + 2 < text.size() && hex_cislice(text[i + 1]) >= 0 && hex_cislice(text[i + 2]) >= 0) {
            vysledek += static_cast<char>(hex_cislice(text[i + 1]) * 16 + hex_cislice(text[i + 2]));
            i += 2;
        } else {
            i++;  // the "%" and the character after it are dropped
        }
    }
    return vysledek;
}

std::string urlencode(const std::string& text) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string vysledek;
    vysledek.reserve(text.size());
    for (const char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
            b == '_' || b == '~') {
            vysledek += c;
        } else {
            vysledek += '%';
            // The byte is taken unsigned, so é (C3 A9) indexes HEX correctly and becomes "%C3%A9".
            vysledek += HEX[b >> 4];
            vysledek += HEX[b & 15];
        }
    }
    return vysledek;
}

std::string cas_asctime(time_t t) {
    struct tm tm;
    char datum[32] = "";
    // If localtime_r fails, the buffer stays empty and an empty string is returned.
    if (localtime_r(&t, &tm)) strftime(datum, sizeof datum, "%a %b %e %H:%M:%S %Y", &tm);
    return datum;
}
