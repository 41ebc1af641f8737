/*
 * Expires the switch first, so health is handed the state after any expiry this pass.
 */
#include "switch_pass.h"

#include "../health/health.h"
#include "../services.h"
#include "silences.h"

void switch_pass(Services& s, int64_t now) {
    s.notifications.expire(now);
    const SwitchState st = s.notifications.state();
    s.health.notifications_switch(st.off, st.since, st.until);
}
