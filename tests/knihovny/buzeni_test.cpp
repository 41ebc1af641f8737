#include "knihovny/buzeni.h"

#include <gtest/gtest.h>

#include <thread>

// A wake-up that comes before the wait is kept, used once, and a wait
// without one runs to its end.
TEST(Buzeni, AWakeUpBeforeTheWaitIsKeptOnce) {
    Buzeni b;
    std::atomic<bool> stop{false};
    b.vzbud();
    b.vzbud();
    EXPECT_TRUE(b.cekej(60000, stop));
    EXPECT_FALSE(b.cekej(150, stop));
}

// A sleeper with a long interval is woken by another thread, and a stop
// request ends the wait without a wake-up. Either would otherwise wait the
// full minute and the test would hit its timeout.
TEST(Buzeni, AnotherThreadOrAStopEndsALongWait) {
    Buzeni b;
    std::atomic<bool> stop{false};
    std::thread budik([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        b.vzbud();
    });
    EXPECT_TRUE(b.cekej(60000, stop));
    budik.join();

    std::thread zastavovac([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop = true;
    });
    const auto zacatek = std::chrono::steady_clock::now();
    EXPECT_FALSE(b.cekej(60000, stop));
    EXPECT_LT(std::chrono::steady_clock::now() - zacatek, std::chrono::seconds(30));
    zastavovac.join();
}
