#include "proces.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "konzole.h"

extern char** environ;

namespace {

using Hodiny = std::chrono::steady_clock;

// How often to look whether the child has ended when the kernel gives no
// process descriptor to wait on.
const int KROK_MS = 10;
// How often to look at the caller's stop flag while a child runs.
const int KROK_STOP_MS = 100;
// A stderr line is kept up to this many bytes (it passes through whole).
const size_t MAX_RADEK = 1000;
// One call of cti() reads at most this much, so a child that writes without
// end cannot keep us from the time limit.
const size_t MAX_CTENI = 1 << 20;

void zavri(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Blocking write of all of `data` (our own standard error).
void zapis_vse(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        if (w > 0) {
            data += w;
            n -= static_cast<size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

// Writes on to the child's standard input from `odeslano` as far as the pipe
// takes it; closes the pipe when all is written or the child stopped reading
// (it keeps what it got).
void pis(int& fd, const std::string& data, size_t& odeslano) {
    while (odeslano < data.size()) {
        ssize_t n = write(fd, data.data() + odeslano, std::min<size_t>(data.size() - odeslano, 65536));
        if (n > 0) {
            odeslano += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            return;
        } else {
            break;
        }
    }
    zavri(fd);
}

// Reads what the pipe holds now and hands it to `prijmi`; closes the pipe at
// its end.
template <class F>
void cti(int& fd, F&& prijmi) {
    char buf[16384];
    for (size_t precteno = 0; precteno < MAX_CTENI;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            prijmi(buf, static_cast<size_t>(n));
            precteno += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            return;
        } else {
            zavri(fd);
            return;
        }
    }
}

// The child's standard error: copied on to ours a whole line at a time
// (operators read it in the journal; children that run side by side must not
// mix their lines), and its last `pocet` non-empty lines kept for the console
// line that reports a failure.
struct Chyby {
    size_t pocet;
    std::string radek;  // the line being written
    std::string surovy;  // its bytes as written, not yet copied on
    std::deque<std::string> posledni;

    void predej() {
        zapis_vse(STDERR_FILENO, surovy.data(), surovy.size());
        surovy.clear();
    }

    void prijmi(const char* data, size_t n) {
        for (size_t i = 0; i < n; i++) {
            const unsigned char c = static_cast<unsigned char>(data[i]);
            surovy += static_cast<char>(c);
            // A line longer than a pipe writes at once goes on in pieces.
            if (c == '\n' || surovy.size() >= PIPE_BUF) predej();
            if (c == '\n') {
                ukonci_radek();
            } else if (radek.size() < MAX_RADEK) {
                // No control character of the child reaches our console line.
                radek += c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c);
            }
        }
    }

    void ukonci_radek() {
        while (!radek.empty() && radek.back() == ' ') radek.pop_back();
        if (!radek.empty()) {
            posledni.push_back(radek);
            if (posledni.size() > pocet) posledni.pop_front();
        }
        radek.clear();
    }

    std::string text() {
        predej();
        ukonci_radek();
        std::string s;
        for (const std::string& r : posledni) s += (s.empty() ? "" : "; ") + r;
        return s;
    }
};

// Sends `signal` to the child's process group (what it started with it) and
// to the child itself, should it have left the group. Only while the child is
// not yet reaped: until then its number cannot belong to anyone else.
void posli_signal(pid_t pid, int signal) {
    kill(-pid, signal);
    kill(pid, signal);
}

// Waits for a child sent SIGKILL, at most CHILD_REAP_LIMIT; false when it
// has still not ended (it is then left unreaped: its number stays taken, so
// no signal of ours can reach a stranger).
bool sklid(pid_t pid, int pidfd, int& status) {
    const Hodiny::time_point mez = Hodiny::now() + CHILD_REAP_LIMIT;
    for (;;) {
        const pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) return true;
        if (w < 0 && errno != EINTR) {  // never: nothing else reaps our children
            status = 0xFF00;
            return true;
        }
        const auto zbyva = std::chrono::duration_cast<std::chrono::milliseconds>(mez - Hodiny::now()).count();
        if (zbyva < 0) return false;
        if (pidfd >= 0) {
            pollfd p = {pidfd, POLLIN, 0};
            poll(&p, 1, static_cast<int>(zbyva) + 1);
        } else {
            poll(nullptr, 0, static_cast<int>(std::min<long long>(zbyva + 1, KROK_MS)));
        }
    }
}

// The child's three pipes. Ours are the write end of `in` and the read ends
// of `out` and `err`; the others become the child's standard streams.
struct Roury {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};

    void zavri_vse() {
        for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) zavri(*fd);
    }
    void zavri_detske() {
        zavri(in[0]);
        zavri(out[1]);
        zavri(err[1]);
    }
};

// Opens the pipes the caller asked for; false (with its console line) when
// one cannot be opened. Pipes are close-on-exec so that children started by
// other threads at the same time never inherit them (an inherited write end
// would keep our child from ever seeing the end of its input).
bool otevri_roury(Roury& roury, bool vstup, bool vystup, bool chyby, RunResult& r) {
    if ((vstup && pipe2(roury.in, O_CLOEXEC) != 0) || (vystup && pipe2(roury.out, O_CLOEXEC) != 0) ||
        (chyby && pipe2(roury.err, O_CLOEXEC) != 0)) {
        r.code = errno;
        vypis_chyba(std::string("pipe: ") + strerror(r.code) + "\n");
        roury.zavri_vse();
        return false;
    }
    return true;
}

// The child's standard streams: our pipes where asked for, /dev/null for its
// input otherwise, and nothing else of ours. Gives the first step's error.
int pridej_akce(posix_spawn_file_actions_t& akce, const Roury& roury, bool vstup, bool vystup, bool chyby) {
    int chyba = 0;
    const auto krok = [&chyba](int rc) {
        if (chyba == 0) chyba = rc;
    };
    if (vstup)
        krok(posix_spawn_file_actions_adddup2(&akce, roury.in[0], STDIN_FILENO));
    else
        krok(posix_spawn_file_actions_addopen(&akce, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
    if (vystup) krok(posix_spawn_file_actions_adddup2(&akce, roury.out[1], STDOUT_FILENO));
    if (chyby) krok(posix_spawn_file_actions_adddup2(&akce, roury.err[1], STDERR_FILENO));
    // Nothing else of ours reaches the child: descriptors opened by libraries
    // without close-on-exec, or accepted by another thread just now, would
    // otherwise stay open in it for as long as it runs.
    krok(posix_spawn_file_actions_addclosefrom_np(&akce, STDERR_FILENO + 1));
    return chyba;
}

// The workers that start children block the stop signals and the service
// ignores the broken-pipe signal; a child inheriting that could not be
// stopped with `kill`. It starts with no signal blocked and every signal
// at its default. sigfillset would leave out the C library's own two
// signals, which posix_spawn then leaves ignored in the child: every bit
// is set instead. It leads a process group of its own, so that at its
// time limit whatever it started is stopped with it. Gives the first
// step's error.
int nastav_vlastnosti(posix_spawnattr_t& vlastnosti) {
    int chyba = 0;
    const auto krok = [&chyba](int rc) {
        if (chyba == 0) chyba = rc;
    };
    sigset_t zadne, vsechny;
    sigemptyset(&zadne);
    memset(&vsechny, 0xFF, sizeof vsechny);
    krok(posix_spawnattr_setsigmask(&vlastnosti, &zadne));
    krok(posix_spawnattr_setsigdefault(&vlastnosti, &vsechny));
    krok(posix_spawnattr_setpgroup(&vlastnosti, 0));
    krok(posix_spawnattr_setflags(&vlastnosti, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));
    return chyba;
}

// What posix_spawn is given beside the program and its arguments. Every step
// of the set-up is checked: a child started without one of them could read
// our input, write into our output or keep our descriptors.
struct Priprava {
    posix_spawn_file_actions_t akce;
    posix_spawnattr_t vlastnosti;
    bool akce_ok = false;
    bool vlastnosti_ok = false;

    int priprav(const Roury& roury, bool vstup, bool vystup, bool chyby) {
        int chyba = posix_spawn_file_actions_init(&akce);
        akce_ok = chyba == 0;
        if (akce_ok) chyba = pridej_akce(akce, roury, vstup, vystup, chyby);
        if (chyba != 0) return chyba;
        chyba = posix_spawnattr_init(&vlastnosti);
        vlastnosti_ok = chyba == 0;
        if (vlastnosti_ok) chyba = nastav_vlastnosti(vlastnosti);
        return chyba;
    }
    void uvolni() {
        if (akce_ok) posix_spawn_file_actions_destroy(&akce);
        if (vlastnosti_ok) posix_spawnattr_destroy(&vlastnosti);
        akce_ok = vlastnosti_ok = false;
    }
};

// Starts the child on the pipes; false (with its console line, every pipe
// closed) when it cannot be started. Only our ends stay open.
bool spust_dite(const std::string& program, const std::vector<std::string>& args, Roury& roury, bool vstup,
                bool vystup, bool chyby, RunResult& r, pid_t& pid) {
    Priprava priprava;
    const int chyba = priprava.priprav(roury, vstup, vystup, chyby);
    if (chyba != 0) {
        priprava.uvolni();
        roury.zavri_vse();
        r.code = chyba;
        vypis_chyba("Cannot start " + program + ": preparing the start failed: " + strerror(chyba) + "\n");
        return false;
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // Our own buffered lines go out first, so a child writing to our standard
    // output appears after them.
    vypis_flush();
    const int rc = posix_spawn(&pid, program.c_str(), &priprava.akce, &priprava.vlastnosti, argv.data(), environ);
    priprava.uvolni();
    roury.zavri_detske();
    if (rc != 0) {
        roury.zavri_vse();
        r.code = rc;
        vypis_chyba("Cannot start " + program + ": " + strerror(rc) + "\n");
        return false;
    }
    return true;
}

// A started child until it has ended: its input given, its output and
// standard error taken, and ended at its time limit or on the stop flag.
class Beh {
public:
    Beh(const std::string& program, pid_t pid, Roury& roury, const std::string* vstup, std::string* vystup,
        size_t radky_chyb, const std::atomic<bool>* stop, RunResult& r)
        : program_(program), pid_(pid), k_vstupu_(roury.in[1]), z_vystupu_(roury.out[0]), z_chyb_(roury.err[0]),
          vstup_(vstup), vystup_(vystup), stop_(stop), r_(r), chyby_{radky_chyb, {}, {}, {}} {
        roury.in[1] = roury.out[0] = roury.err[0] = -1;  // ours now
        // Our ends never block: input, output and standard error are served as
        // each is ready, so a child that fills one pipe while we wait on another
        // cannot hang us, and the time limit holds throughout.
        for (int fd : {k_vstupu_, z_vystupu_, z_chyb_})
            if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        // Readable when the child ends, even while something it started still
        // holds its pipes open.
#ifdef SYS_pidfd_open
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
        if (vstup_ && vstup_->empty()) zavri(k_vstupu_);
    }

    // Waits for the child's end and gives its wait status.
    int cekej(std::chrono::milliseconds limit) {
        Hodiny::time_point mez = Hodiny::now() + limit;
        int status = 0;
        for (;;) {
            const pid_t w = waitpid(pid_, &status, WNOHANG);
            if (w == pid_) break;
            if (w < 0 && errno != EINTR) {  // never: nothing else reaps our children
                status = 0xFF00;
                break;
            }
            const Hodiny::time_point ted = Hodiny::now();
            if (!ukoncovan_ && !stop_seen_ && stop_ && *stop_) {
                stop_seen_ = true;
                mez = std::min(mez, ted + CHILD_STOP_GRACE);
                continue;
            }
            if (ted >= mez) {
                if (!ukoncovan_) {
                    ukoncovan_ = true;
                    zastaven_ = stop_seen_;
                    posli_signal(pid_, SIGTERM);
                    mez = ted + CHILD_KILL_GRACE;
                    continue;
                }
                zabij(status);
                break;
            }
            obsluz_roury(mez, ted);
        }
        return status;
    }

    // Everything the child wrote is in its pipes by now; whatever it started
    // may hold them open, so only what is there is read.
    void dober() {
        zavri(k_vstupu_);
        if (z_vystupu_ >= 0) cti(z_vystupu_, [this](const char* data, size_t delka) { do_vystupu(data, delka); });
        if (z_chyb_ >= 0) cti(z_chyb_, [this](const char* data, size_t delka) { chyby_.prijmi(data, delka); });
        zavri(z_vystupu_);
        zavri(z_chyb_);
        zavri(pidfd_);
        r_.stderr_tail = chyby_.text();
    }

    void zapis_vysledek(int status, std::chrono::milliseconds limit) const {
        if (zastaven_) {
            r_.outcome = RunResult::stopped;
        } else if (ukoncovan_) {
            r_.outcome = RunResult::timed_out;
            r_.limit = limit;
        } else if (WIFSIGNALED(status)) {
            r_.outcome = RunResult::killed_by_signal;
            r_.code = WTERMSIG(status);
        } else {
            r_.outcome = RunResult::exited;
            r_.code = WEXITSTATUS(status);
        }
    }

private:
    void zabij(int& status) {
        posli_signal(pid_, SIGKILL);
        if (!sklid(pid_, pidfd_, status)) {
            vypis_chyba(program_ + " (process " + std::to_string(pid_) + ") has not ended " +
                        std::to_string(CHILD_REAP_LIMIT.count()) + " ms after SIGKILL; going on without it\n");
            status = SIGKILL;
        }
    }

    // Serves whichever pipe is ready, waiting at most until `mez` (less when
    // the child's end or the stop flag has to be looked at).
    void obsluz_roury(Hodiny::time_point mez, Hodiny::time_point ted) {
        pollfd fds[4];
        nfds_t n = 0;
        for (int fd : {k_vstupu_, z_vystupu_, z_chyb_, pidfd_})
            if (fd >= 0) fds[n++] = {fd, static_cast<short>(fd == k_vstupu_ ? POLLOUT : POLLIN), 0};
        int cekani = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(mez - ted).count()) + 1;
        if (pidfd_ < 0) cekani = std::min(cekani, KROK_MS);
        if (stop_ && !stop_seen_) cekani = std::min(cekani, KROK_STOP_MS);
        if (poll(fds, n, cekani) <= 0) return;
        for (nfds_t i = 0; i < n; i++) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == k_vstupu_) {
                if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL))
                    zavri(k_vstupu_);  // the child closed its input
                else
                    pis(k_vstupu_, *vstup_, odeslano_);
            } else if (fds[i].fd == z_vystupu_) {
                cti(z_vystupu_, [this](const char* data, size_t delka) { do_vystupu(data, delka); });
            } else if (fds[i].fd == z_chyb_) {
                cti(z_chyb_, [this](const char* data, size_t delka) { chyby_.prijmi(data, delka); });
            }
        }
    }

    void do_vystupu(const char* data, size_t n) {
        const size_t vejde = std::min(n, CHILD_OUTPUT_MAX - drzeno_);
        vystup_->append(data, vejde);
        drzeno_ += vejde;
        r_.stdout_dropped += n - vejde;
    }

    const std::string& program_;
    const pid_t pid_;
    int k_vstupu_, z_vystupu_, z_chyb_;
    int pidfd_ = -1;
    const std::string* vstup_;
    std::string* vystup_;
    const std::atomic<bool>* stop_;
    RunResult& r_;
    Chyby chyby_;
    size_t odeslano_ = 0;  // bytes of the input written
    size_t drzeno_ = 0;    // bytes of standard output kept
    bool ukoncovan_ = false;  // the child was told to end (its limit passed, or the stop flag)
    bool zastaven_ = false;   // ... after the stop flag was seen
    bool stop_seen_ = false;  // the stop flag is set: the child has its stop grace
};

}  // namespace

std::string RunResult::popis() const {
    std::string s;
    switch (outcome) {
        case not_started:
            return "cannot start " + program + ": " + strerror(code);
        case exited:
            s = "exit status " + std::to_string(code);
            break;
        case killed_by_signal:
            s = "killed by signal " + std::to_string(code);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 32)
            if (const char* jmeno = sigabbrev_np(code)) s += std::string(" (SIG") + jmeno + ")";
#endif
            break;
        case timed_out:
            s = "killed after " + (limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s"
                                                              : std::to_string(limit.count()) + " ms");
            break;
        case stopped:
            s = "ended early: stop requested";
            break;
    }
    if (!stderr_tail.empty()) s += ": " + stderr_tail;
    return s;
}

RunResult spust_program(const std::string& program, const std::vector<std::string>& args,
                        const std::string* vstup, std::string* vystup, std::chrono::milliseconds limit,
                        size_t radky_chyb, const std::atomic<bool>* stop) {
    RunResult r;
    r.program = program;
    if (stop && *stop) {
        r.outcome = RunResult::stopped;
        return r;
    }
    Roury roury;
    if (!otevri_roury(roury, vstup != nullptr, vystup != nullptr, radky_chyb > 0, r)) return r;
    pid_t pid;
    if (!spust_dite(program, args, roury, vstup != nullptr, vystup != nullptr, radky_chyb > 0, r, pid)) return r;

    Beh beh(program, pid, roury, vstup, vystup, radky_chyb, stop, r);
    const int status = beh.cekej(limit);
    beh.dober();
    beh.zapis_vysledek(status, limit);
    return r;
}
