/*
 * Process-wide state shared by the threads: the mail, SMS and free-text SMS queues, alarm
 * definitions, users, groups and the wait-for-acknowledge list. Beside these are run flags, resend
 * limits and configuration file names with their defaults.
 */
#include "tervana.h"

// The health code takes this lock to read the three queues and list_group, and to stamp queued
// events.
Mutex data_mutex;

std::deque<_alarm_tag> fronta_mail;
std::deque<_alarm_tag> fronta_sms;
std::deque<_sms_raw> fronta_sms_raw;
std::map<int32_t, _alarm_def> alarm_def_map;
std::vector<_user> user_list;
std::array<_group, POCET_SKUPIN> list_group;
_last_sms last_sms;
std::string projectID;
std::deque<std::string> data_rcv;

std::list<_alarm_tag> wait_for_ack;
_alarm_tag alarm_tag;
int64_t last_timestamp = 0;
int64_t last_timestamp_ms = 0;
int64_t last_resend = 0;
std::string curl_response;
int32_t resend_actual_timeout = 0;

// Atomic, so any thread may read or set these flags without taking data_mutex.
std::atomic<bool> konec{false};
std::atomic<bool> reload{false};
std::atomic<bool> thr_lock{false};
std::atomic<bool> disable_notification{false};
std::atomic<bool> readok{true};
std::atomic<bool> test_send{false};

int32_t smspeermin = 0;
bool resend_enable = false;
int32_t resend_period1_timeout = 0;
int32_t resend_period1_quantity = 0;
int32_t resend_period2_timeout = 0;
int32_t resend_period2_quantity = 0;
int32_t resend_max_quantity = 0;

std::string conf_file = "tervana.conf";
std::string msmtp_conf_file = "msmtp.conf";
std::string sms_conf_file = "sms.conf";
std::string test_user;
std::string system_setting;
std::string modem_handler;
std::string pFolder;
std::string binFolder;
std::string https_port;
std::string https_cafile;
std::string mail_from;
std::string project_file, project_file_json, group_list, group_list_json;
std::string cas_list, cas_list_json, acc_list, acc_list_json;
const std::string ip = "127.0.0.1";
const std::string ip_stack = "127.0.0.1";
int32_t port_stack = PORT_STACK_DEFAULT;
const int32_t ALARM_TIMEOUT = 86400;
