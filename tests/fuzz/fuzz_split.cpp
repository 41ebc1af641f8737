// The list splitter. The first byte says how many of the following bytes
// (0 to 3) are the delimiters; the rest is the text. The result is compared
// with a plain byte-by-byte split.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const char* p = reinterpret_cast<const char*>(data);
    const size_t n_oddelovacu = std::min<size_t>(data[0] % 4, size - 1);
    const std::string oddelovace(p + 1, n_oddelovacu);
    const std::string text(p + 1 + n_oddelovacu, size - 1 - n_oddelovacu);

    // Runs of delimiters are one separator, no piece is empty, nothing is trimmed.
    std::vector<std::string> ocekavane;
    std::string kus;
    for (char c : text) {
        if (oddelovace.find(c) == std::string::npos) {
            kus += c;
        } else if (!kus.empty()) {
            ocekavane.push_back(kus);
            kus.clear();
        }
    }
    if (!kus.empty()) ocekavane.push_back(kus);

    FUZZ_CHECK(txt2vector(text, oddelovace) == ocekavane);
    return 0;
}
