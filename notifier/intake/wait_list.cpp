/*
 * Appends the journal's wait-list entries behind the current ones, skipping any alarm id already
 * listed.
 */
#include <unordered_set>

#include "../tervana.h"
#include "intake.h"

void restore_wait_list(const std::vector<_alarm_tag>& entries) {
    std::unordered_set<int32_t> listed;
    for (const _alarm_tag& w : wait_for_ack) listed.insert(w.id);
    for (const _alarm_tag& e : entries)
        if (listed.insert(e.id).second) wait_for_ack.push_back(e);
}
