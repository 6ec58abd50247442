// The side files of the engine and the sync folder.
#include "SideFiles.h"

#include <vector>

#include "diaglog.h"
#include "globals.h"
#include "pathhash.h"
#include "wide.h"

namespace {

// ReadFirstLine tests this before it appends, so a longer line is cut at 4095 characters and its
// rest is not read.
const size_t kMaxLine = 4095;

// A short write counts as a failure too, so callers stop there instead of adding lines after a
// torn one.
bool WriteAll(HANDLE file, const void* data, DWORD size)
{
    DWORD written = 0;
    return WriteFile(file, data, size, &written, nullptr) && written == size;
}

// Reads a key's default string value. The buffer is kept between calls: it
// starts at 1024 bytes and, when a value is larger, grows once to the reported
// size plus some room. Only string values count; the text ends at its first
// NUL or at the value's end, whichever comes first.
bool ReadDefaultString(HKEY key, std::vector<BYTE>& buffer, WString& out)
{
    DWORD type = 0;
    // In and out: the buffer's capacity in bytes goes in, the value's size comes back. The
    // capacity may already have grown in an earlier call.
    DWORD size = static_cast<DWORD>(buffer.size());
    LONG rc = RegQueryValueExW(key, nullptr, nullptr, &type, buffer.data(), &size);
    if (rc == ERROR_MORE_DATA) {
        // The first call left the needed size in size: a value of 3000 bytes gives a buffer of
        // 3100. The room absorbs growth between the two calls; if the value outgrows it, the
        // second call fails and the key is skipped.
        buffer.resize(size + 100);
        size = static_cast<DWORD>(buffer.size());
        rc = RegQueryValueExW(key, nullptr, nullptr, &type, buffer.data(), &size);
    }
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
    const WCHAR* text = reinterpret_cast<const WCHAR*>(buffer.data());
    // Registry strings need not end in a NUL, so the scan is bounded by the reported size. An odd
    // last byte is dropped: 7 bytes give 3 units.
    size_t units = size / sizeof(WCHAR), n = 0;
    while (n < units && text[n] != 0) ++n;
    out.assign(text, n);
    return true;
}

}  // namespace

// An empty file gives an empty string, not null, so callers can tell it from a file that did not
// open.
LPWSTR ReadFirstLine(LPCWSTR path)
{
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    WString line;
    // Declared outside both loops: a CR may be the last byte of one chunk and its LF the first of
    // the next. The bytes "a", CR, CR, LF give "a" and one CR, since the first CR is followed by
    // no LF.
    bool pendingCR = false, done = false;
    BYTE chunk[1024];
    DWORD got = 0;
    while (!done && line.size() < kMaxLine && ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        for (DWORD i = 0; i < got && !done && line.size() < kMaxLine; ++i) {
            BYTE b = chunk[i];
            if (pendingCR) {
                pendingCR = false;
                if (b == '\n') { done = true; break; }  // CR LF is one line end in text mode
                line.push_back(static_cast<WCHAR>('\r'));  // a lone CR stays
                // The CR just added may have filled the line, so the limit is tested again before
                // the current byte is added.
                if (line.size() >= kMaxLine) break;
            }
            if (b == '\r') { pendingCR = true; continue; }
            if (b == '\n') { done = true; break; }
            line.push_back(static_cast<WCHAR>(b));  // each byte widened, as stored
        }
    }
    // The file ended right after a CR. No LF followed, so the CR belongs to the text.
    if (pendingCR && !done && line.size() < kMaxLine) line.push_back(static_cast<WCHAR>('\r'));
    CloseHandle(file);
    return WDup(line.c_str());
}

void WriteDrivesFile()
{
    LPWSTR path = WConcat(settingsFolder, TEXT("\\drives.properties"));
    HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    delete[] path;
    if (file == INVALID_HANDLE_VALUE) {
        DiagLog(TEXT("TallyFlt: can not create drives.properties file, GetLastError is %u"), GetLastError());
        return;
    }
    DWORD mask = GetLogicalDrives();
    WCHAR root[] = TEXT("a:\\");
    // The shift ends the loop once no higher drive is left. With mask 0xC, bits 0 and 1 are
    // skipped, c and d are tested, and at bit 4 the shifted mask is 0.
    for (int bit = 0; bit < 26 && (mask >> bit) != 0; ++bit) {
        root[0] = static_cast<WCHAR>('a' + bit);
        if (!(mask & (1u << bit)) || GetDriveTypeW(root) != DRIVE_FIXED) continue;
        // An array without a terminating NUL, so sizeof is exactly the 5 bytes to write.
        const char line[] = {static_cast<char>('a' + bit), ':', '\\', '\r', '\n'};
        if (!WriteAll(file, line, sizeof line)) break;
    }
    CloseHandle(file);
}

// Takes two lookups for each extension: the default value of ".txt" may be "txtfile", and the
// default value of the key "txtfile" is then the description written beside ".txt". Extensions
// that fail on the way are left out.
void WriteFileDescriptions()
{
    HKEY classes = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, nullptr, 0, KEY_READ, &classes) != ERROR_SUCCESS) return;
    LPWSTR path = WConcat(settingsFolder, TEXT("\\file_descriptions.txt"));
    HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    delete[] path;
    if (file == INVALID_HANDLE_VALUE) {
        DiagLog(TEXT("TallyFlt: can not create file_descriptions file, GetLastError is %u"), GetLastError());
        RegCloseKey(classes);
        return;
    }
    std::vector<WCHAR> name(16384 + 1);
    std::vector<BYTE> buffer(1024);
    WString typeName, description, line;
    for (DWORD index = 0;; ++index) {
        // Reset in each round, because the call replaces the capacity with the length of the name
        // it found.
        DWORD nameLength = static_cast<DWORD>(name.size());
        if (RegEnumKeyExW(classes, index, name.data(), &nameLength, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        if (nameLength == 0 || name[0] != '.') continue;
        HKEY ext = nullptr;
        if (RegOpenKeyExW(classes, name.data(), 0, KEY_READ, &ext) != ERROR_SUCCESS) continue;
        bool haveType = ReadDefaultString(ext, buffer, typeName);
        RegCloseKey(ext);
        // An empty name would open the classes root itself again and take its default value for a
        // description.
        if (!haveType || typeName.empty()) continue;
        HKEY type = nullptr;
        if (RegOpenKeyExW(classes, typeName.c_str(), 0, KEY_READ, &type) != ERROR_SUCCESS) continue;
        bool haveDescription = ReadDefaultString(type, buffer, description);
        RegCloseKey(type);
        // An empty description still passes and gives a line with nothing after the tab.
        if (!haveDescription) continue;
        line.assign(name.data(), nameLength);
        line.push_back('\t');
        line += description;
        line.push_back('\r');
        line.push_back('\n');
        // UTF-16 little-endian without a byte-order mark.
        std::vector<BYTE> bytes;
        bytes.reserve(line.size() * 2);
        // Low byte first, whatever the width of WCHAR: U+20AC is written as AC 20.
        for (WCHAR c : line) {
            bytes.push_back(static_cast<BYTE>(static_cast<unsigned>(c) & 0xFF));
            bytes.push_back(static_cast<BYTE>((static_cast<unsigned>(c) >> 8) & 0xFF));
        }
        if (!WriteAll(file, bytes.data(), static_cast<DWORD>(bytes.size()))) break;
    }
    RegCloseKey(classes);
    CloseHandle(file);
}

// The path is bound as a parameter, so quotes in it need no escaping. Without an open tasksDb
// nothing is stored.
void StoreSyncFolderSetting(LPCWSTR path)
{
    if (!tasksDb) return;
    int rows = 0;
    ResultRows* existing = tasksDb->Query(TEXT("select \"text\" from settings where name=\"ifolder_path\""), &rows);
    Database::FreeRows(existing);
    if (existing && rows > 0)
        tasksDb->Exec(TEXT("update settings set text=? where name=\"ifolder_path\""), TEXT("w"), path);
    else
        tasksDb->Exec(TEXT("insert into settings (name,text) values (\"ifolder_path\",?)"), TEXT("w"), path);
}

// Changes only the stored setting; syncFolderPath and its companions follow when LoadSyncFolder
// runs afterwards. Without the file the old setting stays.
void ImportSyncFolder()
{
    LPWSTR path = WConcat(settingsFolder, TEXT("\\ifolder.db"));
    LPWSTR line = ReadFirstLine(path);
    delete[] path;
    if (!line) return;
    StoreSyncFolderSetting(line);
    delete[] line;
}

void SetSyncFolder(LPCWSTR path, size_t length)
{
    // The copy is complete before the old path is freed, so path may point into syncFolderPath
    // itself. It needs no terminating NUL, as only length characters are read.
    LPWSTR copy = new WCHAR[length + 1];
    for (size_t i = 0; i < length; ++i) copy[i] = path[i];
    copy[length] = 0;
    delete[] syncFolderPath;
    syncFolderPath = copy;
    // Length and hash must change together with the path: SyncAncestors uses them as the start and
    // the seed of its walk.
    syncFolderLength = length;
    syncFolderHash = PathHashN(copy, length);
}

void LoadSyncFolder()
{
    if (!tasksDb) return;
    int rows = 0;
    ResultRows* result = tasksDb->Query(TEXT("select \"text\" from settings where name=\"ifolder_path\""), &rows);
    if (result && rows > 0) {
        LPCWSTR text = CellText(result, 0);
        // Must come before FreeRows, since the text belongs to the result; SetSyncFolder keeps its
        // own copy.
        SetSyncFolder(text, WLen(text));
    }
    Database::FreeRows(result);
}
