// Reading keys and showing their values, shared by query and export.
#include <cstring>

#include "reg.h"
#include "tw/text.h"

namespace regtool {

// Reads a key's values and subkey names into vectors and prints them in the manner of reg.exe.
// Values keep their raw bytes and type; they become text only when displayed, so export can work
// from the same data. The lists are complete before anything is done with them, which lets callers
// open or delete entries without upsetting the enumeration. A query prints one block per key and,
// when recursive, walks down the subkeys with a shared match count.
std::vector<Value> listValues(HKEY key)
{
    std::vector<Value> out;
    // The longest name is counted in characters without its NUL, hence the extra one below; the
    // data size is in bytes.
    DWORD maxName = 0, maxData = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName, &maxData,
                         nullptr, nullptr) != ERROR_SUCCESS)
        return out;
    for (DWORD i = 0;; ++i) {
        // Room for a value that grew since the size query.
        std::u16string name(maxName + 1, u'\0');
        std::string data(maxData, '\0');
        // Both sizes are capacities going in and actual lengths coming out, so they're set anew
        // for each value.
        DWORD cch = static_cast<DWORD>(name.size()), cb = static_cast<DWORD>(data.size()), type = 0;
        LONG e = RegEnumValueW(key, i, name.data(), &cch, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &cb);
        if (e == ERROR_MORE_DATA) {
            RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName, &maxData,
                             nullptr, nullptr);
            // Cancels the loop's ++i so the same value is tried again with the new sizes. At index
            // 0 the unsigned counter wraps round and comes back to 0.
            --i;
            continue;
        }
        // Running out of values ends the loop here, and so does another error; what was read so
        // far is kept.
        if (e != ERROR_SUCCESS) break;
        name.resize(cch);
        data.resize(cb);
        out.push_back({name, type, data});
    }
    return out;
}

std::vector<std::u16string> listSubkeys(HKEY key)
{
    std::vector<std::u16string> out;
    for (DWORD i = 0;; ++i) {
        // A key name has at most 255 characters, so this holds it with its NUL.
        char16_t name[256];
        // The call overwrites cch with the name's length, so it's reset on each round.
        DWORD cch = 256;
        if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        out.emplace_back(name, cch);
    }
    return out;
}

// An empty name reads the default value. `out` is written only on success.
bool readValue(HKEY key, const std::u16string& name, Value& out)
{
    DWORD cb = 0, type = 0;
    // Without a buffer the call only reports the size.
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &cb) != ERROR_SUCCESS) return false;
    std::string data(cb, '\0');
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &cb) !=
        ERROR_SUCCESS)
        return false;
    data.resize(cb);
    out = {name, type, data};
    return true;
}

std::string typeName(DWORD type)
{
    switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_DWORD_BIG_ENDIAN: return "REG_DWORD_BIG_ENDIAN";
    case REG_LINK: return "REG_LINK";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    // A type without a name here is shown by its number: 100 gives "0x64".
    default: return "0x" + [&] {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(type));
        return std::string(buf);
    }();
    }
}

// The text ends at the first NUL or, if the data has none, at its last whole unit. An odd last
// byte is dropped: 5 bytes give at most 2 units.
std::u16string stringOf(const std::string& bytes)
{
    std::u16string s(bytes.size() / 2, u'\0');
    if (!s.empty()) std::memcpy(s.data(), bytes.data(), s.size() * 2);
    size_t nul = s.find(u'\0');
    if (nul != std::u16string::npos) s.resize(nul);
    return s;
}

// Numbers are decoded only when the size fits the type. A REG_DWORD of 3 bytes falls through to
// the hex dump at the end.
std::string displayData(const Value& v)
{
    char buf[32];
    if (v.type == REG_SZ || v.type == REG_EXPAND_SZ) return tw::narrow(stringOf(v.bytes));
    if (v.type == REG_DWORD && v.bytes.size() == 4) {
        uint32_t n;
        std::memcpy(&n, v.bytes.data(), 4);
        std::snprintf(buf, sizeof buf, "0x%x", n);
        return buf;
    }
    if (v.type == REG_QWORD && v.bytes.size() == 8) {
        uint64_t n;
        std::memcpy(&n, v.bytes.data(), 8);
        std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(n));
        return buf;
    }
    if (v.type == REG_MULTI_SZ) {
        // Items joined by a literal "\0", as reg.exe shows them.
        std::u16string all(v.bytes.size() / 2, u'\0');
        if (!all.empty()) std::memcpy(all.data(), v.bytes.data(), all.size() * 2);
        while (!all.empty() && all.back() == u'\0') all.pop_back();
        std::string out;
        size_t start = 0;
        while (true) {
            size_t nul = all.find(u'\0', start);
            // At the last item nul is npos, and substr cuts the huge count to what is left. The
            // units a, NUL, b, NUL, NUL lose their trailing NULs first and come out as a\0b.
            out += tw::narrow(std::u16string_view(all).substr(start, nul - start));
            if (nul == std::u16string::npos) break;
            out += "\\0";
            start = nul + 1;
        }
        return out;
    }
    std::string hex;
    // Unsigned, so that the byte FF prints as two digits and not as a sign-extended int.
    for (unsigned char c : v.bytes) {
        std::snprintf(buf, sizeof buf, "%02X", c);
        hex += buf;
    }
    return hex;
}

namespace {

void printValue(const Value& v)
{
    std::string name = v.name.empty() ? "(Default)" : tw::narrow(v.name);
    std::printf("    %s    %s    %s\n", name.c_str(), typeName(v.type).c_str(), displayData(v).c_str());
}

// One key's block; with `recurse`, then each subkey's. Counts the keys where
// the wanted value was found.
void queryKey(HKEY key, const std::u16string& shown, const std::u16string* valueName, bool recurse, int& found)
{
    // When searching for one value, keys without it print nothing and aren't counted.
    if (valueName) {
        Value v;
        if (readValue(key, *valueName, v)) {
            std::printf("%s\n", tw::narrow(shown).c_str());
            printValue(v);
            std::printf("\n");
            ++found;
        }
    } else {
        std::printf("%s\n", tw::narrow(shown).c_str());
        for (const Value& v : listValues(key)) printValue(v);
        std::printf("\n");
        ++found;
    }
    std::vector<std::u16string> subs = listSubkeys(key);
    if (!recurse) {
        // A query for a single value doesn't list the subkeys.
        if (valueName) return;
        for (const std::u16string& s : subs) std::printf("%s\n", tw::narrow(shown + u"\\" + s).c_str());
        return;
    }
    for (const std::u16string& s : subs) {
        HKEY sub = nullptr;
        // A subkey that can't be opened is left out, and the walk goes on with the next.
        if (RegOpenKeyExW(key, s.c_str(), 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
        queryKey(sub, shown + u"\\" + s, valueName, true, found);
        RegCloseKey(sub);
    }
}

}  // namespace

// Returns -1 when the single value asked for isn't there.
int runQuery(HKEY key, const std::u16string& shownPath, const std::u16string* valueName, bool recurse)
{
    // Tested before the first output, so a failed query prints nothing to stdout. A recursive
    // search instead reports its count and returns 0, even for 0 matches.
    if (valueName && !recurse) {
        Value v;
        if (!readValue(key, *valueName, v)) return -1;
    }
    std::printf("\n");
    int found = 0;
    queryKey(key, shownPath, valueName, recurse, found);
    if (valueName && recurse) {
        std::printf("End of search: %d match(es) found.\n", found);
        return 0;
    }
    return 0;
}

}  // namespace regtool
