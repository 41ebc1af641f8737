/*
 * Handles the silence control requests 57 (create), 58 (list) and 59 (end), and request 55, which
 * switches notifications off for some minutes. Each checks the parsed JSON body, changes
 * sv.silences or sv.notifications, writes a line to the console log and returns a one-line JSON
 * reply as text. Replies carry "r" for the request type and "s" of 1 on success, or 0 with "err"
 * (from failure). Alarm ids are checked against alarm_def_map under data_mutex.
 */
#include "silence_requests.h"

#include <algorithm>
#include <climits>

#include "../../knihovny/generalfce.h"
#include "../../knihovny/konzole.h"
#include "../operators/silences.h"
#include "../services.h"
#include "../tervana.h"
#include "status.h"

namespace {

// A scheduled silence starts at most this far ahead: a window further out is
// a typing error, and the end stays far from the clock's limits.
constexpr int64_t LONGEST_AHEAD = 366 * 24 * 3600;
// Author and reason are shown on one line of the status page and the lists.
constexpr size_t LONGEST_TEXT = 200;

std::string failure(int typ, const std::string& err) {
    // The reason is added between the quotes of "err" by json_retezec.
    std::string r = "{\"r\":" + std::to_string(typ) + ",\"s\":0,\"err\":\"";
    json_retezec(r, err);
    return r + "\"}\n";
}

std::string numbers(const std::vector<int32_t>& v) {
    std::string r = "[";
    for (size_t i = 0; i < v.size(); i++) r += (i ? "," : "") + std::to_string(v[i]);
    return r + "]";
}

std::string minutes_range(int64_t max) { return "minutes must be a whole number from 1 to " + std::to_string(max); }

// A list member of request 57: absent or null is an empty list; otherwise an
// array of whole numbers. False when it is anything else.
bool id_list(const Json::Value& root, const char* key, std::vector<int32_t>& out) {
    const Json::Value& v = root[key];
    if (v.isNull()) return true;
    if (!v.isArray()) return false;
    for (const Json::Value& m : v) {
        int64_t n;
        // Values outside int32 refuse the whole list rather than being cut to size.
        if (!whole_number(m, n) || n < INT32_MIN || n > INT32_MAX) return false;
        out.push_back(static_cast<int32_t>(n));
    }
    // Sorting and removing duplicates makes [5,3,5] into [3,5]; values append to `out`, so it
    // starts empty.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return true;
}

// An optional text member: absent or null is empty; any other type refuses.
bool optional_text(const Json::Value& root, const char* key, std::string& out) {
    const Json::Value& v = root[key];
    // With absent or null the caller's value stays, which keeps the preset "endpoint" for source.
    if (v.isNull()) return true;
    if (!v.isString()) return false;
    out = v.asString();
    // Longer texts are cut to LONGEST_TEXT by utf8_cut.
    if (out.size() > LONGEST_TEXT) out = utf8_cut(out, LONGEST_TEXT);
    return true;
}

// Request 57's body as a silence, or the reason it is refused.
std::string read_silence(const Json::Value& root, int64_t now, int64_t max_minutes, Silence& s) {
    if (!id_list(root, "alarms", s.alarms)) return "alarms must be a list of whole numbers";
    if (!id_list(root, "groups", s.groups)) return "groups must be a list of whole numbers";
    if (s.alarms.empty() && s.groups.empty()) return "no alarms and no groups";
    for (int32_t g : s.groups)
        if (g < 0 || g >= OBSLUHOVANE_SKUPINY) return "unknown group " + std::to_string(g);
    {
        // alarm_def_map is shared with the rest of the service, so it is read only under
        // data_mutex, and the lock ends with this block.
        MutexLock lock(data_mutex);
        for (int32_t a : s.alarms)
            if (alarm_def_map.find(a) == alarm_def_map.end()) return "unknown alarm " + std::to_string(a);
    }
    int64_t minutes = 0;
    // The limit comes from sv.silences.max_minutes(); a missing minutes fails whole_number and is
    // refused.
    if (!whole_number(root["minutes"], minutes) || minutes < 1 || minutes > max_minutes)
        return minutes_range(max_minutes);
    s.from = now;
    if (!root["from"].isNull()) {
        int64_t from;
        if (!whole_number(root["from"], from)) return "from must be a whole number (seconds since 1970)";
        if (from > now + LONGEST_AHEAD) return "from is more than a year ahead";
        s.from = std::max(from, now);  // a start in the past is now
    }
    // For example now 1000, from 400 and 30 minutes give from 1000 and until 2800.
    s.until = s.from + minutes * 60;
    if (!optional_text(root, "author", s.author)) return "author must be a text";
    if (!optional_text(root, "reason", s.reason)) return "reason must be a text";
    s.source = "endpoint";
    if (!optional_text(root, "source", s.source)) return "source must be a text";
    if (s.source != "endpoint" && s.source != "cli") return "source must be endpoint or cli";
    // With no author given, the source ("endpoint" or "cli") stands as author.
    if (s.author.empty()) s.author = s.source;
    return "";
}

std::string make_silence(Services& sv, const Json::Value& root, int64_t now) {
    Silence s;
    const std::string err = read_silence(root, now, sv.silences.max_minutes(), s);
    if (!err.empty()) return failure(57, err);
    // The returned silence carries its id, and the reply's from and until come from it.
    s = sv.silences.add(s, now);
    vypis() << "Silence " << s.id << " (" << s.source << ", " << s.author << "): alarms " << numbers(s.alarms)
            << ", groups " << numbers(s.groups) << ", from " << cas_asctime(s.from) << " until "
            << cas_asctime(s.until) << (s.reason.empty() ? "" : ": " + s.reason) << "\n";
    return "{\"r\":57,\"s\":1,\"id\":" + std::to_string(s.id) + ",\"from\":" + std::to_string(s.from) +
           ",\"until\":" + std::to_string(s.until) + "}\n";
}

std::string list_silences(Services& sv, int64_t now) {
    std::string r = "{\"r\":58,\"s\":1,\"d\":[";
    bool first = true;
    for (const Silence& s : sv.silences.listed(now)) {
        r += first ? "{" : ",{";
        first = false;
        // until is taken from s.end() rather than the stored until field.
        r += "\"id\":" + std::to_string(s.id) + ",\"alarms\":" + numbers(s.alarms) + ",\"groups\":" +
             numbers(s.groups) + ",\"from\":" + std::to_string(s.from) + ",\"until\":" + std::to_string(s.end()) +
             ",\"author\":\"";
        json_retezec(r, s.author);
        r += "\",\"reason\":\"";
        json_retezec(r, s.reason);
        r += "\",\"source\":\"";
        json_retezec(r, s.source);
        r += "\"}";
    }
    return r + "]}\n";
}

std::string end_silence(Services& sv, const Json::Value& root, int64_t now) {
    int64_t id = 0;
    if (!whole_number(root["id"], id)) return failure(59, "id must be a whole number");
    // An unknown id and a refusal by silences.end give the same reply.
    if (!sv.silences.end(id, now)) return failure(59, "unknown silence");
    vypis() << "Silence " << id << " ended\n";
    return "{\"r\":59,\"s\":1}\n";
}

}  // namespace

bool whole_number(const Json::Value& v, int64_t& out) {
    // Only JSON integers count; a real such as 5.0, a string or a bool is refused.
    if (v.type() == Json::intValue) {
        out = v.asInt64();
        return true;
    }
    // Unsigned values above INT64_MAX are refused instead of wrapping to negative.
    if (v.type() == Json::uintValue && v.asUInt64() <= static_cast<uint64_t>(INT64_MAX)) {
        out = static_cast<int64_t>(v.asUInt64());
        return true;
    }
    return false;
}

std::string silence_request(Services& s, int typ, const Json::Value& root, int64_t now) {
    switch (typ) {
        case 57:
            vypis() << "Request protocol 57 (Silence)\n";
            return make_silence(s, root, now);
        case 58:
            vypis() << "Request protocol 58 (List silences)\n";
            return list_silences(s, now);
        case 59:
            vypis() << "Request protocol 59 (End silence)\n";
            return end_silence(s, root, now);
    }
    // Any other type yields a failure that carries that same type.
    return failure(typ, "unknown request");
}

std::string switch_off_for(Services& s, const Json::Value& minutes, int64_t now) {
    const int64_t max = s.silences.max_minutes();
    int64_t m = 0;
    // The same minutes limit as silences; e.g. 90 minutes at now 1000 switches off until 6400.
    if (!whole_number(minutes, m) || m < 1 || m > max) return failure(55, minutes_range(max));
    s.notifications.off(now, now + m * 60, "endpoint");
    vypis() << "Notifications disabled until " << cas_asctime(now + m * 60) << "\n";
    return "{\"r\":55,\"s\":1}\n";
}
