#include "konzole.h"

#include <cstdio>
#include <mutex>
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

namespace {
std::mutex problemy_mutex;
std::vector<std::string> problemy;
bool problemy_plne = false;
const size_t MAX_PROBLEMU = 10000;
}  // namespace

void vypis_problem(const std::string& radek) {
    buffer << radek << "\n";
    std::lock_guard<std::mutex> lock(problemy_mutex);
    if (problemy.size() < MAX_PROBLEMU) {
        problemy.push_back(radek);
    } else if (!problemy_plne) {
        problemy_plne = true;
        problemy.push_back("(further problems were not kept)");
    }
}

std::vector<std::string> zjistene_problemy() {
    std::lock_guard<std::mutex> lock(problemy_mutex);
    return problemy;
}

void zapomen_problemy() {
    std::lock_guard<std::mutex> lock(problemy_mutex);
    problemy.clear();
    problemy_plne = false;
}

void vypis_prubeh(int barva, const char* nazev, const char* popis, size_t pocet) {
    char radek[200];
    snprintf(radek, sizeof radek, "%c[%d;%d;%dm-->%s (%s:%d) %c[%d;%d;%dm\n", 27, 0, 0, barva, nazev, popis,
             static_cast<int>(pocet), 27, 0, 0, 37);
    buffer << radek;
}
