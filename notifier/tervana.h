// The service's shared state: record types, queues, flags and settings that
// live for the whole run. Every item says who writes it, who reads it and what
// protects it.
//
// Locking: `data_mutex` is the one shared-container lock. It is held only for a
// single container operation (push, copy of the front and pop, lookup,
// exchange of a loaded table) and never across a sleep, a child process, a
// transfer or a file read.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "knihovny/thread_annotations.h"

// One alarm event as the server reports it, completed from its definition.
struct _alarm_tag {
    int32_t id = 0;
    int64_t acktm[2] = {0, 0};  // acknowledge time: seconds, microseconds
    double ackv = 0.0;
    std::string area;
    int64_t atm[2] = {0, 0};  // activation time
    double av = 0.0;
    std::string dev;
    int64_t dtm[2] = {0, 0};  // deactivation time
    double dv = 0.0;
    std::string msg;
    int32_t stat = 0;  // 0 deactivated, 1 activated, 2 acknowledged, 8 dated by acktm
    int32_t sv = 0;
    std::string user;
    int64_t last_notifiction = 0;  // wait_for_ack only: last SMS sent
    int32_t notificaion_no = 0;    // wait_for_ack only: re-sends made
    int64_t queued = 0;  // fronta_mail/fronta_sms only: when the health check first saw it
                         // there (seconds); 0 elsewhere and before that
    // A repeat the service makes of its own (not the server's event): what its
    // texts are marked with (MARKER_*), and for an escalation the one group
    // whose users get it and its level (1, 2, ...). `marker_ref` is the
    // marker's number: the silence's id after a silence, the minutes without
    // acknowledgement for an escalation. An escalation names the first group
    // of its chain (`origin_group`, whose users were told first).
    int32_t marker = 0;
    int32_t target_group = -1;  // -1: the groups that list the alarm, as always
    int32_t level = 0;
    int64_t marker_ref = 0;
    int32_t origin_group = -1;
};

// What a repeat is marked with (_alarm_tag::marker).
enum Marker : int32_t {
    MARKER_NONE = 0,
    MARKER_AFTER_SILENCE = 1,  // still active after the silence ended
    MARKER_ESCALATED = 2,      // not acknowledged for N minutes (first group's name)
    MARKER_SMS_FAILED = 3,     // a mail standing for an SMS that could not be delivered
    MARKER_MAIL_FAILED = 4,    // an SMS standing for a mail that could not be delivered
};

// The number that keeps an event's repeats apart in the journal's rows and
// the delivery keys: the re-send count for re-sends, and for a marked repeat
// a range of its own (marker * 100000 + the escalation level, or the
// silence's id modulo 100000), so no repeat is taken for another.
inline int32_t repeat_no(const _alarm_tag& e) {
    if (e.marker == MARKER_NONE) return e.notificaion_no;
    const int64_t own = e.marker == MARKER_ESCALATED ? e.level : e.marker_ref % 100000;
    return static_cast<int32_t>(e.marker * 100000 + own);
}

struct _translate {
    std::string lang;
    std::string text;
};

// One alarm definition.
struct _alarm_def {
    int32_t id = 0;
    int32_t severity = 0;
    std::string area;
    std::vector<_translate> areaLangs;
    std::string message;
    std::vector<_translate> messageLangs;
    std::string device;
    std::vector<_translate> deviceLangs;
    std::string tag;
    bool email = false;
    bool smsact = false;
    bool smsdeact = false;
    bool smsack = false;
};

// Texts chosen for one alarm and one language.
struct _langs {
    std::string deviceLangs;
    std::string messageLangs;
    std::string areaLangs;
};

struct _user {
    int32_t id = 0;
    std::string name;
    int32_t group = 0;
    std::string mobil;
    std::string mail;
    bool sms_control = false;
    std::string lang;
};

struct _group {
    int32_t group_id = 0;
    int32_t use_mail = 0;
    int32_t use_mobil = 0;
    std::string groupname;
    std::vector<std::string> mail;
    std::string mail_list;
    std::vector<std::string> mobil;
    std::vector<int32_t> alarm_ids;
    std::string mobil_list;
    int32_t periodic_mail = 0;
    int32_t max_severity = 0;
    std::vector<_user> users;
    bool named = false;  // the last read of the groups file filled this slot
};

// A free-text SMS requested through the control endpoint.
struct _sms_raw {
    std::string number;
    std::string text;
    std::string from_ip;
    int32_t from_port = -1;
    std::string key;      // the journal's key of its delivery
    int64_t created = 0;  // when it was taken; it expires by this
};

// The last SMS received by the modem.
struct _last_sms {
    int64_t timestamp = 0;
    std::string from;
    std::string text;
    std::string path;
};

constexpr int POCET_SKUPIN = 12;       // slots of list_group
constexpr int OBSLUHOVANE_SKUPINY = 10;  // groups 0..9 are served

// The shared-container lock.
extern Mutex data_mutex;

// --- Shared containers (all guarded by data_mutex) ---
// routing pushes, mail worker pops
extern std::deque<_alarm_tag> fronta_mail GUARDED_BY(data_mutex);
// routing and re-send push, SMS worker pops
extern std::deque<_alarm_tag> fronta_sms GUARDED_BY(data_mutex);
// control endpoint pushes, SMS worker pops
extern std::deque<_sms_raw> fronta_sms_raw GUARDED_BY(data_mutex);
// loaders write; decoder/routing look up
extern std::map<int32_t, _alarm_def> alarm_def_map GUARDED_BY(data_mutex);
// users loader writes; SMS commands read
extern std::vector<_user> user_list GUARDED_BY(data_mutex);
// loaders write; workers read
extern std::array<_group, POCET_SKUPIN> list_group GUARDED_BY(data_mutex);
// incoming SMS writes; control endpoint reads
extern _last_sms last_sms GUARDED_BY(data_mutex);
// project loaders write; history query and acknowledge command read a copy
extern std::string projectID GUARDED_BY(data_mutex);
// link reader appends whole lines; main loop takes
extern std::deque<std::string> data_rcv GUARDED_BY(data_mutex);

// --- Main thread only (not annotated: one thread's state needs no lock) ---
extern std::list<_alarm_tag> wait_for_ack;  // activations awaiting acknowledgement
extern _alarm_tag alarm_tag;                // the event being decoded
extern int64_t last_timestamp;              // history cursor, seconds
extern int64_t last_timestamp_ms;           // history cursor, microseconds
extern int64_t last_resend;                 // time of the last re-send check
extern std::string curl_response;           // body of the last history response
extern int32_t resend_actual_timeout;       // interval of the entry being examined

// --- Flags (atomic, so no lock) ---
extern std::atomic<bool> konec;                 // stop request (signal handlers)
extern std::atomic<bool> reload;                // reload request (SIGUSR1)
extern std::atomic<bool> thr_lock;              // main thread routes: workers skip a pass
extern std::atomic<bool> disable_notification;  // control endpoint: alarm mails/SMS off
extern std::atomic<bool> readok;                // no line of the link is half received (a half
                                                // line is dropped 10 s after its first byte)
extern std::atomic<bool> test_send;             // option -t

// --- The server's line link (notifier/sms/link.h) ---
class MyTcpClient;
struct SkladaniRadku;
// The link client: start-up gives it its address and callback (Init) before
// the workers start, and stop ends it (NastavUkonceni, Stop) before they end;
// in between the SMS inbox's acknowledge commands send on it (SendBinary) and
// the health pass asks whether it is connected. The client guards its own
// connection.
extern MyTcpClient tcps;
// The line being assembled from received bytes: written and read only by the
// reader thread of `tcps` (start-up sets its callback before Init); no lock.
extern SkladaniRadku data_buf;

// --- SMS and re-send settings: written together by the settings reader under
// data_mutex, read under data_mutex ---
extern int32_t smspeermin GUARDED_BY(data_mutex);
extern bool resend_enable GUARDED_BY(data_mutex);
extern int32_t resend_period1_timeout GUARDED_BY(data_mutex);
extern int32_t resend_period1_quantity GUARDED_BY(data_mutex);
extern int32_t resend_period2_timeout GUARDED_BY(data_mutex);
extern int32_t resend_period2_quantity GUARDED_BY(data_mutex);
extern int32_t resend_max_quantity GUARDED_BY(data_mutex);

// --- Settings fixed at start-up (written before any worker starts, so read
// without a lock; not annotated) ---
extern std::string conf_file;        // -c, default "tervana.conf"
extern std::string msmtp_conf_file;  // -m, default "msmtp.conf"
extern std::string sms_conf_file;    // -s, default "sms.conf"
extern std::string test_user;        // -t
extern std::string system_setting;   // settings file; TERVANA_SETTINGS overrides
extern std::string modem_handler;    // modem handler; TERVANA_MODEM_HANDLER overrides
extern std::string pFolder;
extern std::string binFolder;
extern std::string https_port;
extern std::string https_cafile;  // optional: verify the server against this CA file
extern std::string mail_from;
extern std::string project_file, project_file_json, group_list, group_list_json;
extern std::string cas_list, cas_list_json, acc_list, acc_list_json;
extern const std::string ip;        // "127.0.0.1", the service's own address
extern const std::string ip_stack;  // address of the server's line link
constexpr int32_t PORT_STACK_DEFAULT = 11010;  // the line link's port unless TERVANA_LINK_PORT says otherwise
extern int32_t port_stack;          // port of the server's line link, set at start-up
extern const int32_t ALARM_TIMEOUT; // events this old (seconds) are not sent

// Whether an event dated `cas` is too old to be sent at `ted` (seconds).
// Written so that no event time, however absurd, can overflow it.
inline bool prilis_stara(int64_t cas, int64_t ted) { return cas <= ted - ALARM_TIMEOUT; }
