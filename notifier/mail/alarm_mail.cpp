#include "alarm_mail.h"

#include <algorithm>
#include <cstdio>
#include <set>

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

std::string alarm_dokument(const _alarm_tag& e, const char* status, const std::string& message,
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
    return css_string + "<table border=1>\n"
           "<TR><TD>MESSAGE</TD><TD>STATUS</TD><TD>SEV</TD><TD>AREA</TD><TD>DEVICE</TD><TD>ACT TIME</TD>"
           "<TD>DEACT TIME</TD><TD>ACK TIME</TD><TD>ACT VAL</TD><TD>DEACT VAL</TD><TD>ACK VAL</TD>"
           "<TD>USER</TD></TR>\n" +
           utf8_cut(radek.data(), 998) + "</table>\n</body>\n</html>\n";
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

// Failed mails waiting for their next attempt; the mail worker's alone.
static Opakovani opakovani;

void mail_resume(const std::vector<Delivery>& deliveries) {
    for (const Delivery& d : deliveries)
        if (d.channel == "mail") opakovani.pridej(d);
}

size_t mail_retries() { return opakovani.size(); }
void mail_retries_clear() { opakovani.clear(); }

// The mail of a free-text delivery (a health notice): its text alone.
static std::string dokument_textu(const std::string& text) {
    return "<html><body><p>" + html_escape(text) + "</p></body></html>\n";
}

// One attempt at one delivery. A failed one goes on the retry list.
static void posli_mail(Delivery d) {
    if (d.free_text) {
        vypis() << "-> Odesilam mail - " << popis_doruceni(d) << "\n";
        d.attempts++;
        std::string chyba;
        if (send_mail(d.recipient, dokument_textu(d.text), HEALTH_SUBJECT, &chyba)) {
            vypis() << "-> Odeslan\n";
            po_uspechu(d);
        } else {
            po_neuspechu(std::move(d), chyba, opakovani);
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
    } else {
        po_neuspechu(std::move(d), chyba, opakovani);
    }
}

// An event becomes one delivery per address: each is recorded (queued, or
// suppressed with the reason) before the first mail goes out, then sent.
static void posli_udalost(const _alarm_tag& e) {
    time_t cas;
    stav_a_cas(e, cas);
    const bool stara = prilis_stara(cas, ted());
    if (stara) vypis() << "ALARM TIMEOUT !!! (" << cas << " " << cas_asctime(cas) << ")\n";
    std::vector<NovaDelivery> radky;
    std::vector<Krok> kroky;  // console lines and mails, in the order of the users
    std::set<std::string> adresy;
    const std::vector<_prijemci_skupiny> skupiny = prijemci(e.id);
    if (skupiny.empty()) radky.push_back({nova_delivery(e, "mail", -1, nullptr), DORUCENI_SUPPRESSED, "no group lists it"});
    for (const _prijemci_skupiny& skupina : skupiny) {
        for (const _user& u : skupina.users) {
            Delivery d = nova_delivery(e, "mail", skupina.group, &u);
            if (u.mail.empty()) {
                if (!stara)
                    kroky.emplace_back("(MAIL FOR USER) GROUP: " + std::to_string(skupina.group) + " - user " +
                                     u.name + " has no mail address, no mail\n");
                radky.push_back({d, DORUCENI_SUPPRESSED, "user has no mail address"});
                continue;
            }
            if (stara) {
                radky.push_back({d, DORUCENI_SUPPRESSED, "too old"});
                continue;
            }
            if (!adresy.insert(u.mail).second) {
                kroky.emplace_back("(MAIL FOR USER) GROUP: " + std::to_string(skupina.group) + " - " + u.mail +
                                 " gets this event already, no second mail\n");
                continue;
            }
            d.text = getTextForLangs(e.id, u.lang).messageLangs;
            radky.push_back({d, DORUCENI_QUEUED, ""});
            kroky.emplace_back(std::move(d));
        }
    }
    rozepsana(e, "mail", radky);
    for (Krok& k : kroky) {
        vypis() << k.radek;
        if (k.posli) posli_mail(std::move(k.d));
        vypis_flush();
    }
}

// The next event of the queue, taken under the lock; false when it is empty.
static bool vezmi_udalost(_alarm_tag& e) {
    std::lock_guard<std::mutex> lock(data_mutex);
    if (fronta_mail.empty()) return false;
    e = fronta_mail.front();
    fronta_mail.pop_front();
    return true;
}

void zpracuj_maily_by_users() {
    for (Delivery& d : health_take_notices("mail")) {
        posli_mail(std::move(d));
        vypis_flush();
    }
    // Fresh events go first: before each retry the queue is looked at again.
    for (;;) {
        _alarm_tag e;
        if (vezmi_udalost(e)) {
            posli_udalost(e);
            vypis_flush();
            continue;
        }
        Delivery d;
        if (!opakovani.vezmi_splatnou(ted(), d)) return;
        if (vyprsela(d, ted())) continue;
        vypis() << "-> Retry " << d.attempts + 1 << " of the " << popis_doruceni(d) << "\n";
        posli_mail(std::move(d));
        vypis_flush();
    }
}
