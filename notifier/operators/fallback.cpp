#include "fallback.h"

#include "../../knihovny/generalfce.h"
#include "../../knihovny/konzole.h"
#include "../health/health.h"
#include "../journal/journal.h"
#include "../project/projekt.h"

namespace {

size_t slot(const std::string& channel) { return channel == "sms" ? 1 : 0; }
const char* word(const std::string& channel) { return channel == "sms" ? "SMS" : "mail"; }

// The address of user `u` on `channel`.
const std::string& address_on(const _user& u, const std::string& channel) {
    return channel == "mail" ? u.mail : u.mobil;
}

// The user a delivery went to, as the groups list them now (name and address
// on the delivery's channel), and the alarm's definition; false when either
// is gone (the groups or the alarms were loaded again meanwhile).
bool look_up(const Delivery& d, _user& user, _alarm_def& def) EXCLUDES(data_mutex) {
    MutexLock lock(data_mutex);
    const auto a = alarm_def_map.find(d.event.id);
    if (a == alarm_def_map.end() || d.group < 0 || d.group >= OBSLUHOVANE_SKUPINY) return false;
    def = a->second;
    for (const _user& u : list_group[static_cast<size_t>(d.group)].users)
        if (u.name == d.user_name && address_on(u, d.channel) == d.recipient) {
            user = u;
            return true;
        }
    return false;
}

}  // namespace

std::string other_channel(const std::string& channel) { return channel == "sms" ? "mail" : "sms"; }

bool other_channel_anyway(const _alarm_def& def, const _alarm_tag& e, const std::string& failed_channel) {
    if (failed_channel == "sms") return def.email && e.notificaion_no == 0;
    return (def.smsact && e.stat == 1) || (def.smsdeact && e.stat == 0) || (def.smsack && e.stat == 2);
}

bool stand_in_for(const Delivery& d, const FallbackFacts& f, Delivery& out) {
    if (d.free_text || d.digest || !d.fallback_of.empty() || d.fell_back) return false;
    if (!f.condition || !f.user || f.other_anyway) return false;
    const std::string channel = other_channel(d.channel);
    const std::string& address = address_on(*f.user, channel);
    if (address.empty()) return false;
    out = Delivery();
    out.channel = channel;
    out.event = d.event;
    out.event.marker = d.channel == "sms" ? MARKER_SMS_FAILED : MARKER_MAIL_FAILED;
    out.group = d.group;
    out.recipient = address;
    out.user_name = f.user->name;
    out.lang = f.user->lang;
    out.fallback_of = d.key;
    // Its own key: the user may get the event on this channel too (a
    // re-send's SMS fails while the activation was mailed).
    out.key = d.key + "/fallback/" + channel + "/" + address;
    return true;
}

void Fallback::wake_with(std::function<void()> mail, std::function<void()> sms) {
    MutexLock lock(m);
    wake[0] = std::move(mail);
    wake[1] = std::move(sms);
}

void Fallback::stop_waking() {
    MutexLock lock(m);
    wake[0] = nullptr;
    wake[1] = nullptr;
}

bool Fallback::after_failure(Delivery& failed) {
    if (failed.free_text || failed.digest || failed.fell_back || !failed.fallback_of.empty()) return false;
    FallbackFacts f;
    f.condition = sv.health.condition_active(failed.channel == "sms" ? PODMINKA_SMS : PODMINKA_MAIL);
    if (!f.condition) return false;
    _user user;
    _alarm_def def;
    if (!look_up(failed, user, def)) return false;
    f.user = &user;
    f.other_anyway = other_channel_anyway(def, failed.event, failed.channel);
    Delivery d;
    if (!stand_in_for(failed, f, d)) return false;
    const size_t to = slot(d.channel);
    d.text = texts[to](d.event, getTextForLangs(d.event.id, d.lang).messageLangs);
    if (d.text.empty()) return false;  // a state the other channel does not send
    d.created = ted();
    failed.fell_back = true;
    // Journaled before the other worker can take it: a restart resumes it,
    // and the failed delivery does not fall back a second time.
    sv.journal.fallback(failed, d);
    sv.health.fallback(d.channel);
    vypis() << "Fallback: the " << word(failed.channel) << " channel is failing, the " << word(d.channel) << " to "
            << d.recipient << " stands in for the failed " << word(failed.channel) << " to " << failed.recipient
            << " (alarm " << failed.event.id << ")\n";
    vypis_flush();
    MutexLock lock(m);
    ready[to].push_back(std::move(d));
    if (wake[to]) wake[to]();
    return true;
}

std::vector<Delivery> Fallback::take(const std::string& channel) {
    std::vector<Delivery> r;
    MutexLock lock(m);
    r.swap(ready[slot(channel)]);
    return r;
}
