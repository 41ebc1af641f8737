#include <curl/curl.h>
#include <sys/socket.h>

#include <cinttypes>
#include <cstdio>

#include "../../knihovny/generalfce.h"
#include "../../knihovny/konzole.h"
#include "../health/health.h"
#include "../tervana.h"
#include "intake.h"

// Write callback of the history query: appends the received block to the
// target text and takes all of it.
size_t curlX_write_to_string(void* ptr, size_t size, size_t count, std::string* target) {
    target->append(static_cast<const char*>(ptr), size * count);
    return size * count;
}

// Time limits of one history request: the connection, and the whole request.
// A request that fails is made again on the next pass, five seconds later.
static const long SPOJENI_MS = 3000;
static const long POZADAVEK_MS = 10000;

// Called by libcurl often, also while it waits for the server: a stop request
// ends the running request at once.
static int prubeh(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return konec ? 1 : 0; }

// The request's socket is close-on-exec: the workers start children meanwhile.
static curl_socket_t otevri_soket(void*, curlsocktype, struct curl_sockaddr* a) {
    return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

History::~History() { uvolni_https(*this); }

void priprav_https(History& historie) {
    curl_global_init(CURL_GLOBAL_ALL);
    CURL* curl = curl_easy_init();
    historie.curl = curl;
    if (!curl) return;
    vypis() << "Setting CURL Options.\n";
    char url[500];
    snprintf(url, sizeof url, "https://127.0.0.1:%s/r.fcgi", https_port.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    if (https_cafile.empty()) {
        // The server on loopback presents its own certificate.
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
        vypis() << "WARNING: the SCADA server's HTTPS certificate is not verified "
                   "(set https_cafile in the service configuration to verify it)\n";
    } else {
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(curl, CURLOPT_CAINFO, https_cafile.c_str());
        vypis() << "HTTPS: verifying the SCADA server against " << https_cafile << "\n";
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, SPOJENI_MS);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, POZADAVEK_MS);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, prubeh);
    // The time limits work without signals: those are the service's own.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, otevri_soket);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curlX_write_to_string);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &curl_response);
    vypis_flush();
}

void dotaz_historie(Services& sluzby, History& historie) {
    std::string prj;
    {
        MutexLock lock(data_mutex);
        prj = projectID;
    }
    int64_t s, us;
    history_query_start(historie, s, us);
    char telo[1000];
    // The identifier may hold any character ("&", a blank): it goes encoded.
    snprintf(telo, sizeof telo, "t=30&prj=%s&start=%" PRId64 ".%" PRId64 "&limit=%zu", urlencode(prj).c_str(), s, us,
             HISTORY_LIMIT);
    // A body partly collected by a failed request is never joined to the next.
    curl_response.clear();
    CURLcode res = CURLE_FAILED_INIT;
    if (historie.curl) {
        curl_easy_setopt(historie.curl, CURLOPT_COPYPOSTFIELDS, telo);
        res = curl_easy_perform(historie.curl);
    }
    if (res == CURLE_ABORTED_BY_CALLBACK) {
        // Ended by a stop request: the service is stopping, nothing failed.
        curl_response.clear();
        return;
    }
    sluzby.health.query(res == CURLE_OK, ted());
    if (res != CURLE_OK) {
        char radek[600];
        snprintf(radek, sizeof radek, "curl_easy_perform() failed: %s\n", curl_easy_strerror(res));
        vypis_chyba(radek);
        curl_response.clear();
        return;
    }
    json_parse(sluzby, historie, curl_response);
    std::string().swap(curl_response);  // a full answer's megabytes are not kept
    // Link lines that arrived meanwhile stay in order for the next intake:
    // they may be newer than this answer.
}

void uvolni_https(History& historie) {
    if (!historie.curl) return;
    curl_easy_cleanup(historie.curl);
    historie.curl = nullptr;
    curl_global_cleanup();
}
