#include "modem.h"

#include "../../knihovny/proces.h"
#include "../tervana.h"

void sendSms(const std::string& number, const std::string& text) {
    spust_program(modem_handler, {"sendSms", number, text}, nullptr, nullptr);
}

std::string readSms() {
    std::string vystup;
    if (!spust_program(modem_handler, {"readSms"}, nullptr, &vystup)) return "ERROR";
    return vystup;
}

void delSms(const std::string& handle) { spust_program(modem_handler, {"delSms", handle}, nullptr, nullptr); }
