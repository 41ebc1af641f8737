#include "knihovny/konzole.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace {

#if defined(SANITIZER_ALLOCATOR)
// The sanitizers' allocator (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes the process has allocated and not freed, by whichever allocator runs.
size_t v_uzivani() {
#if defined(SANITIZER_ALLOCATOR)
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// `bytes` of numbered console lines.
std::string radky(size_t bytes, char znak) {
    std::string text;
    for (size_t i = 0; text.size() < bytes; i++) text += std::to_string(i) + std::string(60, znak) + "\n";
    return text;
}

}  // namespace

// Groups of every size reach standard output whole and in order, also a small
// one written after a big one has been flushed and its storage given back.
TEST(Konzole, EveryGroupReachesStandardOutputWholeAndInOrder) {
    const std::string skupiny[] = {"first line\n", radky(2 << 20, 'a'), "", "after the big one\n",
                                   radky(70 * 1024, 'b'), radky(1000, 'c'), radky(3 << 20, 'd'), "last\n"};
    std::string ocekavano;
    for (const std::string& s : skupiny) ocekavano += s;
    std::string vystup = capture_stdout([&] {
        for (const std::string& s : skupiny) {
            vypis() << s;
            vypis_flush();
        }
    });
    EXPECT_EQ(vystup.size(), ocekavano.size());
    EXPECT_TRUE(vystup == ocekavano) << "the output differs from the groups written";
}

// Each thread has its own pending lines: another thread's flush writes none
// of ours, and ours follow once we flush.
TEST(Konzole, ThreadsFlushOnlyTheirOwnLines) {
    std::string vystup = capture_stdout([] {
        vypis() << "main 1\n";
        std::thread([] {
            vypis() << radky(100 * 1024, 'w');
            vypis_flush();
            vypis() << "worker end\n";
            vypis_flush();
        }).join();
        vypis() << "main 2\n";
        vypis_flush();
    });
    EXPECT_TRUE(vystup == radky(100 * 1024, 'w') + "worker end\nmain 1\nmain 2\n");
}

// A big message group (a full history answer writes megabytes) must not
// leave its storage with the thread once it has been written.
TEST(Konzole, BigGroupGivesItsStorageBackAfterTheFlush) {
    vypis_flush();
    size_t pred = 0, po = 0;
    capture_stdout([&] {
        pred = v_uzivani();
        for (int i = 0; i < 100000; i++) vypis() << "id: " << i << " " << std::string(70, '-') << "\n";
        vypis_flush();
        po = v_uzivani();
    });
    EXPECT_LT(po, pred + (1 << 20)) << "still held after the flush: " << (po - pred) << " bytes";
}

// A collector keeps the problems of its own thread while it lives, every one
// on the console as well; one made inside another takes over and gives back.
TEST(ProblemCollector, KeepsItsThreadsProblemsWhileItLives) {
    std::string out = capture_stdout([] {
        vypis_problem("before");
        ProblemCollector vnejsi;
        vypis_problem("a");
        std::thread([] {
            vypis_problem("other thread");
            vypis_flush();
        }).join();
        {
            ProblemCollector vnitrni;
            vypis_problem("b");
            EXPECT_EQ(vnitrni.problems(), std::vector<std::string>({"b"}));
        }
        vypis_problem("c\nsecond line");
        EXPECT_EQ(vnejsi.problems(), std::vector<std::string>({"a", "c\nsecond line"}));
        vypis_flush();
    });
    EXPECT_EQ(out, "other thread\nbefore\na\nb\nc\nsecond line\n");
    // Without a collector nothing is kept, and a new one starts empty.
    capture_stdout([] {
        vypis_problem("after");
        vypis_flush();
    });
    EXPECT_TRUE(ProblemCollector().problems().empty());
}

// A file that is broken again at every reload cannot grow the list without
// bound: after 10000 problems one note says that more were not kept.
TEST(ProblemCollector, KeepsTheFirst10000AndOneNote) {
    ProblemCollector sber;
    capture_stdout([] {
        for (int i = 0; i < 10005; i++) vypis_problem("problem " + std::to_string(i));
    });
    ASSERT_EQ(sber.problems().size(), 10001u);
    EXPECT_EQ(sber.problems()[9999], "problem 9999");
    EXPECT_EQ(sber.problems().back(), "(further problems were not kept)");
}
