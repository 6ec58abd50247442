/*
 * Runs the first statement of a text on a connection of its own and returns its rows as text, with
 * SQL nulls as "NULL"; statements without rows are carried out too.
 */
#include "sql_rows.h"

#include <sqlite3.h>

#include <stdexcept>

namespace enginetest {

Rows QueryRows(const std::string& file, const std::string& sql)
{
    Rows rows;
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    // Waits up to ten seconds for a lock, since the service's connections may be writing.
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        std::string e = sqlite3_errmsg(db);
        sqlite3_close(db);
        throw std::runtime_error(sql + ": " + e);
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
            const unsigned char* t = sqlite3_column_text(st, c);
            row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
        }
        rows.push_back(row);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

}  // namespace enginetest
