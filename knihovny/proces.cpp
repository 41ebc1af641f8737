#include "proces.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "konzole.h"

extern char** environ;

static void zapis_vse(int fd, const std::string& data) {
    size_t hotovo = 0;
    while (hotovo < data.size()) {
        ssize_t n = write(fd, data.data() + hotovo, data.size() - hotovo);
        if (n > 0) {
            hotovo += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;  // the child stopped reading (EPIPE); it keeps what it got
        }
    }
}

static void precti_vse(int fd, std::string& data) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            data.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

bool spust_program(const std::string& program, const std::vector<std::string>& args,
                   const std::string* vstup, std::string* vystup) {
    // Pipes are close-on-exec so that children started by other threads at the
    // same time never inherit them (an inherited write end would keep our
    // child from ever seeing the end of its input).
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if ((vstup && pipe2(in, O_CLOEXEC) != 0) || (vystup && pipe2(out, O_CLOEXEC) != 0)) {
        vypis_chyba(std::string("pipe: ") + strerror(errno) + "\n");
        for (int fd : {in[0], in[1], out[0], out[1]})
            if (fd >= 0) close(fd);
        return false;
    }

    posix_spawn_file_actions_t akce;
    posix_spawn_file_actions_init(&akce);
    if (vstup)
        posix_spawn_file_actions_adddup2(&akce, in[0], STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&akce, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (vystup) posix_spawn_file_actions_adddup2(&akce, out[1], STDOUT_FILENO);
    // Nothing else of ours reaches the child: descriptors opened by libraries
    // without close-on-exec, or accepted by another thread just now, would
    // otherwise stay open in it for as long as it runs.
    posix_spawn_file_actions_addclosefrom_np(&akce, STDERR_FILENO + 1);

    // The workers that start children block the stop signals and the service
    // ignores the broken-pipe signal; a child inheriting that could not be
    // stopped with `kill`. It starts with no signal blocked and every signal
    // at its default. sigfillset would leave out the C library's own two
    // signals, which posix_spawn then leaves ignored in the child: every bit
    // is set instead.
    posix_spawnattr_t vlastnosti;
    posix_spawnattr_init(&vlastnosti);
    sigset_t zadne, vsechny;
    sigemptyset(&zadne);
    memset(&vsechny, 0xFF, sizeof vsechny);
    posix_spawnattr_setsigmask(&vlastnosti, &zadne);
    posix_spawnattr_setsigdefault(&vlastnosti, &vsechny);
    posix_spawnattr_setflags(&vlastnosti, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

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
    if (vstup) close(in[0]);
    if (vystup) close(out[1]);
    if (rc != 0) {
        if (vstup) close(in[1]);
        if (vystup) close(out[0]);
        vypis_chyba("Cannot start " + program + ": " + strerror(rc) + "\n");
        return false;
    }

    if (vstup) {
        zapis_vse(in[1], *vstup);
        close(in[1]);
    }
    if (vystup) {
        precti_vse(out[0], *vystup);
        close(out[0]);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}
