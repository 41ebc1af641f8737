#include "prikazy.h"

#include <json/json.h>

#include "../../knihovny/generalfce.h"
#include "../../knihovny/jsonfce.h"
#include "../../knihovny/konzole.h"
#include "../tervana.h"
#include "link.h"
#include "modem.h"

time_t readsmstime = 0;

std::string StringToUpper(std::string strToConvert) {
    for (char& c : strToConvert)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return strToConvert;
}

void read_sms() {
    vypis() << "\t-->Thread sms: Cteni SMS\n";
    readsmstime = ted() + 5;
    vypis_flush();
    parsuj_sms(readSms());
}

// The first user with this number who may send commands; false when none.
static bool najdi_ovladajiciho(const std::string& cislo, int& user_id) {
    std::lock_guard<std::mutex> lock(data_mutex);
    for (const _user& u : user_list) {
        if (u.mobil == cislo && u.sms_control) {
            user_id = u.id;
            return true;
        }
    }
    return false;
}

void parsuj_sms(const std::string& zprava) {
    Json::Value root;
    std::string chyby;
    if (!json_nacti(zprava, root, chyby)) {
        vypis() << "Failed to JSON parse SMS\n" << chyby << "\n";
        vypis_flush();
        return;
    }
    const Json::Value& sms = j_clen(root, "sms");
    const Json::Value& content = j_clen(sms, "content");
    std::string path, from, text;
    if (!j_text(sms, "dbus-path", path)) {
        vypis() << "SMS: \"dbus-path\" of the modem's answer is not a text, ignored\n";
        vypis_flush();
        return;
    }
    if (path.empty()) return;
    vypis() << "NOt empty\n";
    // A sender or text of the wrong type reads as empty: the SMS is still
    // recorded and deleted, so it cannot block the modem's inbox.
    if ((!sms.isNull() && !sms.isObject()) || (!content.isNull() && !content.isObject()) ||
        !j_text(content, "number", from) || !j_text(content, "text", text))
        vypis() << "SMS: the sender or text of the modem's answer is not a text, read as empty\n";
    {
        std::lock_guard<std::mutex> lock(data_mutex);
        last_sms.from = from;
        last_sms.text = text;
        last_sms.path = path;
        last_sms.timestamp = ted();
    }
    vypis() << "SMS from: " << from << ", text: " << text << ", path: " << path << "\n";
    vypis() << "\tClearing SMS..... \n";
    vypis_flush();
    delSms(path);

    if (from.empty() || text.empty()) return;
    int user_id;
    if (!najdi_ovladajiciho(from, user_id)) {
        vypis() << "UNAUTHORIZED USER !!!\n\n";
        vypis_flush();
        return;
    }
    vypis() << "AUTHORIZED USER !!!\n\n";
    execute_sms_command(text, user_id);
}

static bool jen_cislice(const std::string& s) { return s.find_first_not_of("0123456789") == std::string::npos; }

// The alarm id of an acknowledge command; false (with its console line, if
// any) for any other text.
static bool id_potvrzeni(const std::string& prikaz, std::string& id) {
    std::vector<std::string> pole = txt2vector(prikaz, ":");
    if (pole.size() < 2 || pole[0] != "ACK") return false;
    if (pole.size() > 2 || !jen_cislice(pole[1])) {
        vypis() << "Aalarm ID not found\n";
        return false;
    }
    id = pole[1];
    return true;
}

void execute_sms_command(const std::string& command_orig, int user_id) {
    std::string prikaz;
    for (char c : command_orig)
        if (c != '\r' && c != '\n') prikaz += c;
    prikaz = StringToUpper(prikaz);
    vypis() << "Execute command: " << prikaz << "\n";
    std::string id;
    if (!id_potvrzeni(prikaz, id)) {
        vypis_flush();
        return;
    }
    vypis() << "Acknowledge alarm id: " << id << "\n";
    vypis_flush();
    std::string prj;
    {
        std::lock_guard<std::mutex> lock(data_mutex);
        prj = projectID;
    }
    // At most 998 bytes with the terminator, which is never cut off.
    std::string povel =
        utf8_cut("t=11&prj=" + prj + "&id=" + id + "&userID=" + std::to_string(user_id) + "&ackText=ACK_SMS", 997) +
        '\x03';
    tcps.SendBinary(povel.data(), static_cast<int>(povel.size()));
}
