#include "nastaveni.h"

#include <climits>
#include <string>

#include "../../knihovny/jsonfce.h"
#include "../../knihovny/konzole.h"
#include "../tervana.h"

namespace {

struct NastaveniSMS {
    int smspeermin = 10;
    int resend_enable = 0;
    int period1_timeout = 300;
    int period1_quantity = 5;
    int period2_timeout = 3600;
    int period2_quantity = 5;
};

// Reads one integer key of "modem"; a value of the wrong type keeps the
// default and its name is added to `chybne`.
void cti_klic(const Json::Value& modem, const char* klic, int& hodnota, std::string& chybne) {
    const Json::Value& v = j_clen(modem, klic);
    if (v.isNull()) return;
    int precteno;
    if (j_int(v, precteno)) {
        hodnota = precteno;
    } else {
        chybne += chybne.empty() ? "" : ", ";
        chybne += std::string("modem.") + klic;
    }
}

// Takes the keys present in the document; returns the names of the values
// that could not be used (empty when all were fine).
std::string cti_modem(const Json::Value& root, NastaveniSMS& n) {
    if (!root.isNull() && !root.isObject()) return "modem";
    const Json::Value& modem = j_clen(root, "modem");
    if (modem.isNull()) return "";
    if (!modem.isObject()) return "modem";
    std::string chybne;
    cti_klic(modem, "smspeermin", n.smspeermin, chybne);
    cti_klic(modem, "resend_enable", n.resend_enable, chybne);
    cti_klic(modem, "resend_period1_timeout", n.period1_timeout, chybne);
    cti_klic(modem, "resend_period1_quantity", n.period1_quantity, chybne);
    cti_klic(modem, "resend_period2_timeout", n.period2_timeout, chybne);
    cti_klic(modem, "resend_period2_quantity", n.period2_quantity, chybne);
    return chybne;
}

void zverejni(const NastaveniSMS& n) {
    long long max = static_cast<long long>(n.period1_quantity) + n.period2_quantity;
    if (max > INT_MAX) max = INT_MAX;
    if (max < INT_MIN) max = INT_MIN;
    std::lock_guard<std::mutex> lock(data_mutex);
    smspeermin = n.smspeermin;
    resend_enable = n.resend_enable != 0;
    resend_period1_timeout = n.period1_timeout;
    resend_period1_quantity = n.period1_quantity;
    resend_period2_timeout = n.period2_timeout;
    resend_period2_quantity = n.period2_quantity;
    resend_max_quantity = static_cast<int32_t>(max);
}

}  // namespace

void readSMSset() {
    NastaveniSMS n;
    vypis() << "Nacitam settings.json\n";
    Json::Value root;
    std::string chyby;
    if (json_nacti_soubor(system_setting, root, chyby)) {
        std::string chybne = cti_modem(root, n);
        if (!chybne.empty()) vypis_problem("settings.json: chybny typ hodnoty, plati vychozi: " + chybne);
    } else {
        vypis_problem("Failed to parse settings.json\n" + chyby);
    }
    zverejni(n);
    vypis() << "SMS Setting:  SMS peer minut = " << n.smspeermin << "; \n";
    vypis_flush();
}
