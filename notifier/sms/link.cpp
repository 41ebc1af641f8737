#include "link.h"

#include <cstring>
#include <mutex>

#include "../../knihovny/konzole.h"
#include "../tervana.h"

SkladaniRadku data_buf;
MyTcpClient tcps;

void prijmi_bajty(SkladaniRadku& s, const char* bytes, size_t n) {
    while (n > 0) {
        const char* lf = static_cast<const char*>(memchr(bytes, '\n', n));
        const size_t kus = lf ? static_cast<size_t>(lf - bytes) : n;
        if (!s.zahazuje) {
            if (s.radek.size() + kus > MAX_RADEK) {
                vypis() << "Link: a line of the server over " << MAX_RADEK << " bytes was dropped\n";
                vypis_flush();
                std::string().swap(s.radek);
                s.zahazuje = true;
                readok = true;
            } else if (kus > 0) {
                s.radek.append(bytes, kus);
                readok = false;
            }
        }
        if (!lf) return;
        if (s.zahazuje) {
            s.zahazuje = false;
        } else {
            std::lock_guard<std::mutex> lock(data_mutex);
            data_rcv.swap(s.radek);
            readok = true;
        }
        s.radek.clear();
        bytes += kus + 1;
        n -= kus + 1;
    }
}

void konec_spojeni(SkladaniRadku& s) {
    std::string().swap(s.radek);
    s.zahazuje = false;
    readok = true;
}

void MyTcpClient::ZpracujPacket(int count, const unsigned char* bytes) {
    if (count > 0) prijmi_bajty(data_buf, reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
}

void MyTcpClient::AfterReaderEnd() { konec_spojeni(data_buf); }
