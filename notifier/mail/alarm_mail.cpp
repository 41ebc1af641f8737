#include "alarm_mail.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "../../knihovny/generalfce.h"
#include "../../knihovny/konzole.h"
#include "../deliveries.h"
#include "../health/health.h"
#include "../journal/opakovani.h"
#include "../operators/held.h"
#include "../operators/fallback.h"
#include "../project/projekt.h"
#include "mail.h"

const std::string css_string =
    "<html><style type=\"text/css\">"
    "html,body,div,span,applet,object,iframe,h1,h2,h3,h4,h5,h6,p,blockquote,pre,a,abbr,acronym,address,"
    "big,cite,code,del,dfn,em,img,ins,kbd,q,s,samp,small,strike,strong,sub,sup,tt,var,b,u,i,center,dl,dt,"
    "dd,ol,ul,li,fieldset,form,label,legend,table,caption,tbody,tfoot,thead,tr,th,td,article,aside,canvas,"
    "details,embed,figure,figcaption,footer,header,hgroup,menu,nav,output,ruby,section,summary,time,mark,"
    "audio,video{margin:0;padding:0;border:0;outline:0;font-size:100%;vertical-align:baseline;"
    "background:transparent;}"
    "body{line-height:1;}ol,ul{list-style:none;}blockquote,q{quotes:none;}"
    "blockquote:before,blockquote:after,q:before,q:after{content:'';content:none;}"
    ":focus{outline:0;}ins{text-decoration:none;}del{text-decoration:line-through;}"
    "table{border-collapse:separate;border-spacing:0;}"
    "a:link{color:#666;font-weight:bold;text-decoration:none;}"
    "a:visited{color:#999999;font-weight:bold;text-decoration:none;}"
    "a:active,a:hover{color:#bd5a35;text-decoration:underline;}"
    "table a:link{color:#666;font-weight:bold;text-decoration:none;}"
    "table{font-family:Arial,Helvetica,sans-serif;color:#666;font-size:12px;"
    "text-shadow:1px 1px 0px #fff;background:#eaebec;margin:20px;border:#ccc 1px solid;"
    "-moz-border-radius:3px;-webkit-border-radius:3px;border-radius:3px;"
    "-moz-box-shadow:0 1px 2px #d1d1d1;-webkit-box-shadow:0 1px 2px #d1d1d1;box-shadow:0 1px 2px #d1d1d1;"
    "border-spacing:0;}"
    "table th{padding:21px 25px 22px 25px;border-top:1px solid #fafafa;border-bottom:1px solid #e0e0e0;"
    "background:#ededed;background:-webkit-gradient(linear,left top,left bottom,from(#ededed),to(#ebebeb));"
    "background:-moz-linear-gradient(top,#ededed,#ebebeb);}"
    "table th:first-child{text-align:left;padding-left:20px;}"
    "table tr:first-child th:first-child{-moz-border-radius-topleft:3px;-webkit-border-top-left-radius:3px;"
    "border-top-left-radius:3px;}"
    "table tr:first-child th:last-child{-moz-border-radius-topright:3px;-webkit-border-top-right-radius:3px;"
    "border-top-right-radius:3px;}"
    "table tr{text-align:center;padding-left:20px;}"
    "table td:first-child{text-align:left;padding-left:20px;border-left:0;}"
    "table td{padding:18px;border-top:1px solid #ffffff;border-bottom:1px solid #e0e0e0;"
    "border-left:1px solid #e0e0e0;background:#fafafa;"
    "background:-webkit-gradient(linear,left top,left bottom,from(#fbfbfb),to(#fafafa));"
    "background:-moz-linear-gradient(top,#fbfbfb,#fafafa);}"
    "table tr.even td{background:#f6f6f6;"
    "background:-webkit-gradient(linear,left top,left bottom,from(#f8f8f8),to(#f6f6f6));"
    "background:-moz-linear-gradient(top,#f8f8f8,#f6f6f6);}"
    "table tr:last-child td{border-bottom:0;}"
    "table tr:last-child td:first-child{-moz-border-radius-bottomleft:3px;"
    "-webkit-border-bottom-left-radius:3px;border-bottom-left-radius:3px;}"
    "table tr:last-child td:last-child{-moz-border-radius-bottomright:3px;"
    "-webkit-border-bottom-right-radius:3px;border-bottom-right-radius:3px;}"
    "table tr:hover td{background:#f2f2f2;"
    "background:-webkit-gradient(linear,left top,left bottom,from(#f2f2f2),to(#f0f0f0));"
    "background:-moz-linear-gradient(top,#f2f2f2,#f0f0f0);}"
    "</style><title></title><body>";

std::string getReadebleTime(time_t t) {
    if (t <= 0) return "-";
    struct tm tm;
    char buf[80];
    if (!localtime_r(&t, &tm) || strftime(buf, sizeof buf, "%c", &tm) == 0) return "-";
    return buf;
}

_langs texty_mailu(const _langs& texty) {
    _langs t = texty;
    if (t.messageLangs.empty()) t.messageLangs = "-";
    if (t.areaLangs.empty()) t.areaLangs = "-";
    if (t.deviceLangs == " ") t.deviceLangs = "-";
    return t;
}

std::string html_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

static const char* const HLAVICKA_TABULKY =
    "<table border=1>\n"
    "<TR><TD>MESSAGE</TD><TD>STATUS</TD><TD>SEV</TD><TD>AREA</TD><TD>DEVICE</TD><TD>ACT TIME</TD>"
    "<TD>DEACT TIME</TD><TD>ACK TIME</TD><TD>ACT VAL</TD><TD>DEACT VAL</TD><TD>ACK VAL</TD>"
    "<TD>USER</TD></TR>\n";
static const char* const KONEC_DOKUMENTU = "</table>\n</body>\n</html>\n";

// A row of the table is at most this long, in bytes (the longest line a mail
// may carry).
static const size_t MAX_ROW = 998;
// A row too long for that cuts the message cell; the area, device and user
// cells are cut to NAME_CUT bytes too only when they leave the message less
// than MESSAGE_KEEP bytes.
static const size_t MESSAGE_KEEP = 200;
static const size_t NAME_CUT = 100;

// The HTML of the longest start of `text` whose escaped form fits in `max`
// bytes, cut between characters (a character: a byte and the UTF-8
// continuation bytes after it), so no character and no entity is split.
static std::string escaped_within(const std::string& text, size_t max) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t n = 1;
        while (n < 4 && i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) n++;
        const std::string znak = html_escape(text.substr(i, n));
        if (out.size() + znak.size() > max) break;
        out += znak;
        i += n;
    }
    return out;
}

// A value with two decimals; one too wide for that (a nonsense reading of
// 1e300) in exponent form, so that it cannot fill the row by itself.
static std::string value_text(double v) {
    char buf[48];
    if (snprintf(buf, sizeof buf, "%.2f", v) >= 32) snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

std::string alarm_radek(const _alarm_tag& e, const char* status, const std::string& message,
                        const std::string& area, const std::string& device, const std::string& marker) {
    const std::string user = e.user.empty() ? "-" : e.user;
    std::string oblast = html_escape(area), zarizeni = html_escape(device), uzivatel = html_escape(user);
    const std::string znacka = marker.empty() ? "" : "<b>" + html_escape(marker) + ":</b> ";
    auto radek = [&](const std::string& zprava) {
        return "<TR><TD>" + znacka + zprava + "</TD><TD>" + html_escape(status) + "</TD><TD>" + std::to_string(e.sv) +
               "</TD><TD>" + oblast + "</TD><TD>" + zarizeni + "</TD><TD>" + getReadebleTime(e.atm[0]) +
               "</TD><TD>" + getReadebleTime(e.dtm[0]) + "</TD><TD>" + getReadebleTime(e.acktm[0]) + "</TD><TD>" +
               value_text(e.av) + "</TD><TD>" + value_text(e.dv) + "</TD><TD>" + value_text(e.ackv) +
               "</TD><TD>" + uzivatel + "</TD></TR>\n";
    };
    std::string cely = radek(html_escape(message));
    if (cely.size() <= MAX_ROW) return cely;
    // Too long: the text gives way, never the cells around it.
    if (radek("").size() + MESSAGE_KEEP > MAX_ROW) {
        oblast = escaped_within(area, NAME_CUT);
        zarizeni = escaped_within(device, NAME_CUT);
        uzivatel = escaped_within(user, NAME_CUT);
    }
    const size_t pevne = radek("").size();
    return radek(escaped_within(message, MAX_ROW > pevne ? MAX_ROW - pevne : 0));
}

std::string alarm_dokument(const _alarm_tag& e, const char* status, const std::string& message,
                           const std::string& area, const std::string& device, const std::string& marker) {
    return css_string + HLAVICKA_TABULKY + alarm_radek(e, status, message, area, device, marker) + KONEC_DOKUMENTU;
}

std::string souhrn_dokument(const std::string& radky, size_t udalosti) {
    return css_string + "<p>" + std::to_string(udalosti) + (udalosti == 1 ? " alarm event" : " alarm events") +
           "</p>\n" + HLAVICKA_TABULKY + radky + KONEC_DOKUMENTU;
}

// The status word and the time that dates an event. An acknowledge-dated
// state 8 reads as an acknowledgement; any other unknown state gets "-" and
// the latest of its three times.
static const char* stav_a_cas(const _alarm_tag& e, time_t& cas) {
    cas = cas_udalosti_s(e);
    return state_word(e.stat);
}

const char* const HEALTH_SUBJECT = "Tervana health";

// The mail of a free-text delivery (a health notice): its text alone.
static std::string dokument_textu(const std::string& text) {
    return "<html><body><p>" + html_escape(text) + "</p></body></html>\n";
}

// An attempt that ends while the service stops (its sender was ended by the
// stop, or failed just then) does not count: the journal keeps the delivery
// as it was, queued or waiting for its retry, and the next start sends it.
static bool zustava_na_start(const Delivery& d) {
    if (!konec) return false;
    vypis() << "Stop: the " << popis_doruceni(d) << " stays queued for the next start\n";
    return true;
}

// One attempt at one delivery. A failed one goes on `seznam`.
static void posli_mail(Services& s, Delivery d, Opakovani& seznam) {
    if (d.free_text) {
        vypis() << "-> Odesilam mail - " << popis_doruceni(d) << "\n";
        d.attempts++;
        std::string chyba;
        if (send_mail(d.recipient, dokument_textu(d.text), HEALTH_SUBJECT, &chyba)) {
            vypis() << "-> Odeslan\n";
            po_uspechu(s, d);
        } else if (!zustava_na_start(d)) {
            po_neuspechu(s, std::move(d), chyba, seznam);
        }
        return;
    }
    const _langs texty = getTextForLangs(d.event.id, d.lang);
    if (d.attempts == 0)
        vypis() << "(MAIL FOR USER) GROUP: " << d.group << " - FOUND alarm ID: " << d.event.id << "\n"
                << "-> Language: " << (d.lang.empty() ? "default" : d.lang) << "\n"
                << "-> Mail: " << d.recipient << "\n"
                << "-> Device lang: " << texty.deviceLangs << "\n"
                << "-> Area lang: " << texty.areaLangs << "\n"
                << "-> Message lang: " << texty.messageLangs << "\n";
    if (disable_notification) {
        vypis() << "Notification DISABLED !!!!\n";
        potlacena(s, d, "notifications disabled");
        return;
    }
    if (held_back(s, d)) return;
    time_t cas;
    const char* status = stav_a_cas(d.event, cas);
    const _langs ukazane = texty_mailu(texty);
    const std::string dokument =
        alarm_dokument(d.event, status, ukazane.messageLangs, ukazane.areaLangs, ukazane.deviceLangs,
                       marker_text(d.event, d.lang));
    vypis() << "-> Odesilam mail - group: " << d.group << " email: " << d.recipient << "\n";
    d.attempts++;
    std::string chyba;
    if (send_mail(d.recipient, dokument, "", &chyba)) {
        vypis() << "-> Odeslan\n";
        po_uspechu(s, d);
    } else if (!zustava_na_start(d)) {
        po_neuspechu(s, std::move(d), chyba, seznam);
    }
}

// The most rows of one digest: a bigger flood for one address goes as
// several digests, so that no mail grows beyond what a mail client opens
// comfortably.
static const size_t MAX_RADKU_SOUHRNU = 500;

// One attempt at one digest: the alarm mails `slozene` of one address (in
// event order) as one mail with a row each. When it fails, each of them has
// had a failed attempt and waits on `seznam` for the next one, to go again
// singly or in the digest of a later pass.
static void posli_souhrn(Services& s, std::vector<Delivery> slozene, Opakovani& seznam) {
    // Days of failed attempts may lie behind some of them.
    slozene.erase(std::remove_if(slozene.begin(), slozene.end(),
                                 [&s](const Delivery& d) { return vyprsela(s, d, ted()); }),
                  slozene.end());
    if (slozene.empty()) return;
    if (disable_notification) {
        vypis() << "Notification DISABLED !!!!\n";
        for (const Delivery& d : slozene) potlacena(s, d, "notifications disabled");
        return;
    }
    // Those a silence holds now are left out (and recorded so).
    slozene.erase(std::remove_if(slozene.begin(), slozene.end(), [&s](const Delivery& d) { return held_back(s, d) != 0; }),
                  slozene.end());
    if (slozene.empty()) return;
    std::string radky;
    for (const Delivery& d : slozene) {
        time_t cas;
        const char* status = stav_a_cas(d.event, cas);
        const _langs ukazane = texty_mailu(getTextForLangs(d.event.id, d.lang));
        radky += alarm_radek(d.event, status, ukazane.messageLangs, ukazane.areaLangs, ukazane.deviceLangs,
                             marker_text(d.event, d.lang));
    }
    Delivery souhrn;
    souhrn.channel = "mail";
    souhrn.free_text = souhrn.digest = true;
    souhrn.recipient = slozene.front().recipient;
    souhrn.user_name = slozene.front().user_name;
    souhrn.lang = slozene.front().lang;
    souhrn.text = "digest of " + std::to_string(slozene.size()) + " events";
    souhrn.created = ted();
    souhrn.key = novy_klic("D");
    souhrn.attempts = 1;
    vypis() << "Flood: mail digest to " << souhrn.recipient << " holds " << slozene.size() << " alarm events\n";
    for (Delivery& d : slozene) d.attempts++;
    std::string chyba;
    if (send_mail(souhrn.recipient, souhrn_dokument(radky, slozene.size()), "", &chyba)) {
        vypis() << "-> Odeslan\n";
        po_souhrnu(s, souhrn, slozene);
    } else if (konec) {
        for (const Delivery& d : slozene) zustava_na_start(d);
    } else {
        po_neuspechu_souhrnu(s, souhrn, chyba);
        for (Delivery& d : slozene) po_neuspechu(s, std::move(d), chyba, seznam, false);
    }
}

// The work of a pass in the order a single sender goes through it, which is
// the order of the events and, within an event, of its users: each mail with
// the console lines that come before it (the expansion's lines about other
// users), the due retries after the fresh events.
struct Zasilka {
    std::string pred;
    Delivery d;
    bool opakovana = false;  // a due retry, announced by its "-> Retry" line
};
struct Pruchod {
    std::vector<Zasilka> zasilky;
    std::string radky;  // lines since the last mail
    void mail(Delivery d, bool opakovana) {
        zasilky.push_back({std::move(radky), std::move(d), opakovana});
        radky.clear();
    }
};

// What sets mail apart when an event is expanded: an address per user, the
// message itself as the text (the mail is made when it is sent), a line for
// each user without an address.
static std::string alarm_mail_text(const _alarm_tag&, const std::string& message) { return message; }
const DeliveryChannel MAIL_CHANNEL{
    "mail", "(MAIL FOR USER)", "mail", "user has no mail address", " has no mail address, no mail", false,
    alarm_mail_text};

// An event becomes one delivery per address: each is recorded (queued, or
// suppressed with the reason) before the first mail of the pass goes out.
void MailDispatcher::rozepis_udalost(const _alarm_tag& e, Pruchod& p) {
    Expansion x = expand_event(e, MAIL_CHANNEL, ted());
    for (Krok& k : x.steps) {
        if (k.posli) p.mail(std::move(k.d), false);
        else p.radky += k.radek;
    }
    rozepsana(sv, e, "mail", x.rows);
}

// What one sender does at once for one address: one mail, or one digest.
struct Ukol {
    uint64_t poradi;  // where its first mail stands among all mails handed out
    std::string pred;
    std::vector<Delivery> maily;
    bool souhrn = false;
    bool opakovana = false;
    Services* sluzby = nullptr;  // what it reports to
};

// Whether a task holds a mail that was tried before.
static bool is_retry(const Ukol& u) {
    return std::any_of(u.maily.begin(), u.maily.end(), [](const Delivery& d) { return d.attempts > 0; });
}

// The pass's mails by address, numbered on from `first`. Where more than
// floodMail alarm mails wait for one address, they go as digests (free text
// never does).
static std::map<std::string, std::vector<Ukol>> rozdel(Services& s, Pruchod& p, uint64_t first,
                                                       int32_t zaplava_mailu) {
    std::map<std::string, std::vector<size_t>> pozice;  // per address: its mails' places in the pass
    for (size_t i = 0; i < p.zasilky.size(); i++) pozice[p.zasilky[i].d.recipient].push_back(i);
    const size_t zaplava = static_cast<size_t>(std::max(zaplava_mailu, 0));
    std::map<std::string, std::vector<Ukol>> adresati;
    for (const auto& a : pozice) {
        std::vector<Ukol>& ukoly = adresati[a.first];
        size_t zbyva = 0;  // alarm mails from here on
        for (size_t i : a.second) zbyva += p.zasilky[i].d.free_text ? 0 : 1;
        size_t souhrn = SIZE_MAX;  // the digest being filled
        for (size_t i : a.second) {
            Zasilka& z = p.zasilky[i];
            if (!z.d.free_text && zaplava > 0 && (souhrn != SIZE_MAX || zbyva > zaplava)) {
                zbyva--;
                if (souhrn == SIZE_MAX) {
                    souhrn = ukoly.size();
                    ukoly.push_back({first + i, "", {}, true, false, &s});
                }
                ukoly[souhrn].pred += z.pred;
                ukoly[souhrn].maily.push_back(std::move(z.d));
                if (ukoly[souhrn].maily.size() == MAX_RADKU_SOUHRNU) souhrn = SIZE_MAX;
                continue;
            }
            if (!z.d.free_text) zbyva--;
            ukoly.push_back({first + i, std::move(z.pred), {}, false, z.opakovana, &s});
            ukoly.back().maily.push_back(std::move(z.d));
        }
    }
    return adresati;
}

// One task: its console lines, then its mail or digest; a failure goes on `seznam`.
static void proved(Ukol& u, Opakovani& seznam) {
    vypis() << u.pred;
    if (u.souhrn) {
        posli_souhrn(*u.sluzby, std::move(u.maily), seznam);
        return;
    }
    Delivery& d = u.maily.front();
    if (u.opakovana) {
        if (vyprsela(*u.sluzby, d, ted())) return;
        vypis() << "-> Retry " << d.attempts + 1 << " of the " << popis_doruceni(d) << "\n";
    }
    posli_mail(*u.sluzby, std::move(d), seznam);
}

// A pass waits for its senders while each is on a mail for less than this. A
// sender on one mail for longer (a relay that hangs on its address until the
// sender's time limit) goes on into the next passes, and the worker goes on
// with fresh mails for the other addresses meanwhile.
static constexpr std::chrono::seconds SENDER_PATIENCE{2};

// The mail senders, with the tasks waiting for them, and the failed mails
// waiting for their next attempt. Senders outlive the pass that started them:
// each serves one address at a time (so an address gets its mails in order)
// and, when that address has nothing more, the waiting address whose next
// task came first, until none is left for it.
class Rozesilka {
public:
    ~Rozesilka() { wait_all(); }

    // The mail worker's alone (the senders report failures through
    // take_failures): failed mails waiting for their next attempt.
    Opakovani opakovani;
    // The worker's alone: mails handed out so far, which numbers the next.
    uint64_t handed_out = 0;

    // Puts the tasks of a pass behind those already waiting for their addresses.
    void add(std::map<std::string, std::vector<Ukol>> tasks) {
        MutexLock lock(m);
        for (auto& a : tasks)
            for (Ukol& u : a.second) addresses[a.first].tasks.push_back(std::move(u));
    }

    // Starts senders for waiting addresses that none is on, so that at most
    // `limit` run; ends the threads of senders that have finished.
    void start(size_t most) {
        join_finished();
        MutexLock lock(m);
        limit = most;
        size_t running = 0;
        for (const Sender& s : senders) running += s.done ? 0 : 1;
        for (size_t n = std::min(startable(), limit > running ? limit - running : 0); n > 0; n--) {
            senders.emplace_back();
            Sender& s = senders.back();
            try {
                s.thread = std::thread([this, &s] {
                    bez_vyjimek("Mail sender", [&] { run(s); });
                    vypis_flush();
                    MutexLock lock(m);
                    s.done = true;
                    changed.notify_all();
                });
            } catch (const std::system_error& e) {
                senders.pop_back();
                vypis() << "Mail senders: no more threads (" << e.what() << "), " << running << " send now\n";
                break;
            }
            running++;
        }
    }

    // Whether a sender is on a mail it started less than SENDER_PATIENCE ago
    // (or is just taking its next one).
    bool busy() {
        MutexLock lock(m);
        const auto now = std::chrono::steady_clock::now();
        for (const Sender& s : senders)
            if (!s.done && (!s.on_task || now - s.since < SENDER_PATIENCE)) return true;
        return false;
    }

    // Whether a sender has been on its mail for more than SENDER_PATIENCE
    // and no mail has ended in that time: the senders make no progress.
    bool stalled() {
        MutexLock lock(m);
        const auto now = std::chrono::steady_clock::now();
        if (now - last_end < SENDER_PATIENCE) return false;
        for (const Sender& s : senders)
            if (!s.done && s.on_task && now - s.since >= SENDER_PATIENCE) return true;
        return false;
    }

    // Waits until a sender ends a task or `timeout` has passed.
    void wait(std::chrono::milliseconds timeout) {
        MutexLock lock(m);
        lock.wait_for(changed, timeout);
    }

    // Moves the senders' failed mails onto the retry list; each may fall
    // back to SMS on its way (through `fallback`, when given).
    void take_failures(Fallback* fallback) EXCLUDES(m) {
        std::vector<Delivery> failed;
        {
            MutexLock lock(m);
            Delivery d;
            while (failures.vezmi_splatnou(INT64_MAX, d)) failed.push_back(std::move(d));
        }
        for (Delivery& d : failed) {
            if (fallback) fallback->after_failure(d);
            opakovani.pridej(std::move(d));
        }
    }

    // Waits until every sender has ended (at a stop they take no new task; one
    // on a hung relay ends at the stop's grace).
    void wait_all() {
        for (;;) {
            std::list<Sender> all;
            {
                MutexLock lock(m);
                all.splice(all.end(), senders);
            }
            if (all.empty()) return;
            for (Sender& s : all) s.thread.join();
        }
    }

private:
    struct Address {
        std::deque<Ukol> tasks;
        bool served = false;  // a sender is on it
    };
    struct Sender {
        std::thread thread;
        bool done = false;     // it takes no more tasks
        bool on_task = false;  // since when it is on its current task
        std::chrono::steady_clock::time_point since;
    };

    Mutex m;  // guards everything below, and the fields of each Sender but its thread
    std::condition_variable changed;  // a sender ended a task, or ended
    std::map<std::string, Address> addresses GUARDED_BY(m);  // those with tasks or a sender on them
    std::list<Sender> senders GUARDED_BY(m);  // a list: a running sender keeps its place
    size_t limit GUARDED_BY(m) = 1;
    std::set<std::string> failing GUARDED_BY(m);  // addresses whose last mail failed
    size_t on_doubtful GUARDED_BY(m) = 0;  // senders on a doubtful task (below)
    // when a sender last ended a task
    std::chrono::steady_clock::time_point last_end GUARDED_BY(m);
    Opakovani failures GUARDED_BY(m);  // the senders' failed mails, for take_failures

    // A retry, or any mail to an address whose last mail failed: a relay that
    // hangs on an address has its mails come round again and again, each
    // taking a sender for the whole time limit.
    bool doubtful(const std::string& address, const Ukol& next) const REQUIRES(m) {
        return is_retry(next) || failing.count(address) > 0;
    }
    // At most this many senders are on doubtful tasks, so that a relay
    // hanging on a few addresses always leaves a sender for the others (with
    // one sender there is no choice).
    size_t doubtful_senders() const REQUIRES(m) { return std::max<size_t>(limit, 2) - 1; }

    // Under the lock: how many waiting addresses a new sender could take.
    size_t startable() const REQUIRES(m) {
        size_t good = 0, doubtful_ones = 0;
        for (const auto& a : addresses) {
            if (a.second.served || a.second.tasks.empty()) continue;
            (doubtful(a.first, a.second.tasks.front()) ? doubtful_ones : good)++;
        }
        const size_t room = doubtful_senders() > on_doubtful ? doubtful_senders() - on_doubtful : 0;
        return good + std::min(doubtful_ones, room);
    }

    // Under the lock: the address that no sender is on whose next task came
    // first, and that task; false when none is left for a sender, or when
    // the service stops (what is left is in the journal and resumes at the
    // next start).
    bool take_task(std::map<std::string, Address>::iterator& a, Ukol& task) REQUIRES(m) {
        if (konec) return false;
        const bool doubtful_allowed = on_doubtful < doubtful_senders();
        a = addresses.end();
        for (auto it = addresses.begin(); it != addresses.end(); ++it) {
            if (it->second.served || it->second.tasks.empty()) continue;
            const Ukol& next = it->second.tasks.front();
            if (!doubtful_allowed && doubtful(it->first, next)) continue;
            if (a == addresses.end() || next.poradi < a->second.tasks.front().poradi) a = it;
        }
        if (a == addresses.end()) return false;
        a->second.served = true;
        task = std::move(a->second.tasks.front());
        a->second.tasks.pop_front();
        return true;
    }

    // One sender: task after task until none is left for it.
    void run(Sender& me) EXCLUDES(m) {
        MutexLock lock(m);
        std::map<std::string, Address>::iterator a;
        Ukol task;
        while (take_task(a, task)) {
            const bool doubt = doubtful(a->first, task);
            on_doubtful += doubt ? 1 : 0;
            me.on_task = true;
            me.since = std::chrono::steady_clock::now();
            lock.unlock();
            Opakovani failed;
            bez_vyjimek("Mail sender", [&] { proved(task, failed); });
            vypis_flush();
            lock.lock();
            if (failed.size() > 0)
                failing.insert(a->first);
            else
                failing.erase(a->first);
            Delivery d;
            while (failed.vezmi_splatnou(INT64_MAX, d)) failures.pridej(std::move(d));
            on_doubtful -= doubt ? 1 : 0;
            me.on_task = false;
            last_end = std::chrono::steady_clock::now();
            a->second.served = false;
            if (a->second.tasks.empty()) addresses.erase(a);
            changed.notify_all();
        }
        me.done = true;
    }

    void join_finished() EXCLUDES(m) {
        std::list<Sender> finished;
        {
            MutexLock lock(m);
            for (auto it = senders.begin(); it != senders.end();) {
                auto next = std::next(it);
                if (it->done) finished.splice(finished.end(), senders, it);
                it = next;
            }
        }
        for (Sender& s : finished) s.thread.join();
    }
};

MailDispatcher::MailDispatcher(Services& sv, int32_t senders, int32_t flood)
    : sv(sv), odesilatelu(senders), zaplava_mailu(flood), posta(std::make_unique<Rozesilka>()) {}

MailDispatcher::~MailDispatcher() = default;

void MailDispatcher::resume(const std::vector<Delivery>& deliveries) {
    for (const Delivery& d : deliveries)
        if (d.channel == "mail") posta->opakovani.pridej(d);
}

size_t MailDispatcher::retries() const { return posta->opakovani.size(); }
int64_t MailDispatcher::oldest_due() const { return posta->opakovani.oldest_due(); }

void MailDispatcher::pass() {
    const size_t limit = static_cast<size_t>(std::max(odesilatelu, 1));
    std::string po_mailech;  // each round's lines after its last mail
    // Health notices, every queued event, then every due retry, in rounds
    // until neither is left and no sender is getting on: what arrives while
    // a round is sent goes in the next one, also while a sender hangs.
    std::vector<Delivery> oznameni = sv.health.take_notices("mail");
    while (!konec) {
        posta->take_failures(fallback);
        std::deque<_alarm_tag> udalosti;
        {
            MutexLock lock(data_mutex);
            udalosti.swap(fronta_mail);
        }
        Pruchod p;
        for (Delivery& d : oznameni) p.mail(std::move(d), false);
        oznameni.clear();
        if (fallback)
            for (Delivery& d : fallback->take("mail")) p.mail(std::move(d), false);
        for (const _alarm_tag& e : udalosti) rozepis_udalost(e, p);
        Delivery d;
        while (posta->opakovani.vezmi_splatnou(ted(), d)) p.mail(std::move(d), true);
        po_mailech += p.radky;
        const bool nove = !p.zasilky.empty();
        if (nove) {
            posta->add(rozdel(sv, p, posta->handed_out, zaplava_mailu));
            posta->handed_out += p.zasilky.size();
        }
        posta->start(limit);
        if (!nove && udalosti.empty()) {
            if (!posta->busy()) break;
            posta->wait(std::chrono::milliseconds(100));
        }
    }
    posta->take_failures(fallback);
    vypis() << po_mailech;
    vypis_flush();
}

void MailDispatcher::senders_wait() { posta->wait_all(); }

bool MailDispatcher::senders_stalled() { return posta->stalled(); }
