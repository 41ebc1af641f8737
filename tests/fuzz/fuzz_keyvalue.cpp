// The "key value" settings file reader.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string soubor = fuzz_slozka() + "/tervana.conf";
    fuzz_zapis(soubor, data, size);
    std::map<std::string, std::string> mapa;
    mapa["config"] = soubor;  // a reader's default, which a line may replace
    ParamNacti(soubor, mapa);
    // A key is the start of one line up to its first blank: never empty, never
    // a comment, no blank, line end or zero byte in it; a value never holds a
    // line end (carriage returns are dropped everywhere).
    for (const auto& [klic, hodnota] : mapa) {
        FUZZ_CHECK(!klic.empty() && klic[0] != '#' && klic[0] != '$');
        FUZZ_CHECK(klic.find_first_of(std::string(" \r\n\0", 4)) == std::string::npos);
        FUZZ_CHECK(hodnota.find_first_of("\r\n") == std::string::npos);
    }
    fuzz_konec_vstupu();
    return 0;
}
