// Two health states in one process: what is reported to one is not in the other.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "notifier/health/health.h"
#include "testutil.h"

namespace {

const int64_t T0 = 1765890000;

TEST(TwoHealths, AConditionStartedInOneIsNotInTheOther) {
    reset_state();
    HealthSettings s;
    s.after = 60;
    Health a, b;
    a.start(s, T0);
    b.start(s, T0);
    a.delivery("mail", VYSLEDEK_FAILED, T0);
    for (Health* h : {&a, &b}) h->query(true, T0 + 61);
    std::vector<HealthChange> za, zb;
    capture_stdout([&] {
        za = a.evaluate(T0 + 61, {});
        zb = b.evaluate(T0 + 61, {});
    });
    ASSERT_EQ(za.size(), 1u);
    EXPECT_EQ(za[0].podminka, PODMINKA_MAIL);
    EXPECT_TRUE(zb.empty());
    EXPECT_TRUE(a.snapshot(T0 + 61, {}).conditions[PODMINKA_MAIL].active);
    EXPECT_FALSE(b.snapshot(T0 + 61, {}).conditions[PODMINKA_MAIL].active);
    EXPECT_EQ(a.snapshot(T0 + 61, {}).deliveries[0][VYSLEDEK_FAILED], 1u);
    EXPECT_EQ(b.snapshot(T0 + 61, {}).deliveries[0][VYSLEDEK_FAILED], 0u);

    // A thread's progress is stamped in its own health alone.
    a.loop_idle(SMYCKA_MAIL);
    EXPECT_EQ(a.snapshot(T0 + 61, {}).progress_age_ms[SMYCKA_MAIL], -1);
    EXPECT_GE(b.snapshot(T0 + 61, {}).progress_age_ms[SMYCKA_MAIL], 0);
    reset_state();
}

}  // namespace
