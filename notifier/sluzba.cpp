#include "sluzba.h"

#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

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
#include "operators/escalation.h"
#include "operators/alarm_groups.h"
#include "deliveries.h"
#include "operators/fallback.h"
#include "operators/silences.h"
#include "operators/switch_pass.h"
#include "sms/inbox.h"
#include "sms/prikazy.h"
#include "sms/sms.h"
#include "sms/link.h"
#include "sms/vlakno_s.h"
#include "kontrola.h"
#include "project/nastaveni.h"
#include "project/projekt.h"
#include "tervana.h"
#include "time_limits.h"
#include "workers.h"

// How long a pass waits for the server link to accept a connection.
static const int LINKA_ZKOUSKA_MS = 1000;

MyThreadFCGI* th_fcgi = nullptr;
MyThread* th = nullptr;
MyThread2* th2 = nullptr;

bool ParseCommandLine(int argc, char** argv, bool* jen_kontrola) {
    optind = 0;  // full rescan, so the parser can run more than once
    if (jen_kontrola) *jen_kontrola = false;
    int c;
    while ((c = getopt(argc, argv, "c:m:s:t:Th")) != -1) {
        switch (c) {
            case 'T':
                if (jen_kontrola) *jen_kontrola = true;
                break;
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
                        << "-T\t\tchecks every configuration and project file, starts nothing\n"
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

// A whole number of the service configuration file: its default when it is
// missing, and when it is out of its range (said on one line).
static int64_t cislo_klice(const std::map<std::string, std::string>& conf, SettingKey klic) {
    const SettingRange& r = range_of(klic);
    auto it = conf.find(r.key);
    if (it == conf.end() || it->second.empty()) return r.fallback;
    int64_t v;
    if (setting_from_text(r, it->second, v)) return v;
    const std::string ukazka = it->second.size() > 40 ? utf8_cut(it->second, 37) + "..." : it->second;
    vypis_problem(setting_problem(r, "\"" + ukazka + "\"", r.fallback, false));
    return r.fallback;
}

// The text keys of tervana.conf that have a meaning beyond "some text".
static void nacti_cesty(const std::map<std::string, std::string>& conf) {
    auto hodnota = [&](const char* klic) {
        auto it = conf.find(klic);
        return it == conf.end() ? std::string() : it->second;
    };
    const std::string slozka = hodnota("pFolder");
    struct stat st;
    if (slozka.empty())
        vypis_problem("tervana.conf: pFolder is not set, no project is loaded");
    else if (stat(slozka.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        vypis_problem("tervana.conf: pFolder \"" + slozka + "\" is no folder, no project is loaded");
    nastav_cesty_projektu(slozka);
    if (hodnota("https_port").empty()) vypis_problem("tervana.conf: https_port is not set, 443 is used");
    https_port = std::to_string(cislo_klice(conf, KEY_HTTPS_PORT));
    binFolder = hodnota("binFolder");
    https_cafile = hodnota("https_cafile");
    if (!https_cafile.empty() && access(https_cafile.c_str(), R_OK) != 0)
        vypis_problem("tervana.conf: https_cafile \"" + https_cafile + "\" cannot be read");
}

static void nacti_zurnal(const std::map<std::string, std::string>& conf, NastaveniZurnalu& zurnal) {
    auto it = conf.find("journal");
    const std::string zapnut = it == conf.end() ? std::string() : it->second;
    zurnal.zapnut = zapnut != "off";
    if (!zapnut.empty() && zapnut != "off" && zapnut != "on")
        vypis_problem("tervana.conf: journal \"" + zapnut + "\" is neither on nor off, on is used");
    it = conf.find("stateFolder");
    if (it != conf.end() && !it->second.empty()) zurnal.slozka = it->second;
    zurnal.catchup = cislo_klice(conf, KEY_CATCHUP_SECONDS);
    zurnal.dny = static_cast<int32_t>(cislo_klice(conf, KEY_JOURNAL_DAYS));
    zurnal.overlap = cislo_klice(conf, KEY_HISTORY_OVERLAP);
    zurnal.future_slack = cislo_klice(conf, KEY_FUTURE_SLACK);
}

static void nacti_zdravi(const std::map<std::string, std::string>& conf, HealthSettings& zdravi) {
    zdravi.after = cislo_klice(conf, KEY_HEALTH_AFTER);
    zdravi.group = static_cast<int32_t>(cislo_klice(conf, KEY_HEALTH_GROUP));
    zdravi.disabled_warn_after = cislo_klice(conf, KEY_DISABLED_WARN_AFTER);
    zdravi.heartbeat_at = -1;
    auto it = conf.find("heartbeatAt");
    if (it == conf.end() || it->second.empty() || it->second == "off") return;
    if (!time_of_day(it->second, zdravi.heartbeat_at)) {
        zdravi.heartbeat_at = -1;
        vypis_problem("tervana.conf: heartbeatAt \"" + it->second +
                      "\" is no time from 00:00 to 23:59 (nor off), no heartbeat is sent");
    }
}

void nacti_konfiguraci(NastaveniZurnalu* zurnal, HealthSettings* zdravi, NastaveniZaplavy* zaplava,
                       std::string* adresa_endpointu, int64_t* silence_max_minutes) {
    system_setting = z_prostredi("TERVANA_SETTINGS", "/etc/tervana/settings.json");
    modem_handler = z_prostredi("TERVANA_MODEM_HANDLER", "/opt/tervana/bin/modemHandler.sh");
    // Ports of their own let several services run side by side (the tests).
    std::string fcgi_adresa = z_prostredi("TERVANA_CONTROL_ADDRESS", FCGI_ADRESA);
    if (!fcgi_adresa_platna(fcgi_adresa)) {
        vypis() << "TERVANA_CONTROL_ADDRESS \"" << fcgi_adresa << "\" is no IPv4 address:port, " << FCGI_ADRESA
                << " is used\n";
        fcgi_adresa = FCGI_ADRESA;
    }
    if (adresa_endpointu) *adresa_endpointu = fcgi_adresa;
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
    if (!ParamNacti(conf["config"], conf))
        vypis_problem("tervana.conf: " + conf_file + " cannot be read, or a line of it has no key");
    nacti_cesty(conf);
    if (zurnal) nacti_zurnal(conf, *zurnal);
    if (zdravi) nacti_zdravi(conf, *zdravi);
    if (zaplava) {
        zaplava->mail_senders = static_cast<int32_t>(cislo_klice(conf, KEY_MAIL_SENDERS));
        zaplava->flood_mail = static_cast<int32_t>(cislo_klice(conf, KEY_FLOOD_MAIL));
        zaplava->flood_sms = static_cast<int32_t>(cislo_klice(conf, KEY_FLOOD_SMS));
    }
    const int64_t silence_max = cislo_klice(conf, KEY_SILENCE_MAX_MINUTES);
    if (silence_max_minutes) *silence_max_minutes = silence_max;

    vypis() << "Reading msmtp.conf \n";
    std::map<std::string, std::string> msmtp;
    msmtp["config"] = msmtp_conf_file;
    if (!ParamNacti(msmtp["config"], msmtp))
        vypis_problem("msmtp.conf: " + msmtp_conf_file + " cannot be read, or a line of it has no key");
    mail_from = msmtp["from"];
    if (mail_from.empty()) vypis_problem("msmtp.conf: from is not set, mails go out without a sender");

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

void zdravi_pruchodu(Services& s) {
    s.health.loop_pass(SMYCKA_HLAVNI);
    s.health.cursor(last_timestamp, last_timestamp_ms);
    s.health.wait_list(wait_for_ack.size());
    s.health.link(linka_dosazitelna(LINKA_ZKOUSKA_MS), ted());
    // Each notice is in the journal before a worker can take it.
    int64_t t = ted();
    s.health.evaluate(t, s.journal.facts(t), [&s](const Delivery& d) { s.journal.free_text(d, ""); });
    s.watchdog.pass();
    t = ted();
    s.watchdog.status(health_status_line(s.health.snapshot(t, s.journal.facts(t))));
}

// Whatever the intake has queued is sent now, not at the workers' next pass.
static void vzbud_workery() {
    bool maily, sms;
    {
        MutexLock lock(data_mutex);
        maily = !fronta_mail.empty();
        sms = !fronta_sms.empty();
    }
    if (maily && th) th->vzbud();
    if (sms && th2) th2->vzbud();
}

void zpracuj_linku(Services& s, History& historie) {
    std::deque<std::string> radky;
    {
        MutexLock lock(data_mutex);
        radky.swap(data_rcv);
    }
    // A line that fails costs itself only, not the lines after it.
    for (const std::string& radek : radky)
        if (!radek.empty()) bez_vyjimek("Server link", [&] { json_parse(s, historie, radek, Zdroj::linka); });
    if (!radky.empty()) vzbud_workery();
}

// The project files, and what the silences and escalations take from them
// (each alarm's groups, the escalation rules): at start-up and each reload.
static void load_project(Services& s) {
    nacti_projekt();
    load_escalations(s.escalations);
    give_silences_groups(s.silences);
}

void jeden_pruchod(Services& s, History& historie) {
    // The request is taken before loading, so a SIGUSR1 that arrives
    // during the load gets a load of its own.
    // What waits in the queues stays there: the workers send it to the
    // recipients of the reloaded groups.
    // Each step that fails ends with one line and leaves the others to run:
    // the health part at the end is always reached.
    if (reload.exchange(false)) {
        s.watchdog.reloading();
        bez_vyjimek("Reload", [&s] { load_project(s); });
        s.watchdog.reloaded();
    }
    if (readok) {
        bez_vyjimek("Server link", [&] { zpracuj_linku(s, historie); });
        bez_vyjimek("History query", [&] { dotaz_historie(s, historie); });
    }
    if (last_resend + 5 < ted()) {
        last_resend = ted();
        vypis() << "--> Check Re-Send Queue\n";
        if (!wait_for_ack.empty()) bez_vyjimek("Re-send scan", [&s] { kontrola_wait_for_ack(s.journal, s.silences); });
    }
    bez_vyjimek("Notification switch", [&s] { switch_pass(s, ted()); });
    bez_vyjimek("Escalation", [&s] { escalate(s, s.escalations, ted()); });
    bez_vyjimek("Silences", [&] { silence_ends(s, historie); });
    vzbud_workery();
    vypis_flush();
    zdravi_pruchodu(s);
    // What the pass freed (a big answer, what the workers have sent since)
    // goes back to the system instead of staying in the heap.
    vrat_volnou_pamet();
}

// Workers start in the order control endpoint, mail, SMS, SMS inbox; each
// Start returns once its thread runs. The SMS worker exists before the
// endpoint starts: a free-text SMS wakes it.
static void spust_workery(Services& s, SmsInbox& inbox, const std::string& adresa_endpointu,
                          MailDispatcher& posta, SmsDispatcher& sms) {
    th = new MyThread(s, posta);
    th->NastavUkonceni(&konec);
    th2 = new MyThread2(s, sms);
    th2->NastavUkonceni(&konec);
    th_fcgi = new MyThreadFCGI(s);
    th_fcgi->NastavUkonceni(&konec);
    th_fcgi->NastavAdresu(adresa_endpointu);
    EndpointContext kontext;
    kontext.sms_queued = [sms = th2] { sms->vzbud(); };
    kontext.pending_escalations = [&e = s.escalations] { return e.pending(); };
    th_fcgi->NastavKontext(std::move(kontext));
    th_fcgi->Start(0);
    th->Start(0);
    th2->Start(0);
    inbox.Start(0);
}

// The last resort of a stop: every step of it ends by itself (a running
// child is ended by the stop flag, the link and the control endpoint look at
// it within a second or two), but should one not come back, the process ends
// after `limit` with a line naming the step, before systemd's SIGKILL would
// end it at a random point. Exit status 1: the stop was not clean.
class StopGuard {
public:
    explicit StopGuard(std::chrono::seconds limit) {
        try {
            hlidac = std::thread([this, limit] { hlidej(limit); });
        } catch (const std::system_error& e) {
            vypis_chyba(std::string("Stop: no guard for the stop (") + e.what() + ")\n");
        }
    }
    ~StopGuard() {
        {
            MutexLock lock(m);
            hotovo = true;
        }
        podminka.notify_one();
        if (hlidac.joinable()) hlidac.join();
    }
    StopGuard(const StopGuard&) = delete;
    StopGuard& operator=(const StopGuard&) = delete;

    void step(const char* what) { krok = what; }

private:
    void hlidej(std::chrono::seconds limit) EXCLUDES(m) {
        MutexLock lock(m);
        if (lock.wait_for(podminka, limit, [this]() REQUIRES(m) { return hotovo; })) return;
        // Straight to our standard error: the thread that does not come back
        // may hold whatever the console's buffers need.
        const std::string radek = "Stop: still waiting for the " + std::string(krok.load()) + " after " +
                                  std::to_string(limit.count()) + " s; ending without it\n";
        ssize_t w = write(STDERR_FILENO, radek.data(), radek.size());
        (void)w;
        _exit(1);
    }

    Mutex m;
    std::condition_variable podminka;
    bool hotovo GUARDED_BY(m) = false;
    std::atomic<const char*> krok{"server link"};
    std::thread hlidac;
};

// Deleting the mail worker joins it after its current pass (a child it waits
// for is ended by the stop flag); the SMS worker is joined the same way and
// deleted once the control endpoint, which wakes it, has ended. The
// control-endpoint worker is kept but joined as well, so no thread touches
// the shared state once the main function returns.
static void ukonci_workery(StopGuard& hlidac, SmsInbox& inbox) {
    hlidac.step("mail worker");
    delete th;
    th = nullptr;
    hlidac.step("SMS worker");
    th2->Stop();
    hlidac.step("SMS inbox reader");
    inbox.Stop();
    hlidac.step("control endpoint");
    th_fcgi->Stop();
    delete th2;
    th2 = nullptr;
}

void nastav_kurzor(History& stav, bool ma_kurzor, int64_t s, int64_t us, int64_t catchup,
                   const HistorySettings& historie, int64_t ted_) {
    last_timestamp = ted_;
    last_timestamp_ms = 0;
    int64_t od = ted_;  // no query asks for records before this
    if (ma_kurzor) {
        if (catchup <= 0) {
            vypis() << "History starts now (catchupSeconds 0); the journal's cursor " << cas_asctime(s)
                    << " is not used\n";
        } else if (s > ted_ + historie.future_slack) {
            // Left by a record dated ahead (an older run took it): every
            // alarm of the time between would be lost.
            od = last_timestamp = ted_ - catchup;
            vypis() << "History resumes from " << cas_asctime(last_timestamp) << ": the journal's cursor "
                    << cas_asctime(s) << " is more than futureSlack (" << historie.future_slack
                    << " s) ahead of this machine's clock\n";
        } else if (s >= ted_ - catchup) {
            last_timestamp = s;
            last_timestamp_ms = us;
            od = ted_ - catchup;
            vypis() << "History resumes from " << cas_asctime(s) << " (the journal's cursor)\n";
        } else {
            od = last_timestamp = ted_ - catchup;
            vypis() << "History resumes from " << cas_asctime(last_timestamp) << ": the journal's cursor "
                    << cas_asctime(s) << " is older than catchupSeconds (" << catchup << ")\n";
        }
        vypis_flush();
    }
    history_start(stav, historie, od, 0);
}

static HistorySettings historie_z(const NastaveniZurnalu& n) {
    HistorySettings h;
    h.overlap = n.overlap;
    h.future_slack = n.future_slack;
    return h;
}

// Opens the journal and gives back to the queues, the workers and the
// intake what it holds from the last run. Before any worker starts.
static void obnov_z_zurnalu(Journal& journal, Silences& silences, const NastaveniZurnalu& nastaveni, History& historie,
                            SmsInbox& inbox, PendingAcks& potvrzeni, MailDispatcher& posta,
                            SmsDispatcher& sms, Escalations& eskalace) {
    if (!nastaveni.zapnut) {
        vypis() << "Journal: off (journal off in " << conf_file << ")\n";
        vypis_flush();
        nastav_kurzor(historie, false, 0, 0, 0, historie_z(nastaveni), ted());
        return;
    }
    journal.start(nastaveni.slozka, nastaveni.dny);
    JournalResume r = journal.resume();
    {
        MutexLock lock(data_mutex);
        fronta_mail.insert(fronta_mail.end(), r.mail_events.begin(), r.mail_events.end());
        fronta_sms.insert(fronta_sms.end(), r.sms_events.begin(), r.sms_events.end());
    }
    posta.resume(r.deliveries);
    sms.resume(r.deliveries);
    std::vector<PendingAckResume> acks;
    for (const auto& a : r.acks) acks.push_back({a.key, a.line, a.since});
    potvrzeni.resume(acks);
    inbox.resume(r.received_keys);
    std::vector<VidenaUdalost> videne;
    for (const auto& u : r.seen) videne.push_back({u.id, u.stat, u.s, u.us});
    zapamatuj_udalosti(historie, videne);
    // The re-sends go on where they were: each entry keeps its count and the
    // time of its last SMS.
    restore_wait_list(r.wait_list);
    eskalace.restore(r.escalations);
    // Silences hold on, and their ends judge the alarms' latest states.
    silences.restore(r.silences);
    restore_latest(historie, r.latest);
    historie.kept_days = nastaveni.dny;
    nastav_kurzor(historie, r.has_cursor, r.cursor_s, r.cursor_us, nastaveni.catchup, historie_z(nastaveni), ted());
}

// The main loop: a pass every 5 s, and what the server link brings
// meanwhile decoded as soon as it arrives, until the stop flag is set.
static void hlavni_smycka(Services& s, History& historie, Buzeni& buzeni_hlavni) {
    while (!konec) {
        bez_vyjimek("Main loop", [&] { jeden_pruchod(s, historie); });
        const auto dalsi_pruchod = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            const auto zbyva = std::chrono::duration_cast<std::chrono::milliseconds>(
                dalsi_pruchod - std::chrono::steady_clock::now());
            if (konec || zbyva.count() <= 0) break;
            if (buzeni_hlavni.cekej(zbyva.count(), konec))
                bez_vyjimek("Server link", [&] { zpracuj_linku(s, historie); });
        }
    }
}

// The stop, each step named to the stop guard: the server link, the
// workers, then the journal; the history's handle goes last.
static void zastav_sluzbu(Services& s, History& historie, SmsInbox& inbox) {
    s.watchdog.stopping();
    StopGuard hlidac(STOP_GUARD);
    hlidac.step("server link");
    tcps.NastavUkonceni(true);
    tcps.Stop();
    ukonci_workery(hlidac, inbox);
    hlidac.step("journal");
    s.journal.stop();
    tcps.set_health(nullptr);  // the link client outlives the health
    uvolni_https(historie);
    MySleep(0, 50 * 1000 * 1000);
}

int sluzba_main(int argc, char** argv) {
    nastav_signaly();
    bool jen_kontrola = false;
    if (!ParseCommandLine(argc, argv, &jen_kontrola)) return 0;
    if (jen_kontrola) return kontrola_konfigurace(std::cout);
    NastaveniZurnalu zurnal;
    HealthSettings zdravi;
    NastaveniZaplavy zaplava;
    std::string adresa_endpointu;
    int64_t silence_max = Silences::DEFAULT_MAX_MINUTES;
    nacti_konfiguraci(&zurnal, &zdravi, &zaplava, &adresa_endpointu, &silence_max);
    // The test mail is how an installation checks its mail settings: a
    // failure shows in the exit status as well as on the console.
    if (test_send) return posli_testovaci_mail() ? 0 : 1;
    // The service's objects, made in the order they need each other and
    // destroyed the other way round once the stop is through.
    Health health;
    health.start(zdravi, ted());
    Journal journal(health);
    Watchdog watchdog(health);
    Silences silences(journal);
    silences.set_max_minutes(silence_max);
    NotificationSwitch notifications(journal);
    Escalations escalations(journal);
    Services s{journal, health, watchdog, silences, notifications, escalations};
    // The workers' dispatch state is the service's: made here, resumed from
    // the journal, then handed to the mail and SMS workers.
    MailDispatcher posta(s, zaplava.mail_senders, zaplava.flood_mail);
    SmsDispatcher sms(s, zaplava.flood_sms, sms_okno_z_prostredi());
    // While one channel fails, its failed alarm deliveries fall back to the other.
    Fallback fallback(s, MAIL_CHANNEL.text, SMS_CHANNEL.text);
    posta.fall_back_by(fallback);
    sms.fall_back_by(fallback);
    load_project(s);
    // The inbox reader is the service's: made here, started with the
    // workers, stopped (and joined) with them; it alone uses the waiting
    // acknowledge commands once it runs.
    PendingAcks potvrzeni;
    SmsInbox inbox(konec, s, potvrzeni);
    // The intake's state, the main loop's own.
    History historie;
    obnov_z_zurnalu(journal, silences, zurnal, historie, inbox, potvrzeni, posta, sms, escalations);
    // The link client is given its address before the SMS worker can send;
    // each line it completes wakes the main loop.
    Buzeni buzeni_hlavni;  // a completed line wakes the main loop
    tcps.set_line_ready([&buzeni_hlavni] { buzeni_hlavni.vzbud(); });
    tcps.set_health(&health);
    tcps.Init(ip_stack, port_stack);
    spust_workery(s, inbox, adresa_endpointu, posta, sms);
    fallback.wake_with([m = th] { m->vzbud(); }, [t = th2] { t->vzbud(); });

    priprav_https(historie);
    MySleep(0, 50 * 1000 * 1000);
    last_resend = ted();
    watchdog.ready();
    hlavni_smycka(s, historie, buzeni_hlavni);
    fallback.stop_waking();  // the workers are ended one by one next
    zastav_sluzbu(s, historie, inbox);
    return 0;
}
