// TCP client of one server address with a reader thread of its own. It
// connects on demand (on a send), writes with a time limit, reads everything
// the server sends in small non-blocking steps and hands each received chunk
// and byte to the hooks below. A connection on which nothing was received and
// nothing was sent for 5 seconds is closed; the next send connects again.
//
// Locks, always taken in this order and always by a scope guard (so no
// exception leaves one held): mutexSendRead (a whole send), mutexConn
// (connecting and disconnecting), mutexSock (each use of the descriptor:
// connect, read step, write, close). The reader thread takes only mutexSock
// and never holds it while it calls a hook, so Disconnect can join the reader
// while it holds the other two.
//
// The hooks run on the reader thread. A subclass that overrides a hook calls
// NastavUkonceni(true) and Stop() in its own destructor, so the reader is
// joined while the whole object still exists.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "thread3.h"
#include "thread_annotations.h"

class TcpClient2 : public virtual Thread3 {
public:
    TcpClient2() = default;
    ~TcpClient2();

    // Sets the server's dotted IPv4 address and port; connects nothing.
    void Init(const std::string& address, int port) EXCLUDES(mutexConn);

    // Connects if needed, then writes the bytes as they are. Returns the
    // number of bytes written; 0 when nothing was written (no connection
    // could be made, or NastavUkonceni(true) was called); 0 or a negative
    // number when the write failed, which also closes the connection.
    int SendBinary(const void* bytes, int length) EXCLUDES(mutexSendRead, mutexConn, mutexSock);

    // Makes the connection if there is none (a 2 s window of attempts 100 ms
    // apart) and starts the reader thread. Every call counts as activity for
    // the 5 s idle close. Returns whether the client is connected.
    bool Connect() EXCLUDES(mutexConn, mutexSock);

    // Closes the connection and joins the reader thread. Never call it from
    // a hook. Returns the connection state (false).
    bool Disconnect() EXCLUDES(mutexConn, mutexSock);

    // Closes the connection without touching the reader thread.
    void DisconnectNoThreads() EXCLUDES(mutexSock);

    bool IsConnected() const { return connected; }

    // Set: the reader loop ends at its next turn (leaving the socket open)
    // and sends write nothing.
    void NastavUkonceni(bool flag) { ukonceni = flag; }

    // Joins the reader thread if one was started. Hides Thread3::Stop so
    // that it is serialised with Connect and Disconnect of a sending thread.
    void Stop() EXCLUDES(mutexConn);

protected:
    // The reader loop; then AfterReaderEnd.
    void ExecuteThread() override;

    // Hooks, all empty here. Per received chunk: ZpracujPacket with the
    // bytes, then with the same bytes as text; then for each byte in order
    // the text overload of ZpracujByte (a one-character zero-terminated
    // text) and the byte overload.
    virtual void ZpracujPacket(int count, const unsigned char* bytes);
    virtual void ZpracujPacket(const std::string& chunk);
    virtual void ZpracujByte(const char* znak);
    virtual void ZpracujByte(uint8_t bajt);
    // After every read attempt with its raw result: a byte count; 0 when
    // there was nothing to read; -1 after a read error; -3 when the server
    // closed the connection.
    virtual void AfterRead(int result, const unsigned char* buffer);
    // Last thing the reader thread does: its connection is closed (by the
    // server, the idle close, a read error or Disconnect) or the client is
    // terminated.
    virtual void AfterReaderEnd();

    std::atomic<bool> connected{false};
    Mutex mutexSendRead ACQUIRED_BEFORE(mutexConn);
    Mutex mutexConn ACQUIRED_BEFORE(mutexSock);
    Mutex mutexSock;
    int32_t serverPort GUARDED_BY(mutexConn) = 502;
    int32_t sock GUARDED_BY(mutexSock) = 0;  // 0 when closed
    std::string serverIP GUARDED_BY(mutexConn) = "127.0.0.1";
    std::atomic<long long> lastActivity{0};  // microseconds (ted_us)
    std::atomic<bool> ukonceni{false};
    std::atomic<bool> stopping{false};  // Disconnect is joining the reader

private:
    bool CtiKrok() EXCLUDES(mutexSock);
    bool FullConnect2(long okno_ms) REQUIRES(mutexConn, mutexSock);
    void ZavriSoket() REQUIRES(mutexSock);
};
