/*
 * Turns the bytes the TCP client reads into lines for the main loop. ZpracujPacket feeds
 * prijmi_bajty, which splits at line feeds and appends to data_rcv under data_mutex, bounded by
 * MAX_RADEK per line and MAX_CEKAJICICH_RADKU waiting lines. AfterRead drops a stalled line and
 * reports the pass, and AfterReaderEnd resets the assembly. `readok` is false only while part of a
 * line is held. linka_dosazitelna probes the server with a short connection of its own.
 */
#include "link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "../../knihovny/konzole.h"
#include "../health/health.h"
#include "../tervana.h"

// The link client and its line assembler that tervana.h declares: defined
// with their type, in the room that owns the link.
MyTcpClient tcps;
SkladaniRadku data_buf;

int64_t monotonic_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Drops the line being assembled; its rest up to the line feed goes too.
static void zahod_radek(SkladaniRadku& s, const std::string& proc) {
    vypis() << "Link: a line of the server " << proc << " was dropped\n";
    vypis_flush();
    // Swapping with an empty string frees capacity that may reach a megabyte; clear() would keep
    // it.
    std::string().swap(s.radek);
    s.zahazuje = true;
    // Set so the main loop does not wait for a line that will never come.
    readok = true;
}

void drop_stalled_line(SkladaniRadku& s, int64_t now_us) {
    // Example: first byte at 0 µs, read step at 10,000,000 µs gives a drop.
    if (!s.zahazuje && !s.radek.empty() && now_us - s.started_us >= LINE_STALL_US)
        zahod_radek(s, "not completed within 10 s");
}

void prijmi_bajty(SkladaniRadku& s, const char* bytes, size_t n, int64_t now_us) {
    // A line that has waited too long is not completed by late bytes either.
    drop_stalled_line(s, now_us);
    while (n > 0) {
        const char* lf = static_cast<const char*>(memchr(bytes, '\n', n));
        const size_t kus = lf ? static_cast<size_t>(lf - bytes) : n;
        if (!s.zahazuje) {
            // Example: 1,048,000 bytes held plus a 600-byte piece is 1,048,600, over 1,048,576, so
            // the line is dropped and its rest skipped up to the line feed.
            if (s.radek.size() + kus > MAX_RADEK) {
                zahod_radek(s, "over " + std::to_string(MAX_RADEK) + " bytes");
            } else if (kus > 0) {
                if (s.radek.empty()) s.started_us = now_us;
                s.radek.append(bytes, kus);
                readok = false;
            }
        }
        if (!lf) return;
        // The line feed of a dropped line only ends the dropping; nothing is queued.
        if (s.zahazuje) {
            s.zahazuje = false;
        } else {
            bool zahozen = false;
            {
                MutexLock lock(data_mutex);
                // When the queue is full, the oldest line goes, so the queue stays at 1000 lines
                // and the newest is kept.
                if (data_rcv.size() >= MAX_CEKAJICICH_RADKU) {
                    data_rcv.pop_front();
                    zahozen = true;
                }
                data_rcv.push_back(std::move(s.radek));
                readok = true;
            }
            // Only the first overflow of a run of overflows gets a console line.
            if (zahozen && !s.zahazuje_cekajici) {
                vypis() << "Link: more than " << MAX_CEKAJICICH_RADKU
                        << " lines wait for the main loop, the oldest are dropped\n";
                vypis_flush();
            }
            s.zahazuje_cekajici = zahozen;
            // The callback runs after the lock is released.
            if (s.line_ready) s.line_ready();
        }
        s.radek.clear();
        // Example: "ab\ncd" queues "ab", advances 3 bytes, then holds "cd" until a later line
        // feed.
        bytes += kus + 1;
        n -= kus + 1;
    }
}

void konec_spojeni(SkladaniRadku& s) {
    std::string().swap(s.radek);
    s.zahazuje = false;
    readok = true;
}

void MyTcpClient::set_line_ready(std::function<void()> cb) { data_buf.line_ready = std::move(cb); }

void MyTcpClient::ZpracujPacket(int count, const unsigned char* bytes) {
    if (count > 0) prijmi_bajty(data_buf, reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
}

void MyTcpClient::AfterRead(int, const unsigned char*) {
    drop_stalled_line(data_buf, monotonic_us());
    if (health_) health_->loop_pass(SMYCKA_LINKA);
}

void MyTcpClient::AfterReaderEnd() {
    konec_spojeni(data_buf);
    if (health_) health_->loop_idle(SMYCKA_LINKA);
}

bool linka_dosazitelna(int limit_ms) {
    // While connected, no probe is made.
    if (tcps.IsConnected()) return true;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_stack));
    if (inet_pton(AF_INET, ip_stack.c_str(), &sa.sin_addr) != 1) return false;
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return false;
    bool ok = connect(s, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) == 0;
    // Non-blocking connect: the socket becomes writable within limit_ms, then SO_ERROR tells
    // whether it connected. A poll timeout gives false.
    if (!ok && errno == EINPROGRESS) {
        struct pollfd p = {s, POLLOUT, 0};
        int chyba = 0;
        socklen_t delka = sizeof chyba;
        ok = poll(&p, 1, limit_ms) == 1 && getsockopt(s, SOL_SOCKET, SO_ERROR, &chyba, &delka) == 0 && chyba == 0;
    }
    // Once opened, the socket is closed on every path.
    close(s);
    return ok;
}
