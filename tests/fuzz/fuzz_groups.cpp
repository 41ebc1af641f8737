// The group loaders: the input is read once as groups.json and once as
// groups.csv.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "notifier/project/projekt.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    nastav_cesty_projektu(fuzz_slozka());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_zapis(group_list_json, data, size);
    fuzz_zapis(group_list, data, size);
    readGroupJson();
    readGroup();
    // The filled slots are table slots, ascending, each once.
    const std::vector<int> cisla = nactene_skupiny();
    for (size_t i = 0; i < cisla.size(); i++) {
        FUZZ_CHECK(cisla[i] >= 0 && cisla[i] < POCET_SKUPIN);
        FUZZ_CHECK(i == 0 || cisla[i - 1] < cisla[i]);
    }

    fuzz_konec_vstupu();
    MutexLock lock(data_mutex);
    for (_group& g : list_group) g = _group();
    return 0;
}
