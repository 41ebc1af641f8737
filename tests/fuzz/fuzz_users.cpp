// The user loaders: the input is read once as users.json and once as
// list.acc.
#include <cstddef>
#include <cstdint>

#include "fuzz_common.h"
#include "notifier/project/projekt.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    nastav_cesty_projektu(fuzz_slozka());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_zapis(acc_list_json, data, size);
    fuzz_zapis(acc_list, data, size);
    readUserJson();
    {
        // Every user kept can be reached and sits in a group of the table.
        MutexLock lock(data_mutex);
        for (const _user& u : user_list) {
            FUZZ_CHECK(!u.mail.empty() || !u.mobil.empty());
            FUZZ_CHECK(u.group >= 0 && u.group < POCET_SKUPIN);
        }
    }
    readUser();

    fuzz_konec_vstupu();
    MutexLock lock(data_mutex);
    user_list.clear();
    for (_group& g : list_group) g = _group();
    return 0;
}
