/*
 * Runs the administrators' silence and switch commands by sending JSON control requests to the
 * running service through OperatorCliEnv::call and printing its answers. operator_cli strips
 * --address from the arguments and picks the subcommand. A Command object checks the options,
 * builds the request and, through ask and refused, turns reachability, JSON and refusal problems
 * into exit statuses 2 or 1. operator_cli_env supplies the real call, which sends a FastCGI POST
 * to /control or a GET of /status.json, and reads the control address and user from the
 * environment.
 */
#include "operator_cli.h"

#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <map>

#include "../../knihovny/jsonfce.h"
#include "fcgi.h"
#include "fcgi_client.h"

namespace {

const char* const USAGE =
    "usage: tervana-journal silence add --alarm ID [--alarm ID ...] [--group G ...] --minutes M\n"
    "                                   [--from EPOCH|+MINUTES] [--author A] [--reason R]\n"
    "       tervana-journal silence list\n"
    "       tervana-journal silence expire ID\n"
    "       tervana-journal switch\n"
    "       (each also with --address IP:PORT of the service's control endpoint)\n";

// Formats an epoch second in the local time zone; a time that cannot be converted or formatted
// shows as "-".
std::string local_time(int64_t t) {
    const time_t tt = static_cast<time_t>(t);
    struct tm tm;
    char buf[32];
    if (!localtime_r(&tt, &tm) || strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) return "-";
    return buf;
}

// A whole number with an optional minus sign and nothing else.
bool whole(const std::string& text, int64_t& out) {
    // At most 18 characters keeps any accepted number, even with its sign, within int64 for stoll.
    if (text.empty() || text.size() > 18) return false;
    const size_t start = text[0] == '-' ? 1 : 0;
    // A lone "-" is refused because no digit follows it.
    if (start == text.size() || text.find_first_not_of("0123456789", start) != std::string::npos) return false;
    out = std::stoll(text);
    return true;
}

std::string compact(const Json::Value& v) {
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, v);
}

// Prints a JSON list of numbers comma-separated, e.g. [3,5] as "3,5", and an empty list as "-".
std::string joined(const Json::Value& list) {
    std::string r;
    for (const Json::Value& v : list) r += (r.empty() ? "" : ",") + std::to_string(v.asInt64());
    return r.empty() ? "-" : r;
}

class Command {
public:
    Command(const OperatorCliEnv& env, std::ostream& out, std::ostream& err) : env_(env), out_(out), err_(err) {}

    // Exit status 2 marks bad usage; the reason goes first, then the full usage text.
    int usage(const std::string& why) {
        err_ << "tervana-journal: " << why << "\n" << USAGE;
        return 2;
    }

    // Takes --address out of `args` wherever it stands.
    bool take_address(std::vector<std::string>& args) {
        // The address starts from TERVANA_CONTROL_ADDRESS when set, else the default FCGI_ADRESA,
        // and a later --address overrides it.
        address_ = env_.control_address.empty() ? FCGI_ADRESA : env_.control_address;
        for (size_t i = 0; i < args.size(); i++) {
            if (args[i] != "--address") continue;
            if (i + 1 >= args.size()) return false;
            address_ = args[i + 1];
            args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
            // After erasing the pair, the same index is checked again; at 0 the unsigned i wraps
            // and the loop's i++ brings it back to 0.
            i--;
        }
        return true;
    }

    // The service's reply to `body` (or the status document) as JSON; exit
    // status 2 after a line when it cannot be reached or answers no JSON.
    int ask(const std::string& body, bool get, Json::Value& reply) {
        std::string text, why;
        if (!env_.call(address_, body, get, text, why)) {
            err_ << "tervana-journal: the service cannot be reached at " << address_ << ": " << why << "\n";
            return 2;
        }
        std::string errors;
        if (!json_nacti(text, reply, errors) || !reply.isObject()) {
            err_ << "tervana-journal: the service at " << address_ << " answered no JSON object: "
                 << text.substr(0, 80) << "\n";
            return 2;
        }
        return 0;
    }

    // 1 with the service's reason when it refused the request.
    int refused(const Json::Value& reply) {
        // A missing "s" reads as 0, so any reply not marked 1 counts as a refusal.
        if (reply["s"].asInt() == 1) return 0;
        err_ << "tervana-journal: refused: " << reply["err"].asString() << "\n";
        return 1;
    }

    int add(const std::vector<std::string>& a, int64_t now) {
        Json::Value body(Json::objectValue);
        body["t"] = 57;
        body["alarms"] = Json::Value(Json::arrayValue);
        body["groups"] = Json::Value(Json::arrayValue);
        body["source"] = "cli";
        // The login name is the author unless --author follows; with $USER unset it is "", which
        // the service then replaces with the source.
        body["author"] = env_.user;
        bool minutes = false;
        // Options come strictly in option-value pairs, so a value that looks like an option is
        // still taken as a value.
        for (size_t i = 0; i < a.size(); i += 2) {
            if (i + 1 >= a.size()) return usage(a[i] + " needs a value");
            const std::string& o = a[i];
            const std::string& v = a[i + 1];
            int64_t n = 0;
            if (o == "--alarm" || o == "--group" || o == "--minutes") {
                if (!whole(v, n)) return usage(o + " \"" + v + "\" is no whole number");
                if (o == "--minutes") {
                    body["minutes"] = Json::Int64(n);
                    minutes = true;
                } else {
                    // Repeated --alarm or --group options add to the list in the order given.
                    body[o == "--alarm" ? "alarms" : "groups"].append(Json::Int64(n));
                }
            } else if (o == "--from") {
                const bool relative = !v.empty() && v[0] == '+';
                if (!whole(relative ? v.substr(1) : v, n)) return usage("--from \"" + v + "\" is no EPOCH or +MINUTES");
                // +MINUTES counts from `now`, e.g. now 1000 and "+30" give 1000 + 30·60 = 2800; a
                // plain number is taken as epoch seconds.
                body["from"] = Json::Int64(relative ? now + n * 60 : n);
            } else if (o == "--author" || o == "--reason") {
                // Drops the leading dashes, so the JSON keys become "author" and "reason".
                body[o.substr(2)] = v;
            } else {
                return usage("unknown option " + o);
            }
        }
        if (!minutes) return usage("--minutes is required");
        Json::Value reply;
        if (int rc = ask(compact(body), false, reply)) return rc;
        if (int rc = refused(reply)) return rc;
        // The alarms and groups printed are those sent, not sorted or deduplicated; the times are
        // the service's, since it may move a past start to now.
        out_ << "Silence " << reply["id"].asInt64() << ": alarms " << joined(body["alarms"]) << ", groups "
             << joined(body["groups"]) << ", from " << local_time(reply["from"].asInt64()) << " until "
             << local_time(reply["until"].asInt64()) << "\n";
        return 0;
    }

    int list() {
        Json::Value reply;
        if (int rc = ask("{\"t\":58}", false, reply)) return rc;
        if (int rc = refused(reply)) return rc;
        const Json::Value& d = reply["d"];
        if (d.empty()) {
            out_ << "No active or scheduled silences.\n";
            return 0;
        }
        // std::left stays in force, but each setw sets only the next field's width; REASON comes
        // last and has no width.
        out_ << std::left << std::setw(5) << "ID" << std::setw(20) << "FROM" << std::setw(20) << "UNTIL"
             << std::setw(14) << "ALARMS" << std::setw(8) << "GROUPS" << std::setw(9) << "SOURCE" << std::setw(14)
             << "AUTHOR" << "REASON\n";
        for (const Json::Value& s : d) {
            out_ << std::setw(5) << s["id"].asInt64() << std::setw(20) << local_time(s["from"].asInt64())
                 << std::setw(20) << local_time(s["until"].asInt64()) << std::setw(14) << joined(s["alarms"])
                 << std::setw(8) << joined(s["groups"]) << std::setw(9) << s["source"].asString() << std::setw(14)
                 << s["author"].asString() << s["reason"].asString() << "\n";
        }
        return 0;
    }

    int expire(const std::string& id_text) {
        int64_t id = 0;
        if (!whole(id_text, id)) return usage("\"" + id_text + "\" is no silence id");
        Json::Value reply;
        if (int rc = ask("{\"t\":59,\"id\":" + std::to_string(id) + "}", false, reply)) return rc;
        if (int rc = refused(reply)) return rc;
        out_ << "Silence " << id << " ended.\n";
        return 0;
    }

    int show_switch() {
        Json::Value reply;
        // The switch is read from the status document by GET, so no request body is sent and no
        // "s" is checked.
        if (int rc = ask("", true, reply)) return rc;
        const Json::Value& s = reply["switch"];
        if (!s.isObject()) {
            err_ << "tervana-journal: the service's status document has no switch\n";
            return 2;
        }
        if (!s["off"].asBool()) {
            out_ << "Notifications: on\n";
            return 0;
        }
        out_ << "Notifications: off since " << local_time(s["since"].asInt64()) << ", "
             << (s["until"].asInt64() > 0 ? "until " + local_time(s["until"].asInt64())
                                          : std::string("until switched on"))
             << "\n";
        return 0;
    }

private:
    const OperatorCliEnv& env_;
    std::ostream& out_;
    std::ostream& err_;
    std::string address_;
};

}  // namespace

// Skips --address with its value and decides on the first other word only, so "--address A
// silence" counts while a bare "--address" does not.
bool operator_command(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == "--address") {
            i++;
            continue;
        }
        return args[i] == "silence" || args[i] == "switch";
    }
    return false;
}

OperatorCliEnv operator_cli_env() {
    OperatorCliEnv e;
    e.call = [](const std::string& address, const std::string& body, bool get, std::string& reply,
                std::string& err) {
        // CGI variables the endpoint uses to tell a control POST from the status GET; the body's
        // length goes with it.
        std::map<std::string, std::string> params;
        params["REQUEST_METHOD"] = get ? "GET" : "POST";
        params["REQUEST_URI"] = get ? "/status.json" : "/control";
        params["CONTENT_LENGTH"] = std::to_string(body.size());
        params["QUERY_STRING"] = "";
        std::string out;
        // Uses fcgi_call's default limit of 5000 ms for the connect, each send and each read.
        if (!fcgi_call(address, params, body, out, err)) return false;
        // Returns only what follows the response's header block.
        reply = fcgi_body(out);
        return true;
    };
    const char* a = getenv("TERVANA_CONTROL_ADDRESS");
    e.control_address = a ? a : "";
    const char* u = getenv("USER");
    e.user = u ? u : "";
    return e;
}

int operator_cli(const std::vector<std::string>& given, int64_t now, const OperatorCliEnv& env, std::ostream& out,
                 std::ostream& err) {
    Command c(env, out, err);
    // A copy, so that take_address can erase from it while `given` stays as passed.
    std::vector<std::string> a = given;
    if (!c.take_address(a)) return c.usage("--address needs a value");
    // switch takes no other argument; "switch x" falls through to "unknown command".
    if (a.size() == 1 && a[0] == "switch") return c.show_switch();
    if (a.size() < 2 || a[0] != "silence") return c.usage("unknown command");
    if (a[1] == "add") return c.add(std::vector<std::string>(a.begin() + 2, a.end()), now);
    if (a[1] == "list" && a.size() == 2) return c.list();
    if (a[1] == "expire" && a.size() == 3) return c.expire(a[2]);
    return c.usage("unknown command");
}
