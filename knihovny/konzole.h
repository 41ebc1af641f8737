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

// A worker's progress line in its terminal colour (31 red for mail, 32 green
// for SMS), e.g. ESC[0;0;31m-->Thread mail (queue:3) ESC[0;0;37m
void vypis_prubeh(int barva, const char* nazev, const char* popis, size_t pocet);
