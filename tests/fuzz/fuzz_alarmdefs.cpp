// The alarm definition loaders: the input is read once as cas.json and once
// as cas.csv.
#include <cstddef>
#include <cstdint>

#include "fuzz_common.h"
#include "notifier/project/projekt.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    nastav_cesty_projektu(fuzz_slozka());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_zapis(cas_list_json, data, size);
    fuzz_zapis(cas_list, data, size);
    readAlarmDefJson();
    readAlarmDef();

    fuzz_konec_vstupu();
    MutexLock lock(data_mutex);
    alarm_def_map.clear();
    for (_group& g : list_group) g = _group();
    return 0;
}
