// The command of an authorised SMS sender. The first byte is the user's id,
// the rest the SMS text; an acknowledge command goes out over the server
// link, whose far end is a loopback sink.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "notifier/sms/link.h"
#include "notifier/sms/prikazy.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tcps.Init("127.0.0.1", fuzz_odpadni_server());
    MutexLock lock(data_mutex);
    projectID = "demo";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzServices sluzby;
    if (size == 0) return 0;
    PendingAcks acks;
    execute_sms_command(sluzby.services, acks, std::string(reinterpret_cast<const char*>(data) + 1, size - 1),
                        data[0]);
    fuzz_konec_vstupu();
    return 0;
}
