// Reading the columns of a SQLite row.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../silence.h"

// The text of column `i`, empty for NULL. It points into the row and lasts
// until the statement's next step.
inline std::string_view sloupec(sqlite3_stmt* st, int i) {
    // The text first, then its size: asked the other way round, SQLite may
    // convert the value between the two calls.
    const unsigned char* t = sqlite3_column_text(st, i);
    if (!t) return {};
    return {reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st, i))};
}

// The text of column `i` as a copy, empty for NULL.
inline std::string sloupec_text(sqlite3_stmt* st, int i) { return std::string(sloupec(st, i)); }

// The integer of column `i`; none for NULL.
inline std::optional<int64_t> sloupec_cislo(sqlite3_stmt* st, int i) {
    if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(st, i);
}

// --- The silences' rows

// The columns a silence is read from, in this order; a query may add more after them.
#define SLOUPCE_TICHA "id, alarms, groups, from_s, until_s, ended_s, author, reason, source"

// The silence of a row whose first columns are SLOUPCE_TICHA. Its alarms and
// groups are kept as comma-separated numbers.
inline Silence ticho_z_radku(sqlite3_stmt* st) {
    const auto ids = [](const std::string& text) {
        std::vector<int32_t> v;
        const char* p = text.c_str();
        while (*p) {
            char* dal = nullptr;
            const long n = std::strtol(p, &dal, 10);
            if (dal == p) break;
            v.push_back(static_cast<int32_t>(n));
            p = *dal == ',' ? dal + 1 : dal;
        }
        return v;
    };
    Silence s;
    s.id = sqlite3_column_int64(st, 0);
    s.alarms = ids(sloupec_text(st, 1));
    s.groups = ids(sloupec_text(st, 2));
    s.from = sqlite3_column_int64(st, 3);
    s.until = sqlite3_column_int64(st, 4);
    s.ended = sqlite3_column_int64(st, 5);
    s.author = sloupec_text(st, 6);
    s.reason = sloupec_text(st, 7);
    s.source = sloupec_text(st, 8);
    return s;
}
