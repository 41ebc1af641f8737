// The control endpoint: a FastCGI responder on the loopback interface through
// which the web front end has a free-text SMS sent, reads the last received
// SMS and switches alarm notification off and on. One worker thread serves
// one request at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "../../knihovny/thread3.h"

// Where the endpoint listens unless TERVANA_CONTROL_ADDRESS says otherwise
// (tests run several services side by side, each on a port of its own).
constexpr const char* FCGI_ADRESA = "127.0.0.1:11032";

// Where this process's endpoint listens: FCGI_ADRESA or the override, set at
// start-up before the endpoint starts.
extern std::string fcgi_adresa;

// Whether `adresa` is an IPv4 address, a colon and a port from 1 to 65535.
bool fcgi_adresa_platna(const std::string& adresa);

// A request body is kept up to this size; the rest is read and discarded and
// the request gets the failure reply.
constexpr size_t FCGI_MAX_TELO = 1024 * 1024;

// A request must have arrived whole within this time after the endpoint took
// its connection; otherwise it is dropped unanswered and nothing of it is
// carried out. One limit for the whole request, however the client paces it.
constexpr std::chrono::seconds FCGI_LIMIT_POZADAVKU{5};

// At most this many free-text SMS wait for the SMS worker; beyond that a
// type 50 request gets the failure reply.
constexpr size_t FCGI_MAX_FRONTA_SMS = 1000;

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

// Handles one request that arrived whole, apart from the socket: logs its
// query string (and `uri`, for the log only), and when `content_length` is a
// positive number hands the body to fcgi_zpracuj. `cele` says that the body
// was kept whole (not over FCGI_MAX_TELO). Otherwise the response is empty.
// A GET (`metoda`), or a request without a body, whose path (`uri` without
// its query) ends in /metrics, /status.json or /status gets the metrics, the
// status document or the status page instead, with its header lines and
// nothing logged.
FcgiOdpoved fcgi_pozadavek(const std::string& query, const std::string& content_length, const std::string& telo,
                           bool cele, const std::string& uri = "", const std::string& metoda = "");

// Stop hand-over and connection guard, between the endpoint's thread, the
// thread that stops it and the guard's own thread. The endpoint registers its
// listening socket and each connection it serves; a stop request marks the
// stop and shuts both down, which wakes an accept or read that waits on them.
// A connection is also shut down when its deadline passes. The guard works on
// a duplicate descriptor of its own, and the mutex makes sure nothing is shut
// down after it was unregistered: a closed number may belong to something
// else by then.
class FcgiZastaveni {
public:
    using Cas = std::chrono::steady_clock::time_point;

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

    // Endpoint thread: guards the connection `socket` until odpoj(): it is
    // shut down at `termin` or on a stop. False when no descriptor is left
    // for the guard.
    bool hlidej(int socket, Cas termin);
    // Endpoint thread: whether the guarded connection has been shut down.
    bool preruseno();
    // Endpoint thread: ends the guard of the connection.
    void odpoj();
    // Endpoint thread: starts the thread that watches the deadlines, and
    // ends it.
    void spust_hlidani();
    void ukonci_hlidani();

private:
    void hlidej_terminy();  // body of the guard's thread

    std::mutex m;
    std::condition_variable zmena;
    int naslouchani = -1;    // the registered listening socket, -1 when none
    int spojeni = -1;        // the guard's duplicate of the connection, -1 when none
    Cas termin;              // the connection's deadline
    bool prerusene = false;  // the connection has been shut down
    bool hlidani = false;    // the guard's thread is to go on
    std::thread hlidac;
    std::atomic<bool> stop{false};
};

// FCGX_Init, done once per process, with the service's own signal handlers
// kept: the library installs handlers of its own for SIGTERM, SIGUSR1 and the
// broken-pipe signal, which would take these signals away from the service.
// SIGTERM, SIGINT and SIGUSR1 are held back on the calling thread meanwhile,
// so none arrives while the library's handlers are briefly in place.
void fcgi_priprav_knihovnu();

// Body of the control-endpoint thread: listens at `adresa` and serves
// requests, one connection and one request at a time, until `konec` is set or
// `zastaveni` asks it to stop. A stop request takes effect at once, also while
// a request is being read; `konec` alone is noticed within about a second
// between requests. A port that is taken is tried again every second. Every descriptor it opens
// is close-on-exec.
void fcgi_run(const std::string& adresa, FcgiZastaveni& zastaveni);

class MyThreadFCGI final : public Thread3 {
public:
    ~MyThreadFCGI() { Stop(); }
    // Address of the stop flag (start-up passes &konec).
    void NastavUkonceni(std::atomic<bool>* flag) { ukonci = flag; }
    // Listening address other than fcgi_adresa (tests, benchmark); set before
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
    // Wakes the endpoint if it waits for a connection or reads a request, so
    // Stop joins at once.
    void BeforeStop() override { zastaveni.zastav(); }

    std::atomic<bool>* ukonci = nullptr;
    std::string adresa = fcgi_adresa;
    FcgiZastaveni zastaveni;
};
