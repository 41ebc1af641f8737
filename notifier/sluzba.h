// Start-up, main loop and shutdown of the service.
#pragma once

// Reads the command line into the settings. Returns true when the service is
// to go on, false when it is to end at once (help, or a bad option).
bool ParseCommandLine(int argc, char** argv);

// Reads the three configuration files and derives the project file paths.
void nacti_konfiguraci();

// Installs the signal handlers: SIGTERM and SIGINT stop, SIGUSR1 reloads, the
// broken-pipe signal is ignored.
void nastav_signaly();
void signalHandler(int signum);
void handlersigusr1(int signal_number);

// One pass of the main loop without its sleep: reload step, intake, history
// query and re-send check.
void jeden_pruchod();

// The whole service: start-up, main loop, shutdown. Returns the exit status.
int sluzba_main(int argc, char** argv);
