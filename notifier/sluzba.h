// Start-up, main loop and shutdown of the service.
#pragma once

// Reads the command line into the settings. Returns true when the service is
// to go on, false when it is to end at once (help, or a bad option).
// `jen_kontrola` tells whether -T asked for the configuration check only.
bool ParseCommandLine(int argc, char** argv, bool* jen_kontrola = nullptr);

#include <cstdint>
#include <string>

#include "services.h"

// The journal's and the history cursor's keys of the service configuration
// file.
struct NastaveniZurnalu {
    bool zapnut = true;                      // journal: "off" turns it off
    std::string slozka = "/var/lib/tervana";  // stateFolder
    int64_t catchup = 3600;                  // catchupSeconds
    int32_t dny = 90;                        // journalDays
    int64_t overlap = 10;                    // historyOverlap
    int64_t future_slack = 300;              // futureSlack
};

// How the workers meet a flood of alarms (keys of the service configuration
// file): parallel mail senders, and how many alarm messages may wait for one
// address or number before they go as a digest (0: never).
struct NastaveniZaplavy {
    int32_t mail_senders = 4;  // mailSenders
    int32_t flood_mail = 20;   // floodMail
    int32_t flood_sms = 10;    // floodSms
};

struct HealthSettings;
struct HistorySettings;
struct History;

// Reads the three configuration files and derives the project file paths.
// Every value that is missing takes its default; every bad one gives one
// problem line (vypis_problem) and its default as well.
// `adresa_endpointu` gets where the control endpoint listens (FCGI_ADRESA or
// TERVANA_CONTROL_ADDRESS); `silence_max_minutes` the key silenceMaxMinutes.
void nacti_konfiguraci(NastaveniZurnalu* zurnal = nullptr, HealthSettings* zdravi = nullptr,
                       NastaveniZaplavy* zaplava = nullptr, std::string* adresa_endpointu = nullptr,
                       int64_t* silence_max_minutes = nullptr);

// Where the history cursor starts: from the journal's cursor, but never
// further back than `catchup` seconds before `ted_` (0: from `ted_`), and
// not from a cursor more than futureSlack ahead of `ted_` (one a record
// dated ahead left there: catchupSeconds back instead). The first query asks
// from the cursor less the overlap, never before catchupSeconds back (nor
// before `ted_` without a journal's cursor). Sets last_timestamp and
// last_timestamp_ms, starts the history's rules (history_start) and says
// from when on one line.
void nastav_kurzor(History& stav, bool ma_kurzor, int64_t s, int64_t us, int64_t catchup,
                   const HistorySettings& historie, int64_t ted_);

// Installs the signal handlers: SIGTERM and SIGINT stop, SIGUSR1 reloads, the
// broken-pipe signal is ignored.
void nastav_signaly();
void signalHandler(int signum);
void handlersigusr1(int signal_number);

// One pass of the main loop without its sleep: reload step, intake, history
// query, re-send check, then the health of the service (conditions, the
// systemd status line and watchdog).
void jeden_pruchod(Services& s, History& historie);

// Decodes the lines the server link has brought since the last time and
// wakes the workers for what they queued.
void zpracuj_linku(Services& s, History& historie);

// The health part of a pass (its end): what only the main loop knows, the
// line link's reachability, the conditions and their notices, and systemd's
// status line and watchdog.
void zdravi_pruchodu(Services& s);

// The whole service: start-up, main loop, shutdown. Returns the exit status.
int sluzba_main(int argc, char** argv);
