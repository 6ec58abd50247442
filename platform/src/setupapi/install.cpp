// InstallHinfSection: runs one install section of an INF and its .Services
// section. The whole section is read and checked first (sections, strings,
// numbers, registry roots, source files), so a faulty INF fails with its
// message before anything changes; only then do the steps run, in the order
// files, registry, services.
#include <setupapi.h>
#include <windows.h>
#include <winreg.h>
#include <winsvc.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <tuple>

#include "tw/inf.h"
#include "tw/object.h"
#include "tw/paths.h"
#include "tw/scm_client.h"
#include "tw/text.h"

namespace fs = std::filesystem;
using tw::inf::number;

namespace {

// What InstallHinfSection leaves as the last error.
const DWORD kBadCommandLine = 87;  // ERROR_INVALID_PARAMETER
const DWORD kNoInf = 2;            // ERROR_FILE_NOT_FOUND
const DWORD kBadInf = 13;          // ERROR_INVALID_DATA: malformed, or a section it names is missing
const DWORD kStepFailed = 31;      // ERROR_GEN_FAILURE: a step could not be carried out

const char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services\\";

// AddReg and DelReg flags.
const unsigned long kTypeMask = 0xFFFF0001ul;
const unsigned long kTypeSz = 0x00000000ul;
const unsigned long kTypeMultiSz = 0x00010000ul;
const unsigned long kTypeExpandSz = 0x00020000ul;
const unsigned long kTypeBinary = 0x00000001ul;
const unsigned long kTypeDword = 0x00010001ul;
const unsigned long kTypeNone = 0x00020001ul;
const unsigned long kNoClobber = 0x00000002ul;
const unsigned long kDelVal = 0x00000004ul;
const unsigned long kKeyOnly = 0x00000010ul;

// DelService flags.
const unsigned long kStopService = 0x00000200ul;
const DWORD kStopWaitMs = 30000;

// Copy flags of a CopyFiles line.
const unsigned long kNoOverwrite = 0x00000010ul;

// The log of the setup routine, as Windows keeps it, under the Windows folder.
void Log(const std::string& text)
{
    std::fprintf(stderr, "setupapi: %s\n", text.c_str());
    std::optional<std::string> host = tw::dosToHost(u"C:\\Windows\\inf\\setupapi.app.log");
    if (!host) return;
    std::error_code ec;
    fs::create_directories(fs::path(*host).parent_path(), ec);
    std::ofstream out(*host, std::ios::app);
    std::time_t now = std::time(nullptr);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", std::localtime(&now));
    out << stamp << " " << text << "\n";
}

std::u16string W(const std::string& s) { return tw::widen(s); }

std::string WindowsFolder()
{
    char16_t buffer[MAX_PATH];
    UINT n = GetWindowsDirectoryW(reinterpret_cast<LPWSTR>(buffer), MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return "C:\\Windows";
    return tw::narrow(std::u16string(buffer, n));
}

struct Step {
    std::string what;  // for the log
    std::function<bool(std::string& error)> run;
};

struct RegRoot {
    HKEY key;
    std::string prefix;  // a subkey in front of the line's own (HKR of a service)
};

class Planner {
public:
    Planner(const tw::inf::File& inf, std::string infName, std::string infFolder)
        : inf_(inf), infName_(std::move(infName)), infFolder_(std::move(infFolder))
    {
    }

    // Plans `section` and its .Services section; false with `error` set when
    // the INF cannot be carried out as written.
    bool plan(const std::string& sectionName, std::vector<Step>& steps, std::string& error)
    {
        const tw::inf::Section* section = inf_.section(sectionName);
        if (!section) return fail(error, "section [" + sectionName + "] not found");
        std::vector<Step> files, registry, services;
        for (const tw::inf::Line& line : section->lines) {
            if (!line.hasKey) continue;
            const std::string key = tw::foldAscii(line.key);
            bool ok = true;
            if (key == "copyfiles" || key == "delfiles") {
                for (const std::string& field : line.fields)
                    ok = ok && planFiles(key == "copyfiles", field, line, files, error);
            } else if (key == "addreg" || key == "delreg") {
                for (const std::string& field : line.fields)
                    ok = ok && planRegistry(key == "addreg", field, line, RegRoot{nullptr, {}}, registry, error);
            } else {
                Log(infName_ + ": [" + section->name + "] line " + std::to_string(line.number) + ": " + line.key +
                    " is not supported here, skipped");
            }
            if (!ok) return false;
        }
        if (const tw::inf::Section* svc = inf_.section(sectionName + ".Services")) {
            for (const tw::inf::Line& line : svc->lines) {
                if (!line.hasKey) continue;
                const std::string key = tw::foldAscii(line.key);
                bool ok = true;
                if (key == "addservice")
                    ok = planAddService(line, services, error);
                else if (key == "delservice")
                    ok = planDelService(line, services, error);
                else
                    Log(infName_ + ": [" + svc->name + "] line " + std::to_string(line.number) + ": " + line.key +
                        " is not supported here, skipped");
                if (!ok) return false;
            }
        }
        for (auto* group : {&files, &registry, &services})
            for (Step& s : *group) steps.push_back(std::move(s));
        return true;
    }

private:
    static bool fail(std::string& error, const std::string& text)
    {
        error = text;
        return false;
    }

    std::optional<std::string> dirid(unsigned long id) const
    {
        const std::string windows = WindowsFolder();
        switch (id) {
        case 1: return infFolder_;
        case 10: return windows;
        case 11: return windows + "\\system32";
        case 12: return windows + "\\system32\\drivers";
        case 17: return windows + "\\inf";
        case 24:
        case 30: return windows.substr(0, 2);
        case 16422: return std::string("C:\\Program Files");
        default: return std::nullopt;
        }
    }

    bool expand(const std::string& text, const tw::inf::Line& line, std::string& out, std::string& error) const
    {
        std::string why;
        auto v = inf_.expand(text, [this](unsigned long id) { return dirid(id); }, why);
        if (!v) return fail(error, "line " + std::to_string(line.number) + ": " + why);
        out = *v;
        return true;
    }

    bool field(const tw::inf::Line& line, size_t i, std::string& out, std::string& error) const
    {
        out.clear();
        if (i >= line.fields.size()) return true;
        return expand(line.fields[i], line, out, error);
    }

    const tw::inf::Section* needSection(const std::string& name, const tw::inf::Line& line, std::string& error) const
    {
        const tw::inf::Section* s = inf_.section(name);
        if (!s) fail(error, "line " + std::to_string(line.number) + ": section [" + name + "] not found");
        return s;
    }

    // "dirid[,subdir]" of DestinationDirs for a file section, else its DefaultDestDir.
    bool destination(const std::string& fileSection, const tw::inf::Line& at, std::string& out, std::string& error) const
    {
        const tw::inf::Section* dirs = inf_.section("DestinationDirs");
        const tw::inf::Line* chosen = nullptr;
        if (dirs) {
            for (const tw::inf::Line& l : dirs->lines)
                if (l.hasKey && tw::foldAscii(l.key) == tw::foldAscii(fileSection)) chosen = &l;
            if (!chosen)
                for (const tw::inf::Line& l : dirs->lines)
                    if (l.hasKey && tw::foldAscii(l.key) == "defaultdestdir") chosen = &l;
        }
        if (!chosen || chosen->fields.empty())
            return fail(error, "line " + std::to_string(at.number) + ": no destination folder for " + fileSection +
                                   " in [DestinationDirs]");
        std::string idText, subdir;
        if (!field(*chosen, 0, idText, error) || !field(*chosen, 1, subdir, error)) return false;
        std::optional<unsigned long> id = number(idText);
        std::optional<std::string> folder = id ? dirid(*id) : std::nullopt;
        if (!folder)
            return fail(error, "line " + std::to_string(chosen->number) + ": " + idText + " is no known folder id");
        out = subdir.empty() ? *folder : *folder + "\\" + subdir;
        return true;
    }

    bool planFiles(bool copy, const std::string& list, const tw::inf::Line& line, std::vector<Step>& steps,
                   std::string& error)
    {
        std::vector<std::pair<std::string, std::string>> names;  // destination, source
        std::string destFolder;
        std::string listName;
        unsigned long flags = 0;
        if (!list.empty() && list[0] == '@') {
            std::string name;
            if (!expand(list.substr(1), line, name, error)) return false;
            names.push_back({name, name});
            listName = "DefaultDestDir";
        } else {
            const tw::inf::Section* files = needSection(list, line, error);
            if (!files) return false;
            listName = files->name;
            for (const tw::inf::Line& l : files->lines) {
                if (l.hasKey) return fail(error, "line " + std::to_string(l.number) + ": a file list takes no '='");
                std::string dest, source, flagText;
                if (!field(l, 0, dest, error) || !field(l, 1, source, error) || !field(l, 3, flagText, error))
                    return false;
                if (dest.empty()) return fail(error, "line " + std::to_string(l.number) + ": a file entry without a name");
                if (!flagText.empty()) {
                    std::optional<unsigned long> f = number(flagText);
                    if (!f) return fail(error, "line " + std::to_string(l.number) + ": bad copy flags " + flagText);
                    flags = *f;
                }
                names.push_back({dest, source.empty() ? dest : source});
            }
        }
        if (!destination(listName, line, destFolder, error)) return false;
        std::optional<std::string> destHost = tw::dosToHost(W(destFolder));
        if (!destHost) return fail(error, "the folder " + destFolder + " is not on a drive of this machine");
        for (const auto& [dest, source] : names) {
            const std::string target = *destHost + "/" + dest;
            const std::string shown = destFolder + "\\" + dest;
            if (copy) {
                std::optional<std::string> from = tw::dosToHost(W(infFolder_ + "\\" + source));
                std::error_code ec;
                if (!from || !fs::is_regular_file(*from, ec))
                    return fail(error, "the source file " + source + " is not beside " + infName_);
                const bool keep = (flags & kNoOverwrite) != 0;
                steps.push_back({"copy " + source + " to " + shown, [from = *from, target, shown, keep](std::string& e) {
                                     std::error_code ec;
                                     fs::create_directories(fs::path(target).parent_path(), ec);
                                     if (keep && fs::exists(target, ec)) return true;
                                     fs::copy_file(from, target, fs::copy_options::overwrite_existing, ec);
                                     if (ec) e = "cannot copy to " + shown + ": " + ec.message();
                                     return !ec;
                                 }});
            } else {
                steps.push_back({"delete " + shown, [target, shown](std::string& e) {
                                     std::error_code ec;
                                     fs::remove(target, ec);
                                     if (ec) e = "cannot delete " + shown + ": " + ec.message();
                                     return !ec;
                                 }});
            }
        }
        return true;
    }

    bool planRegistry(bool add, const std::string& list, const tw::inf::Line& from, const RegRoot& hkr,
                      std::vector<Step>& steps, std::string& error)
    {
        const tw::inf::Section* section = needSection(list, from, error);
        if (!section) return false;
        for (const tw::inf::Line& l : section->lines) {
            if (l.hasKey) return fail(error, "line " + std::to_string(l.number) + ": a registry line takes no '='");
            std::vector<std::string> f(l.fields.size());
            for (size_t i = 0; i < f.size(); ++i)
                if (!field(l, i, f[i], error)) return false;
            f.resize(std::max<size_t>(f.size(), 4));
            const std::string at = "line " + std::to_string(l.number) + ": ";
            const std::string root = tw::foldAscii(f[0]);
            RegRoot r;
            if (root == "hkr") {
                if (!hkr.key) return fail(error, at + "HKR names no key in [" + section->name + "]");
                r = hkr;
            } else if (root == "hklm") {
                r = {HKEY_LOCAL_MACHINE, {}};
            } else if (root == "hkcu") {
                r = {HKEY_CURRENT_USER, {}};
            } else if (root == "hkcr") {
                r = {HKEY_CLASSES_ROOT, {}};
            } else if (root == "hku") {
                r = {HKEY_USERS, {}};
            } else {
                return fail(error, at + "\"" + f[0] + "\" is no registry root (HKR, HKLM, HKCU, HKCR, HKU)");
            }
            std::string subkey = r.prefix;
            if (!f[1].empty()) subkey = subkey.empty() ? f[1] : subkey + "\\" + f[1];
            const std::string name = f[2];
            unsigned long flags = 0;
            if (!f[3].empty()) {
                std::optional<unsigned long> n = number(f[3]);
                if (!n) return fail(error, at + "bad flags " + f[3]);
                flags = *n;
            }
            const std::string shown = f[0] + (f[1].empty() ? "" : "\\" + f[1]) + (name.empty() ? "" : " " + name);
            if (!add || (flags & kDelVal)) {
                steps.push_back({"delete " + shown, [r, subkey, name](std::string&) {
                                     HKEY k = nullptr;
                                     if (!name.empty()) {
                                         if (RegOpenKeyExW(r.key, (LPCWSTR)W(subkey).c_str(), 0, KEY_SET_VALUE, &k) == 0) {
                                             RegDeleteValueW(k, (LPCWSTR)W(name).c_str());
                                             RegCloseKey(k);
                                         }
                                     } else {
                                         RegDeleteTreeW(r.key, (LPCWSTR)W(subkey).c_str());
                                         RegDeleteKeyW(r.key, (LPCWSTR)W(subkey).c_str());
                                     }
                                     return true;  // what is already gone needs no deleting
                                 }});
                continue;
            }
            // The value's bytes, by its type.
            DWORD type = REG_SZ;
            std::vector<BYTE> data;
            auto text = [&](const std::string& s) {
                std::u16string w = W(s);
                const BYTE* p = reinterpret_cast<const BYTE*>(w.c_str());
                data.insert(data.end(), p, p + (w.size() + 1) * 2);
            };
            const unsigned long kind = flags & kTypeMask;
            bool hasValue = f.size() > 4;
            if (kind == kTypeSz || kind == kTypeExpandSz) {
                type = kind == kTypeSz ? REG_SZ : REG_EXPAND_SZ;
                text(hasValue ? f[4] : std::string());
            } else if (kind == kTypeMultiSz) {
                type = REG_MULTI_SZ;
                for (size_t i = 4; i < f.size(); ++i) text(f[i]);
                data.push_back(0);
                data.push_back(0);
            } else if (kind == kTypeDword) {
                type = REG_DWORD;
                std::optional<unsigned long> v = hasValue ? number(f[4]) : std::optional<unsigned long>(0);
                if (!v) return fail(error, at + "\"" + f[4] + "\" is no number for a REG_DWORD");
                DWORD d = static_cast<DWORD>(*v);
                data.assign(reinterpret_cast<BYTE*>(&d), reinterpret_cast<BYTE*>(&d) + 4);
            } else if (kind == kTypeBinary || kind == kTypeNone) {
                type = kind == kTypeBinary ? REG_BINARY : REG_NONE;
                for (size_t i = 4; i < f.size(); ++i) {
                    char* end = nullptr;
                    unsigned long b = std::strtoul(f[i].c_str(), &end, 16);
                    if (f[i].empty() || *end || b > 0xFF) return fail(error, at + "\"" + f[i] + "\" is no byte");
                    data.push_back(static_cast<BYTE>(b));
                }
            } else {
                return fail(error, at + "value type flags " + f[3] + " are not supported");
            }
            const bool keyOnly = (flags & kKeyOnly) || (name.empty() && !hasValue);
            const bool noClobber = (flags & kNoClobber) != 0;
            steps.push_back({"set " + shown, [r, subkey, name, type, data, keyOnly, noClobber, shown](std::string& e) {
                                 HKEY k = nullptr;
                                 LONG rc = RegCreateKeyExW(r.key, (LPCWSTR)W(subkey).c_str(), 0, nullptr, 0,
                                                           KEY_ALL_ACCESS, nullptr, &k, nullptr);
                                 if (rc != 0) {
                                     e = "cannot create " + shown + " (error " + std::to_string(rc) + ")";
                                     return false;
                                 }
                                 if (!keyOnly) {
                                     std::u16string n = W(name);
                                     if (!noClobber ||
                                         RegQueryValueExW(k, (LPCWSTR)n.c_str(), nullptr, nullptr, nullptr, nullptr) != 0)
                                         rc = RegSetValueExW(k, (LPCWSTR)n.c_str(), 0, type, data.data(),
                                                             static_cast<DWORD>(data.size()));
                                 }
                                 RegCloseKey(k);
                                 if (rc != 0) e = "cannot set " + shown + " (error " + std::to_string(rc) + ")";
                                 return rc == 0;
                             }});
        }
        return true;
    }

    struct ServiceSettings {
        std::string name, display, description, binary, group, startName;
        std::vector<std::string> dependencies;
        DWORD type = 0, start = 0, errorControl = 0;
    };

    bool planAddService(const tw::inf::Line& line, std::vector<Step>& steps, std::string& error)
    {
        const std::string at = "line " + std::to_string(line.number) + ": ";
        ServiceSettings s;
        std::string sectionName;
        if (!field(line, 0, s.name, error) || !field(line, 2, sectionName, error)) return false;
        if (s.name.empty()) return fail(error, at + "AddService without a service name");
        if (sectionName.empty()) return fail(error, at + "AddService without its service-install section");
        const tw::inf::Section* section = needSection(sectionName, line, error);
        if (!section) return false;
        bool haveType = false, haveStart = false, haveError = false;
        std::vector<std::tuple<bool, std::string, const tw::inf::Line*>> regLists;  // add?, section, where named
        for (const tw::inf::Line& l : section->lines) {
            if (!l.hasKey) continue;
            const std::string key = tw::foldAscii(l.key);
            std::string v;
            if (!field(l, 0, v, error)) return false;
            const std::string lat = "line " + std::to_string(l.number) + ": ";
            auto num = [&](DWORD& out, bool& have) {
                std::optional<unsigned long> n = number(v);
                if (!n) return fail(error, lat + l.key + " \"" + v + "\" is no number");
                out = static_cast<DWORD>(*n);
                have = true;
                return true;
            };
            if (key == "displayname") s.display = v;
            else if (key == "description") s.description = v;
            else if (key == "servicebinary") s.binary = v;
            else if (key == "loadordergroup") s.group = v;
            else if (key == "startname") s.startName = v;
            else if (key == "servicetype") { if (!num(s.type, haveType)) return false; }
            else if (key == "starttype") { if (!num(s.start, haveStart)) return false; }
            else if (key == "errorcontrol") { if (!num(s.errorControl, haveError)) return false; }
            else if (key == "dependencies") {
                for (size_t i = 0; i < l.fields.size(); ++i) {
                    std::string d;
                    if (!field(l, i, d, error)) return false;
                    if (!d.empty()) s.dependencies.push_back(d);
                }
            } else if (key == "addreg" || key == "delreg") {
                for (const std::string& f : l.fields) regLists.emplace_back(key == "addreg", f, &l);
            } else {
                Log(infName_ + ": [" + section->name + "] line " + std::to_string(l.number) + ": " + l.key +
                    " is not supported here, skipped");
            }
        }
        if (!haveType) return fail(error, "[" + section->name + "] has no ServiceType");
        if (!haveStart) return fail(error, "[" + section->name + "] has no StartType");
        if (!haveError) return fail(error, "[" + section->name + "] has no ErrorControl");
        if (s.binary.empty()) return fail(error, "[" + section->name + "] has no ServiceBinary");

        steps.push_back({"add service " + s.name, [s](std::string& e) { return AddService(s, e); }});
        const RegRoot hkr{HKEY_LOCAL_MACHINE, kServicesKey + s.name};
        for (const auto& [add, list, from] : regLists)
            if (!planRegistry(add, list, *from, hkr, steps, error)) return false;
        return true;
    }

    bool planDelService(const tw::inf::Line& line, std::vector<Step>& steps, std::string& error)
    {
        std::string name, flagText;
        if (!field(line, 0, name, error) || !field(line, 1, flagText, error)) return false;
        if (name.empty()) return fail(error, "line " + std::to_string(line.number) + ": DelService without a service name");
        unsigned long flags = 0;
        if (!flagText.empty()) {
            std::optional<unsigned long> f = number(flagText);
            if (!f) return fail(error, "line " + std::to_string(line.number) + ": bad flags " + flagText);
            flags = *f;
        }
        steps.push_back({"delete service " + name,
                         [name, flags](std::string& e) { return DelService(name, (flags & kStopService) != 0, e); }});
        return true;
    }

    static bool AddService(const ServiceSettings& s, std::string& error)
    {
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (!scm) {
            error = "cannot open the service control manager (error " + std::to_string(GetLastError()) + ")";
            return false;
        }
        std::u16string deps;
        for (const std::string& d : s.dependencies) deps += W(d) + u'\0';
        deps += u'\0';
        auto opt = [](const std::u16string& w) { return w.empty() ? nullptr : (LPCWSTR)w.c_str(); };
        const std::u16string name = W(s.name), display = W(s.display.empty() ? s.name : s.display),
                             binary = W(s.binary), group = W(s.group), account = W(s.startName);
        SC_HANDLE svc = CreateServiceW(scm, (LPCWSTR)name.c_str(), (LPCWSTR)display.c_str(), SERVICE_ALL_ACCESS, s.type,
                                       s.start, s.errorControl, (LPCWSTR)binary.c_str(), opt(group), nullptr,
                                       (LPCWSTR)deps.c_str(), opt(account), nullptr);
        DWORD rc = svc ? 0 : GetLastError();
        if (!svc && rc == ERROR_SERVICE_EXISTS) {
            // Installing again brings the registration up to the INF's settings.
            svc = OpenServiceW(scm, (LPCWSTR)name.c_str(), SERVICE_ALL_ACCESS);
            rc = svc && ChangeServiceConfigW(svc, s.type, s.start, s.errorControl, (LPCWSTR)binary.c_str(),
                                             (LPCWSTR)group.c_str(), nullptr, (LPCWSTR)deps.c_str(), opt(account),
                                             nullptr, (LPCWSTR)display.c_str())
                     ? 0
                     : GetLastError();
        }
        if (svc && rc == 0 && !s.description.empty()) {
            std::u16string d = W(s.description);
            SERVICE_DESCRIPTIONW description = {(LPWSTR)d.data()};
            ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &description);
        }
        if (svc) CloseServiceHandle(svc);
        CloseServiceHandle(scm);
        if (rc != 0) error = "cannot add the service " + s.name + " (error " + std::to_string(rc) + ")";
        return rc == 0;
    }

    static bool DelService(const std::string& name, bool stop, std::string& error)
    {
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (!scm) {
            error = "cannot open the service control manager (error " + std::to_string(GetLastError()) + ")";
            return false;
        }
        const std::u16string w = W(name);
        SC_HANDLE svc = OpenServiceW(scm, (LPCWSTR)w.c_str(), SERVICE_ALL_ACCESS);
        DWORD rc = 0;
        if (!svc) {
            rc = GetLastError();
            if (rc == ERROR_SERVICE_DOES_NOT_EXIST) {
                Log("the service " + name + " is not installed, nothing to delete");
                rc = 0;
            }
        } else {
            if (stop) {
                SERVICE_STATUS status = {};
                if (ControlService(svc, SERVICE_CONTROL_STOP, &status) || status.dwCurrentState == SERVICE_STOP_PENDING)
                    tw::scmWaitForStatus(svc, SERVICE_STOPPED, kStopWaitMs, &status);
            }
            if (!DeleteService(svc) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) rc = GetLastError();
            CloseServiceHandle(svc);
        }
        CloseServiceHandle(scm);
        if (rc != 0) error = "cannot delete the service " + name + " (error " + std::to_string(rc) + ")";
        return rc == 0;
    }

    const tw::inf::File& inf_;
    std::string infName_;
    std::string infFolder_;
};

// "SECTION MODE PATH": the path is the rest of the line, quotes allowed.
bool ParseCommandLine(const std::string& line, std::string& section, std::string& path, std::string& error)
{
    std::istringstream in(line);
    std::string mode;
    if (!(in >> section >> mode)) {
        error = "expected \"SECTION MODE INF\", got \"" + line + "\"";
        return false;
    }
    if (!number(mode)) {
        error = "the mode \"" + mode + "\" is no number";
        return false;
    }
    std::getline(in, path);
    size_t a = path.find_first_not_of(" \t");
    path = a == std::string::npos ? std::string() : path.substr(a);
    while (!path.empty() && (path.back() == ' ' || path.back() == '\t')) path.pop_back();
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
    if (path.empty()) {
        error = "no INF file named after the mode";
        return false;
    }
    return true;
}

DWORD Run(const std::string& commandLine)
{
    std::string section, path, error;
    if (!ParseCommandLine(commandLine, section, path, error)) {
        Log("InstallHinfSection: " + error);
        return kBadCommandLine;
    }
    std::optional<std::u16string> full = tw::fullDosPath(W(path));
    std::optional<std::string> host = full ? tw::dosToHost(*full) : std::nullopt;
    std::ifstream in(host ? *host : std::string(), std::ios::binary);
    if (!host || !in) {
        Log("InstallHinfSection: cannot read the INF file " + path);
        return kNoInf;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string dos = tw::narrow(*full);
    const size_t slash = dos.find_last_of('\\');
    const std::string name = slash == std::string::npos ? dos : dos.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? std::string(".") : dos.substr(0, slash);

    std::optional<tw::inf::File> inf = tw::inf::File::parse(bytes.str(), error);
    if (!inf) {
        Log(name + ": " + error + "; nothing was changed");
        return kBadInf;
    }
    std::vector<Step> steps;
    Planner planner(*inf, name, folder);
    if (!planner.plan(section, steps, error)) {
        Log(name + ": [" + section + "] " + error + "; nothing was changed");
        return kBadInf;
    }
    for (Step& s : steps) {
        if (!s.run(error)) {
            Log(name + ": [" + section + "] " + error);
            return kStepFailed;
        }
        Log(name + ": [" + section + "] " + s.what);
    }
    Log(name + ": [" + section + "] done");
    return 0;
}

}  // namespace

VOID WINAPI InstallHinfSectionW(HWND, HINSTANCE, LPCWSTR CommandLine, INT)
{
    DWORD rc = Run(CommandLine ? tw::narrow(reinterpret_cast<const char16_t*>(CommandLine)) : std::string());
    tw::setLastError(rc);
}
