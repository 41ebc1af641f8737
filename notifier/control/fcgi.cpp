#include "fcgi.h"

#include "../../knihovny/konzole.h"
#include "../tervana.h"

void fcgi_run() {
    vypis() << "Starting FCGI thread.\n";
    vypis_flush();
    while (!konec) spi_do_konce(1000, konec);
    vypis() << "Koncim vlakno FCGI.\n";
    vypis_flush();
}
