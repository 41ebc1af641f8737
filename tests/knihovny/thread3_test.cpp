/*
 * Tests Thread3 through Pokusne, a subclass whose body records how many times it ran, whether
 * SIGTERM, SIGINT and SIGUSR1 were blocked inside it, and whether it reached its end. The fields
 * drz and ukonci_se steer the body from the test thread, and pred_stop counts BeforeStop calls.
 * With these the tests check Stop before any Start, a second Start, delete, Exit, and the signal
 * masks of the new thread and its caller.
 */
#include "knihovny/thread3.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

// A thread whose body counts its runs, can be held until released and can end
// itself early with Exit().
class Pokusne final : public Thread3 {
public:
    // Stopping in the destructor means deleting a started object also runs BeforeStop;
    // DeleteJoinsAnEndedThread expects the count to be 1.
    ~Pokusne() { Stop(); }
    bool bezi() const { return started; }

    std::atomic<bool> drz{false};      // body waits while set
    std::atomic<bool> ukonci_se{false};  // body calls Exit() midway
    std::atomic<int> behy{0};
    std::atomic<bool> hotovo{false};   // last action of a body that returns
    // Left null, BeforeStop counts nothing.
    std::atomic<int>* pred_stop = nullptr;
    bool signaly_blokovane = false;

protected:
    void BeforeStop() override {
        if (pred_stop) (*pred_stop)++;
    }
    void ExecuteThread() override {
        sigset_t maska;
        // A null new set with SIG_BLOCK only reads the thread's current mask and changes nothing.
        pthread_sigmask(SIG_BLOCK, nullptr, &maska);
        signaly_blokovane = sigismember(&maska, SIGTERM) && sigismember(&maska, SIGINT) &&
                            sigismember(&maska, SIGUSR1);
        behy++;
        while (drz) std::this_thread::yield();
        if (ukonci_se) Exit();
        hotovo = true;
    }
};

TEST(Thread3, StopWithoutThreadDoesNothing) {
    std::atomic<int> pred_stop{0};
    Pokusne t;
    t.pred_stop = &pred_stop;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    t.Stop();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // No thread was ever started, so BeforeStop must not run.
    EXPECT_EQ(pred_stop, 0);
    EXPECT_EQ(t.threadID(), pthread_t(0));
}

TEST(Thread3, StartReturnsWhenTheThreadRuns) {
    Pokusne t;
    // Holding the body keeps the thread alive, so bezi() is checked while it is surely running.
    t.drz = true;
    ASSERT_EQ(t.Start(0), 0);
    EXPECT_TRUE(t.bezi());
    EXPECT_NE(t.threadID(), pthread_t(0));
    t.drz = false;
    t.Stop();
    EXPECT_FALSE(t.bezi());
    EXPECT_EQ(t.threadID(), pthread_t(0));
    EXPECT_EQ(t.behy, 1);
}

TEST(Thread3, NewThreadBlocksStopSignalsCallerKeepsItsMask) {
    sigset_t pred, po;
    pthread_sigmask(SIG_BLOCK, nullptr, &pred);
    Pokusne t;
    ASSERT_EQ(t.Start(0), 0);
    pthread_sigmask(SIG_BLOCK, nullptr, &po);
    t.Stop();
    EXPECT_TRUE(t.signaly_blokovane);
    for (int s : {SIGTERM, SIGINT, SIGUSR1}) EXPECT_EQ(sigismember(&po, s), sigismember(&pred, s)) << s;
}

TEST(Thread3, DeleteJoinsAnEndedThread) {
    std::atomic<int> pred_stop{0};
    Pokusne* t = new Pokusne();
    t->pred_stop = &pred_stop;
    ASSERT_EQ(t->Start(0), 0);
    while (!t->hotovo) std::this_thread::yield();
    testing::internal::CaptureStderr();
    delete t;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(pred_stop, 1);
}

TEST(Thread3, StartAgainJoinsTheOldThreadAndRunsANewOne) {
    std::atomic<int> pred_stop{0};
    Pokusne t;
    t.pred_stop = &pred_stop;
    ASSERT_EQ(t.Start(0), 0);
    // The second Start runs without a Stop first; the count of 2 means the old thread got
    // BeforeStop as well as the final Stop.
    ASSERT_EQ(t.Start(0), 0);
    t.Stop();
    EXPECT_EQ(t.behy, 2);
    EXPECT_EQ(pred_stop, 2);
}

TEST(Thread3, ExitEndsTheBodyAtOnce) {
    Pokusne t;
    t.ukonci_se = true;
    ASSERT_EQ(t.Start(0), 0);
    t.Stop();
    EXPECT_EQ(t.behy, 1);
    // Exit does not return into the body, so the line setting hotovo is never reached.
    EXPECT_FALSE(t.hotovo);
}
