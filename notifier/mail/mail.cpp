#include "mail.h"

#include <random>
#include <vector>

#include "../../knihovny/konzole.h"
#include "../../knihovny/proces.h"
#include "../tervana.h"
#include "../time_limits.h"

const char* const WEB_SITE = "https://www.tervana.example";

std::string random_string() {
    static const char abeceda[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // Mails are sent from one thread at a time, but keep the generator per
    // thread anyway so it never needs a lock.
    static thread_local std::mt19937 generator{std::random_device{}()};
    std::string s;
    for (int i = 0; i < 50; i++) s += abeceda[generator() % 62];
    return s;
}

std::string quoted_printable(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    size_t delka = 0;  // characters on the current encoded line
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += '\n';
            delka = 0;
            continue;
        }
        // White space at the end of a line would be lost in transport.
        bool konec_radku = i + 1 == text.size() || text[i + 1] == '\n';
        char kus[3];
        size_t n;
        if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !konec_radku)) {
            kus[0] = static_cast<char>(c);
            n = 1;
        } else {
            kus[0] = '=';
            kus[1] = hex[c >> 4];
            kus[2] = hex[c & 15];
            n = 3;
        }
        // 75 characters and the soft break "=" make the 76 allowed.
        if (delka + n > 75) {
            out += "=\n";
            delka = 0;
        }
        out.append(kus, n);
        delka += n;
    }
    return out;
}

static bool ma_konec_radku(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

bool send_mail(const std::string& recipient, const std::string& body, const std::string& subject,
               std::string* chyba) {
    vypis() << "Alarm email\n" << "From: " << mail_from << "\n";
    // A line break in an address would start a header line of its own.
    if (ma_konec_radku(recipient) || ma_konec_radku(mail_from)) {
        vypis() << "Mail not sent: the sender or recipient address holds a line break\n";
        vypis_flush();
        if (chyba) *chyba = "the sender or recipient address holds a line break";
        return false;
    }
    const std::string hranice = "_" + random_string();
    std::string zprava;
    zprava += "From: " + mail_from + "\n";
    zprava += "To: " + recipient + "\n";
    zprava += "User-Agent: Tervana mailer\n";
    zprava += "MIME-Version: 1.0\n";
    zprava += test_send || !subject.empty() ? "Subject: " + subject + "\n" : std::string("Subject: Online Alarming\n");
    zprava += "Content-Type: multipart/mixed; boundary=\"" + hranice + "\"\n";
    zprava += "\n";
    zprava += "--" + hranice + "\n";
    zprava += "Content-Type: text/html; charset=UTF-8\n";
    zprava += "Content-Transfer-Encoding: quoted-printable\n";
    zprava += "Content-Disposition: inline\n";
    zprava += "\n";
    zprava += quoted_printable(body) + "\n";
    zprava += "--" + hranice + "--\n";

    const std::string program = binFolder + "/ext/msmtp/msmtp";
    const std::vector<std::string> args = {"-C", msmtp_conf_file, "-a", "tervana", "-t"};
    vypis() << zprava << program;
    for (const std::string& a : args) vypis() << " " << a;
    vypis() << "\n";
    vypis_flush();
    // The sender ends its standard error with a summary ("could not send
    // mail (account ...)"); the reason is the line before it, so both are
    // kept for the console line.
    // A mail sender that hangs (a relay that takes the connection and never
    // answers) is ended at the limit, and the mail counts as not sent; at a
    // stop it is ended at once.
    const RunResult vysledek = spust_program(program, args, &zprava, nullptr, CHILD_LIMIT, 2, &konec);
    if (!vysledek.ok()) {
        vypis() << "-> Mail to " << recipient << " failed: " << vysledek.popis() << "\n";
        vypis_flush();
        if (chyba) *chyba = vysledek.popis();
        return false;
    }
    return true;
}

bool posli_testovaci_mail() {
    vypis() << "Posilam testovaci mail...\n";
    const std::string site = WEB_SITE;
    const std::string host = site.substr(site.find("://") + 3);
    const bool odeslan =
        send_mail(test_user, "<center><h1>Testing mail from Tervana.</h1><BR><a href=\"" + site + "\">" + host + "</a>",
                  "Testing email.");
    if (odeslan) vypis() << "Test mail sent to " << test_user << "\n";
    vypis_flush();
    return odeslan;
}
