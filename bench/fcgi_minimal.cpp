// A minimal FastCGI responder as the yardstick of the endpoint benchmark: it
// accepts one request at a time, reads the body and writes the reply of a
// type-54 request (no SMS received yet), without parsing, logging or any
// shared state. SIGTERM or SIGINT ends it.
//   fcgi_minimal 127.0.0.1:PORT
#include <fcgiapp.h>
#include <signal.h>

#include <cstdio>
#include <cstring>

static volatile sig_atomic_t konec = 0;
static void zastav(int) { konec = 1; }

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s ADDRESS:PORT\n", argv[0]);
        return 2;
    }
    FCGX_Init();
    struct sigaction sa = {};
    sa.sa_handler = zastav;  // no SA_RESTART: the signal ends a waiting accept
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    const int s = FCGX_OpenSocket(argv[1], 400);
    if (s < 0) return 1;
    FCGX_Request req;
    FCGX_InitRequest(&req, s, FCGI_FAIL_ACCEPT_ON_INTR);
    static const char odpoved[] = "\n{\"r\":54,\"s\":1,\"d\":{\"Timestamp\":0,\"From\":\"\",\"Text\":\"\"}}\n";
    char buf[512];
    while (!konec && FCGX_Accept_r(&req) >= 0) {
        while (FCGX_GetStr(buf, sizeof buf, req.in) > 0) {
        }
        FCGX_PutStr(odpoved, sizeof odpoved - 1, req.out);
        FCGX_Finish_r(&req);
    }
    return 0;
}
