#include "fcgi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fcgiapp.h>
#include <fcgios.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <system_error>

#include "../../knihovny/generalfce.h"
#include "../../knihovny/jsonfce.h"
#include "../../knihovny/konzole.h"
#include "../health/health.h"
#include "../journal/journal.h"
#include "../sms/sms.h"
#include "../tervana.h"
#include "../operators/silences.h"
#include "silence_requests.h"
#include "status.h"
#include "status_page.h"

// --- Replies ---

static const char* const ODPOVED_CHYBA = "\n{\"s\":0, \"err\":\"Failed to parse JSON\"}";

static std::string odpoved_54() {
    _last_sms sms;
    {
        MutexLock lock(data_mutex);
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

// Reads a control request's body into its type, number and text; false,
// after a line saying why, when the body is no such request.
static bool read_request(const std::string& telo, bool oriznute, int& typ, std::string& cislo,
                         std::string& text, Json::Value& root) {
    // The body counts up to its first zero byte.
    const std::string obsah(telo.c_str());
    vypis() << "POST DATA: " << obsah << "\n";

    if (oriznute) {
        vypis() << "Failed to parse JSON\nRequest body over " << FCGI_MAX_TELO << " bytes\n";
        return false;
    }
    std::string chyby;
    if (!json_nacti(obsah, root, chyby)) {
        vypis() << "Failed to parse JSON\n" << chyby << "\n";
        return false;
    }
    if (!spravny_tvar(root, typ, cislo, text)) {
        vypis() << "Failed to parse JSON\nRequest is no object, or \"t\", \"number\" or \"text\" has a wrong type\n";
        return false;
    }
    return true;
}

// The reply to requests 54 to 59, which answer at once. The switch goes
// through its object, which keeps since and until and journals each change;
// 55 with "minutes" switches off until then.
static std::string immediate_reply(Services& s, int typ, const Json::Value& root) {
    std::string odpoved;
    switch (typ) {
        case 54:
            vypis() << "Request protocol 54 (Read last receive SMS)\n";
            odpoved = odpoved_54();
            break;
        case 55:
            vypis() << "Request protocol 55 (Disable notification)\n";
            if (root.isMember("minutes")) return switch_off_for(s, root["minutes"], ted());
            odpoved = "{\"r\":55,\"s\":1}\n";
            s.notifications.off(ted(), 0, "endpoint");
            break;
        case 56:
            vypis() << "Request protocol 56 (Enable notification)\n";
            odpoved = "{\"r\":56,\"s\":1}\n";
            s.notifications.on(ted(), "endpoint");
            break;
        case 57:
        case 58:
        case 59:
            odpoved = silence_request(s, typ, root, ted());
            break;
    }
    return odpoved;
}

FcgiOdpoved fcgi_zpracuj(Services& s, const std::string& telo, bool oriznute, const EndpointContext& kontext) {
    int typ = 0;
    std::string cislo, text;
    Json::Value root;
    if (!read_request(telo, oriznute, typ, cislo, text, root)) return {ODPOVED_CHYBA, false};
    Journal& journal = s.journal;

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
                MutexLock lock(data_mutex);
                if (fronta_sms_raw.size() < FCGI_MAX_FRONTA_SMS) {
                    // Recorded before the SMS worker can take it, so its
                    // outcome always finds the row.
                    journal.free_text(zaznam, sms.from_ip);
                    fronta_sms_raw.push_back(std::move(sms));
                    zarazeno = true;
                }
            }
            if (zarazeno && kontext.sms_queued) kontext.sms_queued();
            if (!zarazeno) {
                vypis() << "SMS queue full (" << FCGI_MAX_FRONTA_SMS << " waiting), request refused\n";
                return {ODPOVED_CHYBA, true};
            }
            return {"\n{\"s\":1,\"r\":50}\n", true};
        }
        case 54:
        case 55:
        case 56:
        case 57:
        case 58:
        case 59:
            odpoved = immediate_reply(s, typ, root);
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
// Whether the query string has the parameter all=1.
static bool asks_all(const std::string& query) {
    size_t start = 0;
    while (start <= query.size()) {
        const size_t end = std::min(query.find('&', start), query.size());
        if (query.compare(start, end - start, "all=1") == 0) return true;
        start = end + 1;
    }
    return false;
}

// What the operators' tools hold back now. Each object's lock is taken and
// let go in turn.
static OperatorStatus operator_status(Services& s, const EndpointContext& kontext, int64_t t) {
    OperatorStatus o;
    o.silences = s.silences.listed(t);
    o.silences_active = static_cast<size_t>(
        std::count_if(o.silences.begin(), o.silences.end(), [t](const Silence& x) { return x.holds_at(t); }));
    o.held = s.silences.held();
    if (kontext.pending_escalations) o.escalations = kontext.pending_escalations();
    return o;
}

static bool stavova_stranka(Services& s, const std::string& cesta, const std::string& query,
                            FcgiOdpoved& odpoved, const EndpointContext& kontext) {
    const char* typ;
    std::string telo;
    if (konci_na(cesta, "/metrics")) {
        typ = "text/plain; version=0.0.4; charset=utf-8";
        const int64_t t = ted();
        const OperatorStatus o = operator_status(s, kontext, t);
        telo = metrics_text(s.health.snapshot(t, s.journal.facts(t)), s.journal.size(), o);
    } else if (konci_na(cesta, "/status.json")) {
        // The snapshot's locks are let go before the journal is read. The
        // switch as it stands now, not as the main loop last reported it.
        const int64_t t = ted();
        HealthSnapshot snapshot = s.health.snapshot(t, s.journal.facts(t));
        const SwitchState current = s.notifications.state();
        snapshot.disabled = current.off;
        snapshot.disabled_since = current.since;
        snapshot.disabled_until = current.until;
        const OperatorStatus o = operator_status(s, kontext, t);
        typ = "application/json";
        const bool all = asks_all(query);
        telo = status_json(snapshot, journal_status(s.journal, snapshot.started, kontext.journal_path, all), o);
    } else if (konci_na(cesta, "/status")) {
        typ = "text/html; charset=utf-8";
        telo = status_page_html();
    } else {
        return false;
    }
    odpoved.text = std::string("Content-Type: ") + typ + "\r\nCache-Control: no-store\r\n\r\n" + telo;
    return true;
}

FcgiOdpoved fcgi_pozadavek(Services& s, const std::string& query, const std::string& content_length,
                           const std::string& telo, bool cele, const std::string& uri, const std::string& metoda,
                           const EndpointContext& kontext) {
    // The status page polls every few seconds and a metrics collector as
    // often: these requests print nothing.
    FcgiOdpoved stranka;
    const bool cteni = metoda == "GET" || cti_cislo(content_length) <= 0;
    if (cteni && stavova_stranka(s, uri.substr(0, uri.find('?')), query, stranka, kontext)) return stranka;
    vypis() << "FCGI: QUERY_STRING: " << query << " , URI: " << uri << "\n";
    vypis() << "FCGI: QUERY_STRING after decode: " << urldecode(query).c_str() << " \n";
    if (cti_cislo(content_length) <= 0) return {};
    return fcgi_zpracuj(s, telo, !cele, kontext);
}

// --- Framing check ---

FcgiFraming fcgi_framing(const unsigned char* d, size_t n) {
    FcgiFraming f;
    long id = -1;  // the request the BEGIN_REQUEST record opened
    bool parametry = false;
    size_t pos = 0;
    while (pos + 8 <= n) {
        const unsigned typ = d[pos + 1];
        const long zadost = (d[pos + 2] << 8) | d[pos + 3];
        const size_t dalsi = pos + 8 + ((static_cast<size_t>(d[pos + 4]) << 8) | d[pos + 5]) + d[pos + 6];
        const bool prazdny = d[pos + 4] == 0 && d[pos + 5] == 0;
        if (d[pos] != 1 || (id < 0 && zadost != 0 && typ != 1)) {
            f.result = FcgiFraming::MALFORMED;
            return f;
        }
        if (id < 0 && zadost != 0) id = zadost;
        if (zadost == id && prazdny && typ == 4) parametry = true;
        if (zadost == id && prazdny && typ == 5 && parametry) {
            // The padding of the last record belongs to the request as well.
            if (dalsi <= n) f.result = FcgiFraming::WHOLE;
            f.need = dalsi;
            return f;
        }
        pos = dalsi;
    }
    f.need = pos + 8;
    return f;
}

// --- Stop hand-over, hand-over queue and connection guard ---

bool FcgiZastaveni::prihlas(int s) {
    MutexLock lock(m);
    if (stop) return false;
    naslouchani = s;
    return true;
}

void FcgiZastaveni::odhlas() {
    MutexLock lock(m);
    naslouchani = -1;
}

void FcgiZastaveni::zastav() {
    MutexLock lock(m);
    stop = true;
    // A listening socket that is shut down makes a waiting accept, and every
    // later one, fail at once; a connection, every read and write on it.
    if (naslouchani >= 0) shutdown(naslouchani, SHUT_RDWR);
    for (Slot& slot : sloty) {
        if (slot.spojeni >= 0) shutdown(slot.spojeni, SHUT_RDWR);
        slot.prerusene = slot.prerusene || slot.spojeni >= 0;
    }
    fronta.notify_all();
}

bool FcgiZastaveni::hand_over(const Connection& c) {
    {
        MutexLock lock(m);
        if (stop) return false;
        (c.whole ? cele : dlouhe).emplace_back(c, std::chrono::steady_clock::now());
    }
    fronta.notify_one();
    return true;
}

bool FcgiZastaveni::take(Connection& c) {
    MutexLock lock(m);
    for (;;) {
        if (stop) return false;
        if (!cele.empty()) {
            c = cele.front().first;
            cele.pop_front();
            return true;
        }
        if (!dlouhe.empty() && long_taken + 1 < handlers) {
            c = dlouhe.front().first;
            dlouhe.pop_front();
            long_taken++;
            return true;
        }
        lock.wait(fronta);
    }
}

void FcgiZastaveni::long_done() {
    {
        MutexLock lock(m);
        if (long_taken > 0) long_taken--;
    }
    // A long request may wait for the handler this one was.
    fronta.notify_one();
}

bool FcgiZastaveni::handlers_keep_up(Cas ted, std::chrono::seconds limit) {
    MutexLock lock(m);
    // A long request may wait behind others by design; a whole one may not.
    return cele.empty() || ted - cele.front().second <= limit;
}

size_t FcgiZastaveni::close_queued() {
    MutexLock lock(m);
    const size_t n = cele.size() + dlouhe.size();
    for (auto* q : {&cele, &dlouhe}) {
        for (const auto& c : *q) close(c.first.fd);
        q->clear();
    }
    long_taken = 0;
    return n;
}

bool FcgiZastaveni::hlidej(size_t i, int s, Cas t) {
    const int kopie = fcntl(s, F_DUPFD_CLOEXEC, 0);
    if (kopie < 0) return false;
    MutexLock lock(m);
    Slot& slot = sloty.at(i);
    slot.spojeni = kopie;
    slot.termin = t;
    slot.prerusene = stop;
    slot.late = false;
    if (slot.prerusene) shutdown(slot.spojeni, SHUT_RDWR);
    if (t < probuzeni) zmena.notify_one();
    return true;
}

void FcgiZastaveni::prodluz(size_t i, Cas t) {
    MutexLock lock(m);
    sloty.at(i).termin = t;
    if (t < probuzeni) zmena.notify_one();
}

bool FcgiZastaveni::preruseno(size_t i) {
    MutexLock lock(m);
    return sloty.at(i).prerusene;
}

bool FcgiZastaveni::timed_out(size_t i) {
    MutexLock lock(m);
    return sloty.at(i).late;
}

void FcgiZastaveni::odpoj(size_t i) {
    MutexLock lock(m);
    Slot& slot = sloty.at(i);
    if (slot.spojeni >= 0) close(slot.spojeni);
    slot.spojeni = -1;
    slot.prerusene = false;
}

void FcgiZastaveni::spust_hlidani(size_t n) {
    {
        MutexLock lock(m);
        sloty.assign(n, Slot());
        handlers = n;
        long_taken = 0;
        hlidani = true;
        probuzeni = Cas::max();
    }
    hlidac = std::thread([this] { hlidej_terminy(); });
}

void FcgiZastaveni::ukonci_hlidani() {
    {
        MutexLock lock(m);
        hlidani = false;
        zmena.notify_all();
    }
    if (hlidac.joinable()) hlidac.join();
}

// The guard sleeps until the earliest deadline, and looks at least once per
// FCGI_LIMIT_POZADAVKU. A deadline lies at most that far after it is set, so
// only one set earlier than the guard's next look needs a wake-up (a long
// request's, which counts from its connection's start): most requests cost
// no thread switch here.
void FcgiZastaveni::hlidej_terminy() {
    MutexLock lock(m);
    while (hlidani) {
        const Cas ted = std::chrono::steady_clock::now();
        probuzeni = ted + FCGI_LIMIT_POZADAVKU;
        for (Slot& slot : sloty) {
            if (slot.spojeni < 0 || slot.prerusene) continue;
            if (ted >= slot.termin) {
                shutdown(slot.spojeni, SHUT_RDWR);
                slot.prerusene = true;
                slot.late = true;
            } else {
                probuzeni = std::min(probuzeni, slot.termin);
            }
        }
        lock.wait_until(zmena, probuzeni);
    }
}

// The guard's thread runs for as long as this lives.
struct Hlidani {
    Hlidani(FcgiZastaveni& z, size_t handlers) : z(z) { z.spust_hlidani(handlers); }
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
// non-blocking: the acceptor takes connections when epoll says they wait). Returns -1 on failure and puts the reason in `chyba`.
static int otevri_socket(const std::string& adresa, std::string& chyba) {
    struct sockaddr_in sa;
    if (!rozeber_adresu(adresa, sa)) {
        chyba = "bad address";
        return -1;
    }
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        chyba = strerror(errno);
        return -1;
    }
    const int jedna = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &jedna, sizeof jedna);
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

// Closes a connection whose reply is out: the sending side is shut down
// first, so the reply and its end leave before the close, and what the
// client sent beyond its request is read and discarded (input left unread
// would make the close a reset, which may cost the client its reply). No
// handler waits for the client to close.
static void zavri_po_odpovedi(int spojeni) {
    shutdown(spojeni, SHUT_WR);
    char zbytek[512];
    for (int i = 0; i < 8 && recv(spojeni, zbytek, sizeof zbytek, MSG_DONTWAIT) > 0; i++) {
    }
}

// Sets the connection `c` up for the library to read and puts it under the
// guard of slot `slot`; when the guard cannot take it, closes it after one
// line and returns false.
static bool guard_connection(const FcgiZastaveni::Connection& c, size_t slot,
                             FcgiZastaveni& zastaveni) {
    const int spojeni = c.fd;
    // The acceptor watched it without blocking; the library reads it blocking.
    fcntl(spojeni, F_SETFL, fcntl(spojeni, F_GETFL) & ~O_NONBLOCK);
    const struct timeval limit = {static_cast<time_t>(FCGI_LIMIT_POZADAVKU.count()), 0};
    setsockopt(spojeni, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(spojeni, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // A whole request is in the socket already and reading it cannot wait;
    // the guard still bounds a request the framing check and the library
    // see differently.
    const auto ted = std::chrono::steady_clock::now();
    const auto termin = c.whole ? ted + FCGI_LIMIT_POZADAVKU : c.accepted + FCGI_LIMIT_POZADAVKU;
    if (!zastaveni.hlidej(slot, spojeni, termin)) {
        vypis_chyba(std::string("FCGI: request dropped: ") + strerror(errno) + "\n");
        close(spojeni);
        return false;
    }
    return true;
}

// Answers the request read into `req` (when `odpovedet`, with `odpoved`) or
// drops it, then closes its connection and frees the request.
static void finish_request(FCGX_Request& req, bool odpovedet, const FcgiOdpoved& odpoved,
                           size_t slot, FcgiZastaveni& zastaveni) {
    if (odpovedet) {
        zastaveni.prodluz(slot, std::chrono::steady_clock::now() + FCGI_REPLY_LIMIT);
        if (!odpoved.text.empty())
            FCGX_PutStr(odpoved.text.data(), static_cast<int>(odpoved.text.size()), req.out);
        // One request per connection, whatever the client asked for. The
        // library writes the end of the reply and keeps the connection (it
        // closes it itself only after a failed write, or a read that failed).
        req.keepConnection = 1;
        FCGX_Finish_r(&req);
        if (req.ipcFd >= 0) zavri_po_odpovedi(req.ipcFd);
    } else if (req.ipcFd >= 0) {
        // Closed without a reply: nothing more is read or sent on it.
        shutdown(req.ipcFd, SHUT_RDWR);
    }
    // The guard's duplicate goes first, so the close below is the last one.
    zastaveni.odpoj(slot);
    const int zbyva = req.ipcFd;
    req.ipcFd = -1;
    FCGX_Free(&req, 0);
    if (zbyva >= 0) close(zbyva);
}

// Serves the connection `c` on guard slot `slot` and closes it: reads its
// request (whole already, or a long one within what is left of
// FCGI_LIMIT_POZADAVKU) and carries it out and answers it only when it
// arrived whole; otherwise drops it with one line and no reply. Returns
// whether the request was one of the four request types.
static bool obsluz_spojeni(Services& s, const FcgiZastaveni::Connection& c, size_t slot,
                           FcgiZastaveni& zastaveni, const EndpointContext& kontext) {
    if (!guard_connection(c, slot, zastaveni)) return false;
    const int spojeni = c.fd;

    // The library reads the connection we hand it: it has no listening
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
        if (!prijato || FCGX_GetError(req.in) != 0 || zastaveni.preruseno(slot)) {
            vypis() << "FCGI: request dropped: "
                    << (zastaveni.timed_out(slot)
                            ? "not complete within " + std::to_string(FCGI_LIMIT_POZADAVKU.count()) + " s"
                        : zastaveni.zastaveno() ? "stopping"
                                                : "broken off or malformed")
                    << "\n";
            return;
        }
        odpoved = fcgi_pozadavek(s, parametr(req, "QUERY_STRING"), delka, telo, cele, parametr(req, "REQUEST_URI"),
                                 parametr(req, "REQUEST_METHOD"), kontext);
        odpovedet = true;
    });

    finish_request(req, odpovedet, odpoved, slot, zastaveni);
    return odpoved.typ;
}

// Body of a handler thread: serves connections until a stop.
static void obsluhuj(Services& s, size_t slot, FcgiZastaveni& zastaveni, const EndpointContext& kontext) {
    // The pause after a control request is meant as 50 µs; with the default
    // timer slack of a thread (50 µs) it would often last twice that.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    FcgiZastaveni::Connection c;
    while (zastaveni.take(c)) {
        bool typ = false;
        bez_vyjimek("FCGI request", [&] { typ = obsluz_spojeni(s, c, slot, zastaveni, kontext); });
        if (!c.whole) zastaveni.long_done();
        vypis_flush();
        if (typ) MySleep(0, 50 * 1000);
    }
    vypis_flush();
}

// --- The acceptor ---

namespace {

// The connections whose request has not arrived whole yet, in the order they
// were taken (so the oldest, whose deadline comes first, is at the front),
// and the epoll set that watches them and the listening socket.
class Watch {
public:
    explicit Watch(FcgiZastaveni& z) : zastaveni(z) { ep = epoll_create1(EPOLL_CLOEXEC); }
    ~Watch() {
        for (auto& w : spojeni) close(w.second.fd);
        if (ep >= 0) close(ep);
    }
    bool ok() const { return ep >= 0; }

    bool add_listener(int s) {
        struct epoll_event e = {};
        e.events = EPOLLIN;
        e.data.u64 = 0;
        return epoll_ctl(ep, EPOLL_CTL_ADD, s, &e) == 0;
    }

    // Waits up to a second, or until the oldest connection's deadline, and
    // looks at what arrived. Returns whether the listening socket has
    // connections to take.
    bool wait() {
        int ms = 1000;
        if (!spojeni.empty()) {
            const auto zbyva = spojeni.begin()->second.accepted + FCGI_LIMIT_POZADAVKU - std::chrono::steady_clock::now();
            ms = static_cast<int>(std::clamp<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(zbyva).count() + 1, 0, 1000));
        }
        struct epoll_event udalosti[64];
        const int n = epoll_wait(ep, udalosti, 64, ms);
        bool naslouchani = false;
        for (int i = 0; i < n; i++) {
            if (udalosti[i].data.u64 == 0)
                naslouchani = true;
            else
                look(udalosti[i].data.u64, udalosti[i].events);
        }
        return naslouchani;
    }

    // Takes the accepted connection `fd` (non-blocking) into the watch,
    // dropping the oldest beyond FCGI_MAX_WATCHED.
    void add(int fd) {
        if (spojeni.size() >= FCGI_MAX_WATCHED) drop_oldest();
        const uint64_t cislo = ++posledni;
        struct epoll_event e = {};
        // Edge-triggered: data that was looked at and left waiting does not
        // wake the loop again, only new data does.
        e.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        e.data.u64 = cislo;
        if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e) != 0) {
            close(fd);
            return;
        }
        Watched& w = spojeni[cislo];
        w.fd = fd;
        w.accepted = std::chrono::steady_clock::now();
        look(cislo, 0);
    }

    // Drops the connections whose deadline has passed.
    void expire() {
        const auto ted = std::chrono::steady_clock::now();
        while (!spojeni.empty() && ted >= spojeni.begin()->second.accepted + FCGI_LIMIT_POZADAVKU)
            drop(spojeni.begin(), late);
    }

    // Out of descriptors: the oldest connection makes room. False when none
    // is watched.
    bool drop_oldest() {
        if (spojeni.empty()) return false;
        drop(spojeni.begin(), crowded);
        return true;
    }

    // Closes every connection still watched (a stop).
    void drop_all() {
        while (!spojeni.empty()) drop(spojeni.begin(), stopping);
    }

    // One line per reason for what was dropped since the last call.
    void report() {
        tell(late, "not complete within " + std::to_string(FCGI_LIMIT_POZADAVKU.count()) + " s");
        tell(broken, "broken off or malformed");
        tell(crowded, "too many connections waiting");
        tell(stopping, "stopping");
    }

private:
    struct Watched {
        int fd = -1;
        std::chrono::steady_clock::time_point accepted;
        size_t need = 8;  // bytes that must have arrived before the next look
    };
    using Iter = std::map<uint64_t, Watched>::iterator;

    // Looks at what the connection `cislo` has sent so far and hands it over
    // once its request is whole (or long), or drops it once it is broken off.
    void look(uint64_t cislo, uint32_t udalosti) {
        const Iter it = spojeni.find(cislo);
        if (it == spojeni.end()) return;
        Watched& w = it->second;
        int ceka = 0;
        if (ioctl(w.fd, FIONREAD, &ceka) != 0) ceka = 0;
        const size_t k_dispozici = static_cast<size_t>(std::max(ceka, 0));
        const bool konec_vstupu = (udalosti & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
        if (k_dispozici >= w.need || w.need > FCGI_PEEK_LIMIT) {
            if (w.need > FCGI_PEEK_LIMIT) {
                hand(it, false);
                return;
            }
            const ssize_t n = recv(w.fd, nahled, std::min(k_dispozici, sizeof nahled), MSG_PEEK | MSG_DONTWAIT);
            const FcgiFraming f = fcgi_framing(nahled, n > 0 ? static_cast<size_t>(n) : 0);
            if (f.result == FcgiFraming::WHOLE) {
                hand(it, true);
                return;
            }
            if (f.result == FcgiFraming::MALFORMED) {
                drop(it, broken);
                return;
            }
            w.need = f.need;
            if (static_cast<size_t>(std::max<ssize_t>(n, 0)) >= FCGI_PEEK_LIMIT || w.need > FCGI_PEEK_LIMIT) {
                hand(it, false);
                return;
            }
        }
        if (konec_vstupu) drop(it, broken);
    }

    void hand(Iter it, bool whole) {
        epoll_ctl(ep, EPOLL_CTL_DEL, it->second.fd, nullptr);
        FcgiZastaveni::Connection c;
        c.fd = it->second.fd;
        c.accepted = it->second.accepted;
        c.whole = whole;
        if (!zastaveni.hand_over(c)) {
            close(c.fd);
            stopping++;
        }
        spojeni.erase(it);
    }

    void drop(Iter it, size_t& pocet) {
        epoll_ctl(ep, EPOLL_CTL_DEL, it->second.fd, nullptr);
        close(it->second.fd);
        spojeni.erase(it);
        pocet++;
    }

    static void tell(size_t& pocet, const std::string& proc) {
        if (pocet == 1) vypis() << "FCGI: request dropped: " << proc << "\n";
        if (pocet > 1) vypis() << "FCGI: " << pocet << " requests dropped: " << proc << "\n";
        pocet = 0;
    }

    FcgiZastaveni& zastaveni;
    int ep = -1;
    std::map<uint64_t, Watched> spojeni;
    uint64_t posledni = 0;  // 0 stands for the listening socket
    size_t late = 0, broken = 0, crowded = 0, stopping = 0;
    unsigned char nahled[FCGI_PEEK_LIMIT];
};

}  // namespace

// Starts the request handlers, as many as can start.
static void start_handlers(Services& s, FcgiZastaveni& zastaveni, Watch& watch,
                           std::vector<std::thread>& handlers, const EndpointContext& kontext) {
    for (size_t i = 0; i < FCGI_HANDLERS && watch.ok(); i++) {
        try {
            handlers.emplace_back(obsluhuj, std::ref(s), i, std::ref(zastaveni), std::cref(kontext));
        } catch (const std::system_error& e) {
            vypis_chyba(std::string("FCGI: a request handler could not start: ") + e.what() + "\n");
            break;
        }
    }
}

// Opens the listening socket at `adresa` and watches it. Returns it, or -1
// after a line (only the first time: `nahlaseno`) saying why it cannot.
static int listen_on(const std::string& adresa, Watch& watch, bool& nahlaseno) {
    std::string chyba;
    int naslouchani = otevri_socket(adresa, chyba);
    if (naslouchani >= 0 && !watch.add_listener(naslouchani)) {
        chyba = strerror(errno);
        close(naslouchani);
        naslouchani = -1;
    }
    if (naslouchani < 0) {
        if (!nahlaseno) vypis_chyba("FCGI: cannot listen on " + adresa + ": " + chyba + "\n");
        nahlaseno = true;
        vypis_flush();
    }
    return naslouchani;
}

// Takes the connections waiting on `naslouchani`. Returns false when an
// error asks for a pause before the next turn.
static bool accept_burst(int naslouchani, Watch& watch) {
    // Close-on-exec from the start: the workers start children
    // meanwhile. A burst is taken in one turn, up to a bound.
    for (int i = 0; i < 64; i++) {
        const int spojeni = accept4(naslouchani, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (spojeni >= 0) {
            watch.add(spojeni);
            continue;
        }
        // Out of descriptors: the oldest waiting connection gives
        // its own up. Nothing left to take, or the client left
        // before it was taken: wait again. Anything else: pause a
        // second first.
        if ((errno == EMFILE || errno == ENFILE) && watch.drop_oldest()) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
            return false;
        break;
    }
    return true;
}

// Ends the handlers, drops what waits for them and stops listening.
static void stop_handlers(FcgiZastaveni& zastaveni, Watch& watch,
                          std::vector<std::thread>& handlers, int naslouchani) {
    // The handlers end at once, also one that reads or answers a request.
    zastaveni.zastav();
    for (std::thread& t : handlers) t.join();
    watch.drop_all();
    const size_t zbyle = zastaveni.close_queued();
    if (zbyle == 1) vypis() << "FCGI: request dropped: stopping\n";
    if (zbyle > 1) vypis() << "FCGI: " << zbyle << " requests dropped: stopping\n";
    watch.report();
    if (naslouchani >= 0) {
        zastaveni.odhlas();
        close(naslouchani);
    }
}

// Whole requests that wait this long for a handler mean that the handlers
// are stuck: the endpoint then reports no progress.
static constexpr std::chrono::seconds HANDLER_STUCK{5};

void fcgi_run(Services& s, const std::string& adresa, FcgiZastaveni& zastaveni, const EndpointContext& kontext) {
    vypis() << "Starting FCGI thread.\n";
    vypis_flush();
    fcgi_priprav_knihovnu();

    auto konci = [&zastaveni] { return konec || zastaveni.zastaveno(); };
    auto cekej = [&konci](long ms) {
        for (; ms > 0 && !konci(); ms -= 100) MySleep(0, 100 * 1000 * 1000);
    };

    std::unique_ptr<Watch> watch(new Watch(zastaveni));
    if (!watch->ok()) vypis_chyba(std::string("FCGI: cannot watch connections: ") + strerror(errno) + "\n");
    std::vector<std::thread> handlers;
    {
        Hlidani hlidani(zastaveni, FCGI_HANDLERS);
        start_handlers(s, zastaveni, *watch, handlers, kontext);
        int naslouchani = -1;
        bool nahlaseno = false;
        while (!konci() && watch->ok()) {
            if (zastaveni.handlers_keep_up(std::chrono::steady_clock::now(), HANDLER_STUCK))
                s.health.loop_pass(SMYCKA_ENDPOINT);
            if (naslouchani < 0) {
                naslouchani = listen_on(adresa, *watch, nahlaseno);
                if (naslouchani < 0) {
                    cekej(1000);
                    continue;
                }
                if (!zastaveni.prihlas(naslouchani)) break;
            }
            if (watch->wait() && !konci() && !accept_burst(naslouchani, *watch)) cekej(1000);
            watch->expire();
            watch->report();
            vypis_flush();
        }

        stop_handlers(zastaveni, *watch, handlers, naslouchani);
    }
    watch.reset();
    OS_LibShutdown();
    vypis() << "Koncim vlakno FCGI.\n";
    vypis_flush();
}
