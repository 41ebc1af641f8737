#include "link.h"

#include <mutex>

#include "../tervana.h"

std::string data_buf;
MyTcpClient tcps;

void MyTcpClient::ZpracujByte(const char* znak) {
    // A zero byte arrives as an empty text; it is kept like any other byte.
    char c = znak[0];
    if (c != '\n') {
        data_buf += c;
        readok = false;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(data_mutex);
        data_rcv.swap(data_buf);
        readok = true;
    }
    data_buf.clear();
}

void MyTcpClient::AfterReaderEnd() {
    data_buf.clear();
    readok = true;
}
