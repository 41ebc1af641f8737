/*
 * Helpers behind testutil.h, working on the service's globals and on the system. The clock is
 * swapped through the function pointer `hodiny`. reset_state clears queues, maps, flags and
 * settings under `data_mutex`, so one test's state does not reach the next. dotaz opens and closes
 * its own connection, while listening_socket hands its socket to the caller.
 */
#include "testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "knihovny/generalfce.h"
#include "notifier/intake/intake.h"
#include "notifier/mail/alarm_mail.h"
#include "notifier/sms/sms.h"
#include "notifier/tervana.h"

time_t test_now = 0;
// Returns test_now at each call, so a test moves time by assigning test_now alone.
static time_t test_clock() { return test_now; }

void use_test_clock(time_t start) {
    test_now = start;
    hodiny = test_clock;
}

void reset_state() {
    // This is initialised on the first call only and keeps what hodiny held then. It is the system
    // clock only if reset_state runs before any use_test_clock.
    static time_t (*const system_clock)() = hodiny;
    hodiny = system_clock;
    MutexLock lock(data_mutex);
    fronta_mail.clear();
    fronta_sms.clear();
    fronta_sms_raw.clear();
    alarm_def_map.clear();
    user_list.clear();
    // Groups are overwritten with a default value in place, not removed.
    for (_group& g : list_group) g = _group();
    last_sms = _last_sms();
    projectID.clear();
    data_rcv.clear();
    wait_for_ack.clear();
    alarm_tag = _alarm_tag();
    last_timestamp = last_timestamp_ms = last_resend = 0;
    curl_response.clear();
    resend_actual_timeout = 0;
    konec = reload = thr_lock = disable_notification = test_send = false;
    readok = true;
    smspeermin = 0;
    resend_enable = false;
    resend_period1_timeout = resend_period1_quantity = 0;
    resend_period2_timeout = resend_period2_quantity = resend_max_quantity = 0;
}

std::string temp_dir() {
    static std::vector<std::string> made;
    // Static locals are destroyed in reverse order of construction, so `made` outlives this
    // cleaner, whose destructor removes every listed folder at process exit.
    static struct Uklid {
        ~Uklid() {
            for (const std::string& d : made) std::filesystem::remove_all(d);
        }
    } uklid;
    std::string tmpl = (std::filesystem::temp_directory_path() / "tervana-test-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, zero-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    std::string dir = mkdtemp(buf.data());
    made.push_back(dir);
    return dir;
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The script takes the first N with no args<N> yet, so runs are numbered 0, 1, 2 in order. `dir`
// sits in single quotes in the script, so it must not contain one.
void recording_program(const std::string& path, const std::string& dir) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    write_file(path,
               "#!/bin/sh\n"
               "d='" + dir + "'\n"
               "n=0; while [ -e \"$d/args$n\" ]; do n=$((n+1)); done\n"
               "printf '%s\\n' \"$@\" > \"$d/args$n\"\n"
               "cat > \"$d/input$n\"\n");
    // Sets owner read, write and execute and clears every other bit, so the script can run.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

std::string dotaz(const std::string& db, const std::string& sql) {
    sqlite3* c = nullptr;
    // The result stays "(error)" unless the statement prepares; a prepared query with no rows
    // gives an empty string. Rows (1,'a') and (2,NULL) give 1|a, a line feed, then 2|NULL.
    std::string out = "(error)";
    if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
            out.clear();
            while (sqlite3_step(st) == SQLITE_ROW) {
                if (!out.empty()) out += "\n";
                for (int i = 0; i < sqlite3_column_count(st); i++) {
                    const unsigned char* t = sqlite3_column_text(st, i);
                    out += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
                }
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(c);
    return out;
}

int listening_socket(int& port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is zero from the initialiser, so the kernel chooses the port, which getsockname
    // reads back.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(s, 1);
    socklen_t delka = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &delka);
    port = ntohs(a.sin_port);
    return s;
}

int free_port() {
    int port = 0;
    // The port is free once closed, but another process may take it before the caller uses it.
    close(listening_socket(port));
    return port;
}
