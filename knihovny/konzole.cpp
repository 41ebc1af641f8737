#include "konzole.h"

#include <cstdio>
#include <sstream>
#include <string>

#include "thread_annotations.h"

namespace {
// One thread's pending text. The written part is read where it lies (str()
// would copy it, megabytes for a full history answer).
class Radky : public std::stringbuf {
public:
    const char* data() const { return pbase(); }
    size_t size() const { return static_cast<size_t>(pptr() - pbase()); }
};

// A flush keeps the storage of an ordinary message group for the next one,
// but gives back what a big group made it grow to: a full history answer
// leaves megabytes that a service idling afterwards would hold for good
// (emptying the text keeps its storage).
const size_t PONECHAT = 64 * 1024;

struct Konzole {
    Radky radky;
    std::ostream proud{&radky};
};
thread_local Konzole konzole;
}  // namespace

std::ostream& vypis() { return konzole.proud; }

void vypis_flush() {
    Radky& radky = konzole.radky;
    const size_t n = radky.size();
    if (n > 0) {
        fwrite(radky.data(), 1, n, stdout);
        if (n > PONECHAT) {
            Radky().swap(radky);
        } else {
            radky.str(std::string());
        }
    }
    fflush(stdout);
}

void vypis_chyba(const std::string& radek) {
    vypis_flush();
    fwrite(radek.data(), 1, radek.size(), stderr);
    fflush(stderr);
}

namespace {
Mutex problemy_mutex;
std::vector<std::string> problemy GUARDED_BY(problemy_mutex);
bool problemy_plne GUARDED_BY(problemy_mutex) = false;
const size_t MAX_PROBLEMU = 10000;
}  // namespace

void vypis_problem(const std::string& radek) {
    konzole.proud << radek << "\n";
    MutexLock lock(problemy_mutex);
    if (problemy.size() < MAX_PROBLEMU) {
        problemy.push_back(radek);
    } else if (!problemy_plne) {
        problemy_plne = true;
        problemy.push_back("(further problems were not kept)");
    }
}

std::vector<std::string> zjistene_problemy() {
    MutexLock lock(problemy_mutex);
    return problemy;
}

void zapomen_problemy() {
    MutexLock lock(problemy_mutex);
    problemy.clear();
    problemy_plne = false;
}

void vypis_prubeh(int barva, const char* nazev, const char* popis, size_t pocet) {
    char radek[200];
    snprintf(radek, sizeof radek, "%c[%d;%d;%dm-->%s (%s:%d) %c[%d;%d;%dm\n", 27, 0, 0, barva, nazev, popis,
             static_cast<int>(pocet), 27, 0, 0, 37);
    konzole.proud << radek;
}
