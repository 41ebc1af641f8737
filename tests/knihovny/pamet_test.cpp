#include "knihovny/pamet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// Private resident memory of this process in kB.
long rss_anon_kb() {
    std::ifstream f("/proc/self/status");
    std::string klic;
    long kb = -1;
    while (f >> klic) {
        if (klic == "RssAnon:") {
            f >> kb;
            break;
        }
    }
    return kb;
}

}  // namespace

// Memory freed below a block still in use is kept by glibc for reuse;
// vrat_volnou_pamet gives it back to the system.
TEST(Pamet, FreedMemoryBelowABlockInUseGoesBackToTheSystem) {
#if defined(SANITIZER_ALLOCATOR)
    GTEST_SKIP() << "the sanitizers replace glibc's allocator";
#endif
    const size_t BLOKU = 20000, VELIKOST = 1024;  // 20 MB in blocks below the mmap threshold
    std::vector<char*> bloky;
    for (size_t i = 0; i < BLOKU; i++) {
        bloky.push_back(new char[VELIKOST]);
        memset(bloky.back(), 1, VELIKOST);
    }
    char* nahore = new char[VELIKOST];  // keeps the heap from ending in free space
    memset(nahore, 1, VELIKOST);
    for (char* b : bloky) delete[] b;
    const long pred = rss_anon_kb();
    vrat_volnou_pamet();
    const long po = rss_anon_kb();
    delete[] nahore;
    ASSERT_GT(pred, 0);
    EXPECT_GT(pred - po, 15 * 1024) << "RssAnon before " << pred << " kB, after " << po << " kB";
}
