// The project identity readers: the input is read once as setting.json and
// once as setting.txt.
#include <cstddef>
#include <cstdint>

#include "fuzz_common.h"
#include "notifier/project/projekt.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    nastav_cesty_projektu(fuzz_slozka());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_zapis(project_file_json, data, size);
    fuzz_zapis(project_file, data, size);
    readProjectIdJson();
    readProjectId();
    fuzz_konec_vstupu();
    return 0;
}
