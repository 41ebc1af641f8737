// The line link to the SCADA server: the TCP client `tcps` that carries the
// acknowledge commands out and assembles what the server sends into lines
// for the main loop.
#pragma once

#include <string>

#include "../../knihovny/tcpclient2.h"

// The longest line the server may send; a longer one is dropped.
constexpr size_t MAX_RADEK = 1024 * 1024;

// A line being assembled from received bytes.
struct SkladaniRadku {
    std::string radek;          // the bytes of the current line so far
    bool zahazuje = false;      // the current line grew past MAX_RADEK: its
                                // bytes are dropped up to its line feed
    bool zahazuje_cekajici = false;  // the last line pushed out a waiting one
};

// Lines that wait for the main loop beyond this are dropped, oldest first, with
// one console line (the history query brings their records again).
constexpr size_t MAX_CEKAJICICH_RADKU = 1000;

// Received bytes become lines: a line feed appends the line assembled so far
// (without the line feed) to `data_rcv`, wakes the main loop and sets `readok`;
// any other byte is appended to the line and clears `readok`. A line that
// grows past MAX_RADEK is dropped with one console line (and `readok` set
// again), so a server that never sends a line feed can neither grow our
// memory nor hold off the main loop's intake.
void prijmi_bajty(SkladaniRadku& s, const char* bytes, size_t n);

// The connection ended: a partial line is dropped and `readok` set again.
void konec_spojeni(SkladaniRadku& s);

class MyTcpClient : public TcpClient2 {
public:
    ~MyTcpClient() {
        NastavUkonceni(true);
        Stop();
    }

protected:
    using TcpClient2::ZpracujPacket;
    void ZpracujPacket(int count, const unsigned char* bytes) override;
    void AfterRead(int result, const unsigned char* buffer) override;
    void AfterReaderEnd() override;
};

// The line being assembled; used only by the reader thread of `tcps`.
extern SkladaniRadku data_buf;

// The server link. Start-up sets its address with Init; shutdown calls
// NastavUkonceni(true) and Stop().
extern MyTcpClient tcps;

// Whether the server's line link accepts a connection: true at once while
// `tcps` is connected, otherwise a connection opened and closed again within
// `limit_ms`. For the health of the service: the link itself is opened only
// to send.
bool linka_dosazitelna(int limit_ms);
