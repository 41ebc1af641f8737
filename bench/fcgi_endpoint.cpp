// The service's control endpoint alone, for the endpoint benchmark: the same
// worker and request handling as in the service, listening at the address
// given, with the service's signal handlers; SIGTERM or SIGINT ends it.
//   fcgi_endpoint 127.0.0.1:PORT
#include <cstdio>

#include "knihovny/generalfce.h"
#include "notifier/control/fcgi.h"
#include "notifier/sluzba.h"
#include "notifier/tervana.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s ADDRESS:PORT\n", argv[0]);
        return 2;
    }
    nastav_signaly();
    MyThreadFCGI endpoint;
    endpoint.NastavUkonceni(&konec);
    endpoint.NastavAdresu(argv[1]);
    endpoint.Start(0);
    while (!konec) MySleep(1, 0);
    endpoint.Stop();
    return 0;
}
