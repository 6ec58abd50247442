/*
 * Loads, stores and deletes service entries in the registry, and reads a few machine settings from
 * it. Apart from validServiceName, each function outside the inner namespace takes registryLock
 * first and holds it until it returns, then opens its key through Key. The helpers in the inner
 * namespace take no lock and rely on the caller holding it. The mutex is not recursive, so a
 * function that holds it must not call another one that takes it. Nothing is cached between calls.
 */
#include "database.h"

#include <cstring>
#include <mutex>

#include "tw/text.h"

namespace svcmgr {

namespace {

const char16_t* const kServicesKey = u"SYSTEM\\CurrentControlSet\\Services";

// One registry user at a time in this process: requests and the start-up pass
// run on several threads.
std::mutex& registryLock()
{
    // Built on first use, which C++ makes thread-safe, so no start-up order matters.
    static std::mutex m;
    return m;
}

// Owns one registry handle and closes it at scope end; copying is barred so that a handle is
// closed once. Use one open or create per object, as a second success would overwrite h_ without
// closing the first.
class Key {
public:
    Key() = default;
    ~Key() { if (h_) RegCloseKey(h_); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    LSTATUS open(HKEY parent, const std::u16string& sub, REGSAM access)
    {
        return RegOpenKeyExW(parent, sub.c_str(), 0, access, &h_);
    }
    LSTATUS create(HKEY parent, const std::u16string& sub)
    {
        // Opens the key if it is already there and keeps its values, which is why writeService
        // must delete the optional ones that became empty.
        return RegCreateKeyExW(parent, sub.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &h_, nullptr);
    }
    HKEY get() const { return h_; }

private:
    HKEY h_ = nullptr;
};

std::u16string serviceKey(std::u16string_view name)
{
    return std::u16string(kServicesKey) + u"\\" + std::u16string(name);
}

// Leaves `out` untouched on failure, so readOpen can ignore the result and keep the defaults of
// ServiceConfig.
bool readDword(HKEY k, const char16_t* value, DWORD& out)
{
    DWORD type = 0, data = 0, size = sizeof(data);
    if (RegQueryValueExW(k, value, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) != ERROR_SUCCESS
        || type != REG_DWORD || size != sizeof(data))
        return false;
    out = data;
    return true;
}

// REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ as UTF-16 units, without the final NULs.
bool readString(HKEY k, const char16_t* value, std::u16string& out, DWORD* typeOut = nullptr)
{
    // The first query fetches the type and the size in bytes, the second the data. For "abc"
    // stored with its NUL, size is 8, the buffer gets 5 units, the resize leaves 4 and the
    // trimming 3. If the value grows between the two queries, the second fails and so does the
    // read.
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(k, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) return false;
    std::u16string buf(size / 2 + 1, u'\0');
    if (RegQueryValueExW(k, value, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS)
        return false;
    buf.resize(size / 2);
    while (!buf.empty() && buf.back() == u'\0') buf.pop_back();
    out = buf;
    if (typeOut) *typeOut = type;
    return true;
}

LSTATUS writeDword(HKEY k, const char16_t* value, DWORD v)
{
    return RegSetValueExW(k, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v));
}

LSTATUS writeString(HKEY k, const char16_t* value, const std::u16string& s, DWORD type = REG_SZ)
{
    // The size is in bytes and counts the final NUL: "abc" is written as 8 bytes.
    return RegSetValueExW(k, value, 0, type, reinterpret_cast<const BYTE*>(s.c_str()),
                          DWORD((s.size() + 1) * sizeof(char16_t)));
}

// Only a missing or malformed Type rejects the key; other values that cannot be read leave their
// field at its default.
std::optional<ServiceConfig> readOpen(HKEY k, std::u16string name)
{
    ServiceConfig c;
    c.name = std::move(name);
    if (!readDword(k, u"Type", c.type)) return std::nullopt;
    readDword(k, u"Start", c.start);
    readDword(k, u"ErrorControl", c.errorControl);
    readString(k, u"ImagePath", c.imagePath);
    if (!readString(k, u"DisplayName", c.displayName) || c.displayName.empty()) c.displayName = c.name;
    readString(k, u"Group", c.group);
    readString(k, u"ObjectName", c.objectName);
    std::u16string deps;
    if (readString(k, u"DependOnService", deps))
        for (size_t pos = 0; pos < deps.size();) {
            // The names are parted by single NULs, and readString has cut the final ones, so the
            // last name ends at the end of the text. "RpcSs\0Tcpip" gives end 5, then pos 6 and
            // end 11. Empty names are skipped.
            size_t end = deps.find(u'\0', pos);
            if (end == std::u16string::npos) end = deps.size();
            if (end > pos) c.dependencies.push_back(deps.substr(pos, end - pos));
            pos = end + 1;
        }
    std::u16string description;
    // Stays nullopt when there is no such value, which keeps "none" apart from an empty text.
    if (readString(k, u"Description", description)) c.description = description;
    DWORD flag = 0;
    c.deleteFlag = readDword(k, u"DeleteFlag", flag) && flag != 0;
    return c;
}

// The subkey names of Services, as spelt.
std::vector<std::u16string> serviceNames()
{
    std::vector<std::u16string> names;
    Key services;
    if (services.open(HKEY_LOCAL_MACHINE, kServicesKey, KEY_READ) != ERROR_SUCCESS) return names;
    for (DWORD i = 0;; ++i) {
        char16_t buf[260];
        // On input the room in buf, on output the length without the NUL, so it must be set anew
        // for each subkey. Key names have at most 255 characters, so they fit.
        DWORD len = 260;
        if (RegEnumKeyExW(services.get(), i, buf, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(buf, len);
    }
    return names;
}

}  // namespace

bool validServiceName(std::u16string_view name)
{
    // The loop below refuses a backslash because serviceKey would turn it into the path of a
    // deeper key.
    if (name.empty() || name.size() > 256) return false;
    for (char16_t c : name)
        if (c == u'/' || c == u'\\' || c < 0x20) return false;
    return true;
}

std::optional<ServiceConfig> readConfig(std::u16string_view name, DWORD& error)
{
    std::lock_guard<std::mutex> g(registryLock());
    // Set in advance: a malformed name, an absent key and a key without a usable Type all leave
    // with this error.
    error = ERROR_SERVICE_DOES_NOT_EXIST;
    if (!validServiceName(name)) return std::nullopt;
    Key k;
    LONG rc = k.open(HKEY_LOCAL_MACHINE, serviceKey(name), KEY_READ);
    if (rc != ERROR_SUCCESS) {
        // A registry that cannot be read is not a service that does not exist.
        if (rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND) error = DWORD(rc);
        return std::nullopt;
    }
    // The key's own spelling, which is what queries and listings show.
    std::u16string spelt(name);
    // Registry lookups ignore case, so "spooler" also opens a key spelt "Spooler"; this scan finds
    // that spelling. Without a match the caller's spelling stays.
    for (auto& n : serviceNames())
        if (tw::equalsNoCase(n, name)) spelt = n;
    auto c = readOpen(k.get(), spelt);
    if (c) error = NO_ERROR;
    return c;
}

// Description and DeleteFlag are not written here, so what the key holds of them stays;
// writeDescription and writeDeleteFlag handle those.
DWORD writeService(const ServiceConfig& c)
{
    std::lock_guard<std::mutex> g(registryLock());
    Key k;
    LSTATUS st = k.create(HKEY_LOCAL_MACHINE, serviceKey(c.name));
    if (st != ERROR_SUCCESS) return DWORD(st);
    // A REG_MULTI_SZ ends each name with a NUL and the list with one more: "A" and "B" become
    // "A\0B\0\0", 5 units or 10 bytes.
    std::u16string deps;
    for (auto& d : c.dependencies) deps += d + u'\0';
    deps += u'\0';
    // Optional values that became empty are removed, as Windows keeps no empty Group.
    auto optionalValue = [&](const char16_t* value, bool present, auto write) -> LSTATUS {
        if (present) return write();
        // A value that was never there counts as removed.
        LSTATUS r = RegDeleteValueW(k.get(), value);
        return r == ERROR_FILE_NOT_FOUND ? LSTATUS(ERROR_SUCCESS) : r;
    };
    // The writes run in the order listed, and a failure does not stop the later ones. The loop
    // below returns the first error, and nothing is rolled back.
    LSTATUS results[] = {
        writeDword(k.get(), u"Type", c.type),
        writeDword(k.get(), u"Start", c.start),
        writeDword(k.get(), u"ErrorControl", c.errorControl),
        writeString(k.get(), u"ImagePath", c.imagePath, REG_EXPAND_SZ),
        writeString(k.get(), u"DisplayName", c.displayName),
        optionalValue(u"Group", !c.group.empty(), [&] { return writeString(k.get(), u"Group", c.group); }),
        optionalValue(u"DependOnService", !c.dependencies.empty(), [&] {
            // Not through writeString, which would add another NUL to a list that already has its
            // terminators.
            return RegSetValueExW(k.get(), u"DependOnService", 0, REG_MULTI_SZ,
                                  reinterpret_cast<const BYTE*>(deps.data()), DWORD(deps.size() * sizeof(char16_t)));
        }),
        optionalValue(u"ObjectName", !c.objectName.empty(), [&] { return writeString(k.get(), u"ObjectName", c.objectName); }),
    };
    for (LSTATUS r : results)
        if (r != ERROR_SUCCESS) return DWORD(r);
    return NO_ERROR;
}

DWORD writeDescription(std::u16string_view name, const std::u16string& text)
{
    std::lock_guard<std::mutex> g(registryLock());
    Key k;
    // Opens rather than creates, so an unknown name returns an error instead of leaving a new key
    // without a Type.
    LSTATUS st = k.open(HKEY_LOCAL_MACHINE, serviceKey(name), KEY_READ | KEY_WRITE);
    if (st != ERROR_SUCCESS) return DWORD(st);
    if (text.empty()) {
        st = RegDeleteValueW(k.get(), u"Description");
        return st == ERROR_FILE_NOT_FOUND ? DWORD(NO_ERROR) : DWORD(st);
    }
    return DWORD(writeString(k.get(), u"Description", text));
}

DWORD writeDeleteFlag(std::u16string_view name)
{
    std::lock_guard<std::mutex> g(registryLock());
    Key k;
    LSTATUS st = k.open(HKEY_LOCAL_MACHINE, serviceKey(name), KEY_READ | KEY_WRITE);
    if (st != ERROR_SUCCESS) return DWORD(st);
    // Only marks the key; readOpen reports the mark as deleteFlag, and removeService does the
    // deleting.
    return DWORD(writeDword(k.get(), u"DeleteFlag", 1));
}

DWORD removeService(std::u16string_view name)
{
    std::lock_guard<std::mutex> g(registryLock());
    Key services;
    LSTATUS st = services.open(HKEY_LOCAL_MACHINE, kServicesKey, KEY_READ | KEY_WRITE | DELETE);
    if (st != ERROR_SUCCESS) return DWORD(st);
    std::u16string sub(name);
    st = RegDeleteTreeW(services.get(), sub.c_str());
    // If the tree call has already taken the key itself, this one finds nothing. That counts as
    // success, as does a service that was not there at all.
    if (st == ERROR_SUCCESS) st = RegDeleteKeyW(services.get(), sub.c_str());
    return st == ERROR_FILE_NOT_FOUND ? DWORD(NO_ERROR) : DWORD(st);
}

std::vector<ServiceConfig> listServices()
{
    std::lock_guard<std::mutex> g(registryLock());
    std::vector<ServiceConfig> out;
    // Subkeys that cannot be opened or lack a Type are passed over, while services marked for
    // deletion stay in the list with deleteFlag set.
    for (auto& n : serviceNames()) {
        Key k;
        if (k.open(HKEY_LOCAL_MACHINE, serviceKey(n), KEY_READ) != ERROR_SUCCESS) continue;
        if (auto c = readOpen(k.get(), n)) out.push_back(std::move(*c));
    }
    return out;
}

DWORD controlSettingMs(const char16_t* value, DWORD fallback)
{
    std::lock_guard<std::mutex> g(registryLock());
    Key k;
    if (k.open(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control", KEY_READ) != ERROR_SUCCESS)
        return fallback;
    DWORD v = 0;
    if (readDword(k.get(), value, v)) return v;
    std::u16string s;
    // Nine digits at most, so the sum below cannot overflow: 999999999 fits a DWORD, while ten
    // digits might not.
    if (!readString(k.get(), value, s) || s.empty() || s.size() > 9) return fallback;
    v = 0;
    for (char16_t c : s) {
        // A sign, a blank or a unit rejects the whole value rather than ending the number early.
        if (c < u'0' || c > u'9') return fallback;
        v = v * 10 + DWORD(c - u'0');
    }
    return v;
}

std::u16string systemRoot()
{
    std::lock_guard<std::mutex> g(registryLock());
    Key k;
    std::u16string root;
    if (k.open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", KEY_READ) == ERROR_SUCCESS
        && readString(k.get(), u"SystemRoot", root) && !root.empty())
        return root;
    return u"C:\\Windows";
}

}  // namespace svcmgr
