// One request of the control endpoint without a socket. The input is the
// query string, CONTENT_LENGTH and the body, separated by zero bytes (a
// missing part is empty; the body keeps any further zero bytes).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "notifier/control/fcgi.h"

namespace {

// The part up to the next zero byte; `pos` moves past it.
std::string cast(const std::string& vstup, size_t& pos) {
    const size_t nula = vstup.find('\0', pos);
    const size_t konec = nula == std::string::npos ? vstup.size() : nula;
    std::string s = vstup.substr(pos, konec - pos);
    pos = nula == std::string::npos ? vstup.size() : nula + 1;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzServices sluzby;
    const std::string vstup(reinterpret_cast<const char*>(data), size);
    size_t pos = 0;
    const std::string query = cast(vstup, pos);
    const std::string delka = cast(vstup, pos);
    const std::string telo = vstup.substr(pos);

    const FcgiOdpoved o = fcgi_pozadavek(sluzby.services, query, delka, telo, true);
    // Every reply that is not empty starts with a line end alone; a request
    // that is none of the four types gets the failure reply or nothing.
    FUZZ_CHECK(o.text.empty() || o.text[0] == '\n');
    FUZZ_CHECK(o.typ || o.text.empty() || o.text.find("\"s\":0") != std::string::npos);

    fuzz_konec_vstupu();
    disable_notification = false;
    MutexLock lock(data_mutex);
    fronta_sms_raw.clear();
    return 0;
}
