#include "sms.h"

#include "../../knihovny/generalfce.h"
#include "../../knihovny/konzole.h"
#include "../project/projekt.h"
#include "../tervana.h"
#include "modem.h"

int32_t sms_count = 0;
int64_t time_sms_count = 0;

static const long PAUZA_NS = 5 * 1000 * 1000;  // between two SMS handed to the modem

bool sendSMS(const std::string& smsnumber, const std::string& smstext) {
    vypis() << "Sending ....Number: " << smsnumber << "; Text: " << smstext << "\n";
    const RunResult vysledek = sendSms(smsnumber, smstext);
    if (!vysledek.ok()) {
        vypis() << "SMS to " << smsnumber << " failed: " << vysledek.popis() << "\n";
        return false;
    }
    return true;
}

std::string sms_text(int stat, int id, const std::string& message) {
    switch (stat) {
        case 0: return utf8_cut("(DEA) " + message, 998);
        case 1: return utf8_cut("(ACT) " + message + " /ack:" + std::to_string(id), 998);
        case 2: return utf8_cut("(ACK) " + message, 998);
        default: return "";
    }
}

// The time that dates an alarm SMS; false for a state not sent by SMS.
static bool cas_udalosti(const _alarm_tag& e, time_t& cas) {
    switch (e.stat) {
        case 0: cas = e.dtm[0]; return true;
        case 1: cas = e.atm[0]; return true;
        case 2: cas = e.acktm[0]; return true;
        default: return false;
    }
}

static void posli_alarm(const _alarm_tag& e) {
    vypis() << "Zpracovavam sms queue SMS\n";
    time_t cas;
    if (!cas_udalosti(e, cas)) {
        vypis() << "SMS: state " << e.stat << " of alarm " << e.id << " is not sent by SMS\n";
        return;
    }
    if (prilis_stara(cas, ted())) {
        vypis() << "ALARM TIMEOUT !!! (" << cas << " " << cas_asctime(cas) << ")\n";
        return;
    }
    for (const _prijemci_skupiny& skupina : prijemci(e.id)) {
        vypis() << "(SMS) GROUP: " << skupina.group << " - FOUND alarm ID: " << e.id << "\n";
        for (const _user& u : skupina.users) {
            _langs texty = getTextForLangs(e.id, u.lang);
            if (u.mobil.empty()) continue;
            const std::string text = sms_text(e.stat, e.id, texty.messageLangs);
            if (disable_notification) {
                vypis() << "Notification DISABLED !!!!\n";
            } else {
                // A failed attempt still counts towards the rate limit: the
                // modem was busy with it all the same.
                if (sendSMS(u.mobil, text)) vypis() << "Number: " << u.mobil << "; Text: " << text << "\n";
                vypis_flush();
                MySleep(0, PAUZA_NS);
            }
            sms_count++;
        }
    }
}

// Takes the front of a queue under the lock; false when it is empty. The
// entry leaves the queue here, so a reload that empties the queue meanwhile
// can never make us drop a newer entry instead.
template <class T>
static bool vezmi(std::deque<T>& fronta, T& kopie, size_t& zbyva) {
    std::lock_guard<std::mutex> lock(data_mutex);
    if (fronta.empty()) return false;
    zbyva = fronta.size();
    kopie = fronta.front();
    fronta.pop_front();
    return true;
}

void zpracuj_sms() {
    const time_t ted_ = ted();
    if (time_sms_count == 0) {
        time_sms_count = ted_;
        sms_count = 0;
    }
    int32_t limit;
    {
        std::lock_guard<std::mutex> lock(data_mutex);
        if (fronta_sms.empty() && fronta_sms_raw.empty()) return;
        limit = smspeermin;
    }
    if (ted_ > time_sms_count + 60) {
        sms_count = 0;
        time_sms_count = ted_;
    }
    if (sms_count > limit) {
        vypis() << "!!!! COUNT SMS PEER MIN EXCEEDED !!!\n";
        vypis_flush();
        MySleep(1, 0);
        return;
    }
    _alarm_tag e;
    size_t zbyva;
    while (vezmi(fronta_sms, e, zbyva)) {
        posli_alarm(e);
        vypis_flush();
    }
    _sms_raw raw;
    while (vezmi(fronta_sms_raw, raw, zbyva)) {
        vypis() << "Zpracovavam sms queue SMS RAW " << zbyva << "\n";
        sendSMS(raw.number, raw.text);
        vypis_flush();
        MySleep(0, PAUZA_NS);
        sms_count++;
    }
}
