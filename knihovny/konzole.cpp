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
