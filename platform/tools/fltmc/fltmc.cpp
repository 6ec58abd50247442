// fltmc: load, unload, filters, instances, volumes, attach, detach.
#include <fltuser.h>
#include <winreg.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tw/fltcontrol.h"
#include "tw/paths.h"
#include "tw/text.h"

namespace {

// Runs one filter manager command per process: main picks it from the first argument, ignoring
// case, and hands back its exit code, 0 for success and 1 for a failure. The filters and instances
// listings take the loaded filters, gather their instances through instancesOf, and print a table
// only once every filter has answered. The load, unload, attach and detach commands make one
// Filter library call each. A failed HRESULT ends in fail, which prints it and supplies the exit
// code. Text is UTF-16 towards the system and narrowed for printf.
const char* kUsage =
    "Valid commands:\n"
    "    load        Loads a Filter driver\n"
    "    unload      Unloads a Filter driver\n"
    "    filters     Lists all registered filters\n"
    "    instances   Lists all instances for a filter or volume\n"
    "    volumes     Lists all volumes/RDRs in the system\n"
    "    attach      Creates a filter instance for a volume\n"
    "    detach      Removes a filter instance from a volume\n"
    "\n"
    "    Use fltmc help [ command ] for help on a specific command\n";

std::string w2s(const std::u16string& s) { return tw::narrow(s); }

// Gives an empty string for a code it does not list, so fail then prints the hexadecimal code
// followed by a blank line.
const char* message(HRESULT hr)
{
    // Failure codes have the top bit set and are negative as an HRESULT; the cast lets them match
    // the unsigned constants below.
    switch ((unsigned)hr) {
    case 0x80070002: return "The system cannot find the file specified.";
    case 0x80070005: return "Access is denied.";
    case 0x80070420: return "An instance of the service is already running.";
    case 0x800700B7: return "Cannot create a file when that file already exists.";
    case 0x80070424: return "The specified service does not exist as an installed service.";
    case 0x801F0012: return "An instance already exists with this name on the volume specified.";
    case 0x801F0013: return "The system could not find the filter specified.";
    case 0x801F0014: return "The system could not find the volume specified.";
    case 0x801F0015: return "The system could not find the instance specified.";
    case 0x801F0010: return "Do not detach the filter from the volume at this time.";
    default: return "";
    }
}

// Returns 1 so that a caller can print the error and leave in one statement.
int fail(const char* verb, HRESULT hr)
{
    std::printf("\n%s failed with error: 0x%08x\n%s\n", verb, (unsigned)hr, message(hr));
    return 1;
}

// The volume's DOS name for display, or the device name when it has none.
std::string displayVolume(const std::u16string& device)
{
    if (auto dos = tw::deviceToDos(device)) return w2s(*dos);
    return w2s(device);
}

// Follows the registry from the service's Instances key to the instance named by DefaultInstance,
// then reads that one's Altitude. Without an Instances key the answer is "<Legacy>"; if a later
// step fails it stays "0".
std::u16string altitudeOf(const std::u16string& filter)
{
    std::u16string key = u"SYSTEM\\CurrentControlSet\\Services\\" + filter + u"\\Instances";
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (LPCWSTR)key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return u"<Legacy>";
    WCHAR name[256] = {}, alt[64] = {};
    // Two bytes are held back from a zeroed buffer, since registry strings may be stored without
    // their NUL: name takes at most 510 of its 512 bytes and so still ends in a zero.
    DWORD type = 0, size = sizeof(name) - 2;
    std::u16string result = u"0";
    if (RegQueryValueExW(h, (LPCWSTR)u"DefaultInstance", nullptr, &type, (LPBYTE)name, &size) == ERROR_SUCCESS) {
        HKEY i = nullptr;
        if (RegOpenKeyExW(h, name, 0, KEY_READ, &i) == ERROR_SUCCESS) {
            // The first query overwrote size with the length it read, so it must be set again for
            // the smaller buffer.
            size = sizeof(alt) - 2;
            if (RegQueryValueExW(i, (LPCWSTR)u"Altitude", nullptr, &type, (LPBYTE)alt, &size) == ERROR_SUCCESS)
                result = (const char16_t*)alt;
            RegCloseKey(i);
        }
    }
    RegCloseKey(h);
    return result;
}

// Each loaded filter's instances, asked of its driver process; a failed
// question fails the command, since a filter missing from a table would read
// as one with no instances.
bool instancesOf(const std::vector<std::u16string>& filters, const char* verb,
                 std::vector<std::vector<tw::flt::ControlInstance>>& out, int& code)
{
    // Keeps out parallel to filters: out[i] holds the instances of filters[i], and callers index
    // both with one counter.
    out.assign(filters.size(), {});
    for (size_t i = 0; i < filters.size(); ++i) {
        if (NTSTATUS st = tw::flt::controlInstances(filters[i], out[i]); !NT_SUCCESS(st)) {
            // code is written only on failure; callers return it when the result is false.
            code = fail(verb, tw::flt::hresultFromStatus(st));
            return false;
        }
    }
    return true;
}

int cmdFilters()
{
    std::vector<std::u16string> filters = tw::flt::loadedFilters();
    std::vector<std::vector<tw::flt::ControlInstance>> inst;
    int code = 0;
    if (!instancesOf(filters, "Filters", inst, code)) return code;
    std::printf("\nFilter Name                     Num Instances    Altitude    Frame\n");
    std::printf("------------------------------  -------------  ------------  -----\n");
    for (size_t i = 0; i < filters.size(); ++i)
        std::printf("%-30s  %13zu  %12s  %5d\n", w2s(filters[i]).c_str(), inst[i].size(),
                    w2s(altitudeOf(filters[i])).c_str(), 0);
    return 0;
}

// An empty argument means no restriction. An unknown filter is an error, while a volume that
// matches nothing leaves just the table's heading and returns 0.
int cmdInstances(const std::u16string& onlyFilter, const std::u16string& onlyVolume)
{
    std::vector<std::u16string> filters = tw::flt::loadedFilters();
    if (!onlyFilter.empty()) {
        bool found = false;
        for (auto& f : filters) found |= tw::equalsNoCase(f, onlyFilter);
        if (!found) return fail("Instances", (HRESULT)ERROR_FLT_FILTER_NOT_FOUND);
        // From here the name is used as the user typed it, both for the question to the driver and
        // in the table.
        filters = {onlyFilter};
    }
    std::vector<std::vector<tw::flt::ControlInstance>> inst;
    int code = 0;
    if (!instancesOf(filters, "Instances", inst, code)) return code;
    std::printf("\nFilter                Volume Name                              Altitude        Instance Name       Frame\n");
    std::printf("--------------------  -------------------------------------  ------------  ----------------------  -----\n");
    for (size_t f = 0; f < filters.size(); ++f) {
        for (auto& i : inst[f]) {
            std::string vol = displayVolume(i.volume);
            // The volume may be given in either form, the name shown in the table or the device
            // name, in any case.
            if (!onlyVolume.empty() && !tw::equalsNoCase(tw::widen(vol), onlyVolume) &&
                !tw::equalsNoCase(i.volume, onlyVolume))
                continue;
            std::printf("%-20s  %-37s  %12s  %-22s  %5d\n", w2s(filters[f]).c_str(), vol.c_str(),
                        w2s(i.altitude).c_str(), w2s(i.name).c_str(), 0);
        }
    }
    return 0;
}

int cmdVolumes()
{
    std::printf("\nDos Name                        Volume Name                              FileSystem   Status\n");
    std::printf("------------------------------  ---------------------------------------  ----------  --------\n");
    for (const tw::Volume& v : tw::listVolumes()) {
        // Remote wins over the file system type, and a local volume with no type is shown as NTFS.
        std::string fs = v.remote ? "Remote" : v.fsType.empty() ? "NTFS" : v.fsType;
        std::printf("%-30s  %-39s  %-10s\n", w2s(v.dosName).c_str(), w2s(v.deviceName).c_str(), fs.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // No arguments at all means the filters listing, so every later use of args[0] has an element
    // to read.
    std::string cmd = args.empty() ? "filters" : args[0];
    // The cast matters because tolower is undefined for negative char values, which bytes outside
    // ASCII can be.
    for (char& c : cmd) c = (char)std::tolower((unsigned char)c);
    // n counts the command word itself: attach asks for 3 and the message says it needs 2
    // arguments.
    auto need = [&](size_t n) {
        if (args.size() >= n) return true;
        std::printf("\nThe %s command needs %zu argument%s.\n\n%s", cmd.c_str(), n - 1, n == 2 ? "" : "s", kUsage);
        return false;
    };
    if (cmd == "filters") return cmdFilters();
    if (cmd == "volumes") return cmdVolumes();
    if (cmd == "instances") {
        std::u16string filter, volume;
        // Options are read as pairs of flag and value, so a flag at the end without a value is not
        // taken. If one is repeated, the last value holds.
        for (size_t i = 1; i + 1 < args.size(); i += 2) {
            if (args[i] == "-f") filter = tw::widen(args[i + 1]);
            else if (args[i] == "-v") volume = tw::widen(args[i + 1]);
        }
        return cmdInstances(filter, volume);
    }
    if (cmd == "load" || cmd == "unload") {
        if (!need(2)) return 1;
        std::u16string name = tw::widen(args[1]);
        HRESULT hr = cmd == "load" ? FilterLoad((LPCWSTR)name.c_str()) : FilterUnload((LPCWSTR)name.c_str());
        return FAILED(hr) ? fail(cmd == "load" ? "Load" : "Unload", hr) : 0;
    }
    if (cmd == "attach" || cmd == "detach") {
        if (!need(3)) return 1;
        std::u16string filter = tw::widen(args[1]), volume = tw::widen(args[2]);
        HRESULT hr;
        if (cmd == "attach") {
            WCHAR created[256] = {};
            // No instance name is passed in; the name given to the new instance comes back in
            // created, whose length is stated in bytes.
            hr = FilterAttach((LPCWSTR)filter.c_str(), (LPCWSTR)volume.c_str(), nullptr, sizeof(created), created);
            if (SUCCEEDED(hr))
                std::printf("\nAttach successful: instance \"%s\" on %s\n", tw::narrow((const char16_t*)created).c_str(),
                            args[2].c_str());
        } else {
            hr = FilterDetach((LPCWSTR)filter.c_str(), (LPCWSTR)volume.c_str(), nullptr);
            if (SUCCEEDED(hr)) std::printf("\nDetach successful.\n");
        }
        return FAILED(hr) ? fail(cmd == "attach" ? "Attach" : "Detach", hr) : 0;
    }
    if (cmd != "help" && cmd != "/?" && cmd != "-?") std::printf("\nUnknown command \"%s\".\n", args[0].c_str());
    std::printf("\n%s", kUsage);
    // Asking for help succeeds, while an unknown command prints the same text but returns 1, so
    // scripts can tell them apart.
    return cmd == "help" || cmd == "/?" || cmd == "-?" ? 0 : 1;
}
