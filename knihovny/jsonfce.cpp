#include "jsonfce.h"

#include <cstring>
#include <fstream>
#include <sstream>

// Deepest nesting of arrays and objects we hand to the reader. The reader
// gives up at 1000 levels by throwing, after recursing that deep; no document
// of ours comes near either.
static const int MAX_VNORENI = 500;

// Whether `text` nests arrays and objects deeper than MAX_VNORENI (brackets
// inside strings do not count; inside comments they do, which can only make
// a document with absurd comments fail). Sets the line and column (from 1)
// of the bracket that goes too deep.
static bool prilis_vnorene(const std::string& text, int& radek, int& sloupec) {
    int hloubka = 0;
    bool v_retezci = false;
    radek = sloupec = 1;
    for (size_t i = 0; i < text.size(); i++, sloupec++) {
        const char c = text[i];
        if (c == '\n') {
            radek++;
            sloupec = 0;
        } else if (v_retezci) {
            if (c == '\\') {
                i++;
                sloupec++;
            } else if (c == '"') {
                v_retezci = false;
            }
        } else if (c == '"') {
            v_retezci = true;
        } else if (c == '[' || c == '{') {
            if (++hloubka > MAX_VNORENI) return true;
        } else if ((c == ']' || c == '}') && hloubka > 0) {
            hloubka--;
        }
    }
    return false;
}

bool json_nacti(const std::string& text, Json::Value& root, std::string& chyby) {
    // Too deep a document is refused before the reader sees it, in the
    // reader's own format of an error.
    int radek, sloupec;
    if (prilis_vnorene(text, radek, sloupec)) {
        root = Json::Value();
        chyby = "* Line " + std::to_string(radek) + ", Column " + std::to_string(sloupec) +
                "\n  Nested deeper than " + std::to_string(MAX_VNORENI) + " levels\n";
        return false;
    }
    // Json::Reader is deprecated in favour of CharReaderBuilder, but it is the
    // reader whose default features and error texts the service reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::Reader reader;
    // Whatever else makes the reader throw is a document we cannot read like
    // any other.
    try {
        bool ok = reader.parse(text, root, false);
        if (!ok) chyby = reader.getFormattedErrorMessages();
        return ok;
    } catch (const std::exception& e) {
        root = Json::Value();
        chyby = std::string("* ") + e.what() + "\n";
        return false;
    }
#pragma GCC diagnostic pop
}

bool json_nacti_soubor(const std::string& path, Json::Value& root, std::string& chyby) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream obsah;
    if (f) obsah << f.rdbuf();
    return json_nacti(obsah.str(), root, chyby);
}

const Json::Value& j_clen(const Json::Value& obj, const char* key) {
    static const Json::Value nic;
    if (!obj.isObject()) return nic;
    const Json::Value* v = obj.find(key, key + strlen(key));
    return v ? *v : nic;
}

bool j_int(const Json::Value& v, int& out) {
    out = 0;
    if (!v.isConvertibleTo(Json::intValue)) return false;
    out = v.asInt();
    return true;
}

bool j_int64(const Json::Value& v, int64_t& out) {
    out = 0;
    bool ok = v.isNull() || v.isBool() || v.isInt64() ||
              (v.isDouble() && v.asDouble() >= -9223372036854775808.0 && v.asDouble() < 9223372036854775808.0);
    if (!ok) return false;
    out = v.asInt64();
    return true;
}

bool j_double(const Json::Value& v, double& out) {
    out = 0.0;
    if (!(v.isNull() || v.isBool() || v.isNumeric())) return false;
    out = v.asDouble();
    return true;
}

bool j_text(const Json::Value& v, std::string& out) {
    out.clear();
    if (v.isArray() || v.isObject()) return false;
    out = v.asString();
    return true;
}

bool j_bool(const Json::Value& v, bool& out) {
    out = false;
    if (!(v.isNull() || v.isBool() || v.isNumeric())) return false;
    out = v.asBool();
    return true;
}
