// The client side of FastCGI, as little of it as the administrators' command
// line needs to put one request to the running service's control endpoint:
// a responder request (BEGIN_REQUEST, the PARAMS stream, the STDIN stream)
// and the STDOUT records of its answer up to END_REQUEST.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// The bytes of one request with id `id`: BEGIN_REQUEST (responder, the
// connection not kept), `params` as name-value pairs in PARAMS records, the
// empty PARAMS record, `body` in STDIN records of at most 65535 bytes and
// the empty STDIN record.
std::string fcgi_request_bytes(const std::map<std::string, std::string>& params, const std::string& body,
                               uint16_t id = 1);

// What came back on a connection: the STDOUT contents of request `id`
// joined, and whether its END_REQUEST record was seen. A record of another
// version than 1, or one cut short, makes the reply malformed.
struct FcgiReply {
    std::string out;
    bool ended = false;
    bool malformed = false;
};
FcgiReply fcgi_parse_reply(const std::string& data, uint16_t id = 1);

// The body of a responder's STDOUT: what follows the header lines and the
// empty line that ends them (the control requests' replies have no header
// lines, only the empty line).
std::string fcgi_body(const std::string& out);

// Puts one request to the endpoint at `address` (IPv4 address:port) and
// returns its STDOUT in `out`. False, with why in `err`, when nothing
// listens there, the answer does not come within `timeout_ms`, or it is
// malformed.
bool fcgi_call(const std::string& address, const std::map<std::string, std::string>& params,
               const std::string& body, std::string& out, std::string& err, int timeout_ms = 5000);
