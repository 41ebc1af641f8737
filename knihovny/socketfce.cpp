/*
 * Writes a whole buffer to a socket. It loops until every byte is written, the time limit has
 * passed, or a write fails with an error line.
 */
#include "socketfce.h"

#include <errno.h>
#include <unistd.h>

#include <chrono>

#include "debugerror.h"
#include "generalfce.h"

// Maps the errno of a failed write to the text of its error line. Codes not listed get the general
// text.
static const char* chyba_zapisu(int kod) {
    switch (kod) {
        case EBADF: return "SockWriteTimeout EBADF";
        case EFBIG: return "SockWriteTimeout EFBIG";
        case EIO: return "SockWriteTimeout EIO";
        case ENOSPC: return "SockWriteTimeout ENOSPC";
        case EPIPE: return "SockWriteTimeout EPIPE";
        case ENOENT: return "SockWriteTimeout ENOENT";
        default: return "SockWriteTimeout jina chyba.";
    }
}

int SockWriteTimeout(int socket, const void* bytes, int length, long seconds, long microseconds) {
    using namespace std::chrono;
    const auto limit = std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds);
    const auto zacatek = steady_clock::now();
    const char* data = static_cast<const char*>(bytes);
    int zapsano = 0;
    while (zapsano < length) {
        ssize_t n = write(socket, data + zapsano, length - zapsano);
        // errno is read only when the write failed. A write that returns 0 gives code 0 and
        // reaches the error return with result 0.
        int kod = n < 0 ? errno : 0;
        bool znovu = kod == EAGAIN || kod == EINTR;
        if (znovu) MySleep(0, 1000 * 1000);
        // The limit is checked after each pause and after each partial write. With seconds 3, a
        // socket that keeps answering EAGAIN returns -2 after about 3000 retries of 1 ms.
        if (steady_clock::now() - zacatek > limit) return -2;
        if (znovu) continue;
        if (n > 0) {
            zapsano += static_cast<int>(n);
            continue;
        }
        DumpError(chyba_zapisu(kod), kod);
        return static_cast<int>(n);
    }
    return length;
}
