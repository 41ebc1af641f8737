// Console output. Every thread collects its lines in its own buffer and writes
// them to standard output in one piece at the end of a message group (a decoded
// document, a loader, a worker pass...), so lines of different threads never
// interleave and a big document costs one write instead of one per line.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <ostream>
#include <string>
#include <vector>

// This thread's pending console lines. End lines with "\n", never std::endl.
std::ostream& vypis();

// Writes this thread's pending lines to standard output and flushes it.
void vypis_flush();

// Writes one line to standard error at once (after flushing this thread's
// pending standard output, so the order stays readable).
void vypis_chyba(const std::string& radek);

// A problem found in a file the service reads: writes `radek` and a line end
// into vypis() like any other line, and, while a ProblemCollector lives on
// the calling thread, also keeps the text in it. `radek` may span several
// lines (a parser's error report); it carries no final line end.
void vypis_problem(const std::string& radek);

// Collects the problems vypis_problem reports on the thread that made it, for
// as long as it lives (a check makes one around the loads it runs); a
// collector made while another lives takes over until it ends. It keeps the
// first 10000 problems and then one note that further ones were not kept;
// the console gets them all.
class ProblemCollector {
public:
    ProblemCollector();
    ~ProblemCollector();
    ProblemCollector(const ProblemCollector&) = delete;
    ProblemCollector& operator=(const ProblemCollector&) = delete;

    void add(const std::string& problem);
    // The problems collected, oldest first.
    const std::vector<std::string>& problems() const { return problems_; }

private:
    ProblemCollector* previous_;
    std::vector<std::string> problems_;
    bool full_ = false;
};

// Runs one pass of a loop (`kde` names it). An exception that escapes the
// pass is reported with one line on standard error and swallowed, so the
// loop goes on with its next pass instead of the process ending.
// (The null check is off because the sanitizer takes the object-less
// exception of a thread that ends itself for a null reference.)
// The report itself cannot throw (a failed allocation for its text loses the
// line, not the thread).
inline void ohlas_vyjimku(const char* kde, const char* text) noexcept {
    try {
        vypis_chyba(std::string(kde) + ": unexpected error, going on" + (text ? std::string(": ") + text : "") +
                    "\n");
    } catch (...) {
    }
}

template <class F>
__attribute__((no_sanitize("null"))) void bez_vyjimek(const char* kde, F&& pruchod) {
    try {
        pruchod();
    } catch (const std::exception& e) {
        ohlas_vyjimku(kde, e.what());
    } catch (abi::__forced_unwind&) {
        throw;  // a thread ending itself (pthread_exit) unwinds through here
    } catch (...) {
        ohlas_vyjimku(kde, nullptr);
    }
}

// A worker's progress line in its terminal colour (31 red for mail, 32 green
// for SMS), e.g. ESC[0;0;31m-->Thread mail (queue:3) ESC[0;0;37m
void vypis_prubeh(int barva, const char* nazev, const char* popis, size_t pocet);
