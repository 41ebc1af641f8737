// Shared pieces of the fuzz targets. Each target is one process that calls
// the service's code once per input, so whatever the code keeps in the shared
// state has to be put back after every input, or memory grows with the run
// and one input changes what the next one does.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "knihovny/generalfce.h"
#include "knihovny/konzole.h"
#include "notifier/health/health.h"
#include "notifier/journal/journal.h"
#include "notifier/tervana.h"
#include "tests/test_services.h"

// The service's objects, one set for the whole run of a target (made at its
// first input); the journal stays off.
using FuzzServices = TestServices;

// A folder of this process for the files the loaders read; made on first use
// and removed when the process ends normally. In memory where the system has
// /dev/shm: a disk file rewritten thousands of times a second waits for the
// disk (ext4 flushes a file that was truncated and written again). The name
// holds the process id, so the folders of runs that crashed (they end without
// clean-up) are removed by the next run.
inline const std::string& fuzz_slozka() {
    static struct Slozka {
        std::string cesta;
        Slozka() {
            namespace fs = std::filesystem;
            std::error_code ec;
            const fs::path zaklad =
                fs::is_directory("/dev/shm", ec) ? "/dev/shm" : fs::temp_directory_path();
            const std::string predpona = "tervana-fuzz-";
            for (const fs::directory_entry& e : fs::directory_iterator(zaklad, ec)) {
                const std::string jmeno = e.path().filename().string();
                if (jmeno.compare(0, predpona.size(), predpona) != 0) continue;
                const long pid = atol(jmeno.c_str() + predpona.size());
                if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
                    fs::remove_all(e.path(), ec);
            }
            std::string vzor =
                (zaklad / (predpona + std::to_string(getpid()) + "-XXXXXX")).string();
            if (!mkdtemp(vzor.data())) {
                perror("mkdtemp");
                abort();
            }
            cesta = vzor;
        }
        ~Slozka() {
            std::error_code ec;
            std::filesystem::remove_all(cesta, ec);
        }
    } slozka;
    return slozka.cesta;
}

// Replaces the file at `path` with the input's bytes (a new file, never one
// truncated and written again, for the same reason).
inline void fuzz_zapis(const std::string& path, const uint8_t* data, size_t size) {
    unlink(path.c_str());
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!f) {
        perror(path.c_str());
        abort();
    }
}

// The end of every input: pending console lines out (the run closes standard
// output, so they cost little).
inline void fuzz_konec_vstupu() {
    vypis_flush();
}

// An invariant of the code under test does not hold: report it and abort, so
// the fuzzer keeps the input as a crash.
#define FUZZ_CHECK(podminka)                                                              \
    do {                                                                                  \
        if (!(podminka)) {                                                                \
            fprintf(stderr, "%s:%d: does not hold: %s\n", __FILE__, __LINE__, #podminka); \
            abort();                                                                      \
        }                                                                                 \
    } while (0)

// The server end of the line link: a loopback listener whose thread accepts
// connections one after another and reads and drops what they send. Returns
// its port. The thread lives as long as the process.
inline int fuzz_odpadni_server() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        perror("link sink");
        abort();
    }
    std::thread([fd] {
        for (;;) {
            const int c = accept(fd, nullptr, nullptr);
            if (c < 0) {
                usleep(10000);
                continue;
            }
            char buf[4096];
            while (read(c, buf, sizeof buf) > 0) {
            }
            close(c);
        }
    }).detach();
    return ntohs(a.sin_port);
}
