#include "vlakno_m.h"

#include "../../knihovny/konzole.h"
#include "../tervana.h"

void vlakno_m() {
    spi_do_konce(2000, konec);
    while (!konec) spi_do_konce(3000, konec);
    vypis() << "Koncim Vlakno mail.........\n";
    vypis_flush();
}
