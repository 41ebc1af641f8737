// The control endpoint: a FastCGI responder on the loopback interface through
// which the web front end has a free-text SMS sent, reads the last received
// SMS and switches alarm notification off and on. One worker thread serves
// one request at a time.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "../../knihovny/thread3.h"

// Where the endpoint listens.
constexpr const char* FCGI_ADRESA = "127.0.0.1:11032";

// A request body is kept up to this size; the rest is read and discarded and
// the request gets the failure reply.
constexpr size_t FCGI_MAX_TELO = 1024 * 1024;

// What the endpoint writes for one request and whether it was one of the four
// request types.
struct FcgiOdpoved {
    std::string text;  // the response bytes; empty: an empty response
    bool typ = false;  // a request of type 50, 54, 55 or 56
};

// Handles the body of one request (CONTENT_LENGTH was positive): logs it,
// checks it, carries out its effect and returns the response. `oriznute` says
// that the body was longer than FCGI_MAX_TELO and only its start was kept.
// Every reply is a line end alone followed by the reply body, so the response
// has no header lines.
FcgiOdpoved fcgi_zpracuj(const std::string& telo, bool oriznute = false);

// Stop hand-over between the endpoint's thread and the thread that stops it.
// The endpoint registers its listening socket; a stop request marks the stop
// and shuts that socket down, which wakes an accept that waits on it. The
// mutex makes sure the socket is never shut down after the endpoint has
// closed it (its number may then belong to something else).
class FcgiZastaveni {
public:
    // Endpoint thread: registers its listening socket. False when a stop has
    // been requested already; the socket is then not registered.
    bool prihlas(int socket);
    // Endpoint thread: unregisters the socket before closing it.
    void odhlas();
    // Any thread: requests the stop and wakes the endpoint.
    void zastav();
    // Clears the stop request before a new run.
    void obnov() { stop = false; }
    bool zastaveno() const { return stop; }

private:
    std::mutex m;
    int naslouchani = -1;  // the registered listening socket, -1 when none
    std::atomic<bool> stop{false};
};

// FCGX_Init, done once per process, with the service's own signal handlers
// kept: the library installs handlers of its own for SIGTERM, SIGUSR1 and the
// broken-pipe signal, which would take these signals away from the service.
// SIGTERM, SIGINT and SIGUSR1 are held back on the calling thread meanwhile,
// so none arrives while the library's handlers are briefly in place.
void fcgi_priprav_knihovnu();

// Body of the control-endpoint thread: listens at `adresa` and serves
// requests until `konec` is set or `zastaveni` asks it to stop. A stop request
// takes effect at once; `konec` alone is noticed within about a second. A
// port that is taken is tried again every second.
void fcgi_run(const std::string& adresa, FcgiZastaveni& zastaveni);

class MyThreadFCGI final : public Thread3 {
public:
    ~MyThreadFCGI() { Stop(); }
    // Address of the stop flag (start-up passes &konec).
    void NastavUkonceni(std::atomic<bool>* flag) { ukonci = flag; }
    // Listening address other than FCGI_ADRESA (tests, benchmark); set before
    // Start.
    void NastavAdresu(const std::string& a) { adresa = a; }

    // Prepares the library on the calling thread (fcgi_priprav_knihovnu) and
    // starts the endpoint; otherwise as Thread3::Start.
    int Start(int x) {
        Stop();
        zastaveni.obnov();
        fcgi_priprav_knihovnu();
        return Thread3::Start(x);
    }

protected:
    void ExecuteThread() override { fcgi_run(adresa, zastaveni); }
    // Wakes the endpoint if it waits for a connection, so Stop joins at once.
    void BeforeStop() override { zastaveni.zastav(); }

    std::atomic<bool>* ukonci = nullptr;
    std::string adresa = FCGI_ADRESA;
    FcgiZastaveni zastaveni;
};
