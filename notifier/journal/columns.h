// Reading the columns of a SQLite row.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
