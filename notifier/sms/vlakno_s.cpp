#include "vlakno_s.h"

#include "../../knihovny/konzole.h"
#include "../project/nastaveni.h"
#include "../tervana.h"

void vlakno_s() {
    while (!konec) {
        if (!thr_lock) readSMSset();
        spi_do_konce(2000, konec);
    }
    vypis() << "Koncim Vlakno sms.........\n";
    vypis_flush();
}
