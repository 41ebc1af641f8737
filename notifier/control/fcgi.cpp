#include "fcgi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fcgiapp.h>
#include <fcgios.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "../../knihovny/generalfce.h"
#include "../../knihovny/jsonfce.h"
#include "../../knihovny/konzole.h"
#include "../health/health.h"
#include "../journal/journal.h"
#include "../sms/sms.h"
#include "../sms/vlakno_s.h"
#include "../tervana.h"
#include "status.h"
#include "status_page.h"

// --- Replies ---

static const char* const ODPOVED_CHYBA = "\n{\"s\":0, \"err\":\"Failed to parse JSON\"}";

static std::string odpoved_54() {
    _last_sms sms;
    {
        std::lock_guard<std::mutex> lock(data_mutex);
        sms = last_sms;
    }
    std::string r = "{\"r\":54,\"s\":1,\"d\":{\"Timestamp\":" + std::to_string(sms.timestamp) + ",\"From\":\"";
    json_retezec(r, sms.from);
    r += "\",\"Text\":\"";
    json_retezec(r, sms.text);
    r += "\"}}\n";
    return r;
}

// --- One request ---

// Members of a wrong type: the body is refused like one that is no JSON.
static bool spravny_tvar(const Json::Value& root, int& typ, std::string& cislo, std::string& text) {
    return root.isObject() && j_int(root, "t", typ) && j_text(root, "number", cislo) && j_text(root, "text", text);
}

FcgiOdpoved fcgi_zpracuj(const std::string& telo, bool oriznute) {
    // The body counts up to its first zero byte.
    const std::string obsah(telo.c_str());
    vypis() << "POST DATA: " << obsah << "\n";

    if (oriznute) {
        vypis() << "Failed to parse JSON\nRequest body over " << FCGI_MAX_TELO << " bytes\n";
        return {ODPOVED_CHYBA, false};
    }
    Json::Value root;
    std::string chyby;
    if (!json_nacti(obsah, root, chyby)) {
        vypis() << "Failed to parse JSON\n" << chyby << "\n";
        return {ODPOVED_CHYBA, false};
    }
    int typ = 0;
    std::string cislo, text;
    if (!spravny_tvar(root, typ, cislo, text)) {
        vypis() << "Failed to parse JSON\nRequest is no object, or \"t\", \"number\" or \"text\" has a wrong type\n";
        return {ODPOVED_CHYBA, false};
    }

    std::string odpoved;
    switch (typ) {
        case 50: {
            vypis() << "FCGI Request protocol 50 (Send SMS)\n";
            _sms_raw sms;
            sms.number = cislo;
            sms.text = text;
            sms.from_ip = ip;
            sms.from_port = -1;
            sms.key = novy_klic("T");
            sms.created = ted();
            const Delivery zaznam = volna_sms(sms);
            bool zarazeno = false;
            {
                std::lock_guard<std::mutex> lock(data_mutex);
                if (fronta_sms_raw.size() < FCGI_MAX_FRONTA_SMS) {
                    // Recorded before the SMS worker can take it, so its
                    // outcome always finds the row.
                    journal_free_text(zaznam, sms.from_ip);
                    fronta_sms_raw.push_back(std::move(sms));
                    zarazeno = true;
                }
            }
            if (zarazeno) vzbud_sms();
            if (!zarazeno) {
                vypis() << "SMS queue full (" << FCGI_MAX_FRONTA_SMS << " waiting), request refused\n";
                return {ODPOVED_CHYBA, true};
            }
            return {"\n{\"s\":1,\"r\":50}\n", true};
        }
        case 54:
            vypis() << "Request protocol 54 (Read last receive SMS)\n";
            odpoved = odpoved_54();
            break;
        case 55:
            vypis() << "Request protocol 55 (Disable notification)\n";
            odpoved = "{\"r\":55,\"s\":1}\n";
            disable_notification = true;
            break;
        case 56:
            vypis() << "Request protocol 56 (Enable notification)\n";
            odpoved = "{\"r\":56,\"s\":1}\n";
            disable_notification = false;
            break;
        default:
            return {"", false};
    }
    vypis() << "Response: " << odpoved << "\n";
    return {"\n" + odpoved, true};
}

// --- Read-only pages ---

static bool konci_na(const std::string& text, const std::string& konec) {
    return text.size() >= konec.size() && text.compare(text.size() - konec.size(), konec.size(), konec) == 0;
}

// The metrics, the status document and the status page, by the end of the
// request's path (whatever prefix the web server publishes them under). They
// are the only replies with header lines of their own. False for any other
// path.
static bool stavova_stranka(const std::string& cesta, FcgiOdpoved& odpoved) {
    const char* typ;
    std::string telo;
    if (konci_na(cesta, "/metrics")) {
        typ = "text/plain; version=0.0.4; charset=utf-8";
        telo = metrics_text(health_snapshot(ted()), journal_size());
    } else if (konci_na(cesta, "/status.json")) {
        // The snapshot's locks are let go before the journal is read.
        const HealthSnapshot s = health_snapshot(ted());
        typ = "application/json";
        telo = status_json(s, journal_status(s.started));
    } else if (konci_na(cesta, "/status")) {
        typ = "text/html; charset=utf-8";
        telo = status_page_html();
    } else {
        return false;
    }
    odpoved.text = std::string("Content-Type: ") + typ + "\r\nCache-Control: no-store\r\n\r\n" + telo;
    return true;
}

FcgiOdpoved fcgi_pozadavek(const std::string& query, const std::string& content_length, const std::string& telo,
                           bool cele, const std::string& uri, const std::string& metoda) {
    // The status page polls every few seconds and a metrics collector as
    // often: these requests print nothing.
    FcgiOdpoved stranka;
    const bool cteni = metoda == "GET" || cti_cislo(content_length) <= 0;
    if (cteni && stavova_stranka(uri.substr(0, uri.find('?')), stranka)) return stranka;
    vypis() << "FCGI: QUERY_STRING: " << query << " , URI: " << uri << "\n";
    vypis() << "FCGI: QUERY_STRING after decode: " << urldecode(query).c_str() << " \n";
    if (cti_cislo(content_length) <= 0) return {};
    return fcgi_zpracuj(telo, !cele);
}

// --- Stop hand-over and connection guard ---

bool FcgiZastaveni::prihlas(int s) {
    std::lock_guard<std::mutex> lock(m);
    if (stop) return false;
    naslouchani = s;
    return true;
}

void FcgiZastaveni::odhlas() {
    std::lock_guard<std::mutex> lock(m);
    naslouchani = -1;
}

void FcgiZastaveni::zastav() {
    std::lock_guard<std::mutex> lock(m);
    stop = true;
    // A listening socket that is shut down makes a waiting accept, and every
    // later one, fail at once; a connection, every read and write on it.
    if (naslouchani >= 0) shutdown(naslouchani, SHUT_RDWR);
    if (spojeni >= 0) shutdown(spojeni, SHUT_RDWR);
    prerusene = prerusene || spojeni >= 0;
}

bool FcgiZastaveni::hlidej(int s, Cas t) {
    const int kopie = fcntl(s, F_DUPFD_CLOEXEC, 0);
    if (kopie < 0) return false;
    std::lock_guard<std::mutex> lock(m);
    spojeni = kopie;
    termin = t;
    prerusene = stop;
    if (prerusene) shutdown(spojeni, SHUT_RDWR);
    return true;
}

bool FcgiZastaveni::preruseno() {
    std::lock_guard<std::mutex> lock(m);
    return prerusene;
}

void FcgiZastaveni::odpoj() {
    std::lock_guard<std::mutex> lock(m);
    if (spojeni >= 0) close(spojeni);
    spojeni = -1;
    prerusene = false;
}

void FcgiZastaveni::spust_hlidani() {
    {
        std::lock_guard<std::mutex> lock(m);
        hlidani = true;
    }
    hlidac = std::thread([this] { hlidej_terminy(); });
}

void FcgiZastaveni::ukonci_hlidani() {
    {
        std::lock_guard<std::mutex> lock(m);
        hlidani = false;
        zmena.notify_all();
    }
    if (hlidac.joinable()) hlidac.join();
}

// A connection's deadline lies FCGI_LIMIT_POZADAVKU after it was registered,
// so a guard that looks again at least that often never misses one, and a
// new connection needs no wake-up: that would cost a thread switch on every
// request.
void FcgiZastaveni::hlidej_terminy() {
    std::unique_lock<std::mutex> lock(m);
    while (hlidani) {
        const Cas ted = std::chrono::steady_clock::now();
        const bool hlida = spojeni >= 0 && !prerusene;
        if (hlida && ted >= termin) {
            shutdown(spojeni, SHUT_RDWR);
            prerusene = true;
            continue;
        }
        zmena.wait_until(lock, hlida ? termin : ted + FCGI_LIMIT_POZADAVKU);
    }
}

// The guard's thread runs for as long as this lives.
struct Hlidani {
    explicit Hlidani(FcgiZastaveni& z) : z(z) { z.spust_hlidani(); }
    ~Hlidani() { z.ukonci_hlidani(); }
    FcgiZastaveni& z;
};

// --- The library and the listening socket ---

void fcgi_priprav_knihovnu() {
    static std::once_flag jednou;
    std::call_once(jednou, [] {
        sigset_t drzene, puvodni;
        sigemptyset(&drzene);
        sigaddset(&drzene, SIGTERM);
        sigaddset(&drzene, SIGINT);
        sigaddset(&drzene, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &drzene, &puvodni);
        const int signaly[] = {SIGTERM, SIGINT, SIGUSR1, SIGPIPE};
        struct sigaction ulozene[4];
        for (int i = 0; i < 4; i++) sigaction(signaly[i], nullptr, &ulozene[i]);
        FCGX_Init();
        for (int i = 0; i < 4; i++) sigaction(signaly[i], &ulozene[i], nullptr);
        pthread_sigmask(SIG_SETMASK, &puvodni, nullptr);
    });
}

// Receive and send time limit of the listening socket. An accept gives up
// after it, so the loop looks at `konec` about once a second.
static const struct timeval LIMIT_SOCKETU = {1, 0};

std::string fcgi_adresa = FCGI_ADRESA;

// "address:port" as a socket address; false unless the address is IPv4 and
// the port is digits alone, from 1 to 65535.
static bool rozeber_adresu(const std::string& adresa, struct sockaddr_in& sa) {
    const size_t dvojtecka = adresa.rfind(':');
    if (dvojtecka == std::string::npos) return false;
    const std::string port = adresa.substr(dvojtecka + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    const long cislo = cti_cislo(port);
    sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(cislo));
    return cislo >= 1 && cislo <= 65535 && inet_pton(AF_INET, adresa.substr(0, dvojtecka).c_str(), &sa.sin_addr) == 1;
}

bool fcgi_adresa_platna(const std::string& adresa) {
    struct sockaddr_in sa;
    return rozeber_adresu(adresa, sa);
}

// Opens the listening socket at "address:port" (backlog 400, close-on-exec,
// the time limits above). Returns -1 on failure and puts the reason in `chyba`.
static int otevri_socket(const std::string& adresa, std::string& chyba) {
    struct sockaddr_in sa;
    if (!rozeber_adresu(adresa, sa)) {
        chyba = "bad address";
        return -1;
    }
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        chyba = strerror(errno);
        return -1;
    }
    const int jedna = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &jedna, sizeof jedna);
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &LIMIT_SOCKETU, sizeof LIMIT_SOCKETU);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &LIMIT_SOCKETU, sizeof LIMIT_SOCKETU);
    if (bind(s, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0 || listen(s, 400) != 0) {
        chyba = strerror(errno);
        close(s);
        return -1;
    }
    return s;
}

// Reads the request body in chunks of 512 bytes until the input ends. Keeps
// FCGI_MAX_TELO bytes at most; returns false when more came (and was read).
static bool precti_telo(FCGX_Stream* vstup, std::string& telo) {
    char buf[512];
    bool cele = true;
    int n;
    while ((n = FCGX_GetStr(buf, sizeof buf, vstup)) > 0) {
        const size_t misto = FCGI_MAX_TELO - telo.size();
        if (static_cast<size_t>(n) > misto) cele = false;
        telo.append(buf, std::min(static_cast<size_t>(n), misto));
    }
    return cele;
}

static std::string parametr(const FCGX_Request& r, const char* jmeno) {
    const char* v = FCGX_GetParam(jmeno, r.envp);
    return v ? v : "";
}

// Serves the accepted connection `spojeni` and closes it: reads its request
// within FCGI_LIMIT_POZADAVKU and carries it out and answers it only when it
// arrived whole; otherwise drops it with one line and no reply. Returns
// whether the request was one of the four request types.
static bool obsluz_spojeni(int spojeni, FcgiZastaveni& zastaveni) {
    // The connection inherited the listening socket's one-second limits, which
    // would cut off a slow but timely request; the guard keeps the deadline.
    const struct timeval limit = {static_cast<time_t>(FCGI_LIMIT_POZADAVKU.count()), 0};
    setsockopt(spojeni, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(spojeni, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (!zastaveni.hlidej(spojeni, std::chrono::steady_clock::now() + FCGI_LIMIT_POZADAVKU)) {
        vypis_chyba(std::string("FCGI: request dropped: ") + strerror(errno) + "\n");
        close(spojeni);
        return false;
    }

    // The library reads the connection we accepted: it has no listening
    // socket, so it never accepts one itself, and it keeps the connection open
    // through the FCGX_Finish_r that FCGX_Accept_r begins with.
    FCGX_Request req;
    FCGX_InitRequest(&req, -1, 0);
    req.ipcFd = spojeni;
    req.keepConnection = 1;

    FcgiOdpoved odpoved;
    bool odpovedet = false;
    bez_vyjimek("FCGI request", [&] {
        // A read that fails (the deadline, a stop, a client that broke off)
        // leaves its error on the input stream, and the library then goes on
        // as if the parameters or the body had ended there: only a request
        // without an error arrived whole. When even its first record is
        // missing, FCGX_Accept_r fails and has closed the connection.
        bool cele = true;
        std::string telo;
        const bool prijato = FCGX_Accept_r(&req) == 0;
        const std::string delka = prijato ? parametr(req, "CONTENT_LENGTH") : "";
        if (prijato && FCGX_GetError(req.in) == 0 && cti_cislo(delka) > 0) cele = precti_telo(req.in, telo);
        if (!prijato || FCGX_GetError(req.in) != 0 || zastaveni.preruseno()) {
            vypis() << "FCGI: request dropped: "
                    << (zastaveni.zastaveno() ? "stopping"
                        : zastaveni.preruseno()
                            ? "not complete within " + std::to_string(FCGI_LIMIT_POZADAVKU.count()) + " s"
                            : "broken off or malformed")
                    << "\n";
            return;
        }
        odpoved = fcgi_pozadavek(parametr(req, "QUERY_STRING"), delka, telo, cele, parametr(req, "REQUEST_URI"),
                                 parametr(req, "REQUEST_METHOD"));
        odpovedet = true;
    });

    if (odpovedet) {
        if (!odpoved.text.empty())
            FCGX_PutStr(odpoved.text.data(), static_cast<int>(odpoved.text.size()), req.out);
        // One request per connection, whatever the client asked for; the
        // reply leaves now, before the pause.
        req.keepConnection = 0;
        FCGX_Finish_r(&req);
    } else {
        // Closed without a reply. The library waits for the client to close
        // first; a connection shut down here ends that wait at once.
        if (req.ipcFd >= 0) shutdown(req.ipcFd, SHUT_RDWR);
        FCGX_Free(&req, 1);
    }
    zastaveni.odpoj();
    return odpoved.typ;
}

void fcgi_run(const std::string& adresa, FcgiZastaveni& zastaveni) {
    vypis() << "Starting FCGI thread.\n";
    vypis_flush();
    fcgi_priprav_knihovnu();
    // The pause after each request is meant as 50 µs; with the default timer
    // slack of a thread (50 µs) it would often last twice that.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);

    auto konci = [&zastaveni] { return konec || zastaveni.zastaveno(); };
    auto cekej = [&konci](long ms) {
        for (; ms > 0 && !konci(); ms -= 100) MySleep(0, 100 * 1000 * 1000);
    };

    Hlidani hlidani(zastaveni);
    int naslouchani = -1;
    bool nahlaseno = false;
    while (!konci()) {
        health_loop_pass(SMYCKA_ENDPOINT);
        if (naslouchani < 0) {
            std::string chyba;
            naslouchani = otevri_socket(adresa, chyba);
            if (naslouchani < 0) {
                if (!nahlaseno) vypis_chyba("FCGI: cannot listen on " + adresa + ": " + chyba + "\n");
                nahlaseno = true;
                cekej(1000);
                continue;
            }
            if (!zastaveni.prihlas(naslouchani)) break;
        }

        // Close-on-exec from the start: the workers start children meanwhile.
        const int spojeni = accept4(naslouchani, nullptr, nullptr, SOCK_CLOEXEC);
        if (spojeni < 0) {
            // The time limit of the wait ran out, or the client left before
            // it was taken: look at the stop flags and wait again. Anything
            // else: pause a second first.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) cekej(1000);
            continue;
        }
        if (konci()) {
            close(spojeni);
            break;
        }
        const bool typ = obsluz_spojeni(spojeni, zastaveni);
        vypis_flush();
        if (typ) MySleep(0, 50 * 1000);
    }

    if (naslouchani >= 0) {
        zastaveni.odhlas();
        close(naslouchani);
    }
    OS_LibShutdown();
    vypis() << "Koncim vlakno FCGI.\n";
    vypis_flush();
}
