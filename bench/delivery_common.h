// Helpers of the delivery benchmarks (mail_delivery, sms_delivery): the clock,
// the median, a bare program start written independently of the service's own
// (so the floor never includes service code), and a recording program that
// keeps the exact arguments and input of every run of the service.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace delivery {

inline double sekundy() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One timed run: wall time, this process's own CPU time and the CPU time of
// the children it waited for (both user + system), in seconds.
struct Beh {
    double stena = 0, vlastni = 0, deti = 0;
};

inline double cpu(int kdo) {
    struct rusage r;
    getrusage(kdo, &r);
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

template <class F>
Beh zmer(F f) {
    Beh b;
    double v0 = cpu(RUSAGE_SELF), d0 = cpu(RUSAGE_CHILDREN), t0 = sekundy();
    f();
    b.stena = sekundy() - t0;
    b.vlastni = cpu(RUSAGE_SELF) - v0;
    b.deti = cpu(RUSAGE_CHILDREN) - d0;
    return b;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The service's console lines go to /dev/null, and so does the standard
// output of every child (the service's children inherit its standard output).
// The report goes to standard error.
inline void stdout_do_nicoty() {
    fflush(stdout);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    close(devnull);
}

[[noreturn]] inline void chyba(const std::string& text) {
    fprintf(stderr, "error: %s\n", text.c_str());
    exit(1);
}

// Starts `program` directly (no shell) with `args`, writes `vstup` to its
// standard input (or gives it /dev/null when null), and waits for it.
// Standard output and error are inherited. The same process model as the
// service: posix_spawn, close-on-exec pipe, waitpid.
inline void spust(const std::string& program, const std::vector<std::string>& args, const std::string* vstup) {
    int in[2] = {-1, -1};
    if (vstup && pipe2(in, O_CLOEXEC) != 0) chyba("pipe2 failed");
    posix_spawn_file_actions_t akce;
    posix_spawn_file_actions_init(&akce);
    if (vstup)
        posix_spawn_file_actions_adddup2(&akce, in[0], STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&akce, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, program.c_str(), &akce, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&akce);
    if (vstup) close(in[0]);
    if (rc != 0) chyba("cannot start " + program);
    if (vstup) {
        size_t hotovo = 0;
        while (hotovo < vstup->size()) {
            ssize_t n = write(in[1], vstup->data() + hotovo, vstup->size() - hotovo);
            if (n > 0)
                hotovo += static_cast<size_t>(n);
            else if (!(n < 0 && errno == EINTR))
                break;
        }
        close(in[1]);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

inline std::string precti(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline std::string docasna_slozka(const char* jmeno) {
    std::string vzor = (std::filesystem::temp_directory_path() / (std::string(jmeno) + "-XXXXXX")).string();
    std::vector<char> buf(vzor.begin(), vzor.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) chyba("mkdtemp failed");
    return buf.data();
}

// Installs at `path` a program that keeps each of its runs in `dir`: the
// arguments (NUL-terminated) in <name>.args and the standard input in
// <name>.in.
inline void nahravac(const std::string& path, const std::string& dir) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path);
    f << "#!/bin/sh\n"
      << "f=$(mktemp '" << dir << "/run.XXXXXX') || exit 1\n"
      << "printf '%s\\0' \"$@\" > \"$f.args\"\n"
      << "cat > \"$f.in\"\n";
    f.close();
    chmod(path.c_str(), 0755);
}

struct Nahravka {
    std::vector<std::string> args;
    std::string vstup;
};

inline std::vector<Nahravka> nahravky(const std::string& dir) {
    std::map<std::string, Nahravka> podle_jmena;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string p = e.path().string();
        if (e.path().extension() != ".args") continue;
        const std::string zaklad = p.substr(0, p.size() - 5);
        Nahravka n;
        std::string a = precti(p);
        size_t od = 0;
        for (size_t i = 0; i < a.size(); i++)
            if (a[i] == '\0') {
                n.args.push_back(a.substr(od, i - od));
                od = i + 1;
            }
        n.vstup = precti(zaklad + ".in");
        podle_jmena[zaklad] = n;
    }
    std::vector<Nahravka> v;
    for (auto& [jmeno, n] : podle_jmena) v.push_back(n);
    return v;
}

// Files in `dir` whose name ends in `pripona`.
inline size_t spocitej(const std::string& dir, const std::string& pripona) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string jmeno = e.path().filename().string();
        if (jmeno.size() >= pripona.size() && jmeno.compare(jmeno.size() - pripona.size(), pripona.size(), pripona) == 0)
            n++;
    }
    return n;
}

inline void smaz(const std::string& dir, const std::vector<std::string>& pripony) {
    std::vector<std::filesystem::path> pryc;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string jmeno = e.path().filename().string();
        for (const std::string& p : pripony)
            if (jmeno.size() >= p.size() && jmeno.compare(jmeno.size() - p.size(), p.size(), p) == 0)
                pryc.push_back(e.path());
    }
    for (const auto& p : pryc) std::filesystem::remove(p);
}

// "--key value" pairs; unknown keys are an error.
inline std::map<std::string, std::string> volby(int argc, char** argv, const std::vector<std::string>& zname) {
    std::map<std::string, std::string> m;
    for (int i = 1; i < argc; i++) {
        std::string k = argv[i];
        if (std::find(zname.begin(), zname.end(), k) == zname.end() || i + 1 >= argc)
            chyba("unknown option or missing value: " + k);
        m[k] = argv[++i];
    }
    return m;
}

inline Beh& operator+=(Beh& a, const Beh& b) {
    a.stena += b.stena;
    a.vlastni += b.vlastni;
    a.deti += b.deti;
    return a;
}

// Runs `behu` runs of `bloku` blocks each. In every block the bare block and
// the service block run one right after the other, in an order that
// alternates from block to block, so a change in the machine's load (other
// work on the machine) hits both figures alike. `holy(b)` and `sluzba(b)`
// return the timing of block b; `kontrola(what)` checks after each block that
// everything arrived. The per-run sums go to `h` and `s`.
template <class Holy, class Sluzba, class Kontrola>
void porovnej(size_t behu, size_t bloku, Holy holy, Sluzba sluzba, Kontrola kontrola, std::vector<Beh>& h,
              std::vector<Beh>& s) {
    for (size_t r = 0; r < behu; r++) {
        Beh soucet_h, soucet_s;
        for (size_t b = 0; b < bloku; b++) {
            for (int krok = 0; krok < 2; krok++) {
                if ((krok == 0) == ((r + b) % 2 == 0)) {
                    soucet_h += holy(b);
                    kontrola("bare");
                } else {
                    soucet_s += sluzba(b);
                    kontrola("service");
                }
            }
        }
        h.push_back(soucet_h);
        s.push_back(soucet_s);
    }
}

inline void zprava(const char* nazev, size_t n, const std::vector<Beh>& holy, const std::vector<Beh>& sluzba,
                   const char* holy_popis, const char* sluzba_popis) {
    fprintf(stderr, "  (wall ms; in brackets CPU ms of this process / of the children)\n");
    std::vector<double> h, s;
    for (size_t i = 0; i < holy.size(); i++) {
        fprintf(stderr, "  run %zu: %-28s %9.1f (%6.1f /%8.1f)   %-18s %9.1f (%6.1f /%8.1f)\n", i + 1, holy_popis,
                holy[i].stena * 1e3, holy[i].vlastni * 1e3, holy[i].deti * 1e3, sluzba_popis, sluzba[i].stena * 1e3,
                sluzba[i].vlastni * 1e3, sluzba[i].deti * 1e3);
        h.push_back(holy[i].stena);
        s.push_back(sluzba[i].stena);
    }
    double mh = median(h), ms = median(s);
    fprintf(stderr, "%s, N = %zu, median of %zu runs:\n", nazev, n, holy.size());
    fprintf(stderr, "  %-30s %9.1f ms (%.2f ms each)\n", holy_popis, mh * 1e3, mh * 1e3 / n);
    fprintf(stderr, "  %-30s %9.1f ms (%.2f ms each)\n", sluzba_popis, ms * 1e3, ms * 1e3 / n);
    fprintf(stderr, "  ratio: %.3f (goal: at most 1.10)\n", ms / mh);
}

}  // namespace delivery
