#include "notifier/sluzba.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "knihovny/generalfce.h"
#include "knihovny/konzole.h"
#include "notifier/tervana.h"
#include "tests/project/projekt_pomocne.h"
#include "testutil.h"

namespace {

bool parse(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return ParseCommandLine(static_cast<int>(args.size()), argv.data());
}

// `-t ""` must not leave the test flag set: every alarm mail would go out
// with the test mail's empty subject.
TEST(ParseCommandLine, TestMailOnlyWithAnAddress) {
    struct Case {
        std::vector<std::string> args;
        bool test_send;
    } cases[] = {
        {{"tervana", "-t", "ops@example.test"}, true},
        {{"tervana", "-t", ""}, false},
        {{"tervana", "-t", "ops@example.test", "-t", ""}, false},
    };
    for (const Case& c : cases) {
        reset_state();
        EXPECT_TRUE(parse(c.args));
        EXPECT_EQ(test_send, c.test_send) << c.args.back();
    }
    test_user.clear();
}

// A SIGUSR1 that arrives while the project is being loaded gets a load of
// its own. The groups file is a pipe here, so the test holds the load open
// while the signal's flag is set.
TEST(JedenPruchod, ReloadAskedDuringALoadIsKept) {
    reset_state();
    ProjektovaSlozka slozka;
    ASSERT_EQ(mkfifo(group_list_json.c_str(), 0600), 0);
    std::thread soubor([&] {
        const int fd = open(group_list_json.c_str(), O_WRONLY);  // waits for the load to open it
        reload = true;
        const std::string obsah = "[]";
        EXPECT_EQ(write(fd, obsah.data(), obsah.size()), ssize_t(obsah.size()));
        close(fd);
    });
    reload = true;
    last_resend = ted() + 3600;  // no re-send check in this pass
    capture_stdout(jeden_pruchod);
    soubor.join();
    EXPECT_TRUE(reload) << "the request made during the load was forgotten";
    unlink(group_list_json.c_str());
    reload = false;
    zapomen_problemy();
}

}  // namespace
