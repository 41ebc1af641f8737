// Line assembly of the server link. The input is a series of chunks as the
// reader receives them: each chunk is a length byte and that many bytes (the
// last one may be short). What the assembly hands over is compared with the
// lines of the whole byte stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "notifier/sms/link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SkladaniRadku s;
    std::string proud;  // every byte handed over so far
    for (size_t i = 0; i < size;) {
        const size_t n = std::min<size_t>(data[i], size - i - 1);
        const char* kus = reinterpret_cast<const char*>(data + i + 1);
        prijmi_bajty(s, kus, n);
        proud.append(kus, n);
        i += 1 + n;
        // readok: no byte of a line is waiting.
        if (!s.zahazuje) FUZZ_CHECK(readok == s.radek.empty());
    }

    // The last complete line was handed over, the rest is the line being
    // assembled (unless a line ran past the limit, which inputs this short
    // never do).
    const size_t posledni_lf = proud.rfind('\n');
    const std::string zbytek =
        posledni_lf == std::string::npos ? proud : proud.substr(posledni_lf + 1);
    if (proud.size() <= MAX_RADEK) {
        FUZZ_CHECK(s.radek == zbytek);
        if (posledni_lf != std::string::npos) {
            const size_t pred =
                posledni_lf == 0 ? std::string::npos : proud.rfind('\n', posledni_lf - 1);
            const size_t zacatek = pred == std::string::npos ? 0 : pred + 1;
            MutexLock lock(data_mutex);
            FUZZ_CHECK(!data_rcv.empty() && data_rcv.back() == proud.substr(zacatek, posledni_lf - zacatek));
            FUZZ_CHECK(data_rcv.size() <= MAX_CEKAJICICH_RADKU);
        }
    }
    konec_spojeni(s);
    FUZZ_CHECK(readok && s.radek.empty());

    fuzz_konec_vstupu();
    MutexLock lock(data_mutex);
    data_rcv.clear();
    return 0;
}
