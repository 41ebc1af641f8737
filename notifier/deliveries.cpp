/*
 * Turns one event into its deliveries on one channel. expand_event works out whether the event is
 * too old, then picks its groups: an escalation's one target group, otherwise every group that
 * lists the alarm. Each group's users go through Expander::user in order. Expander keeps the
 * growing Expansion and the set of addresses already given a delivery. Console lines and
 * deliveries go into steps in the order they are made, and every decision becomes a journal row.
 */
#include "deliveries.h"

#include <set>

#include "../knihovny/generalfce.h"
#include "project/projekt.h"

namespace {
// The expansion being made, with the addresses that have a delivery.
struct Expander {
    const _alarm_tag& e;
    const DeliveryChannel& channel;
    bool too_old;
    Expansion out;
    std::set<std::string> addresses;

    void line(const std::string& s) { out.steps.emplace_back(s); }
    void group_line(int group, const std::string& s) {
        line(std::string(channel.tag) + " GROUP: " + std::to_string(group) + " - " + s + "\n");
    }

    void user(int group, const _user& u) {
        Delivery d = nova_delivery(e, channel.name, group, &u);
        // The address check comes before the age check, so a user without an address is suppressed
        // with the channel's no_address reason even for an event that is too old.
        if (d.recipient.empty()) {
            if (!too_old && channel.no_address_line) group_line(group, "user " + u.name + channel.no_address_line);
            out.rows.push_back({d, DORUCENI_SUPPRESSED, channel.no_address});
            return;
        }
        if (too_old) {
            out.rows.push_back({d, DORUCENI_SUPPRESSED, "too old"});
            return;
        }
        // The address set spans all groups, so a person listed in two groups gets one delivery.
        // The repeat gets a console line but no journal row.
        if (!addresses.insert(d.recipient).second) {
            group_line(group, d.recipient + " gets this event already, no second " + channel.what);
            return;
        }
        // The text is built only for a delivery that will be queued, in the user's own language.
        d.text = channel.text(e, getTextForLangs(e.id, u.lang).messageLangs);
        out.rows.push_back({d, DORUCENI_QUEUED, ""});
        out.steps.emplace_back(std::move(d));
    }
};
}  // namespace

Expansion expand_event(const _alarm_tag& e, const DeliveryChannel& channel, int64_t ted_) {
    const time_t when = cas_udalosti_s(e);
    Expander x{e, channel, prilis_stara(when, ted_), {}, {}};
    if (x.too_old) x.line("ALARM TIMEOUT !!! (" + std::to_string(when) + " " + cas_asctime(when) + ")\n");
    // An escalation goes to its one group's users alone.
    const std::vector<_prijemci_skupiny> groups =
        e.target_group >= 0 ? prijemci_skupiny(e.target_group) : prijemci(e.id);
    // With no group, one suppressed row (group -1, no user) still records the event in the
    // journal.
    if (groups.empty())
        x.out.rows.push_back({nova_delivery(e, channel.name, -1, nullptr), DORUCENI_SUPPRESSED, "no group lists it"});
    for (const _prijemci_skupiny& g : groups) {
        if (!x.too_old && channel.line_per_group) x.group_line(g.group, "FOUND alarm ID: " + std::to_string(e.id));
        for (const _user& u : g.users) x.user(g.group, u);
    }
    return std::move(x.out);
}
