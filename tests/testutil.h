// Shared helpers of the unit tests.
#pragma once

#include <ctime>
#include <string>

// Set when a sanitizer's allocator replaces glibc's: gcc says so by these
// macros, clang by __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZER_ALLOCATOR 1
#endif
#endif

// Puts every shared container, flag, cursor and setting back to its start
// value, and the clock back to the system clock.
void reset_state();

// A clock the test moves by hand.
extern time_t test_now;
void use_test_clock(time_t start);

// A fresh empty folder below the system temp folder, removed at exit.
std::string temp_dir();

// Writes `text` to `path`.
void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);

// The rows of a query on the SQLite database at `db`, read on a read-only
// connection of its own: columns joined by "|", rows by line feeds, NULL for
// a null; "(error)" when it cannot be opened or the query is wrong.
std::string dotaz(const std::string& db, const std::string& sql);

// A TCP socket listening on the loopback address at a port of its own,
// which `port` receives.
int listening_socket(int& port);
// A loopback TCP port that nothing listens on (at the moment of the call).
int free_port();

// Runs `f` and returns what it wrote to standard output.
template <class F>
std::string capture_stdout(F f);

#include <gtest/gtest.h>
template <class F>
std::string capture_stdout(F f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// Installs at `path` an executable that records each of its runs in `dir`:
// its arguments, one per line, in args<N> and its standard input in input<N>
// (N counts runs from 0).
void recording_program(const std::string& path, const std::string& dir);
