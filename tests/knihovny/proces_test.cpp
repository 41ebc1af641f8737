#include "knihovny/proces.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "testutil.h"

namespace {

// The hexadecimal mask of the "Name:\tmask" line of /proc/<pid>/status.
std::string maska(const std::string& status, const std::string& jmeno) {
    const size_t i = status.find("\n" + jmeno + ":\t");
    if (i == std::string::npos) return "missing";
    const size_t od = i + jmeno.size() + 3;
    return status.substr(od, status.find('\n', od) - od);
}

// Descriptor number -> target, from the output of `ls -l /proc/self/fd`
// ("... 3 -> /proc/123/fd").
std::map<int, std::string> deskriptory(const std::string& vypis_ls) {
    std::map<int, std::string> r;
    std::istringstream radky(vypis_ls);
    std::string radek;
    while (std::getline(radky, radek)) {
        const size_t sipka = radek.find(" -> ");
        if (sipka == std::string::npos) continue;
        const size_t mezera = radek.rfind(' ', sipka - 1);
        r[std::stoi(radek.substr(mezera + 1, sipka - mezera - 1))] = radek.substr(sipka + 4);
    }
    return r;
}

// Whether `cesta` is /proc/<number>/fd.
bool slozka_deskriptoru(const std::string& cesta) {
    const std::string zacatek = "/proc/", konec = "/fd";
    if (cesta.size() <= zacatek.size() + konec.size() || cesta.compare(0, zacatek.size(), zacatek) != 0 ||
        cesta.compare(cesta.size() - konec.size(), konec.size(), konec) != 0)
        return false;
    const std::string cislo = cesta.substr(zacatek.size(), cesta.size() - zacatek.size() - konec.size());
    return cislo.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

// The workers that start children block the stop signals and the service
// ignores the broken-pipe signal; meanwhile other threads hold descriptors
// that are not close-on-exec. A child must start clean all the same: no
// signal blocked or ignored (so `kill` ends a hung sender) and nothing open
// beyond its standard streams.
TEST(SpustProgram, ChildStartsWithDefaultSignalsAndOnlyTheStandardStreams) {
    struct sigaction ignoruj = {}, puvodni_pipe;
    ignoruj.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignoruj, &puvodni_pipe);
    const std::string soubor = temp_dir() + "/held";
    write_file(soubor, "x");
    const int drzeny = open(soubor.c_str(), O_RDONLY);  // deliberately not close-on-exec
    ASSERT_GE(drzeny, 0);
    const int vysoky = dup2(drzeny, 57);
    ASSERT_EQ(vysoky, 57);

    std::string status, fd;
    bool spusteno = false;
    std::thread worker([&] {
        sigset_t blokovane;
        sigemptyset(&blokovane);
        sigaddset(&blokovane, SIGTERM);
        sigaddset(&blokovane, SIGINT);
        sigaddset(&blokovane, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &blokovane, nullptr);
        spusteno = spust_program("/bin/cat", {"/proc/self/status"}, nullptr, &status) &&
                   spust_program("/bin/ls", {"-l", "/proc/self/fd"}, nullptr, &fd);
    });
    worker.join();
    close(drzeny);
    close(vysoky);
    sigaction(SIGPIPE, &puvodni_pipe, nullptr);

    ASSERT_TRUE(spusteno);
    EXPECT_EQ(maska(status, "SigBlk"), "0000000000000000") << status;
    EXPECT_EQ(maska(status, "SigIgn"), "0000000000000000") << status;

    const std::map<int, std::string> otevrene = deskriptory(fd);
    for (int standardni : {0, 1, 2}) EXPECT_EQ(otevrene.count(standardni), 1u) << fd;
    EXPECT_EQ(otevrene.at(0), "/dev/null");
    EXPECT_NE(otevrene.at(1).find("pipe:"), std::string::npos) << fd;
    // Beyond those only the listing's own handle of the folder it lists.
    for (const auto& [cislo, cil] : otevrene) {
        if (cislo > 2) {
            EXPECT_TRUE(slozka_deskriptoru(cil)) << cislo << " -> " << cil;
        }
    }
    EXPECT_EQ(fd.find(soubor), std::string::npos) << fd;
}
