#include "alarm_mail.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "../../knihovny/generalfce.h"
#include "../../knihovny/konzole.h"
#include "../health/health.h"
#include "../journal/opakovani.h"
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

std::string alarm_radek(const _alarm_tag& e, const char* status, const std::string& message,
                        const std::string& area, const std::string& device) {
    const std::string user = e.user.empty() ? "-" : e.user;
    // Long enough for the widest row; the row is then cut to 998 bytes.
    std::vector<char> radek(4 * (message.size() + area.size() + device.size() + user.size()) + 2048);
    snprintf(radek.data(), radek.size(),
             "<TR><TD>%s</TD><TD>%s</TD><TD>%d</TD><TD>%s</TD><TD>%s</TD><TD>%s</TD><TD>%s</TD><TD>%s</TD>"
             "<TD>%.2f</TD><TD>%.2f</TD><TD>%.2f</TD><TD>%s</TD></TR>\n",
             html_escape(message).c_str(), html_escape(status).c_str(), e.sv, html_escape(area).c_str(),
             html_escape(device).c_str(), getReadebleTime(e.atm[0]).c_str(), getReadebleTime(e.dtm[0]).c_str(),
             getReadebleTime(e.acktm[0]).c_str(), e.av, e.dv, e.ackv, html_escape(user).c_str());
    return utf8_cut(radek.data(), 998);
}

std::string alarm_dokument(const _alarm_tag& e, const char* status, const std::string& message,
                           const std::string& area, const std::string& device) {
    return css_string + HLAVICKA_TABULKY + alarm_radek(e, status, message, area, device) + KONEC_DOKUMENTU;
}

std::string souhrn_dokument(const std::string& radky, size_t udalosti) {
    return css_string + "<p>" + std::to_string(udalosti) + (udalosti == 1 ? " alarm event" : " alarm events") +
           "</p>\n" + HLAVICKA_TABULKY + radky + KONEC_DOKUMENTU;
}

// The status word and the time that dates an event. An acknowledge-dated
// state 8 reads as an acknowledgement; any other unknown state gets "-" and
// the latest of its three times.
static const char* stav_a_cas(const _alarm_tag& e, time_t& cas) {
    switch (e.stat) {
        case 0: cas = e.dtm[0]; return "Deactivate";
        case 1: cas = e.atm[0]; return "Activate";
        case 2:
        case 8: cas = e.acktm[0]; return "Acknowledge";
        default:
            cas = std::max({e.atm[0], e.dtm[0], e.acktm[0]});
            return "-";
    }
}

const char* const HEALTH_SUBJECT = "Tervana health";

static std::atomic<int32_t> odesilatelu{4};
static std::atomic<int32_t> zaplava_mailu{20};

void mail_nastaveni(int32_t senders, int32_t flood) {
    odesilatelu = senders;
    zaplava_mailu = flood;
}

// Failed mails waiting for their next attempt; the mail worker's alone (the
// senders of a pass collect their failures apart, merged in when they end).
static Opakovani opakovani;

void mail_resume(const std::vector<Delivery>& deliveries) {
    for (const Delivery& d : deliveries)
        if (d.channel == "mail") opakovani.pridej(d);
}

size_t mail_retries() { return opakovani.size(); }
int64_t mail_oldest_due() { return opakovani.oldest_due(); }
void mail_retries_clear() { opakovani.clear(); }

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
static void posli_mail(Delivery d, Opakovani& seznam) {
    if (d.free_text) {
        vypis() << "-> Odesilam mail - " << popis_doruceni(d) << "\n";
        d.attempts++;
        std::string chyba;
        if (send_mail(d.recipient, dokument_textu(d.text), HEALTH_SUBJECT, &chyba)) {
            vypis() << "-> Odeslan\n";
            po_uspechu(d);
        } else if (!zustava_na_start(d)) {
            po_neuspechu(std::move(d), chyba, seznam);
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
        potlacena(d, "notifications disabled");
        return;
    }
    time_t cas;
    const char* status = stav_a_cas(d.event, cas);
    const _langs ukazane = texty_mailu(texty);
    const std::string dokument =
        alarm_dokument(d.event, status, ukazane.messageLangs, ukazane.areaLangs, ukazane.deviceLangs);
    vypis() << "-> Odesilam mail - group: " << d.group << " email: " << d.recipient << "\n";
    d.attempts++;
    std::string chyba;
    if (send_mail(d.recipient, dokument, "", &chyba)) {
        vypis() << "-> Odeslan\n";
        po_uspechu(d);
    } else if (!zustava_na_start(d)) {
        po_neuspechu(std::move(d), chyba, seznam);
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
static void posli_souhrn(std::vector<Delivery> slozene, Opakovani& seznam) {
    // Days of failed attempts may lie behind some of them.
    slozene.erase(std::remove_if(slozene.begin(), slozene.end(), [](const Delivery& d) { return vyprsela(d, ted()); }),
                  slozene.end());
    if (slozene.empty()) return;
    if (disable_notification) {
        vypis() << "Notification DISABLED !!!!\n";
        for (const Delivery& d : slozene) potlacena(d, "notifications disabled");
        return;
    }
    std::string radky;
    for (const Delivery& d : slozene) {
        time_t cas;
        const char* status = stav_a_cas(d.event, cas);
        const _langs ukazane = texty_mailu(getTextForLangs(d.event.id, d.lang));
        radky += alarm_radek(d.event, status, ukazane.messageLangs, ukazane.areaLangs, ukazane.deviceLangs);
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
        po_souhrnu(souhrn, slozene);
    } else if (konec) {
        for (const Delivery& d : slozene) zustava_na_start(d);
    } else {
        po_neuspechu_souhrnu(souhrn, chyba);
        for (Delivery& d : slozene) po_neuspechu(std::move(d), chyba, seznam, false);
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

// An event becomes one delivery per address: each is recorded (queued, or
// suppressed with the reason) before the first mail of the pass goes out.
static void rozepis_udalost(const _alarm_tag& e, Pruchod& p) {
    time_t cas;
    stav_a_cas(e, cas);
    const bool stara = prilis_stara(cas, ted());
    if (stara) p.radky += "ALARM TIMEOUT !!! (" + std::to_string(cas) + " " + cas_asctime(cas) + ")\n";
    std::vector<NovaDelivery> radky;
    std::set<std::string> adresy;
    const std::vector<_prijemci_skupiny> skupiny = prijemci(e.id);
    if (skupiny.empty()) radky.push_back({nova_delivery(e, "mail", -1, nullptr), DORUCENI_SUPPRESSED, "no group lists it"});
    for (const _prijemci_skupiny& skupina : skupiny) {
        for (const _user& u : skupina.users) {
            Delivery d = nova_delivery(e, "mail", skupina.group, &u);
            if (u.mail.empty()) {
                if (!stara)
                    p.radky += "(MAIL FOR USER) GROUP: " + std::to_string(skupina.group) + " - user " + u.name +
                               " has no mail address, no mail\n";
                radky.push_back({d, DORUCENI_SUPPRESSED, "user has no mail address"});
                continue;
            }
            if (stara) {
                radky.push_back({d, DORUCENI_SUPPRESSED, "too old"});
                continue;
            }
            if (!adresy.insert(u.mail).second) {
                p.radky += "(MAIL FOR USER) GROUP: " + std::to_string(skupina.group) + " - " + u.mail +
                           " gets this event already, no second mail\n";
                continue;
            }
            d.text = getTextForLangs(e.id, u.lang).messageLangs;
            radky.push_back({d, DORUCENI_QUEUED, ""});
            p.mail(std::move(d), false);
        }
    }
    rozepsana(e, "mail", radky);
}

// What one sender does at once for one address: one mail, or one digest.
struct Ukol {
    size_t poradi;  // where its first mail stands in the pass
    std::string pred;
    std::vector<Delivery> maily;
    bool souhrn = false;
    bool opakovana = false;
};

// The mails of a pass to one address, in event order. One sender at a time
// works on it, so they go out in that order.
struct Adresat {
    std::vector<Ukol> ukoly;
    size_t dalsi = 0;          // the next task not yet taken
    bool obsluhovana = false;  // a sender is on it
    Opakovani neuspesne;       // its failures, for the worker's retry list
};

// The addresses of a pass; the lock guards which sender is on which.
struct Rozesilka {
    std::mutex m;
    std::vector<Adresat> adresati;
};

// The pass's mails sorted by address. Where more than floodMail alarm mails
// wait for one address, they go as digests (free text never does).
static void rozdel(Pruchod& p, Rozesilka& r) {
    std::map<std::string, size_t> index;
    std::vector<std::vector<size_t>> pozice;  // per address: its mails' places in the pass
    for (size_t i = 0; i < p.zasilky.size(); i++) {
        auto it = index.emplace(p.zasilky[i].d.recipient, pozice.size());
        if (it.second) pozice.emplace_back();
        pozice[it.first->second].push_back(i);
    }
    const size_t zaplava = static_cast<size_t>(std::max(zaplava_mailu.load(), 0));
    r.adresati.resize(pozice.size());
    for (size_t a = 0; a < pozice.size(); a++) {
        std::vector<Ukol>& ukoly = r.adresati[a].ukoly;
        size_t zbyva = 0;  // alarm mails from here on
        for (size_t i : pozice[a]) zbyva += p.zasilky[i].d.free_text ? 0 : 1;
        size_t souhrn = SIZE_MAX;  // the digest being filled
        for (size_t i : pozice[a]) {
            Zasilka& z = p.zasilky[i];
            if (!z.d.free_text && zaplava > 0 && (souhrn != SIZE_MAX || zbyva > zaplava)) {
                zbyva--;
                if (souhrn == SIZE_MAX) {
                    souhrn = ukoly.size();
                    ukoly.push_back({i, "", {}, true, false});
                }
                ukoly[souhrn].pred += z.pred;
                ukoly[souhrn].maily.push_back(std::move(z.d));
                if (ukoly[souhrn].maily.size() == MAX_RADKU_SOUHRNU) souhrn = SIZE_MAX;
                continue;
            }
            if (!z.d.free_text) zbyva--;
            ukoly.push_back({i, std::move(z.pred), {}, false, z.opakovana});
            ukoly.back().maily.push_back(std::move(z.d));
        }
    }
}

// Under the lock: the address that no sender is on whose next task comes
// first in the pass (so that one sender goes through the pass in its own
// order); false when none is left, or when the service stops (what is left
// is in the journal and resumes at the next start).
static bool vezmi_ukol(Rozesilka& r, size_t& kdo, Ukol*& ukol) {
    std::lock_guard<std::mutex> lock(r.m);
    if (konec) return false;
    kdo = SIZE_MAX;
    for (size_t a = 0; a < r.adresati.size(); a++) {
        const Adresat& x = r.adresati[a];
        if (x.obsluhovana || x.dalsi == x.ukoly.size()) continue;
        if (kdo == SIZE_MAX || x.ukoly[x.dalsi].poradi < r.adresati[kdo].ukoly[r.adresati[kdo].dalsi].poradi) kdo = a;
    }
    if (kdo == SIZE_MAX) return false;
    Adresat& x = r.adresati[kdo];
    x.obsluhovana = true;
    ukol = &x.ukoly[x.dalsi++];
    return true;
}

// One task: its console lines, then its mail or digest; a failure goes on `seznam`.
static void proved(Ukol& u, Opakovani& seznam) {
    vypis() << u.pred;
    if (u.souhrn) {
        posli_souhrn(std::move(u.maily), seznam);
        return;
    }
    Delivery& d = u.maily.front();
    if (u.opakovana) {
        if (vyprsela(d, ted())) return;
        vypis() << "-> Retry " << d.attempts + 1 << " of the " << popis_doruceni(d) << "\n";
    }
    posli_mail(std::move(d), seznam);
}

// One sender: task after task until none is left for it.
static void odesilej(Rozesilka& r) {
    size_t kdo;
    Ukol* ukol;
    while (vezmi_ukol(r, kdo, ukol)) {
        Adresat& a = r.adresati[kdo];
        bez_vyjimek("Mail sender", [&] { proved(*ukol, a.neuspesne); });
        vypis_flush();
        std::lock_guard<std::mutex> lock(r.m);
        a.obsluhovana = false;
    }
}

// Up to mailSenders senders at once, the worker itself one of them; returns
// when all have ended.
static void rozesli(Rozesilka& r) {
    const size_t n = std::min(static_cast<size_t>(std::max(odesilatelu.load(), 1)), r.adresati.size());
    std::vector<std::thread> vlakna;
    for (size_t i = 1; i < n; i++) {
        try {
            vlakna.emplace_back([&r] {
                bez_vyjimek("Mail sender", [&r] { odesilej(r); });
                vypis_flush();
            });
        } catch (const std::system_error& e) {
            vypis() << "Mail senders: no more threads (" << e.what() << "), " << vlakna.size() + 1
                    << " send this pass\n";
            break;
        }
    }
    bez_vyjimek("Mail sender", [&r] { odesilej(r); });
    for (std::thread& t : vlakna) t.join();
}

void zpracuj_maily_by_users() {
    for (Delivery& d : health_take_notices("mail")) {
        posli_mail(std::move(d), opakovani);
        vypis_flush();
    }
    // Every queued event, then every due retry, in rounds until neither is
    // left: what arrives while a round is sent goes in the next one.
    while (!konec) {
        std::deque<_alarm_tag> udalosti;
        {
            std::lock_guard<std::mutex> lock(data_mutex);
            udalosti.swap(fronta_mail);
        }
        Pruchod p;
        for (const _alarm_tag& e : udalosti) rozepis_udalost(e, p);
        Delivery d;
        while (opakovani.vezmi_splatnou(ted(), d)) p.mail(std::move(d), true);
        if (udalosti.empty() && p.zasilky.empty()) {
            vypis() << p.radky;
            vypis_flush();
            return;
        }
        Rozesilka r;
        rozdel(p, r);
        rozesli(r);
        vypis() << p.radky;
        vypis_flush();
        for (Adresat& a : r.adresati)
            while (a.neuspesne.vezmi_splatnou(INT64_MAX, d)) opakovani.pridej(std::move(d));
    }
}
