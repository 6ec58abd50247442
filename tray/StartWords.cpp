/*
 * Carries out the command-line words that set folder icons and switch the tray's start at logon,
 * and reports to the caller through a StartDecision how to go on. HandleStartWords takes the words
 * in order and acts on each one it knows. On Windows version 6, enablerun and disablerun start
 * this same program elevated with doenablerun or dodisablerun; that second process comes through
 * HandleStartWords again and changes the registry. The first process then prints the state it
 * finds there.
 */
#include "StartWords.h"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <tlhelp32.h>
#include <wingdi.h>

#include <QCoreApplication>

#include <cstdio>

#include "AnsiText.h"
#include "wide.h"

namespace {

// Writing, deleting and checking all use this key in the 32-bit registry view; a different view in
// one of them would miss the others' value.
const char kRunKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const char kRunValue[] = "Traylet";
const char kRemovedIcon[] = "c:\\hadsgjhdasgjsdaksajdjhasdfiuqewr.icooooo";

std::string ThisExecutable()
{
    char path[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    return std::string(path, n);
}

std::string ThisFolder()
{
    std::string exe = ThisExecutable();
    size_t slash = exe.find_last_of('\\');
    // Keeps the trailing backslash, so a file name can be appended directly: "C:\Tide\traylet.exe"
    // gives "C:\Tide\". Without a backslash the result is empty.
    return slash == std::string::npos ? std::string() : exe.substr(0, slash + 1);
}

// Looked up at run time: the tray must work where shell32 lacks it.
typedef HRESULT(WINAPI* TSHGetSetFolderCustomSettings)(SHFOLDERCUSTOMSETTINGS* pfcs, LPCWSTR pszPath, DWORD dwReadWrite);

// Has the signature of the real function, so the caller uses one pointer either way. Its E_FAIL
// appears in the trace as 80004005.
HRESULT WINAPI DummyFolderCustomSettings(SHFOLDERCUSTOMSETTINGS*, LPCWSTR, DWORD)
{
    OutputDebugStringA("Dummy SHGetFolderCustomSettings called");
    return E_FAIL;
}

// Starts a program with the "runas" verb; with `wait`, until it ends,
// handling the tray's own messages every 100 ms meanwhile.
void StartElevated(const std::string& file, const std::string& params, int show, bool wait)
{
    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    // Without SEE_MASK_NOCLOSEPROCESS the shell returns no process handle to wait on; with it, the
    // handle is this function's to close.
    info.fMask = wait ? SEE_MASK_NOCLOSEPROCESS : SEE_MASK_DEFAULT;
    info.lpVerb = "runas";
    info.lpFile = file.c_str();
    info.lpParameters = params.c_str();
    info.nShow = show;
    // A refused elevation prompt makes the call fail and ends here, so callers cannot tell it from
    // success.
    if (!ShellExecuteExA(&info) || !wait || !info.hProcess) return;
    while (WaitForSingleObject(info.hProcess, 100) == WAIT_TIMEOUT) QCoreApplication::processEvents();
    CloseHandle(info.hProcess);
}

bool NtMajorVersionIs6()
{
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    // Major version 6 covers Windows Vista to 8.1. Later systems also report 6 to a program whose
    // manifest does not name them.
    return GetVersionExW(&v) && v.dwPlatformId == VER_PLATFORM_WIN32_NT && v.dwMajorVersion == 6;
}

void PrintRunValueState()
{
    std::fputs(RunValueExists() ? "1" : "0", stdout);
    // Flushed because after enablerun the process may run on, and the digit would otherwise stay
    // in the buffer.
    std::fflush(stdout);
}

}  // namespace

void WriteRunValue()
{
    HKEY key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kRunKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    std::string path = ThisExecutable();
    RegSetValueExA(key, kRunValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                   static_cast<DWORD>(path.size() + 1));
    RegCloseKey(key);
}

void DeleteRunValue()
{
    HKEY key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kRunKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    RegDeleteValueA(key, kRunValue);
    RegCloseKey(key);
}

bool RunValueExists()
{
    HKEY key;
    bool exists = false;
    // Opened for reading only, so the check also works in a process that is not elevated.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRunKey, 0, KEY_READ | KEY_WOW64_32KEY, &key) == ERROR_SUCCESS) {
        exists = RegValueExists(key, kRunValue);
        RegCloseKey(key);
    }
    OutputDebugStringA(exists ? "Value exists" : "Value NOT exists");
    return exists;
}

void FolderIconRoutine(const std::string& folder, const std::string& iconFile, bool remove)
{
    HMODULE shell = LoadLibraryA("Shell32.dll");
    TSHGetSetFolderCustomSettings setSettings = DummyFolderCustomSettings;
    if (shell) {
        if (FARPROC p = GetProcAddress(shell, "SHGetSetFolderCustomSettings"))
            setSettings = reinterpret_cast<TSHGetSetFolderCustomSettings>(reinterpret_cast<void*>(p));
    }
    std::basic_string<WCHAR> widePath = WideFromAnsi(folder);
    // Removal does not clear the setting: it writes a fixed icon path in place of the caller's.
    std::basic_string<WCHAR> wideIcon = WideFromAnsi(remove ? std::string(kRemovedIcon) : iconFile);
    std::basic_string<WCHAR> tip = WideFromAnsi("Tidewell");
    for (int round = 0; round < 2; ++round) {
        if (round) Sleep(100);
        SHFOLDERCUSTOMSETTINGS fcs{};
        fcs.dwSize = sizeof fcs;
        fcs.dwMask = FCSM_INFOTIP | FCSM_ICONFILE;
        // The structure wants writable pointers, hence data() on non-const strings; both strings
        // outlive the calls.
        fcs.pszIconFile = wideIcon.data();
        fcs.cchIconFile = 0;
        fcs.iIconIndex = 0;
        fcs.pszInfoTip = tip.data();
        fcs.cchInfoTip = 0;
        // FCS_FORCEWRITE replaces settings the folder already has.
        HRESULT hr = setSettings(&fcs, widePath.c_str(), FCS_FORCEWRITE);
        char result[16];
        std::snprintf(result, sizeof result, "%08X", static_cast<unsigned>(hr));
        std::string trace = "path: " + folder + ", ip: " + iconFile + ", response: " + result;
        OutputDebugStringA(trace.c_str());
        // The first notice is for the folder as an item, the second for its contents; neither
        // waits for the shell to handle it.
        SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHW | SHCNF_FLUSHNOWAIT, widePath.c_str(), nullptr);
        SHChangeNotify(SHCNE_UPDATEDIR, SHCNF_PATHW | SHCNF_FLUSHNOWAIT, widePath.c_str(), nullptr);
        SystemParametersInfoA(SPI_SETICONS, 0, nullptr, SPIF_SENDCHANGE);
    }
    // Released after the last round, because setSettings may point into this library.
    if (shell) FreeLibrary(shell);
}

bool AnotherTrayRuns()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    int count = 0;
    const std::basic_string<WCHAR> suffix = WideFromAnsi("traylet.exe");
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        std::basic_string<WCHAR> name(entry.szExeFile);
        // Names are compared by their ending, so "MyTraylet.exe" counts too. Shorter names are
        // skipped, as the subtraction below would wrap around.
        if (name.size() < suffix.size()) continue;
        bool match = true;
        for (size_t i = 0; i < suffix.size() && match; ++i) {
            match = FoldAscii(name[name.size() - suffix.size() + i]) == suffix[i];
        }
        if (match) ++count;
    }
    CloseHandle(snapshot);
    // The snapshot includes this process, so one match is the tray itself and a second one is
    // another.
    return count >= 2;
}

StartDecision HandleStartWords(const std::vector<std::string>& args)
{
    StartDecision d;
    for (size_t i = 1; i < args.size(); ++i) {
        std::string word = AsciiLower(args[i]);
        // A missing argument becomes an empty string instead of an access past the end. Arguments
        // keep their case; only the word itself is lowered.
        auto next = [&](size_t k) { return i + k < args.size() ? args[i + k] : std::string(); };
        if (word == "addtdicon" || word == "removetdicon") {
            FolderIconRoutine(next(1), next(2), word == "removetdicon");
            d.exit = true;
            return d;
        }
        if (word == "dodisablerun") {
            DeleteRunValue();
            StartElevated(ThisFolder() + "pv.exe", "-k -f traylet.exe", SW_HIDE, true);
            d.exit = true;
            return d;
        }
        if (word == "doenablerun") {
            WriteRunValue();
            d.exit = true;
            return d;
        }
        if (word == "enablerun") {
            if (NtMajorVersionIs6()) {
                StartElevated(ThisExecutable(), "doenablerun", SW_HIDE, false);
                // The elevated copy is not waited for; the pause gives it time to write the value
                // before the state is printed.
                Sleep(5000);
            } else {
                WriteRunValue();
            }
            PrintRunValueState();
            // The loop goes on and no exit is asked for. The elevated copy has the same file name,
            // so AnotherTrayRuns would count it while it still runs.
            d.skipSingleInstance = true;
            continue;
        }
        if (word == "disablerun") {
            if (NtMajorVersionIs6()) {
                // Waits for the elevated copy to end, so the state printed below reflects what it
                // did.
                StartElevated(ThisExecutable(), "dodisablerun", SW_SHOWNORMAL, true);
            } else {
                DeleteRunValue();
                std::string pv = ThisFolder() + "pv.exe";
                ShellExecuteA(nullptr, "open", pv.c_str(), "-k -f traylet.exe", nullptr, SW_HIDE);
            }
            PrintRunValueState();
            d.exit = true;
            return d;
        }
    }
    // Reached when no word asked for an exit; unknown words are passed over.
    return d;
}
