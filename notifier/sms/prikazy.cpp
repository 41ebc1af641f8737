/*
 * Turns one readSms answer into a PrijataSms, records it as last_sms, deletes it from the modem,
 * then checks the sender against users with the SMS control right and runs their command. Commands
 * lose their line breaks and are upper-cased. SHELVE and UNSHELVE go to the silences service and
 * answer with a reply SMS; ACK:<id> builds a line for the server link. An ACK line the link
 * refuses, or that arrives while older ones wait, joins PendingAcks, whose send_waiting retries in
 * order and gives up after 600 s. The user list, last_sms, projectID and the free-text queue are
 * read under data_mutex.
 */
#include "prikazy.h"

#include <json/json.h>

#include "../../knihovny/generalfce.h"
#include "../../knihovny/jsonfce.h"
#include "../../knihovny/konzole.h"
#include "../journal/journal.h"
#include "../operators/silences.h"
#include "../tervana.h"
#include "../texts.h"
#include "link.h"
#include "modem.h"
#include "sms.h"

// Only bytes a to z change; every byte of a multi-byte UTF-8 character stays as it is, so "ack:12"
// becomes "ACK:12".
std::string StringToUpper(std::string strToConvert) {
    for (char& c : strToConvert)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return strToConvert;
}

// The first user with this number who may send commands; false when none.
static bool najdi_ovladajiciho(const std::string& cislo, int& user_id) {
    MutexLock lock(data_mutex);
    for (const _user& u : user_list) {
        // A user with this number but without sms_control is skipped, so a later entry with the
        // same number can still match.
        if (u.mobil == cislo && u.sms_control) {
            user_id = u.id;
            return true;
        }
    }
    return false;
}

bool rozeber_sms(const std::string& zprava, PrijataSms& sms) {
    Json::Value root;
    std::string chyby;
    if (!json_nacti(zprava, root, chyby)) {
        vypis() << "Failed to JSON parse SMS\n" << chyby << "\n";
        vypis_flush();
        return false;
    }
    const Json::Value& zaznam = j_clen(root, "sms");
    const Json::Value& content = j_clen(zaznam, "content");
    // Cleared first, so nothing from an earlier use of `sms` survives into this one.
    sms = PrijataSms();
    if (!j_text(zaznam, "dbus-path", sms.path)) {
        vypis() << "SMS: \"dbus-path\" of the modem's answer is not a text, ignored\n";
        vypis_flush();
        return false;
    }
    // An empty handle means no SMS was waiting; it is neither logged nor recorded.
    if (sms.path.empty()) return false;
    vypis() << "NOt empty\n";
    // A sender or text of the wrong type reads as empty: the SMS is still
    // recorded and deleted, so it cannot block the modem's inbox.
    if ((!zaznam.isNull() && !zaznam.isObject()) || (!content.isNull() && !content.isObject()) ||
        !j_text(content, "number", sms.from) || !j_text(content, "text", sms.text))
        vypis() << "SMS: the sender or text of the modem's answer is not a text, read as empty\n";
    // A time of the wrong type is no time: the handle stands in for it.
    if (!j_text(content, "timestamp", sms.modem_time)) sms.modem_time.clear();
    return true;
}

void zaznamenej_sms(const PrijataSms& sms) {
    {
        MutexLock lock(data_mutex);
        last_sms.from = sms.from;
        last_sms.text = sms.text;
        last_sms.path = sms.path;
        // The receipt time here is the service's own clock, not the modem's timestamp.
        last_sms.timestamp = ted();
    }
    vypis() << "SMS from: " << sms.from << ", text: " << sms.text << ", path: " << sms.path << "\n";
    vypis_flush();
}

void posud_sms(Services& sv, PendingAcks& acks, const PrijataSms& sms) {
    int user_id = 0;
    // An empty sender is never looked up, and user_id then stays 0.
    const bool povolen = !sms.from.empty() && najdi_ovladajiciho(sms.from, user_id);
    // Every SMS is journaled with its authorisation, including one without a sender or text.
    sv.journal.received_sms(sms.from, sms.text, sms.path, povolen);
    if (sms.from.empty() || sms.text.empty()) return;
    if (!povolen) {
        vypis() << "UNAUTHORIZED USER !!!\n\n";
        vypis_flush();
        return;
    }
    vypis() << "AUTHORIZED USER !!!\n\n";
    execute_sms_command(sv, acks, sms.text, user_id, sms.from);
}

std::string klic_sms(const PrijataSms& sms) {
    // Fields joined by a byte no number or time holds; the text comes last,
    // so nothing it holds can shift the others.
    const std::string kdy = sms.modem_time.empty() ? "path " + sms.path : "time " + sms.modem_time;
    return sms.from + '\x1f' + kdy + '\x1f' + sms.text;
}

void parsuj_sms(Services& sv, PendingAcks& acks, const std::string& zprava) {
    PrijataSms sms;
    if (!rozeber_sms(zprava, sms)) return;
    zaznamenej_sms(sms);
    vypis() << "\tClearing SMS..... \n";
    vypis_flush();
    // The SMS is deleted before its command runs, and delSms's result is not checked, so the
    // command runs even when the delete fails.
    delSms(sms.path);
    posud_sms(sv, acks, sms);
}

static bool jen_cislice(const std::string& s) { return s.find_first_not_of("0123456789") == std::string::npos; }

// The alarm id of an acknowledge command; false (with its console line, if
// any) for any other text.
static bool id_potvrzeni(const std::string& prikaz, std::string& id) {
    std::vector<std::string> pole = txt2vector(prikaz, ":");
    // Text not starting with an "ACK" field is simply not an acknowledgement, with no console
    // line.
    if (pole.size() < 2 || pole[0] != "ACK") return false;
    // For example, "ACK:12:3" or "ACK:1A" prints the line and is refused.
    if (pole.size() > 2 || !jen_cislice(pole[1])) {
        vypis() << "Aalarm ID not found\n";
        return false;
    }
    id = pole[1];
    return true;
}

// In ted() units, as seconds: 600 is the 10 minutes after which a waiting ACK is given up, and 10
// is the pause between tries.
static const int64_t CEKANI_NA_LINKU = 600;
static const int64_t PAUZA_POKUSU = 10;

static bool posli_na_linku(const std::string& radek) {
    // Each line on the link ends with byte 0x03, which is added here, so the stored lines hold
    // none.
    const std::string povel = radek + '\x03';
    // Any positive count counts as sent, even if fewer bytes went than were asked for.
    return tcps.SendBinary(povel.data(), static_cast<int>(povel.size())) > 0;
}

static std::string id_z_radku(const std::string& radek) {
    const size_t a = radek.find("&id=");
    if (a == std::string::npos) return "?";
    // For "t=11&prj=P&id=42&userID=7" this yields "42"; with no '&' after the id, the length wraps
    // large and substr takes the rest of the line.
    return radek.substr(a + 4, radek.find('&', a + 4) - a - 4);
}

void PendingAcks::send_waiting(Journal& journal) {
    if (waiting_.empty() || ted() < next_try_) return;
    // Set before the loop, so a failure below waits the full pause before the next try.
    next_try_ = ted() + PAUZA_POKUSU;
    while (!waiting_.empty()) {
        Entry& p = waiting_.front();
        const std::string id = id_z_radku(p.line);
        // The age is checked before sending, so an old entry is dropped even if the link is up
        // now, and several old ones are dropped in one pass.
        if (ted() >= p.since + CEKANI_NA_LINKU) {
            vypis() << "Acknowledge command for alarm " << id
                    << " failed: the server link was down for 10 minutes\n";
            journal.command_outcome(p.key, "failed: the server link was down for 10 minutes");
            waiting_.pop_front();
            continue;
        }
        // Stopping at the first refusal keeps the order; the rest wait for the next pause.
        if (!posli_na_linku(p.line)) break;
        vypis() << "Acknowledge command for alarm " << id << " sent to the server link\n";
        journal.command_outcome(p.key, "sent");
        waiting_.pop_front();
    }
    vypis_flush();
}

void PendingAcks::add(const std::string& key, const std::string& line) {
    waiting_.push_back({key, line, ted()});
    // The caller has just failed to send, so a first entry waits one pause; with older entries
    // present, the existing schedule stands.
    if (waiting_.size() == 1) next_try_ = ted() + PAUZA_POKUSU;
}

void PendingAcks::resume(const std::vector<PendingAckResume>& acks) {
    // next_try_ is left as it is, 0 at start-up, so the first send_waiting tries the resumed
    // commands at once.
    for (const PendingAckResume& a : acks) waiting_.push_back({a.key, a.line, a.since});
}

ShelveCommand read_shelve(const std::string& prikaz) {
    const std::vector<std::string> pole = txt2vector(prikaz, ":");
    ShelveCommand c;
    if (pole.empty() || (pole[0] != "SHELVE" && pole[0] != "UNSHELVE")) return c;
    const bool shelve = pole[0] == "SHELVE";
    // From here on, any fault in the fields makes the command MALFORMED rather than NONE.
    c.kind = ShelveCommand::MALFORMED;
    // "SHELVE:12:30" has three fields and "UNSHELVE:12" two; any other count is malformed.
    if (pole.size() != (shelve ? 3u : 2u) || !jen_cislice(pole[1]) || (shelve && !jen_cislice(pole[2]))) return c;
    c.kind = shelve ? ShelveCommand::SHELVE : ShelveCommand::UNSHELVE;
    c.alarm = pole[1];
    // Nine digits at most fit stoll easily. A longer value becomes -1, which proved_shelve refuses
    // as out of range.
    if (shelve) c.minutes = pole[2].size() > 9 ? -1 : std::stoll(pole[2]);
    return c;
}

// 10080 minutes is 7 days.
int64_t shelve_max_minutes() {
    // The longest silence the service allows (silenceMaxMinutes' default).
    return 10080;
}

// At most this many free-text SMS wait, replies included.
static const size_t MAX_WAITING_TEXTS = 1000;

// Queues `text` as a free-text SMS to `to`, recorded in the journal first, so
// it goes under the SMS limit like any other.
static void odpovez(Journal& journal, const std::string& to, const std::string& text) {
    // Without a sender number no reply is made.
    if (to.empty()) return;
    _sms_raw sms;
    sms.number = to;
    sms.text = utf8_cut(text, 160);
    sms.key = novy_klic("T");
    sms.created = ted();
    const Delivery zaznam = volna_sms(sms);
    MutexLock lock(data_mutex);
    // The size check and the push share one lock. A reply refused here is not journaled.
    if (fronta_sms_raw.size() >= MAX_WAITING_TEXTS) {
        vypis() << "SMS queue full (" << MAX_WAITING_TEXTS << " waiting), no reply to " << to << "\n";
        return;
    }
    journal.free_text(zaznam, "");
    fronta_sms_raw.push_back(std::move(sms));
}

// The user's name and language code.
static void kdo_je(int user_id, std::string& jmeno, std::string& lang) {
    // A user_id not in the list leaves jmeno and lang as the caller gave them.
    MutexLock lock(data_mutex);
    for (const _user& u : user_list) {
        if (u.id != user_id) continue;
        jmeno = u.name;
        lang = u.lang;
        return;
    }
}

static bool alarm_znamy(const std::string& id) {
    // A longer id is reported as unknown, which also keeps stoi within int range.
    if (id.size() > 9) return false;
    MutexLock lock(data_mutex);
    return alarm_def_map.count(std::stoi(id)) > 0;
}

static std::string cas_kratce(int64_t t) {
    const time_t tt = static_cast<time_t>(t);
    struct tm tm;
    char buf[32];
    // For example "14:05 03.02."; "-" when the conversion fails.
    if (!localtime_r(&tt, &tm) || strftime(buf, sizeof buf, "%H:%M %d.%m.", &tm) == 0) return "-";
    return buf;
}

// A shelve command, judged and carried out: the reply to the sender and the
// outcome in the journal.
static void proved_shelve(Services& sv, const ShelveCommand& c, const std::string& klic, const std::string& prikaz,
                          int user_id, const std::string& from) {
    std::string jmeno, lang, odpoved, vysledek;
    kdo_je(user_id, jmeno, lang);
    const int64_t now = ted();
    const int64_t max = shelve_max_minutes();
    // Checks run in this order: form, alarm, minutes, then the action. "SHELVE:12:20000" with a
    // maximum of 10080 is refused for its minutes.
    if (c.kind == ShelveCommand::MALFORMED) {
        odpoved = text_of(TEXT_BAD_COMMAND, lang);
        vysledek = "refused: malformed";
    } else if (!alarm_znamy(c.alarm)) {
        odpoved = text_of(TEXT_UNKNOWN_ALARM, lang, {c.alarm});
        vysledek = "refused: unknown alarm";
    } else if (c.kind == ShelveCommand::SHELVE && (c.minutes < 1 || c.minutes > max)) {
        odpoved = text_of(TEXT_BAD_MINUTES, lang, {std::to_string(max)});
        vysledek = "refused: minutes out of range";
    } else if (c.kind == ShelveCommand::SHELVE) {
        // The reply shows the until that the service returns, not the one asked for; the silence
        // is credited to "name (user id)".
        const Silence s = sv.silences.shelve(std::stoi(c.alarm), now, now + c.minutes * 60,
                                             jmeno + " (" + std::to_string(user_id) + ")");
        odpoved = text_of(TEXT_SHELVED, lang, {c.alarm, cas_kratce(s.until)});
        vysledek = "shelved until " + cas_kratce(s.until) + " (silence " + std::to_string(s.id) + ")";
    } else if (sv.silences.unshelve(std::stoi(c.alarm), now) > 0) {
        odpoved = text_of(TEXT_UNSHELVED, lang, {c.alarm});
        vysledek = "unshelved";
    } else {
        odpoved = text_of(TEXT_NOT_SHELVED, lang, {c.alarm});
        vysledek = "refused: nothing to unshelve";
    }
    vypis() << "SMS command " << prikaz << " of user " << user_id << ": " << vysledek << "\n";
    // The journal gets the outcome before the reply is queued; shelve commands have no link line.
    sv.journal.command(klic, from, user_id, prikaz, "", vysledek);
    odpovez(sv.journal, from, odpoved);
}

void execute_sms_command(Services& sv, PendingAcks& acks, const std::string& command_orig, int user_id,
                         const std::string& from) {
    Journal& journal = sv.journal;
    std::string prikaz;
    // CR and LF are dropped anywhere in the text, so "ack:5\r\n" becomes "ACK:5".
    for (char c : command_orig)
        if (c != '\r' && c != '\n') prikaz += c;
    prikaz = StringToUpper(prikaz);
    vypis() << "Execute command: " << prikaz << "\n";
    // A key is made for every command, even one that is no command, so its journal rows can be
    // told apart.
    const std::string klic = novy_klic("C");
    const ShelveCommand shelve = read_shelve(prikaz);
    if (shelve.kind != ShelveCommand::NONE) {
        proved_shelve(sv, shelve, klic, prikaz, user_id, from);
        vypis_flush();
        return;
    }
    std::string id;
    if (!id_potvrzeni(prikaz, id)) {
        journal.command(klic, from, user_id, prikaz, "", "not a command");
        vypis_flush();
        return;
    }
    vypis() << "Acknowledge alarm id: " << id << "\n";
    vypis_flush();
    std::string prj;
    {
        MutexLock lock(data_mutex);
        // projectID is copied under the lock and encoded afterwards.
        prj = projectID;
    }
    // At most 998 bytes with the terminator, which is never cut off.
    const std::string radek =
        utf8_cut("t=11&prj=" + urlencode(prj) + "&id=" + id + "&userID=" + std::to_string(user_id) + "&ackText=ACK_SMS", 997);
    // Commands keep their order: while older ones wait, a new one waits too.
    if (acks.size() == 0 && posli_na_linku(radek)) {
        // A line sent at once gets its final "sent" outcome here and never enters acks.
        journal.command(klic, from, user_id, prikaz, radek, "sent");
        return;
    }
    // Beyond PendingAcks::MAX (1000) waiting lines, a new ACK fails outright instead of waiting.
    if (acks.size() >= PendingAcks::MAX) {
        vypis() << "Acknowledge command for alarm " << id << " failed: " << PendingAcks::MAX
                << " commands wait for the server link already\n";
        journal.command(klic, from, user_id, prikaz, radek, "failed: too many commands waiting for the link");
        vypis_flush();
        return;
    }
    vypis() << "Acknowledge command for alarm " << id << " waits for the server link\n";
    vypis_flush();
    journal.command(klic, from, user_id, prikaz, radek, "waiting for the link");
    // The key ties the later outcome from send_waiting to this journal row.
    acks.add(klic, radek);
}
