// The layer's `reg` command: reg.exe's add, query, delete and export on the
// machine registry. See docs/registry.md.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "winreg.h"

namespace regtool {

// One value as read from a key.
struct Value {
    std::u16string name;
    DWORD type = REG_NONE;
    std::string bytes;
};

// The values of a key in the registry's order, and its subkey names.
std::vector<Value> listValues(HKEY key);
std::vector<std::u16string> listSubkeys(HKEY key);
// One value, or false when it does not exist.
bool readValue(HKEY key, const std::u16string& name, Value& out);

// "REG_SZ", "REG_DWORD", ... (a number for types reg does not name).
std::string typeName(DWORD type);
// The data as reg query shows it.
std::string displayData(const Value& v);
// The text of a UTF-16 string value up to its first NUL.
std::u16string stringOf(const std::string& bytes);

// reg query's listing of `key` shown as `shownPath`.
int runQuery(HKEY key, const std::u16string& shownPath, const std::u16string* valueName, bool recurse);
// The .reg text (UTF-16LE with BOM) of `key` and everything below it.
std::u16string exportText(HKEY key, const std::u16string& shownPath);

}  // namespace regtool
