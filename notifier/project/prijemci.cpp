/*
 * Collects the users to notify, by group, under data_mutex and returns copies, so callers work
 * without holding the lock.
 */
#include <algorithm>

#include "projekt.h"

std::vector<_prijemci_skupiny> prijemci(int alarmId) {
    std::vector<_prijemci_skupiny> vysledek;
    MutexLock lock(data_mutex);
    for (int g = 0; g < OBSLUHOVANE_SKUPINY; g++) {
        const std::vector<int32_t>& ids = list_group[g].alarm_ids;
        // Groups are visited in ascending order, so the result is ordered by group number.
        if (std::find(ids.begin(), ids.end(), alarmId) != ids.end())
            vysledek.push_back({g, list_group[g].users});
    }
    return vysledek;
}

std::vector<_prijemci_skupiny> prijemci_skupiny(int group) {
    if (group < 0 || group >= OBSLUHOVANE_SKUPINY) return {};
    MutexLock lock(data_mutex);
    return {{group, list_group[static_cast<size_t>(group)].users}};
}
