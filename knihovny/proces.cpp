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
    // Pipes are close-on-exec so that children started by other threads at the
    // same time never inherit them (an inherited write end would keep our
    // child from ever seeing the end of its input).
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if ((vstup && pipe2(in, O_CLOEXEC) != 0) || (vystup && pipe2(out, O_CLOEXEC) != 0) ||
        (radky_chyb > 0 && pipe2(err, O_CLOEXEC) != 0)) {
        r.code = errno;
        vypis_chyba(std::string("pipe: ") + strerror(r.code) + "\n");
        for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) zavri(*fd);
        return r;
    }

    // Every step of the set-up is checked: a child started without one of
    // them could read our input, write into our output or keep our
    // descriptors.
    int chyba = 0;
    const auto krok = [&chyba](int rc) {
        if (chyba == 0) chyba = rc;
    };
    posix_spawn_file_actions_t akce;
    const bool akce_ok = (chyba = posix_spawn_file_actions_init(&akce)) == 0;
    if (akce_ok) {
        if (vstup)
            krok(posix_spawn_file_actions_adddup2(&akce, in[0], STDIN_FILENO));
        else
            krok(posix_spawn_file_actions_addopen(&akce, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
        if (vystup) krok(posix_spawn_file_actions_adddup2(&akce, out[1], STDOUT_FILENO));
        if (radky_chyb > 0) krok(posix_spawn_file_actions_adddup2(&akce, err[1], STDERR_FILENO));
        // Nothing else of ours reaches the child: descriptors opened by libraries
        // without close-on-exec, or accepted by another thread just now, would
        // otherwise stay open in it for as long as it runs.
        krok(posix_spawn_file_actions_addclosefrom_np(&akce, STDERR_FILENO + 1));
    }

    // The workers that start children block the stop signals and the service
    // ignores the broken-pipe signal; a child inheriting that could not be
    // stopped with `kill`. It starts with no signal blocked and every signal
    // at its default. sigfillset would leave out the C library's own two
    // signals, which posix_spawn then leaves ignored in the child: every bit
    // is set instead. It leads a process group of its own, so that at its
    // time limit whatever it started is stopped with it.
    posix_spawnattr_t vlastnosti;
    const bool vlastnosti_ok = chyba == 0 && (chyba = posix_spawnattr_init(&vlastnosti)) == 0;
    if (vlastnosti_ok) {
        sigset_t zadne, vsechny;
        sigemptyset(&zadne);
        memset(&vsechny, 0xFF, sizeof vsechny);
        krok(posix_spawnattr_setsigmask(&vlastnosti, &zadne));
        krok(posix_spawnattr_setsigdefault(&vlastnosti, &vsechny));
        krok(posix_spawnattr_setpgroup(&vlastnosti, 0));
        krok(posix_spawnattr_setflags(&vlastnosti, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));
    }
    if (chyba != 0) {
        if (akce_ok) posix_spawn_file_actions_destroy(&akce);
        if (vlastnosti_ok) posix_spawnattr_destroy(&vlastnosti);
        for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) zavri(*fd);
        r.code = chyba;
        vypis_chyba("Cannot start " + program + ": preparing the start failed: " + strerror(chyba) + "\n");
        return r;
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // Our own buffered lines go out first, so a child writing to our standard
    // output appears after them.
    vypis_flush();
    pid_t pid;
    int rc = posix_spawn(&pid, program.c_str(), &akce, &vlastnosti, argv.data(), environ);
    posix_spawn_file_actions_destroy(&akce);
    posix_spawnattr_destroy(&vlastnosti);
    zavri(in[0]);
    zavri(out[1]);
    zavri(err[1]);
    int& k_vstupu = in[1];
    int& z_vystupu = out[0];
    int& z_chyb = err[0];
    if (rc != 0) {
        zavri(k_vstupu);
        zavri(z_vystupu);
        zavri(z_chyb);
        r.code = rc;
        vypis_chyba("Cannot start " + program + ": " + strerror(rc) + "\n");
        return r;
    }

    // Our ends never block: input, output and standard error are served as
    // each is ready, so a child that fills one pipe while we wait on another
    // cannot hang us, and the time limit holds throughout.
    for (int fd : {k_vstupu, z_vystupu, z_chyb})
        if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Readable when the child ends, even while something it started still
    // holds its pipes open.
#ifdef SYS_pidfd_open
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    int pidfd = -1;
#endif

    size_t odeslano = 0;
    if (vstup && vstup->empty()) zavri(k_vstupu);
    Chyby chyby{radky_chyb, {}, {}, {}};
    size_t drzeno = 0;  // bytes of standard output kept
    auto do_vystupu = [&](const char* data, size_t n) {
        const size_t vejde = std::min(n, CHILD_OUTPUT_MAX - drzeno);
        vystup->append(data, vejde);
        drzeno += vejde;
        r.stdout_dropped += n - vejde;
    };
    auto do_chyb = [&](const char* data, size_t n) { chyby.prijmi(data, n); };

    Hodiny::time_point mez = Hodiny::now() + limit;
    bool ukoncovan = false;  // the child was told to end (its limit passed, or the stop flag)
    bool zastaven = false;   // ... after the stop flag was seen
    bool stop_seen = false;  // the stop flag is set: the child has its stop grace
    int status = 0;
    for (;;) {
        const pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) {  // never: nothing else reaps our children
            status = 0xFF00;
            break;
        }
        const Hodiny::time_point ted = Hodiny::now();
        if (!ukoncovan && !stop_seen && stop && *stop) {
            stop_seen = true;
            mez = std::min(mez, ted + CHILD_STOP_GRACE);
            continue;
        }
        if (ted >= mez) {
            if (!ukoncovan) {
                ukoncovan = true;
                zastaven = stop_seen;
                posli_signal(pid, SIGTERM);
                mez = ted + CHILD_KILL_GRACE;
                continue;
            }
            posli_signal(pid, SIGKILL);
            if (!sklid(pid, pidfd, status)) {
                vypis_chyba(program + " (process " + std::to_string(pid) + ") has not ended " +
                            std::to_string(CHILD_REAP_LIMIT.count()) + " ms after SIGKILL; going on without it\n");
                status = SIGKILL;
            }
            break;
        }

        pollfd fds[4];
        nfds_t n = 0;
        for (int fd : {k_vstupu, z_vystupu, z_chyb, pidfd})
            if (fd >= 0) fds[n++] = {fd, static_cast<short>(fd == k_vstupu ? POLLOUT : POLLIN), 0};
        int cekani = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(mez - ted).count()) + 1;
        if (pidfd < 0) cekani = std::min(cekani, KROK_MS);
        if (stop && !stop_seen) cekani = std::min(cekani, KROK_STOP_MS);
        if (poll(fds, n, cekani) <= 0) continue;
        for (nfds_t i = 0; i < n; i++) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == k_vstupu) {
                if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL))
                    zavri(k_vstupu);  // the child closed its input
                else
                    pis(k_vstupu, *vstup, odeslano);
            } else if (fds[i].fd == z_vystupu) {
                cti(z_vystupu, do_vystupu);
            } else if (fds[i].fd == z_chyb) {
                cti(z_chyb, do_chyb);
            }
        }
    }

    // Everything the child wrote is in its pipes by now; whatever it started
    // may hold them open, so only what is there is read.
    zavri(k_vstupu);
    if (z_vystupu >= 0) cti(z_vystupu, do_vystupu);
    if (z_chyb >= 0) cti(z_chyb, do_chyb);
    zavri(z_vystupu);
    zavri(z_chyb);
    zavri(pidfd);
    r.stderr_tail = chyby.text();

    if (zastaven) {
        r.outcome = RunResult::stopped;
    } else if (ukoncovan) {
        r.outcome = RunResult::timed_out;
        r.limit = limit;
    } else if (WIFSIGNALED(status)) {
        r.outcome = RunResult::killed_by_signal;
        r.code = WTERMSIG(status);
    } else {
        r.outcome = RunResult::exited;
        r.code = WEXITSTATUS(status);
    }
    return r;
}
