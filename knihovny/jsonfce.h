// JSON access that never throws. JsonCpp's conversions throw on values of the
// wrong type; these helpers check the type first and report a mismatch by
// their result, so the rest of the service never sees a JsonCpp exception.
//
// Reading a member: a missing member or null gives the default (0, 0.0, empty
// text, false) and counts as success. A value that cannot be converted leaves
// the default in `out` and returns false. Numbers read as text give their
// decimal form.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

// Parses `text` whole with the reader's default features (comments allowed,
// any top-level value). On failure fills `chyby` with the formatted messages;
// a document nested too deeply for the reader fails the same way.
bool json_nacti(const std::string& text, Json::Value& root, std::string& chyby);

// Reads a whole file and parses it; a file that cannot be opened is parsed as
// an empty document and therefore fails.
bool json_nacti_soubor(const std::string& path, Json::Value& root, std::string& chyby);

// Conversions of one value.
bool j_int(const Json::Value& v, int& out);
bool j_int64(const Json::Value& v, int64_t& out);
bool j_double(const Json::Value& v, double& out);
bool j_text(const Json::Value& v, std::string& out);
bool j_bool(const Json::Value& v, bool& out);

// The member `key` of `obj`; null when `obj` is not an object or lacks it.
const Json::Value& j_clen(const Json::Value& obj, const char* key);

// Member conversions: j_int(obj, "id", out) == j_int(j_clen(obj, "id"), out).
inline bool j_int(const Json::Value& obj, const char* key, int& out) { return j_int(j_clen(obj, key), out); }
inline bool j_int64(const Json::Value& obj, const char* key, int64_t& out) {
    return j_int64(j_clen(obj, key), out);
}
inline bool j_double(const Json::Value& obj, const char* key, double& out) {
    return j_double(j_clen(obj, key), out);
}
inline bool j_text(const Json::Value& obj, const char* key, std::string& out) {
    return j_text(j_clen(obj, key), out);
}
inline bool j_bool(const Json::Value& obj, const char* key, bool& out) { return j_bool(j_clen(obj, key), out); }
