// The line link to the SCADA server: the TCP client `tcps` that carries the
// acknowledge commands out and assembles what the server sends into lines
// for the main loop.
#pragma once

#include <string>

#include "../../knihovny/tcpclient2.h"

// Received bytes become lines: a line feed hands the line assembled so far
// (without the line feed) to the main loop in `data_rcv` and sets `readok`;
// any other byte is appended to `data_buf` and clears `readok`. When the
// connection ends, a partial line is dropped and `readok` set again, so an
// unterminated line cannot hold off the main loop's intake.
class MyTcpClient : public TcpClient2 {
public:
    ~MyTcpClient() {
        NastavUkonceni(true);
        Stop();
    }

protected:
    using TcpClient2::ZpracujByte;
    void ZpracujByte(const char* znak) override;
    void AfterReaderEnd() override;
};

// The line being assembled; used only by the reader thread of `tcps`.
extern std::string data_buf;

// The server link. Start-up sets its address with Init; shutdown calls
// NastavUkonceni(true) and Stop().
extern MyTcpClient tcps;
