// Console output. Every thread collects its lines in its own buffer and writes
// them to standard output in one piece at the end of a message group (a decoded
// document, a loader, a worker pass...), so lines of different threads never
// interleave and a big document costs one write instead of one per line.
#pragma once

#include <ostream>

// This thread's pending console lines. End lines with "\n", never std::endl.
std::ostream& vypis();

// Writes this thread's pending lines to standard output and flushes it.
void vypis_flush();

// Writes one line to standard error at once (after flushing this thread's
// pending standard output, so the order stays readable).
void vypis_chyba(const std::string& radek);
