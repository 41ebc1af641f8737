/*
 * Builds and sends one FastCGI responder request over a fresh IPv4 TCP connection, and collects
 * the STDOUT records of its answer. fcgi_request_bytes frames the whole request in memory.
 * fcgi_call then sends it in full and reads until fcgi_parse_reply has seen END_REQUEST for the
 * same id. fcgi_body then strips the response's header block. Each record has an 8-byte header:
 * version, type, a big-endian id, a big-endian content length, a padding length and a reserved
 * byte.
 */
#include "fcgi_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr unsigned char VERSION = 1;
constexpr unsigned char BEGIN_REQUEST = 1, END_REQUEST = 3, PARAMS = 4, STDIN = 5, STDOUT = 6;
// The content length field has two bytes, so no record carries more than 65535 bytes.
constexpr size_t MAX_CONTENT = 65535;

// Writes no padding (padding length 0), so the next record starts right after the content; content
// above MAX_CONTENT would be misframed, which append_stream prevents.
void append_record(std::string& out, unsigned char type, uint16_t id, const std::string& content) {
    const size_t n = content.size();
    const unsigned char header[8] = {VERSION, type, static_cast<unsigned char>(id >> 8),
                                     static_cast<unsigned char>(id & 0xFF), static_cast<unsigned char>(n >> 8),
                                     static_cast<unsigned char>(n & 0xFF), 0, 0};
    out.append(reinterpret_cast<const char*>(header), sizeof header);
    out += content;
}

// A stream's contents in records of at most MAX_CONTENT bytes, then its
// empty record that ends it.
void append_stream(std::string& out, unsigned char type, uint16_t id, const std::string& content) {
    for (size_t i = 0; i < content.size(); i += MAX_CONTENT) append_record(out, type, id, content.substr(i, MAX_CONTENT));
    // The empty record is always written, even for an empty stream, since the receiver reads it as
    // the end of that stream.
    append_record(out, type, id, "");
}

// FastCGI name-value length: under 128 it is one byte; otherwise four big-endian bytes with the
// top bit set, e.g. 300 gives 0x80 0x00 0x01 0x2C.
void append_length(std::string& out, size_t n) {
    if (n < 128) {
        out += static_cast<char>(n);
        return;
    }
    out += static_cast<char>(((n >> 24) & 0x7F) | 0x80);
    out += static_cast<char>((n >> 16) & 0xFF);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
}

// The IPv4 address and port of "a.b.c.d:port".
bool parse_address(const std::string& address, sockaddr_in& a) {
    // rfind takes the last colon, so everything before it must be a dotted IPv4 address for
    // inet_pton to accept it.
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string port = address.substr(colon + 1);
    // At most five digits keeps stol in range before the 1..65535 check.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    const long p = std::stol(port);
    if (p < 1 || p > 65535) return false;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(p));
    return inet_pton(AF_INET, address.substr(0, colon).c_str(), &a.sin_addr) == 1;
}

}  // namespace

std::string fcgi_request_bytes(const std::map<std::string, std::string>& params, const std::string& body,
                               uint16_t id) {
    std::string out;
    // Role 1 (responder), flags 0: the endpoint closes the connection after
    // its answer.
    append_record(out, BEGIN_REQUEST, id, std::string("\0\1\0\0\0\0\0\0", 8));
    std::string pairs;
    for (const auto& kv : params) {
        append_length(pairs, kv.first.size());
        append_length(pairs, kv.second.size());
        pairs += kv.first;
        pairs += kv.second;
    }
    append_stream(out, PARAMS, id, pairs);
    append_stream(out, STDIN, id, body);
    return out;
}

FcgiReply fcgi_parse_reply(const std::string& data, uint16_t id) {
    FcgiReply r;
    const unsigned char* d = reinterpret_cast<const unsigned char*>(data.data());
    size_t pos = 0;
    // Stops at the first END_REQUEST of any record sequence, so bytes after it are ignored.
    while (pos < data.size() && !r.ended) {
        if (data.size() - pos < 8 || d[pos] != VERSION) {
            r.malformed = true;
            break;
        }
        const unsigned type = d[pos + 1];
        const unsigned rid = (d[pos + 2] << 8) | d[pos + 3];
        const size_t length = (static_cast<size_t>(d[pos + 4]) << 8) | d[pos + 5];
        // The next record starts after the content and its padding; the reserved byte d[pos+7] is
        // skipped with the header.
        const size_t next = pos + 8 + length + d[pos + 6];
        if (next > data.size()) {
            r.malformed = true;
            break;
        }
        // Records of other ids or types, such as STDERR, are stepped over unread.
        if (rid == id && type == STDOUT) r.out.append(data, pos + 8, length);
        if (rid == id && type == END_REQUEST) r.ended = true;
        pos = next;
    }
    return r;
}

std::string fcgi_body(const std::string& out) {
    // A STDOUT that starts with the bare empty line has no headers, so only that newline is
    // removed.
    if (!out.empty() && out[0] == '\n') return out.substr(1);
    const size_t end = out.find("\r\n\r\n");
    // Without a blank line the whole output is taken as the body.
    return end == std::string::npos ? out : out.substr(end + 4);
}

bool fcgi_call(const std::string& address, const std::map<std::string, std::string>& params,
               const std::string& body, std::string& out, std::string& err, int timeout_ms) {
    sockaddr_in a;
    if (!parse_address(address, a)) {
        err = "\"" + address + "\" is no IPv4 address:port";
        return false;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = strerror(errno);
        return false;
    }
    // The limit holds for the connect, each write and each read.
    timeval t{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    // On a failed connect ok stays false, so both loops are skipped and the socket is still closed
    // below.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!ok) err = "cannot connect to " + address + ": " + strerror(errno);
    const std::string request = fcgi_request_bytes(params, body);
    for (size_t sent = 0; ok && sent < request.size();) {
        // MSG_NOSIGNAL turns a peer that has gone away into an error return instead of a SIGPIPE.
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            err = "cannot send to " + address + ": " + strerror(errno);
            ok = false;
        } else {
            sent += static_cast<size_t>(n);
        }
    }
    std::string data;
    FcgiReply r;
    while (ok && !r.ended) {
        char buf[65536];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            err = errno == EAGAIN || errno == EWOULDBLOCK ? "no answer from " + address + " within " +
                                                                std::to_string(timeout_ms / 1000) + " s"
                                                          : "cannot read from " + address + ": " + strerror(errno);
            ok = false;
            break;
        }
        data.append(buf, static_cast<size_t>(n));
        // The whole buffer is parsed again after each read, because a record can arrive split
        // across reads.
        r = fcgi_parse_reply(data);
        // A read of 0 means the peer closed; the loop ends, and a reply without END_REQUEST is
        // reported below.
        if (n == 0) break;
    }
    close(fd);
    if (!ok) return false;
    if (!r.ended) {
        err = address + " closed the connection without a whole answer";
        return false;
    }
    out = r.out;
    return true;
}
