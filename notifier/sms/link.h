// The line link to the SCADA server: the TCP client `tcps` that carries the
// acknowledge commands out and assembles what the server sends into lines
// for the main loop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "../../knihovny/tcpclient2.h"

// The longest line the server may send; a longer one is dropped.
constexpr size_t MAX_RADEK = 1024 * 1024;

// A line not completed this long (microseconds) after its first byte is
// dropped: the history query waits while a line is half received.
constexpr int64_t LINE_STALL_US = 10 * 1000 * 1000;

// A line being assembled from received bytes.
struct SkladaniRadku {
    std::string radek;          // the bytes of the current line so far
    bool zahazuje = false;      // the current line grew past MAX_RADEK or
                                // stalled: its bytes are dropped up to its
                                // line feed
    bool zahazuje_cekajici = false;  // the last line pushed out a waiting one
    int64_t started_us = 0;     // monotonic time of the current line's first byte
    std::function<void()> line_ready;  // called after each line handed to
                                       // `data_rcv` (empty: nobody is woken)
};

// Microseconds of a monotonic clock (the link's timing is not moved by a
// change of the system time).
int64_t monotonic_us();

// Lines that wait for the main loop beyond this are dropped, oldest first, with
// one console line (the history query brings their records again).
constexpr size_t MAX_CEKAJICICH_RADKU = 1000;

// Received bytes become lines: a line feed appends the line assembled so far
// (without the line feed) to `data_rcv`, sets `readok` and calls `line_ready`;
// any other byte is appended to the line and clears `readok`. A line that
// grows past MAX_RADEK, or is still incomplete LINE_STALL_US after its first
// byte, is dropped with one console line (and `readok` set again), so a
// server that never completes a line can neither grow our memory nor hold
// off the main loop's intake. `now_us` is monotonic_us().
void prijmi_bajty(SkladaniRadku& s, const char* bytes, size_t n, int64_t now_us = monotonic_us());

// Drops the line being assembled, with one console line, once it has waited
// LINE_STALL_US for its line feed; the rest of it up to that line feed is
// dropped too. The reader calls it after every read step, so a server that
// sends part of a line and then nothing holds back the history query for
// 10 s at most.
void drop_stalled_line(SkladaniRadku& s, int64_t now_us);

// The connection ended: a partial line is dropped and `readok` set again.
void konec_spojeni(SkladaniRadku& s);

class Health;

class MyTcpClient : public TcpClient2 {
public:
    ~MyTcpClient() {
        NastavUkonceni(true);
        Stop();
    }

    // Called on the reader thread after each complete line; the service sets
    // it to wake its main loop. Set before Init starts the reader thread.
    void set_line_ready(std::function<void()> cb);
    // The health its reader reports its passes to. Set before Init starts
    // the reader thread; without one nothing is reported.
    void set_health(Health* health) { health_ = health; }

protected:
    using TcpClient2::ZpracujPacket;
    void ZpracujPacket(int count, const unsigned char* bytes) override;
    void AfterRead(int result, const unsigned char* buffer) override;
    void AfterReaderEnd() override;

private:
    Health* health_ = nullptr;
};

// Whether the server's line link accepts a connection: true at once while
// `tcps` is connected, otherwise a connection opened and closed again within
// `limit_ms`. For the health of the service: the link itself is opened only
// to send.
bool linka_dosazitelna(int limit_ms);
