#include "konzole.h"

#include <cstdio>
#include <sstream>
#include <string>

static thread_local std::ostringstream buffer;

std::ostream& vypis() { return buffer; }

void vypis_flush() {
    const std::string& text = buffer.str();
    if (!text.empty()) {
        fwrite(text.data(), 1, text.size(), stdout);
        buffer.str(std::string());
    }
    fflush(stdout);
}

void vypis_chyba(const std::string& radek) {
    vypis_flush();
    fwrite(radek.data(), 1, radek.size(), stderr);
    fflush(stderr);
}

void vypis_prubeh(int barva, const char* nazev, const char* popis, size_t pocet) {
    char radek[200];
    snprintf(radek, sizeof radek, "%c[%d;%d;%dm-->%s (%s:%d) %c[%d;%d;%dm\n", 27, 0, 0, barva, nazev, popis,
             static_cast<int>(pocet), 27, 0, 0, 37);
    buffer << radek;
}
