#include "konzole.h"

#include <cstdio>
#include <sstream>
#include <string>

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
    ProblemCollector* problemy = nullptr;  // the collector in effect on this thread
};
// Per thread by nature, like standard output itself: every thread writes
// its own lines, and a collector sees the problems of its own thread only.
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

static const size_t MAX_PROBLEMU = 10000;

void vypis_problem(const std::string& radek) {
    konzole.proud << radek << "\n";
    if (konzole.problemy) konzole.problemy->add(radek);
}

ProblemCollector::ProblemCollector() : previous_(konzole.problemy) { konzole.problemy = this; }

ProblemCollector::~ProblemCollector() { konzole.problemy = previous_; }

void ProblemCollector::add(const std::string& problem) {
    if (problems_.size() < MAX_PROBLEMU) {
        problems_.push_back(problem);
    } else if (!full_) {
        full_ = true;
        problems_.push_back("(further problems were not kept)");
    }
}

void vypis_prubeh(int barva, const char* nazev, const char* popis, size_t pocet) {
    char radek[200];
    snprintf(radek, sizeof radek, "%c[%d;%d;%dm-->%s (%s:%d) %c[%d;%d;%dm\n", 27, 0, 0, barva, nazev, popis,
             static_cast<int>(pocet), 27, 0, 0, 37);
    konzole.proud << radek;
}
