#include "sluzba.h"

#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <cstdlib>
#include <map>
#include <string>

#include "../knihovny/buzeni.h"
#include "../knihovny/generalfce.h"
#include "../knihovny/konzole.h"
#include "../knihovny/pamet.h"
#include "intake/intake.h"
#include "health/health.h"
#include "health/watchdog.h"
#include "journal/journal.h"
#include "mail/alarm_mail.h"
#include "mail/mail.h"
#include "mail/vlakno_m.h"
#include "sms/prikazy.h"
#include "sms/sms.h"
#include "sms/link.h"
#include "sms/vlakno_s.h"
#include "project/projekt.h"
#include "tervana.h"
#include "workers.h"

// More parallel mail senders than this would only crowd the relay.
static const int64_t MAX_ODESILATELU = 32;

// How long a pass waits for the server link to accept a connection.
static const int LINKA_ZKOUSKA_MS = 1000;

MyThreadFCGI* th_fcgi = nullptr;
MyThread* th = nullptr;
MyThread2* th2 = nullptr;

bool ParseCommandLine(int argc, char** argv) {
    optind = 0;  // full rescan, so the parser can run more than once
    int c;
    while ((c = getopt(argc, argv, "c:m:s:t:h")) != -1) {
        switch (c) {
            case 'c': conf_file = optarg; break;
            case 'm': msmtp_conf_file = optarg; break;
            case 's': sms_conf_file = optarg; break;
            case 't':
                // An empty address sends no test mail, and the alarm mails
                // keep their subject.
                test_user = optarg;
                test_send = !test_user.empty();
                break;
            case 'h':
                vypis() << "Help: \n"
                        << "-c\t<path>\tcesta k tervana.conf\n"
                        << "-m\t<path>\tcesta k msmtp.conf\n"
                        << "-s\t<path>\tcesta k sms.conf\n"
                        << "-t\t<email>\ttest mail bude poslan na zadany mail\n"
                        << "\n";
                vypis_flush();
                return false;
            default:  // the parser has printed its diagnostic
                return false;
        }
    }
    return true;
}

static std::string z_prostredi(const char* promenna, const char* vychozi) {
    const char* hodnota = getenv(promenna);
    return hodnota && *hodnota ? hodnota : vychozi;
}

// The length of the SMS minute in seconds: 60, or TERVANA_SMS_WINDOW (from 1
// to 60), which only tests set, so a flood's digests follow each other in
// seconds instead of minutes.
static int32_t sms_okno_z_prostredi() {
    const std::string hodnota = z_prostredi("TERVANA_SMS_WINDOW", "60");
    char* konec_cisla = nullptr;
    const long v = strtol(hodnota.c_str(), &konec_cisla, 10);
    if (*konec_cisla != '\0' || v < 1 || v > 60) {
        vypis() << "TERVANA_SMS_WINDOW \"" << hodnota << "\" is no whole number from 1 to 60, 60 is used\n";
        return 60;
    }
    return static_cast<int32_t>(v);
}

// A whole number of a configuration key; `vychozi` when it is missing or no
// number (said on one line).
static int64_t cislo_klice(const std::map<std::string, std::string>& conf, const char* klic, int64_t vychozi,
                           int64_t nejmene) {
    auto it = conf.find(klic);
    if (it == conf.end() || it->second.empty()) return vychozi;
    char* konec_cisla = nullptr;
    errno = 0;
    const long long v = strtoll(it->second.c_str(), &konec_cisla, 10);
    if (errno != 0 || *konec_cisla != '\0' || v < nejmene) {
        vypis() << "tervana.conf: " << klic << " \"" << it->second << "\" is no whole number from " << nejmene
                << ", " << vychozi << " is used\n";
        return vychozi;
    }
    return v;
}

void nacti_konfiguraci(NastaveniZurnalu* zurnal, HealthSettings* zdravi, NastaveniZaplavy* zaplava) {
    system_setting = z_prostredi("TERVANA_SETTINGS", "/etc/tervana/settings.json");
    modem_handler = z_prostredi("TERVANA_MODEM_HANDLER", "/opt/tervana/bin/modemHandler.sh");
    // Ports of their own let several services run side by side (the tests).
    fcgi_adresa = z_prostredi("TERVANA_CONTROL_ADDRESS", FCGI_ADRESA);
    if (!fcgi_adresa_platna(fcgi_adresa)) {
        vypis() << "TERVANA_CONTROL_ADDRESS \"" << fcgi_adresa << "\" is no IPv4 address:port, " << FCGI_ADRESA
                << " is used\n";
        fcgi_adresa = FCGI_ADRESA;
    }
    const std::string linka = z_prostredi("TERVANA_LINK_PORT", std::to_string(PORT_STACK_DEFAULT).c_str());
    const bool cislice = linka.size() <= 5 && linka.find_first_not_of("0123456789") == std::string::npos;
    port_stack = cislice ? atoi(linka.c_str()) : 0;
    if (port_stack < 1 || port_stack > 65535) {
        vypis() << "TERVANA_LINK_PORT \"" << linka << "\" is no port from 1 to 65535, " << PORT_STACK_DEFAULT
                << " is used\n";
        port_stack = PORT_STACK_DEFAULT;
    }

    vypis() << "Reading tervana.conf \n";
    std::map<std::string, std::string> conf;
    conf["config"] = conf_file;
    ParamNacti(conf["config"], conf);
    nastav_cesty_projektu(conf["pFolder"]);
    https_port = conf["https_port"];
    binFolder = conf["binFolder"];
    https_cafile = conf["https_cafile"];
    if (zurnal) {
        zurnal->zapnut = conf["journal"] != "off";
        if (!conf["stateFolder"].empty()) zurnal->slozka = conf["stateFolder"];
        zurnal->catchup = cislo_klice(conf, "catchupSeconds", 3600, 0);
        zurnal->dny = static_cast<int32_t>(cislo_klice(conf, "journalDays", 90, 1));
    }
    if (zdravi) {
        zdravi->after = cislo_klice(conf, "healthAfter", 180, 0);
        zdravi->group = static_cast<int32_t>(cislo_klice(conf, "healthGroup", -1, 0));
        if (zdravi->group >= OBSLUHOVANE_SKUPINY) {
            vypis() << "tervana.conf: healthGroup " << zdravi->group << " is no group from 0 to "
                    << OBSLUHOVANE_SKUPINY - 1 << ", health notices go to nobody\n";
            zdravi->group = -1;
        }
    }

    if (zaplava) {
        zaplava->mail_senders = static_cast<int32_t>(cislo_klice(conf, "mailSenders", 4, 1));
        if (zaplava->mail_senders > MAX_ODESILATELU) {
            vypis() << "tervana.conf: mailSenders " << zaplava->mail_senders << " is more than "
                    << MAX_ODESILATELU << ", " << MAX_ODESILATELU << " are used\n";
            zaplava->mail_senders = MAX_ODESILATELU;
        }
        zaplava->flood_mail = static_cast<int32_t>(cislo_klice(conf, "floodMail", 20, 0));
        zaplava->flood_sms = static_cast<int32_t>(cislo_klice(conf, "floodSms", 10, 0));
    }

    vypis() << "Reading msmtp.conf \n";
    std::map<std::string, std::string> msmtp;
    msmtp["config"] = msmtp_conf_file;
    ParamNacti(msmtp["config"], msmtp);
    mail_from = msmtp["from"];

    vypis() << "Reading sms.conf \n";
    std::map<std::string, std::string> sms;
    sms["config"] = sms_conf_file;
    ParamNacti(sms["config"], sms);
    vypis_flush();
}

// Signal handlers format into a local buffer and write once; no lock, no
// allocation.
static void zapis_signal(const char* text, int cislo, const char* konec_textu) {
    char buf[64];
    size_t n = 0;
    for (const char* p = text; *p && n < sizeof buf; p++) buf[n++] = *p;
    if (cislo >= 0) {
        char cislice[12];
        int k = 0;
        do {
            cislice[k++] = static_cast<char>('0' + cislo % 10);
            cislo /= 10;
        } while (cislo > 0 && k < 11);
        while (k > 0 && n < sizeof buf) buf[n++] = cislice[--k];
    }
    for (const char* p = konec_textu; *p && n < sizeof buf; p++) buf[n++] = *p;
    ssize_t w = write(STDOUT_FILENO, buf, n);
    (void)w;
}

void signalHandler(int signum) {
    zapis_signal("Interrupt signal (", signum, ") received.\n");
    konec = true;
}

void handlersigusr1(int) {
    zapis_signal("Reload", -1, "");
    reload = true;
}

void nastav_signaly() {
    struct sigaction sa = {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = signalHandler;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = handlersigusr1;
    sigaction(SIGUSR1, &sa, nullptr);
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
}

void zdravi_pruchodu() {
    health_loop_pass(SMYCKA_HLAVNI);
    health_cursor(last_timestamp, last_timestamp_ms);
    health_wait_list(wait_for_ack.size());
    health_link(linka_dosazitelna(LINKA_ZKOUSKA_MS), ted());
    health_evaluate(ted());
    watchdog_pass();
    watchdog_status(health_status_line(health_snapshot(ted())));
}

static Buzeni buzeni_hlavni;

void vzbud_hlavni() { buzeni_hlavni.vzbud(); }

// Whatever the intake has queued is sent now, not at the workers' next pass.
static void vzbud_workery() {
    bool maily, sms;
    {
        std::lock_guard<std::mutex> lock(data_mutex);
        maily = !fronta_mail.empty();
        sms = !fronta_sms.empty();
    }
    if (maily) vzbud_mail();
    if (sms) vzbud_sms();
}

void zpracuj_linku() {
    std::deque<std::string> radky;
    {
        std::lock_guard<std::mutex> lock(data_mutex);
        radky.swap(data_rcv);
    }
    for (const std::string& radek : radky)
        if (!radek.empty()) json_parse(radek, Zdroj::linka);
    if (!radky.empty()) vzbud_workery();
}

void jeden_pruchod() {
    // The request is taken before loading, so a SIGUSR1 that arrives
    // during the load gets a load of its own.
    // What waits in the queues stays there: the workers send it to the
    // recipients of the reloaded groups.
    if (reload.exchange(false)) {
        watchdog_reloading();
        nacti_projekt();
        watchdog_reloaded();
    }
    if (readok) {
        zpracuj_linku();
        dotaz_historie();
    }
    if (last_resend + 5 < ted()) {
        last_resend = ted();
        vypis() << "--> Check Re-Send Queue\n";
        if (!wait_for_ack.empty()) kontrola_wait_for_ack();
    }
    vzbud_workery();
    vypis_flush();
    zdravi_pruchodu();
    // What the pass freed (a big answer, what the workers have sent since)
    // goes back to the system instead of staying in the heap.
    vrat_volnou_pamet();
}

// Workers start in the order control endpoint, mail, SMS; each Start returns
// once its thread runs.
static void spust_workery() {
    th_fcgi = new MyThreadFCGI();
    th_fcgi->NastavUkonceni(&konec);
    th_fcgi->Start(0);
    th = new MyThread();
    th->NastavUkonceni(&konec);
    th->Start(0);
    th2 = new MyThread2();
    th2->NastavUkonceni(&konec);
    th2->Start(0);
}

// Deleting the mail and SMS workers joins them after their current pass. The
// control-endpoint worker is kept but joined as well, so no thread touches the
// shared state once the main function returns.
static void ukonci_workery() {
    delete th;
    th = nullptr;
    delete th2;
    th2 = nullptr;
    th_fcgi->Stop();
}

void nastav_kurzor(bool ma_kurzor, int64_t s, int64_t us, int64_t catchup, int64_t ted_) {
    last_timestamp = ted_;
    last_timestamp_ms = 0;
    if (!ma_kurzor) return;
    if (catchup <= 0) {
        vypis() << "History starts now (catchupSeconds 0); the journal's cursor " << cas_asctime(s)
                << " is not used\n";
    } else if (s >= ted_ - catchup) {
        last_timestamp = s;
        last_timestamp_ms = us;
        vypis() << "History resumes from " << cas_asctime(s) << " (the journal's cursor)\n";
    } else {
        last_timestamp = ted_ - catchup;
        vypis() << "History resumes from " << cas_asctime(last_timestamp) << ": the journal's cursor "
                << cas_asctime(s) << " is older than catchupSeconds (" << catchup << ")\n";
    }
    vypis_flush();
}

// Opens the journal and gives back to the queues, the workers and the
// intake what it holds from the last run. Before any worker starts.
static void obnov_z_zurnalu(const NastaveniZurnalu& nastaveni) {
    if (!nastaveni.zapnut) {
        vypis() << "Journal: off (journal off in " << conf_file << ")\n";
        vypis_flush();
        nastav_kurzor(false, 0, 0, 0, ted());
        return;
    }
    journal_start(nastaveni.slozka, nastaveni.dny);
    JournalResume r = journal_resume();
    {
        std::lock_guard<std::mutex> lock(data_mutex);
        fronta_mail.insert(fronta_mail.end(), r.mail_events.begin(), r.mail_events.end());
        fronta_sms.insert(fronta_sms.end(), r.sms_events.begin(), r.sms_events.end());
    }
    mail_resume(r.deliveries);
    sms_resume(r.deliveries);
    std::vector<PendingAckResume> acks;
    for (const auto& a : r.acks) acks.push_back({a.key, a.line, a.since});
    potvrzeni_resume(acks);
    std::vector<VidenaUdalost> videne;
    for (const auto& u : r.seen) videne.push_back({u.id, u.stat, u.s, u.us});
    zapamatuj_udalosti(videne);
    nastav_kurzor(r.has_cursor, r.cursor_s, r.cursor_us, nastaveni.catchup, ted());
}

int sluzba_main(int argc, char** argv) {
    nastav_signaly();
    if (!ParseCommandLine(argc, argv)) return 0;
    NastaveniZurnalu zurnal;
    HealthSettings zdravi;
    NastaveniZaplavy zaplava;
    nacti_konfiguraci(&zurnal, &zdravi, &zaplava);
    // The test mail is how an installation checks its mail settings: a
    // failure shows in the exit status as well as on the console.
    if (test_send) return posli_testovaci_mail() ? 0 : 1;
    health_start(zdravi, ted());
    mail_nastaveni(zaplava.mail_senders, zaplava.flood_mail);
    sms_nastaveni(zaplava.flood_sms, sms_okno_z_prostredi());
    nacti_projekt();
    obnov_z_zurnalu(zurnal);
    // The link client is given its address before the SMS worker can send.
    tcps.Init(ip_stack, port_stack);
    spust_workery();

    priprav_https();
    MySleep(0, 50 * 1000 * 1000);
    last_resend = ted();
    watchdog_ready();

    while (!konec) {
        bez_vyjimek("Main loop", jeden_pruchod);
        // The history is asked every 5 s; what the server link brings
        // meanwhile is decoded as soon as it arrives.
        const auto dalsi_pruchod = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            const auto zbyva = std::chrono::duration_cast<std::chrono::milliseconds>(
                dalsi_pruchod - std::chrono::steady_clock::now());
            if (konec || zbyva.count() <= 0) break;
            if (buzeni_hlavni.cekej(zbyva.count(), konec)) bez_vyjimek("Server link", zpracuj_linku);
        }
    }

    watchdog_stopping();
    tcps.NastavUkonceni(true);
    tcps.Stop();
    ukonci_workery();
    journal_stop();
    uvolni_https();
    MySleep(0, 50 * 1000 * 1000);
    return 0;
}
