/*
 * Builds a map from each alarm to its served groups, read under data_mutex, and hands it to the
 * silences.
 */
#include "alarm_groups.h"

#include <map>
#include <vector>

#include "../tervana.h"
#include "silences.h"

void give_silences_groups(Silences& silences) {
    std::map<int32_t, std::vector<int32_t>> groups_of;
    {
        MutexLock lock(data_mutex);
        for (int g = 0; g < OBSLUHOVANE_SKUPINY; g++)
            for (int32_t alarm : list_group[g].alarm_ids) {
                std::vector<int32_t>& v = groups_of[alarm];
                // Groups go in ascending order, so checking only the last entry keeps an alarm
                // listed twice in one group from getting that group twice.
                if (v.empty() || v.back() != g) v.push_back(g);
            }
    }
    silences.set_groups(groups_of);
}
