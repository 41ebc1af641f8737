// The history decoder: one document as the history query or the line link
// delivers it, with definitions that route to every queue and re-sends on, so
// the routing and the wait list are reached as well.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "notifier/intake/intake.h"

namespace {

const int64_t KURZOR_S = 1765880000;
const int64_t KURZOR_US = 500000;

void nastav_definice() {
    _alarm_def vse;
    vse.id = 17;
    vse.severity = 3;
    vse.area = "Pump station 4";
    vse.message = "High water level";
    vse.device = "Level sensor L1";
    vse.email = vse.smsact = vse.smsdeact = vse.smsack = true;
    _alarm_def jen_sms;
    jen_sms.id = 18;
    jen_sms.smsact = true;
    _alarm_def jen_mail;
    jen_mail.id = 19;
    jen_mail.email = true;
    MutexLock lock(data_mutex);
    alarm_def_map.clear();
    for (const _alarm_def& d : {vse, jen_sms, jen_mail}) alarm_def_map[d.id] = d;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    nastav_definice();
    MutexLock lock(data_mutex);
    resend_enable = true;
    resend_period1_timeout = 300;
    resend_period1_quantity = 5;
    resend_max_quantity = 10;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzServices sluzby;
    last_timestamp = KURZOR_S;
    last_timestamp_ms = KURZOR_US;
    History historie;
    json_parse(sluzby.services, historie, std::string(reinterpret_cast<const char*>(data), size));

    fuzz_konec_vstupu();
    {
        MutexLock lock(data_mutex);
        fronta_mail.clear();
        fronta_sms.clear();
        data_rcv.clear();
    }
    wait_for_ack.clear();
    alarm_tag = _alarm_tag();
    thr_lock = false;
    nastav_definice();
    return 0;
}
