// The modem handler's answer to readSms: recorded, deleted from the modem
// (the handler here is /bin/true), and an authorised sender's command carried
// out over the server link, whose far end is a loopback sink.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "notifier/sms/link.h"
#include "notifier/sms/prikazy.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    modem_handler = "/bin/true";
    tcps.Init("127.0.0.1", fuzz_odpadni_server());
    _user ridi, neridi;
    ridi.id = 1, ridi.mobil = "+420601000001", ridi.sms_control = true;
    neridi.id = 2, neridi.mobil = "+491700000002", neridi.sms_control = false;
    MutexLock lock(data_mutex);
    user_list = {ridi, neridi};
    projectID = "demo";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzServices sluzby;
    PendingAcks acks;
    parsuj_sms(sluzby.services, acks, std::string(reinterpret_cast<const char*>(data), size));
    fuzz_konec_vstupu();
    MutexLock lock(data_mutex);
    last_sms = _last_sms();
    return 0;
}
