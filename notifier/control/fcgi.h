// The control endpoint: a FastCGI responder on the loopback interface through
// which the web front end has a free-text SMS sent, reads the last received
// SMS and switches alarm notification off and on. One thread takes the
// connections and watches them until their request has arrived whole; a few
// handler threads read and answer whole requests, so a client that stalls
// never holds up another's request.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../knihovny/thread3.h"
#include "../../knihovny/thread_annotations.h"
#include "../services.h"
#include "../silence.h"

// Where the endpoint listens unless TERVANA_CONTROL_ADDRESS says otherwise
// (tests run several services side by side, each on a port of its own).
constexpr const char* FCGI_ADRESA = "127.0.0.1:11032";

// Whether `adresa` is an IPv4 address, a colon and a port from 1 to 65535.
bool fcgi_adresa_platna(const std::string& adresa);

// A request body is kept up to this size; the rest is read and discarded and
// the request gets the failure reply.
constexpr size_t FCGI_MAX_TELO = 1024 * 1024;

// A request must have arrived whole within this time after the endpoint took
// its connection; otherwise it is dropped unanswered and nothing of it is
// carried out. One limit for the whole request, however the client paces it.
constexpr std::chrono::seconds FCGI_LIMIT_POZADAVKU{1};

// Once a request has been read, its reply must have been written within this
// time (a client that does not read it loses it).
constexpr std::chrono::seconds FCGI_REPLY_LIMIT{1};

// Threads that read and answer whole requests at once.
constexpr size_t FCGI_HANDLERS = 4;

// At most this many connections wait for their request to arrive whole; a
// new one beyond that drops the oldest.
constexpr size_t FCGI_MAX_WATCHED = 1024;

// How far the framing check looks into a connection's waiting data. A
// request longer than this (a body of many kilobytes) is handed to a handler
// before it is whole, and the handler reads the rest within the request's
// time limit; at most FCGI_HANDLERS - 1 handlers at once take such requests,
// so one is always left for whole ones.
constexpr size_t FCGI_PEEK_LIMIT = 16 * 1024;

// What the framing check found in the data a connection has sent so far.
struct FcgiFraming {
    enum Result { INCOMPLETE, WHOLE, MALFORMED };
    Result result = INCOMPLETE;
    // INCOMPLETE: how many bytes must have arrived before another look can
    // find more (the end of the next record header).
    size_t need = 8;
};

// Walks the FastCGI record headers (8 bytes: version, type, request id,
// content length, padding length) of the `n` bytes at `data`, the start of a
// connection's data: WHOLE once the request that the first BEGIN_REQUEST
// record opens has its empty PARAMS and then its empty STDIN record (with
// its padding); MALFORMED when a record's version is not 1 or the first
// record of a request (records of request id 0 are management records and
// skipped) is not BEGIN_REQUEST.
FcgiFraming fcgi_framing(const unsigned char* data, size_t n);

// At most this many free-text SMS wait for the SMS worker; beyond that a
// type 50 request gets the failure reply.
constexpr size_t FCGI_MAX_FRONTA_SMS = 1000;

// What the endpoint's requests reach beyond the shared state; the endpoint
// worker holds it, set before Start, and its handlers only read it.
struct EndpointContext {
    // Wakes the SMS worker once a free-text SMS is queued (empty: nobody;
    // the worker then takes it at its next pass).
    std::function<void()> sms_queued;
    // The journal the status document reads instead of the service's (a
    // benchmark's, which nothing may write); empty: the service's.
    std::string journal_path;
    // The escalations due (the status document lists them); empty: none.
    std::function<std::vector<PendingEscalation>()> pending_escalations;
};

// What the endpoint writes for one request and whether it was one of the
// request types.
struct FcgiOdpoved {
    std::string text;  // the response bytes; empty: an empty response
    bool typ = false;  // a request of type 50 or 54 to 59
};

// Handles the body of one request (CONTENT_LENGTH was positive): logs it,
// checks it, carries out its effect and returns the response. `oriznute` says
// that the body was longer than FCGI_MAX_TELO and only its start was kept.
// Every reply is a line end alone followed by the reply body, so the response
// has no header lines.
FcgiOdpoved fcgi_zpracuj(Services& s, const std::string& telo, bool oriznute = false,
                         const EndpointContext& kontext = EndpointContext());

// Handles one request that arrived whole, apart from the socket: logs its
// query string (and `uri`, for the log only), and when `content_length` is a
// positive number hands the body to fcgi_zpracuj. `cele` says that the body
// was kept whole (not over FCGI_MAX_TELO). Otherwise the response is empty.
// A GET (`metoda`), or a request without a body, whose path (`uri` without
// its query) ends in /metrics, /status.json or /status gets the metrics, the
// status document or the status page instead, with its header lines and
// nothing logged; the status document lists the deliveries suppressed for
// want of an address only when the query string has all=1.
FcgiOdpoved fcgi_pozadavek(Services& s, const std::string& query, const std::string& content_length,
                           const std::string& telo, bool cele, const std::string& uri = "",
                           const std::string& metoda = "", const EndpointContext& kontext = EndpointContext());

// What the endpoint's threads share: the stop hand-over, the queue of
// connections from the acceptor to the handlers, and the connection guard.
// The acceptor registers its listening socket; a stop request marks the stop,
// shuts the socket and every guarded connection down, which wakes an accept
// or read that waits on them, and wakes the handlers. Each handler has a
// guard slot: its connection is also shut down when the slot's deadline
// passes. The guard works on duplicate descriptors of its own, and the mutex
// makes sure nothing is shut down after it was unregistered: a closed number
// may belong to something else by then.
class FcgiZastaveni {
public:
    using Cas = std::chrono::steady_clock::time_point;

    // A connection the acceptor hands to a handler: whole (its request has
    // arrived) or long (over FCGI_PEEK_LIMIT and still arriving).
    struct Connection {
        int fd = -1;
        Cas accepted;
        bool whole = true;
    };

    // Acceptor: registers its listening socket. False when a stop has been
    // requested already; the socket is then not registered.
    bool prihlas(int socket);
    // Acceptor: unregisters the socket before closing it.
    void odhlas();
    // Any thread: requests the stop and wakes the endpoint's threads.
    void zastav();
    // Clears the stop request before a new run.
    void obnov() { stop = false; }
    bool zastaveno() const { return stop; }

    // Acceptor: queues a connection for the handlers. False when stopping:
    // the connection is then left to the caller.
    bool hand_over(const Connection& c);
    // Handler: waits for the next connection, whole ones first; a long one
    // only while fewer than `handlers` - 1 handlers have one (a handler that
    // takes one calls long_done() when it has finished it). False on a stop.
    bool take(Connection& c);
    void long_done();
    // Acceptor: whether the handlers keep up, i.e. nothing has waited in the
    // queue for more than `limit`.
    bool handlers_keep_up(Cas now, std::chrono::seconds limit);
    // Acceptor, once the handlers have ended: closes what is still queued and
    // returns how many.
    size_t close_queued();

    // Handler `slot`: guards the connection `socket` until odpoj(): it is
    // shut down at `termin` or on a stop. False when no descriptor is left
    // for the guard.
    bool hlidej(size_t slot, int socket, Cas termin);
    // Handler `slot`: moves the deadline of its guarded connection.
    void prodluz(size_t slot, Cas termin);
    // Handler `slot`: whether its guarded connection has been shut down.
    bool preruseno(size_t slot);
    // Handler `slot`: whether it was shut down because its deadline passed
    // (also when a stop came after).
    bool timed_out(size_t slot);
    // Handler `slot`: ends the guard of its connection.
    void odpoj(size_t slot);
    // Acceptor: starts the thread that watches the deadlines with one slot
    // per handler, and ends it once the handlers have ended.
    void spust_hlidani(size_t handlers);
    void ukonci_hlidani();

private:
    void hlidej_terminy() EXCLUDES(m);  // body of the guard's thread

    struct Slot {
        int spojeni = -1;        // the guard's duplicate of the connection, -1 when none
        Cas termin;              // the connection's deadline
        bool prerusene = false;  // the connection has been shut down
        bool late = false;       // ... because its deadline passed
    };

    Mutex m;
    std::condition_variable zmena;   // the guard: a deadline earlier than its wake-up, or its end
    std::condition_variable fronta;  // the handlers: a connection queued, or a stop
    int naslouchani GUARDED_BY(m) = -1;  // the registered listening socket, -1 when none
    std::vector<Slot> sloty GUARDED_BY(m);
    Cas probuzeni GUARDED_BY(m);         // when the guard looks next
    bool hlidani GUARDED_BY(m) = false;  // the guard's thread is to go on
    std::thread hlidac;  // the acceptor's alone (it starts and joins it), so no lock
    // whole requests, with when they were queued
    std::deque<std::pair<Connection, Cas>> cele GUARDED_BY(m);
    std::deque<std::pair<Connection, Cas>> dlouhe GUARDED_BY(m);  // long ones
    size_t handlers GUARDED_BY(m) = 0;
    size_t long_taken GUARDED_BY(m) = 0;  // handlers busy with a long request
    std::atomic<bool> stop{false};  // atomic: read without the lock by zastaveno()
};

// FCGX_Init, done once per process, with the service's own signal handlers
// kept: the library installs handlers of its own for SIGTERM, SIGUSR1 and the
// broken-pipe signal, which would take these signals away from the service.
// SIGTERM, SIGINT and SIGUSR1 are held back on the calling thread meanwhile,
// so none arrives while the library's handlers are briefly in place.
void fcgi_priprav_knihovnu();

// Body of the control-endpoint thread: listens at `adresa`, takes the
// connections and watches them (at most FCGI_MAX_WATCHED) until their
// request has arrived whole, and hands them to FCGI_HANDLERS handler threads
// that read and answer them, one request per connection, until `konec` is
// set or `zastaveni` asks it to stop. A request not whole within
// FCGI_LIMIT_POZADAVKU is dropped. A stop request takes effect at once, also
// while a request is being read; `konec` alone is noticed within about a
// second. A port that is taken is tried again every second. Every descriptor
// it opens is close-on-exec. The handlers answer with `kontext`.
void fcgi_run(Services& s, const std::string& adresa, FcgiZastaveni& zastaveni, const EndpointContext& kontext);

class MyThreadFCGI final : public Thread3 {
public:
    // Its requests read and write the objects of `services`.
    explicit MyThreadFCGI(Services& services) : services_(services) {}
    ~MyThreadFCGI() { Stop(); }
    // Address of the stop flag (start-up passes &konec).
    void NastavUkonceni(std::atomic<bool>* flag) { ukonci = flag; }
    // Listening address other than FCGI_ADRESA (start-up, tests, benchmark);
    // set before Start.
    void NastavAdresu(const std::string& a) { adresa = a; }
    // What the requests reach (the SMS worker's wake-up, the journal of the
    // status document); set before Start.
    void NastavKontext(EndpointContext k) { kontext = std::move(k); }

    // Prepares the library on the calling thread (fcgi_priprav_knihovnu) and
    // starts the endpoint; otherwise as Thread3::Start.
    int Start(int x) {
        Stop();
        zastaveni.obnov();
        fcgi_priprav_knihovnu();
        return Thread3::Start(x);
    }

protected:
    void ExecuteThread() override { fcgi_run(services_, adresa, zastaveni, kontext); }
    // Wakes the endpoint if it waits for a connection or reads a request, so
    // Stop joins at once.
    void BeforeStop() override { zastaveni.zastav(); }

    std::atomic<bool>* ukonci = nullptr;
    Services& services_;
    std::string adresa = FCGI_ADRESA;
    FcgiZastaveni zastaveni;
    EndpointContext kontext;
};
