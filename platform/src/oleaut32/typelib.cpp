// Type libraries: loading the layer's description of one from a library's
// "TYPELIB" resource (or from a file), and writing or removing its
// registration. The description is text, one line per item:
//
//   library   {guid} <major>.<minor> <lcid, hex> <flags> <name> "<help string>"
//   interface {iid} dispatch|dual|custom <name> "<help string>"
//   coclass   {clsid} <name> "<help string>"
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libloaderapi.h"
#include "objbase.h"
#include "oleauto.h"
#include "tw/hostimports.h"
#include "tw/paths.h"
#include "tw/text.h"
#include "winbase.h"
#include "winreg.h"
#include "winuser.h"

namespace {

// Parses a line-based text into a TypeLib object and mirrors it into the TypeLib and Interface
// keys of the registry. LoadTypeLibEx reads the text, parses it and, on request, registers it.
// Registering and unregistering build the same key paths, so the two must change together.
// Unregistering reads the stored path back and loads the library again to learn which interface
// keys to remove. One flag, which a host program's answer can override, moves all of this from
// HKEY_CLASSES_ROOT to the user's own tree.
struct TypeEntry {
    TYPEKIND kind;
    GUID guid;
    std::u16string name, doc;
};

// This copy's own flag. Readers go through perUserInEffect, as the host's answer takes precedence
// over it.
std::atomic<bool> perUser{false};

// The flag is the program's, also in a library's copy of the layer.
BOOL WINAPI perUserTypeLibs() { return perUser ? TRUE : FALSE; }
typedef BOOL(WINAPI* PerUserFn)();
// Exists for the side effect of its initialiser, which offers the function under its name during
// static initialisation; the comma expression merely supplies a value to store.
[[maybe_unused]] const bool offered =
    (tw::offerImport("twPerUserTypeLibs", reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&perUserTypeLibs))), true);

bool perUserInEffect()
{
    if (auto host = tw::hostImportAs<PerUserFn>("twPerUserTypeLibs")) return host();
    return perUser;
}

// Splits at blanks, tabs and carriage returns, so files with CRLF line ends work. A quoted part
// becomes one token without its quotes, and an empty pair still yields an empty token. For
// example, coclass {clsid} Name "Some help" gives 4 tokens, the count parse expects.
std::vector<std::string> split(const std::string& line)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
            ++i;
        } else if (line[i] == '"') {
            size_t end = line.find('"', i + 1);
            // An unclosed quote runs to the end of the line; i then passes line.size() and the
            // loop ends.
            if (end == std::string::npos) end = line.size();
            out.push_back(line.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            size_t end = line.find_first_of(" \t\r", i);
            if (end == std::string::npos) end = line.size();
            out.push_back(line.substr(i, end - i));
            i = end;
        }
    }
    return out;
}

// Returns false for malformed text and leaves g unchanged.
bool guidOf(const std::string& text, GUID& g) { return SUCCEEDED(IIDFromString(tw::widen(text).c_str(), &g)); }

// Holds one parsed description. The registration code reads the public fields directly, because
// the type information interfaces that would give it names and GUIDs are not implemented here.
class TypeLib final : public ITypeLib {
public:
    TLIBATTR attr{};
    std::u16string name, doc;
    std::vector<TypeEntry> types;

    // Succeeds only if a library line was seen and each other line is blank, a # comment or a
    // known item with its exact token count. The order of the lines does not matter. After a
    // failure the object may be partly filled, so the caller drops it.
    bool parse(const std::string& text)
    {
        std::istringstream in(text);
        std::string line;
        bool library = false;
        while (std::getline(in, line)) {
            std::vector<std::string> t = split(line);
            if (t.empty() || t[0][0] == '#') continue;
            if (t[0] == "library" && t.size() == 7) {
                unsigned major = 0, minor = 0;
                // Version parts are read as decimal, although the registry keys write them in hex.
                if (!guidOf(t[1], attr.guid) || std::sscanf(t[2].c_str(), "%u.%u", &major, &minor) != 2) return false;
                attr.wMajorVerNum = WORD(major);
                attr.wMinorVerNum = WORD(minor);
                attr.lcid = LCID(std::stoul(t[3], nullptr, 16));
                // Flags are decimal here, unlike the locale just above.
                attr.wLibFlags = WORD(std::stoul(t[4]));
                attr.syskind = SYS_WIN64;
                name = tw::widen(t[5]);
                doc = tw::widen(t[6]);
                library = true;
            } else if (t[0] == "interface" && t.size() == 5) {
                // Only the word "custom" gives TKIND_INTERFACE; dispatch and dual both become
                // TKIND_DISPATCH, the kind whose interfaces are registered.
                TypeEntry e{t[2] == "custom" ? TKIND_INTERFACE : TKIND_DISPATCH, {}, tw::widen(t[3]), tw::widen(t[4])};
                if (!guidOf(t[1], e.guid)) return false;
                types.push_back(e);
            } else if (t[0] == "coclass" && t.size() == 4) {
                TypeEntry e{TKIND_COCLASS, {}, tw::widen(t[2]), tw::widen(t[3])};
                if (!guidOf(t[1], e.guid)) return false;
                types.push_back(e);
            } else {
                return false;
            }
        }
        return library;
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_ITypeLib) {
            *ppv = static_cast<ITypeLib*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override
    {
        // The count is kept in a local because refs_ is gone once the object is deleted.
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    STDMETHODIMP_(UINT) GetTypeInfoCount() override { return UINT(types.size()); }
    STDMETHODIMP GetTypeInfo(UINT, ITypeInfo** pp) override
    {
        // The output is cleared even though the call fails, so the caller is not left with a stray
        // pointer.
        if (pp) *pp = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP GetTypeInfoType(UINT index, TYPEKIND* kind) override
    {
        if (!kind) return E_INVALIDARG;
        if (index >= types.size()) return TYPE_E_ELEMENTNOTFOUND;
        *kind = types[index].kind;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfoOfGuid(REFGUID, ITypeInfo** pp) override
    {
        if (pp) *pp = nullptr;
        return E_NOTIMPL;
    }
    // The caller gets its own copy and must hand it back through ReleaseTLibAttr, which matches
    // this new with a delete.
    STDMETHODIMP GetLibAttr(TLIBATTR** out) override
    {
        if (!out) return E_INVALIDARG;
        *out = new TLIBATTR(attr);
        return S_OK;
    }
    STDMETHODIMP GetTypeComp(ITypeComp** pp) override
    {
        if (pp) *pp = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP GetDocumentation(INT index, BSTR* outName, BSTR* outDoc, DWORD* helpContext, BSTR* helpFile) override
    {
        // Index -1 means the library itself. With 3 types the accepted range is -1 to 2.
        if (index < -1 || index >= INT(types.size())) return TYPE_E_ELEMENTNOTFOUND;
        const std::u16string& n = index < 0 ? name : types[size_t(index)].name;
        const std::u16string& d = index < 0 ? doc : types[size_t(index)].doc;
        // Each output is optional, and the caller frees the strings it asked for with
        // SysFreeString.
        if (outName) *outName = SysAllocString(n.c_str());
        if (outDoc) *outDoc = SysAllocString(d.c_str());
        if (helpContext) *helpContext = 0;
        if (helpFile) *helpFile = nullptr;
        return S_OK;
    }
    STDMETHODIMP IsName(LPOLESTR, ULONG, BOOL* found) override
    {
        if (found) *found = FALSE;
        return E_NOTIMPL;
    }
    STDMETHODIMP FindName(LPOLESTR, ULONG, ITypeInfo**, DISPID*, USHORT* found) override
    {
        if (found) *found = 0;
        return E_NOTIMPL;
    }
    STDMETHODIMP_(void) ReleaseTLibAttr(TLIBATTR* a) override { delete a; }

private:
    // Starts at 1: the creator holds the first reference and ends the object with Release.
    std::atomic<ULONG> refs_{1};
};

// The description text: a library's "TYPELIB" resource (number 1, or the
// number after a last backslash), else the file itself.
bool readDescription(const std::u16string& path, std::string& text)
{
    std::u16string file = path;
    WORD number = 1;
    size_t slash = path.find_last_of(u'\\');
    // A last part made only of digits is a resource number: C:\a\lib.dll\2 means resource 2 of
    // C:\a\lib.dll. A path that ends in a backslash is left whole.
    if (slash != std::u16string::npos && slash + 1 < path.size() &&
        path.find_first_not_of(u"0123456789", slash + 1) == std::u16string::npos) {
        number = WORD(std::stoul(tw::narrow(path.substr(slash + 1))));
        file = path.substr(0, slash);
    }
    // Opened as data, so none of the library's code runs. Once this succeeds there is no fallback
    // to plain text: a module without the resource is a failure.
    if (HMODULE m = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)) {
        HRSRC r = FindResourceW(m, MAKEINTRESOURCEW(number), u"TYPELIB");
        // The resource pointer refers to the mapped module, so the text is copied before
        // FreeLibrary.
        if (r) text.assign(static_cast<const char*>(LockResource(LoadResource(m, r))), SizeofResource(m, r));
        FreeLibrary(m);
        return r != nullptr;
    }
    std::optional<std::string> host = tw::dosToHost(file);
    std::ifstream in(host ? *host : tw::narrow(file), std::ios::binary);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

std::u16string guidText(REFGUID g)
{
    WCHAR buf[40];
    StringFromGUID2(g, buf, 40);
    return buf;
}

std::u16string hex(unsigned v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", v);
    return tw::widen(buf);
}

// Registry version keys are in hex: version 1.10 becomes "1.a".
std::u16string versionText(WORD major, WORD minor) { return hex(major) + u"." + hex(minor); }

const char16_t* platformName(SYSKIND k)
{
    switch (k) {
    case SYS_WIN16: return u"win16";
    case SYS_WIN32: return u"win32";
    case SYS_MAC: return u"mac";
    default: return u"win64";
    }
}

struct Classes {
    HKEY root;
    std::u16string prefix;  // "" under HKCR, "Software\Classes\" under HKCU
};

// Either the caller's request or the process-wide setting selects the user's tree; neither can
// undo the other.
Classes classesRoot(bool forUser)
{
    return forUser || perUserInEffect() ? Classes{HKEY_CURRENT_USER, u"Software\\Classes\\"} : Classes{HKEY_CLASSES_ROOT, u""};
}

// Creates the key if needed and writes one text value; a null name means the key's default value.
bool setValue(const Classes& c, const std::u16string& path, const char16_t* name, const std::u16string& value)
{
    HKEY key = nullptr;
    std::u16string full = c.prefix + path;
    if (RegCreateKeyExW(c.root, full.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    // The size is in bytes and includes the terminator: "1.0" is written as 8 bytes.
    LSTATUS rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                DWORD((value.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

// A key that cannot be opened counts as having no subkeys. Asking for index 0 is enough to tell.
bool hasSubkeys(const Classes& c, const std::u16string& path)
{
    HKEY key = nullptr;
    std::u16string full = c.prefix + path;
    if (RegOpenKeyExW(c.root, full.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    WCHAR name[256];
    DWORD len = 256;
    bool any = RegEnumKeyExW(key, 0, name, &len, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(key);
    return any;
}

// Results are ignored, so removing a key that does not exist is not an error.
void removeTree(const Classes& c, const std::u16string& path)
{
    std::u16string full = c.prefix + path;
    RegDeleteTreeW(c.root, full.c_str());
    RegDeleteKeyW(c.root, full.c_str());
}

// The proxy of automation interfaces: calls through IDispatch need no other.
const char16_t kAutomationProxy[] = u"{00020424-0000-0000-C000-000000000046}";

// Writes the version key with its title, FLAGS, HELPDIR and the path under locale and platform,
// then one Interface key per dispatch interface. Writing stops at the first failure, and what was
// written before it stays.
HRESULT registerLib(ITypeLib* tl, LPCOLESTR fullPath, LPCOLESTR helpDir, bool forUser)
{
    if (!tl || !fullPath) return E_INVALIDARG;
    TLIBATTR* attr = nullptr;
    HRESULT hr = tl->GetLibAttr(&attr);
    if (FAILED(hr)) return hr;
    const Classes c = classesRoot(forUser);
    BSTR libDoc = nullptr, libName = nullptr;
    tl->GetDocumentation(-1, &libName, &libDoc, nullptr, nullptr);
    // The title is the help string, or the library's name when that is empty.
    std::u16string title = libDoc && *libDoc ? libDoc : (libName ? libName : u"");
    std::u16string path = fullPath;
    // Without a help directory the library's own folder is used: C:\lib\x.tlb gives C:\lib\, and
    // the next line drops the last backslash. A path with no backslash gives an empty folder.
    std::u16string dir = helpDir ? std::u16string(helpDir) : path.substr(0, path.find_last_of(u'\\') + 1);
    if (dir.size() > 3 && dir.back() == u'\\') dir.pop_back();
    const std::u16string libKey = u"TypeLib\\" + guidText(attr->guid);
    const std::u16string verKey = libKey + u"\\" + versionText(attr->wMajorVerNum, attr->wMinorVerNum);
    bool ok = setValue(c, verKey, nullptr, title) && setValue(c, verKey + u"\\FLAGS", nullptr, hex(attr->wLibFlags)) &&
              setValue(c, verKey + u"\\HELPDIR", nullptr, dir) &&
              setValue(c, verKey + u"\\" + hex(attr->lcid) + u"\\" + platformName(attr->syskind), nullptr, path);
    for (UINT i = 0; ok && i < tl->GetTypeInfoCount(); ++i) {
        TYPEKIND kind;
        if (FAILED(tl->GetTypeInfoType(i, &kind)) || kind != TKIND_DISPATCH) continue;
        // The cast relies on tl being a TypeLib, the class that LoadTypeLibEx creates.
        auto* lib = static_cast<TypeLib*>(tl);
        const std::u16string key = u"Interface\\" + guidText(lib->types[i].guid);
        ok = setValue(c, key, nullptr, lib->types[i].name) && setValue(c, key + u"\\ProxyStubClsid32", nullptr, kAutomationProxy) &&
             setValue(c, key + u"\\ProxyStubClsid", nullptr, kAutomationProxy) &&
             setValue(c, key + u"\\TypeLib", nullptr, guidText(attr->guid)) &&
             setValue(c, key + u"\\TypeLib", u"Version", versionText(attr->wMajorVerNum, attr->wMinorVerNum));
    }
    // Reached on success and failure alike, since errors after GetLibAttr only clear ok; an early
    // return above would leak these.
    SysFreeString(libDoc);
    SysFreeString(libName);
    tl->ReleaseTLibAttr(attr);
    return ok ? S_OK : TYPE_E_REGISTRYACCESS;
}

// Removes from the inside out: interfaces, platform, locale, version, library. Each outer key goes
// only when nothing else needs it.
HRESULT unregisterLib(REFGUID libId, WORD major, WORD minor, LCID lcid, SYSKIND syskind, bool forUser)
{
    const Classes c = classesRoot(forUser);
    const std::u16string libKey = u"TypeLib\\" + guidText(libId);
    const std::u16string verKey = libKey + u"\\" + versionText(major, minor);
    const std::u16string platformKey = verKey + u"\\" + hex(lcid) + u"\\" + platformName(syskind);
    HKEY key = nullptr;
    std::u16string full = c.prefix + platformKey;
    // An absent platform key means this library is not registered, and nothing is changed.
    if (RegOpenKeyExW(c.root, full.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return TYPE_E_REGISTRYACCESS;
    WCHAR path[1024] = {};
    DWORD size = sizeof path - sizeof(WCHAR);
    RegQueryValueExW(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(path), &size);
    RegCloseKey(key);

    // The interfaces the library described go with it.
    ITypeLib* tl = nullptr;
    // The path has to be read before its key is deleted. REGKIND_NONE keeps this load from
    // registering the library again. If the load fails, the interface keys stay but the library's
    // own keys are still removed.
    if (path[0] && SUCCEEDED(LoadTypeLibEx(path, REGKIND_NONE, &tl))) {
        auto* lib = static_cast<TypeLib*>(tl);
        for (const TypeEntry& e : lib->types)
            if (e.kind == TKIND_DISPATCH) removeTree(c, u"Interface\\" + guidText(e.guid));
        tl->Release();
    }
    removeTree(c, platformKey);
    const std::u16string lcidKey = verKey + u"\\" + hex(lcid);
    // Another platform registered under the same locale keeps the locale key.
    if (!hasSubkeys(c, lcidKey)) removeTree(c, lcidKey);
    // Only FLAGS and HELPDIR left: the version is gone.
    bool otherLocales = false;
    {
        HKEY v = nullptr;
        std::u16string vfull = c.prefix + verKey;
        if (RegOpenKeyExW(c.root, vfull.c_str(), 0, KEY_READ, &v) == ERROR_SUCCESS) {
            for (DWORD i = 0;; ++i) {
                WCHAR name[256];
                DWORD len = 256;
                if (RegEnumKeyExW(v, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
                // A subkey other than these two is taken for a locale that is still registered.
                if (!tw::equalsNoCase(name, u"FLAGS") && !tw::equalsNoCase(name, u"HELPDIR")) otherLocales = true;
            }
            RegCloseKey(v);
        }
    }
    if (!otherLocales) removeTree(c, verKey);
    // The library key stays while another version is registered under it.
    if (!hasSubkeys(c, libKey)) removeTree(c, libKey);
    return S_OK;
}

}  // namespace

HRESULT WINAPI LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib)
{
    if (!szFile || !pptlib) return E_INVALIDARG;
    *pptlib = nullptr;
    std::string text;
    if (!readDescription(szFile, text)) return TYPE_E_CANTLOADLIBRARY;
    auto* lib = new TypeLib;
    if (!lib->parse(text)) {
        // Drops the creator's only reference, which deletes the object; *pptlib stays null.
        lib->Release();
        return TYPE_E_CANTLOADLIBRARY;
    }
    if (regkind == REGKIND_REGISTER) {
        // The path is stored as given, with a resource number if there is one, so that
        // unregistering can load the same description again.
        HRESULT hr = RegisterTypeLib(lib, szFile, nullptr);
        if (FAILED(hr)) {
            lib->Release();
            return hr;
        }
    }
    *pptlib = lib;
    return S_OK;
}

HRESULT WINAPI RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir)
{
    return registerLib(ptlib, szFullPath, szHelpDir, false);
}

HRESULT WINAPI UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind)
{
    return unregisterLib(libID, wVerMajor, wVerMinor, lcid, syskind, false);
}

// One-way: nothing here turns the flag off again.
void WINAPI OaEnablePerUserTLibRegistration() { perUser = true; }
