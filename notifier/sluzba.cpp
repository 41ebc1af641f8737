#include "sluzba.h"

#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "../knihovny/generalfce.h"
#include "../knihovny/konzole.h"
#include "../knihovny/pamet.h"
#include "intake/intake.h"
#include "mail/mail.h"
#include "sms/link.h"
#include "project/projekt.h"
#include "tervana.h"
#include "workers.h"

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

void nacti_konfiguraci() {
    system_setting = z_prostredi("TERVANA_SETTINGS", "/etc/tervana/settings.json");
    modem_handler = z_prostredi("TERVANA_MODEM_HANDLER", "/opt/tervana/bin/modemHandler.sh");

    vypis() << "Reading tervana.conf \n";
    std::map<std::string, std::string> conf;
    conf["config"] = conf_file;
    ParamNacti(conf["config"], conf);
    nastav_cesty_projektu(conf["pFolder"]);
    https_port = conf["https_port"];
    binFolder = conf["binFolder"];
    https_cafile = conf["https_cafile"];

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

void jeden_pruchod() {
    // The request is taken before loading, so a SIGUSR1 that arrives
    // during the load gets a load of its own.
    if (reload.exchange(false)) {
        {
            std::lock_guard<std::mutex> lock(data_mutex);
            fronta_mail.clear();
            fronta_sms.clear();
        }
        nacti_projekt();
    }
    if (readok) {
        std::string radek;
        {
            std::lock_guard<std::mutex> lock(data_mutex);
            radek.swap(data_rcv);
        }
        if (!radek.empty()) json_parse(radek);
        dotaz_historie();
    }
    if (last_resend + 5 < ted()) {
        last_resend = ted();
        vypis() << "--> Check Re-Send Queue\n";
        if (!wait_for_ack.empty()) kontrola_wait_for_ack();
    }
    vypis_flush();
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

int sluzba_main(int argc, char** argv) {
    nastav_signaly();
    if (!ParseCommandLine(argc, argv)) return 0;
    nacti_konfiguraci();
    // The test mail is how an installation checks its mail settings: a
    // failure shows in the exit status as well as on the console.
    if (test_send) return posli_testovaci_mail() ? 0 : 1;
    nacti_projekt();
    // The link client is given its address before the SMS worker can send.
    tcps.Init(ip_stack, port_stack);
    spust_workery();

    last_timestamp = ted();
    last_timestamp_ms = 0;
    priprav_https();
    MySleep(0, 50 * 1000 * 1000);
    last_resend = ted();

    while (!konec) {
        bez_vyjimek("Main loop", jeden_pruchod);
        if (konec) break;
        MySleep(5, 0);
    }

    tcps.NastavUkonceni(true);
    tcps.Stop();
    ukonci_workery();
    uvolni_https();
    MySleep(0, 50 * 1000 * 1000);
    return 0;
}
