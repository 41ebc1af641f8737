#include "deliveries.h"

#include <set>

#include "../knihovny/generalfce.h"
#include "project/projekt.h"
#include "texts.h"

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
        if (d.recipient.empty()) {
            if (!too_old && channel.no_address_line) group_line(group, "user " + u.name + channel.no_address_line);
            out.rows.push_back({d, DORUCENI_SUPPRESSED, channel.no_address});
            return;
        }
        if (too_old) {
            out.rows.push_back({d, DORUCENI_SUPPRESSED, "too old"});
            return;
        }
        if (!addresses.insert(d.recipient).second) {
            group_line(group, d.recipient + " gets this event already, no second " + channel.what);
            return;
        }
        d.text = channel.text(e, with_marker(e, u.lang, getTextForLangs(e.id, u.lang).messageLangs));
        out.rows.push_back({d, DORUCENI_QUEUED, ""});
        out.steps.emplace_back(std::move(d));
    }
};
}  // namespace

std::string marker_text(const _alarm_tag& e, const std::string& lang) {
    switch (e.marker) {
        case MARKER_AFTER_SILENCE: return text_of(TEXT_AFTER_SILENCE, lang);
        case MARKER_SMS_FAILED: return text_of(TEXT_SMS_FAILED, lang);
        case MARKER_MAIL_FAILED: return text_of(TEXT_MAIL_FAILED, lang);
        case MARKER_ESCALATED: {
            std::string group;
            if (e.origin_group >= 0 && e.origin_group < POCET_SKUPIN) {
                MutexLock lock(data_mutex);
                group = list_group[static_cast<size_t>(e.origin_group)].groupname;
            }
            if (group.empty()) group = "group " + std::to_string(e.origin_group);
            return text_of(TEXT_ESCALATED, lang, {std::to_string(e.marker_ref), group});
        }
        default: return "";
    }
}

std::string with_marker(const _alarm_tag& e, const std::string& lang, const std::string& message) {
    const std::string marker = marker_text(e, lang);
    return marker.empty() ? message : marker + ": " + message;
}

Expansion expand_event(const _alarm_tag& e, const DeliveryChannel& channel, int64_t ted_) {
    const time_t when = cas_udalosti_s(e);
    Expander x{e, channel, prilis_stara(when, ted_), {}, {}};
    if (x.too_old) x.line("ALARM TIMEOUT !!! (" + std::to_string(when) + " " + cas_asctime(when) + ")\n");
    // An escalation goes to its one group's users alone.
    const std::vector<_prijemci_skupiny> groups =
        e.target_group >= 0 ? prijemci_skupiny(e.target_group) : prijemci(e.id);
    if (groups.empty())
        x.out.rows.push_back({nova_delivery(e, channel.name, -1, nullptr), DORUCENI_SUPPRESSED, "no group lists it"});
    for (const _prijemci_skupiny& g : groups) {
        if (!x.too_old && channel.line_per_group) x.group_line(g.group, "FOUND alarm ID: " + std::to_string(e.id));
        for (const _user& u : g.users) x.user(g.group, u);
    }
    return std::move(x.out);
}
