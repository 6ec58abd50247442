// Reads a database through a connection of the test's own: every cell as
// text, NULL as "NULL". Plain SQLite, so tests of any kind can use it.
#pragma once

#include <string>
#include <vector>

namespace enginetest {

typedef std::vector<std::vector<std::string>> Rows;

// Runs one statement; a statement that cannot be prepared throws.
Rows QueryRows(const std::string& file, const std::string& sql);

}  // namespace enginetest
