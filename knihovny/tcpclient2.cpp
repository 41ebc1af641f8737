#include "tcpclient2.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "debugerror.h"
#include "generalfce.h"
#include "konzole.h"
#include "scope_flag.h"
#include "socketfce.h"

static const long long NECINNOST_US = 5 * 1000 * 1000LL;  // idle close
static const long SPOJENI_OKNO_MS = 2000;                 // connect window
static const int CTENI_MAX = 512;                         // bytes per read

TcpClient2::~TcpClient2() {
    NastavUkonceni(true);
    Stop();
    DisconnectNoThreads();
}

void TcpClient2::Init(const std::string& address, int port) {
    MutexLock spojeni(mutexConn);
    serverIP = address;
    serverPort = port;
}

void TcpClient2::ZpracujPacket(int, const unsigned char*) {}
void TcpClient2::ZpracujPacket(const std::string&) {}
void TcpClient2::ZpracujByte(const char*) {}
void TcpClient2::ZpracujByte(uint8_t) {}
void TcpClient2::AfterRead(int, const unsigned char*) {}
void TcpClient2::AfterReaderEnd() {}

// Shuts the socket down and closes it; cancellation stays off meanwhile so a
// cancelled thread never leaves a half-closed descriptor. Caller holds
// mutexSock.
void TcpClient2::ZavriSoket() {
    int puvodni;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &puvodni);
    shutdown(sock, SHUT_RDWR);
    close(sock);
    sock = 0;
    pthread_setcancelstate(puvodni, nullptr);
}

// Opens a non-blocking socket to serverIP:serverPort, trying every 100 ms
// until `okno_ms` has passed. Caller holds mutexConn and mutexSock.
bool TcpClient2::FullConnect2(long okno_ms) {
    struct sockaddr_in adresa = {};
    adresa.sin_family = AF_INET;
    adresa.sin_port = htons(static_cast<uint16_t>(serverPort));
    if (inet_pton(AF_INET, serverIP.c_str(), &adresa.sin_addr) != 1) {
        DumpError("Na vstupu ma byt ip adresa.\n");
        return false;
    }
    // Close-on-exec: the link stays open while workers start children.
    sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (sock < 0) {
        sock = 0;
        DumpError("Nelze vytvorit soket\n");
        return false;
    }
    if (fcntl(sock, F_SETFL, O_NONBLOCK) < 0)
        vypis_chyba(std::string("Nelze nastavit NONBLOCK ...: ") + strerror(errno) + "\n");

    // A non-blocking connect answers "in progress" first; a later call on the
    // same socket reports 0 once the connection is made.
    const auto zacatek = std::chrono::steady_clock::now();
    const auto okno = std::chrono::milliseconds(okno_ms);
    for (;;) {
        if (connect(sock, reinterpret_cast<struct sockaddr*>(&adresa), sizeof adresa) == 0)
            return true;
        MySleep(0, 100 * 1000 * 1000);
        if (std::chrono::steady_clock::now() - zacatek >= okno) break;
    }
    ZavriSoket();
    return false;
}

bool TcpClient2::Connect() {
    MutexLock spojeni(mutexConn);
    if (!connected) {
        bool spojeno;
        {
            MutexLock soket(mutexSock);
            spojeno = FullConnect2(SPOJENI_OKNO_MS);
            if (spojeno) {
                connected = true;
                lastActivity = ted_us();
            }
        }
        if (spojeno)
            Thread3::Start(0);  // joins a reader that has ended by itself
        else
            DisconnectNoThreads();
    }
    lastActivity = ted_us();
    return connected;
}

bool TcpClient2::Disconnect() {
    MutexLock spojeni(mutexConn);
    if (connected) {
        DisconnectNoThreads();
        const ScopedFlag zastavuje(stopping);
        Thread3::Stop();
    }
    return connected;
}

void TcpClient2::DisconnectNoThreads() {
    MutexLock soket(mutexSock);
    if (connected) {
        ZavriSoket();
        connected = false;
    }
}

void TcpClient2::Stop() {
    MutexLock spojeni(mutexConn);
    Thread3::Stop();
}

// The write holds mutexSock and checks the connection under it: the reader
// may have closed the socket since Connect returned, and a closed descriptor
// number must never be written to.
int TcpClient2::SendBinary(const void* bytes, int length) {
    Connect();
    MutexLock posila(mutexSendRead);
    int vysledek = 0;
    if (connected && !ukonceni) {
        {
            MutexLock soket(mutexSock);
            if (connected) vysledek = SockWriteTimeout(sock, bytes, length, 3, 0);
        }
        if (vysledek < 1) Disconnect();
    }
    return vysledek;
}

void TcpClient2::ExecuteThread() {
    bool dal = true;
    while (dal && !ukonceni && !stopping) {
        if (connected)
            bez_vyjimek("Link reader", [this, &dal] { dal = CtiKrok(); });
        else
            MySleep(0, 10 * 1000 * 1000);
    }
    stopping = false;
    AfterReaderEnd();
}

// Reads once into `buffer` (caller holds mutexSock): the byte count; 0 when
// there is nothing to read yet; -3 when the server closed the connection;
// -1 after any other error, with its error line.
static int SockRead3(int sock, unsigned char* buffer, int size) {
    ssize_t n = read(sock, buffer, size);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return -3;
    int kod = errno;
    if (kod == EAGAIN || kod == EINTR) return 0;
    if (kod == EBADF)
        DumpError("SockRead EBADF", kod);
    else if (kod == EIO)
        DumpError("SockRead EIO", kod);
    else
        DumpError("SockRead jina chyba.", kod);
    return -1;
}

// One read step of the reader loop. Returns false when the reader thread is
// to end: the connection has been closed, here or by another thread.
bool TcpClient2::CtiKrok() {
    unsigned char buffer[CTENI_MAX + 1] = {};
    int n;
    {
        MutexLock soket(mutexSock);
        if (!connected) return false;
        n = SockRead3(sock, buffer, CTENI_MAX);
    }
    // The pause after an empty or failed read is made outside the lock.
    if (n == 0 || n == -1) MySleep(0, 1000 * 1000);
    AfterRead(n, buffer);

    if (n == 0) {
        long long ted = ted_us(), posledni = lastActivity;
        if (ted - posledni < NECINNOST_US && ted >= posledni) return true;
        DisconnectNoThreads();
        return false;
    }
    if (n < 0) {
        DisconnectNoThreads();
        return false;
    }
    lastActivity = ted_us();
    ZpracujPacket(n, buffer);
    ZpracujPacket(std::string(reinterpret_cast<const char*>(buffer), n));
    for (int i = 0; i < n; i++) {
        char znak[2] = {static_cast<char>(buffer[i]), '\0'};
        ZpracujByte(znak);
        ZpracujByte(static_cast<uint8_t>(buffer[i]));
    }
    return true;
}
