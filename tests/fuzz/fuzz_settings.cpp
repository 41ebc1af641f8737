// The SMS and re-send settings reader (section "modem" of the system
// settings file).
#include <climits>
#include <cstddef>
#include <cstdint>

#include "fuzz_common.h"
#include "notifier/project/nastaveni.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    system_setting = fuzz_slozka() + "/settings.json";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_zapis(system_setting, data, size);
    readSMSset();
    {
        // The re-send limit is the two period counts together, clamped to int.
        MutexLock lock(data_mutex);
        long long soucet =
            static_cast<long long>(resend_period1_quantity) + resend_period2_quantity;
        if (soucet > INT_MAX) soucet = INT_MAX;
        if (soucet < INT_MIN) soucet = INT_MIN;
        FUZZ_CHECK(resend_max_quantity == soucet);
    }
    fuzz_konec_vstupu();
    return 0;
}
