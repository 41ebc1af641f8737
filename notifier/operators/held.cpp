/*
 * Before an attempt, asks whether a silence holds a non-free-text delivery's alarm now; if one
 * does, prints a line, journals the delivery as silenced, counts it and returns that silence's id.
 */
#include "held.h"

#include "../../knihovny/generalfce.h"
#include "../../knihovny/konzole.h"
#include "../journal/journal.h"
#include "silences.h"

int64_t held_back(Services& sv, const Delivery& d) {
    if (d.free_text) return 0;
    const int64_t ticho = sv.silences.holding(d.event.id, ted());
    if (ticho == 0) return 0;
    vypis() << "Alarm " << d.event.id << " held by silence " << ticho << ": the " << d.channel << " to "
            << d.recipient << " is not sent\n";
    sv.journal.silenced(d, ticho);
    sv.silences.count_held();
    return ticho;
}
