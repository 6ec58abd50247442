// The writers registered on the machine and their metadata objects.
//
// HKLM\SYSTEM\CurrentControlSet\Services\VSS\Writers\<writer>:
//   Name (REG_SZ, else the key's name), WriterId and InstanceId (REG_SZ GUIDs;
//   the instance defaults to the writer id), Usage and Source (REG_DWORD),
//   Components\<component>: Name (else the key's name), LogicalPath, Caption
//   (REG_SZ), Type (REG_DWORD, 1 database, 2 file group), Selectable
//   (REG_DWORD), Files, Databases, LogFiles (REG_MULTI_SZ of "folder\filespec").
// Writers and components come in the order of their key names, numbers by value.
#include <windows.h>

#include <algorithm>

#include "vss_internal.h"

namespace tw::vss {
namespace {

// Lists the names of the direct subkeys, sorted so that the result does not depend on the
// registry's enumeration order, except between names that count as the same number.
std::vector<std::u16string> subkeys(HKEY key)
{
    std::vector<std::u16string> out;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        // In and out: the call takes the buffer size with the terminator and gives back the length
        // without it, so it must be set anew for each key.
        DWORD len = 256;
        if (RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        out.emplace_back(name, len);
    }
    // Gives the value of an all-digit name, or -1 for any other. The limit of nine digits keeps
    // the result at 999999999 or less, which fits even a 32-bit long; a longer run of digits is
    // ordered as text.
    auto number = [](const std::u16string& s) {
        bool digits = !s.empty() && s.size() < 10 &&
                      std::all_of(s.begin(), s.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
        long v = -1;
        if (digits) {
            v = 0;
            for (char16_t c : s) v = v * 10 + (c - u'0');
        }
        return v;
    };
    // Numbered names come first, by value, then the others by code unit: "2", "10", "abc". Plain
    // text order would put "10" before "2". Names of equal value, such as "1" and "01", keep their
    // enumeration order because the sort is stable.
    std::stable_sort(out.begin(), out.end(), [&](const std::u16string& a, const std::u16string& b) {
        long na = number(a), nb = number(b);
        if (na >= 0 && nb >= 0) return na < nb;
        if ((na >= 0) != (nb >= 0)) return na >= 0;
        return a < b;
    });
    return out;
}

// Reads a value in two calls, first for its size and then for its data. When the value is missing,
// the result is empty and `type` is not a usable type unless the caller set it to 0 beforehand,
// which text and files both do.
std::vector<char16_t> rawValue(HKEY key, const WCHAR* name, DWORD& type)
{
    DWORD bytes = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS) return {};
    // The spare units cover the division's rounding: a value of 5 bytes gets 4 units, or 8 bytes,
    // so the second call has room for all it was promised. The resize afterwards drops the padding
    // and any odd last byte.
    std::vector<char16_t> buf(bytes / sizeof(char16_t) + 2, 0);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &bytes) != ERROR_SUCCESS)
        return {};
    buf.resize(bytes / sizeof(char16_t));
    return buf;
}

// The fallback serves a missing value or one that is not a string. An empty string that is present
// stays empty and does not bring the fallback back. REG_EXPAND_SZ text is returned as stored, with
// its variables unexpanded.
std::u16string text(HKEY key, const WCHAR* name, const std::u16string& fallback = {})
{
    DWORD type = 0;
    auto raw = rawValue(key, name, type);
    if (type != REG_SZ && type != REG_EXPAND_SZ) return fallback;
    std::u16string s(raw.begin(), raw.end());
    while (!s.empty() && s.back() == 0) s.pop_back();
    return s;
}

// Only a REG_DWORD counts. A value larger than four bytes makes the query fail, so it too ends in
// the fallback.
DWORD number(HKEY key, const WCHAR* name, DWORD fallback)
{
    DWORD v = 0, type = 0, size = sizeof v;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
        return fallback;
    return v;
}

// Splits a REG_MULTI_SZ at its NULs. Empty strings are skipped, so the extra NUL that closes the
// list adds no entry; a missing value or another type gives an empty list.
std::vector<FileDesc> files(HKEY key, const WCHAR* name)
{
    DWORD type = 0;
    auto raw = rawValue(key, name, type);
    std::vector<FileDesc> out;
    if (type != REG_MULTI_SZ) return out;
    std::u16string cur;
    for (char16_t c : raw) {
        if (c != 0) {
            cur.push_back(c);
            continue;
        }
        if (cur.empty()) continue;
        // The last backslash divides folder from pattern: "C:\data\*.mdf" gives the path "C:\data"
        // and the filespec "*.mdf". Without a backslash the whole entry is the filespec and the
        // path stays empty.
        size_t cut = cur.find_last_of(u'\\');
        FileDesc f;
        f.path = cut == std::u16string::npos ? std::u16string() : cur.substr(0, cut);
        f.filespec = cut == std::u16string::npos ? cur : cur.substr(cut + 1);
        out.push_back(f);
        cur.clear();
    }
    return out;
}

// Passes the length explicitly, so embedded NULs survive. The new string belongs to whoever
// receives it and is released with SysFreeString.
BSTR bstr(const std::u16string& s) { return SysAllocStringLen(s.data(), static_cast<UINT>(s.size())); }

// Holds its own copy of the description, so it stays usable after the component that handed it out
// is gone.
class FileDescription : public Counted<IVssWMFiledesc> {
public:
    explicit FileDescription(FileDesc f) : f_(std::move(f)) {}
    HRESULT STDMETHODCALLTYPE GetPath(BSTR* p) override { return out(p, f_.path); }
    HRESULT STDMETHODCALLTYPE GetFilespec(BSTR* p) override { return out(p, f_.filespec); }
    HRESULT STDMETHODCALLTYPE GetRecursive(bool* r) override
    {
        if (!r) return E_POINTER;
        *r = f_.recursive;
        return S_OK;
    }

private:
    // Every call allocates a fresh string for the caller to free; the stored text is never lent
    // out.
    static HRESULT out(BSTR* p, const std::u16string& s)
    {
        if (!p) return E_POINTER;
        *p = bstr(s);
        return S_OK;
    }
    FileDesc f_;
};

// Serves one component from its own copy of the description. Information goes out as an allocated
// structure, and each file entry as a new object made by pick.
class Component : public Counted<IVssWMComponent> {
public:
    explicit Component(ComponentDesc c) : c_(std::move(c)) {}
    HRESULT STDMETHODCALLTYPE GetComponentInfo(PVSSCOMPONENTINFO* ppInfo) override
    {
        if (!ppInfo) return E_POINTER;
        // The structure and its strings pass to the caller, who gives them back through
        // FreeComponentInfo. The braces zero any field not set below.
        auto* info = new VSS_COMPONENTINFO{};
        info->type = c_.type;
        // An absent logical path or caption is reported as a null BSTR rather than an empty one.
        // The component name is always allocated, even when empty.
        info->bstrLogicalPath = c_.logicalPath.empty() ? nullptr : bstr(c_.logicalPath);
        info->bstrComponentName = bstr(c_.name);
        info->bstrCaption = c_.caption.empty() ? nullptr : bstr(c_.caption);
        info->bSelectable = c_.selectable;
        info->cFileCount = static_cast<UINT>(c_.files.size());
        info->cDatabases = static_cast<UINT>(c_.databases.size());
        info->cLogFiles = static_cast<UINT>(c_.logFiles.size());
        *ppInfo = info;
        return S_OK;
    }
    // Must mirror GetComponentInfo: the strings go first, since their pointers live in the
    // structure, then the structure with delete to match its new. SysFreeString accepts the null
    // path and caption.
    HRESULT STDMETHODCALLTYPE FreeComponentInfo(PVSSCOMPONENTINFO pInfo) override
    {
        if (!pInfo) return S_OK;
        SysFreeString(pInfo->bstrLogicalPath);
        SysFreeString(pInfo->bstrComponentName);
        SysFreeString(pInfo->bstrCaption);
        delete pInfo;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetFile(UINT i, IVssWMFiledesc** pp) override { return pick(c_.files, i, pp); }
    HRESULT STDMETHODCALLTYPE GetDatabaseFile(UINT i, IVssWMFiledesc** pp) override
    {
        return pick(c_.databases, i, pp);
    }
    HRESULT STDMETHODCALLTYPE GetDatabaseLogFile(UINT i, IVssWMFiledesc** pp) override
    {
        return pick(c_.logFiles, i, pp);
    }

private:
    // Shared by the three file lists. The output is cleared before the range check, so an index
    // past the end leaves the caller a null pointer along with E_INVALIDARG.
    static HRESULT pick(const std::vector<FileDesc>& list, UINT i, IVssWMFiledesc** pp)
    {
        if (!pp) return E_POINTER;
        *pp = nullptr;
        if (i >= list.size()) return E_INVALIDARG;
        *pp = new FileDescription(list[i]);
        return S_OK;
    }
    ComponentDesc c_;
};

// The top of the metadata tree: it owns a copy of the whole description and makes a new Component
// on each request, so asking twice for an index gives two separate objects.
class WriterMetadata : public Counted<IVssExamineWriterMetadata> {
public:
    explicit WriterMetadata(WriterDesc w) : w_(std::move(w)) {}
    HRESULT STDMETHODCALLTYPE GetIdentity(VSS_ID* pidInstance, VSS_ID* pidWriter, BSTR* pbstrWriterName,
                                          VSS_USAGE_TYPE* pUsage, VSS_SOURCE_TYPE* pSource) override
    {
        // All five outputs are required, and they are checked before anything is written or
        // allocated, so E_POINTER leaves no string to free.
        if (!pidInstance || !pidWriter || !pbstrWriterName || !pUsage || !pSource) return E_POINTER;
        *pidInstance = w_.instanceId;
        *pidWriter = w_.writerId;
        *pbstrWriterName = bstr(w_.name);
        *pUsage = w_.usage;
        *pSource = w_.source;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetFileCounts(UINT* pcIncludeFiles, UINT* pcExcludeFiles, UINT* pcComponents) override
    {
        if (!pcIncludeFiles || !pcExcludeFiles || !pcComponents) return E_POINTER;
        *pcIncludeFiles = 0;
        *pcExcludeFiles = 0;
        *pcComponents = static_cast<UINT>(w_.components.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetComponent(UINT i, IVssWMComponent** pp) override
    {
        if (!pp) return E_POINTER;
        *pp = nullptr;
        if (i >= w_.components.size()) return E_INVALIDARG;
        *pp = new Component(w_.components[i]);
        return S_OK;
    }

private:
    WriterDesc w_;
};

}  // namespace

// Builds the full list from the registry in one pass. A missing Writers key gives an empty list,
// and a writer or component whose key cannot be opened is skipped without disturbing the rest.
std::vector<WriterDesc> readWriters()
{
    std::vector<WriterDesc> out;
    HKEY root = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("SYSTEM\\CurrentControlSet\\Services\\VSS\\Writers"), 0, KEY_READ,
                      &root) != ERROR_SUCCESS)
        return out;
    for (const std::u16string& wname : subkeys(root)) {
        HKEY wk = nullptr;
        if (RegOpenKeyExW(root, wname.c_str(), 0, KEY_READ, &wk) != ERROR_SUCCESS) continue;
        WriterDesc w;
        w.name = text(wk, TEXT("Name"), wname);
        // A writer without a valid id is not a writer.
        if (!parseGuid(text(wk, TEXT("WriterId")), w.writerId)) {
            RegCloseKey(wk);
            continue;
        }
        // Works for a missing InstanceId as well as a malformed one: text then returns an empty
        // string, which parseGuid rejects for its length.
        if (!parseGuid(text(wk, TEXT("InstanceId")), w.instanceId)) w.instanceId = w.writerId;
        w.usage = static_cast<VSS_USAGE_TYPE>(number(wk, TEXT("Usage"), VSS_UT_USERDATA));
        w.source = static_cast<VSS_SOURCE_TYPE>(number(wk, TEXT("Source"), VSS_ST_OTHER));
        HKEY ck = nullptr;
        // Components are optional; a writer without this key is still listed, with none.
        if (RegOpenKeyExW(wk, TEXT("Components"), 0, KEY_READ, &ck) == ERROR_SUCCESS) {
            for (const std::u16string& cname : subkeys(ck)) {
                HKEY one = nullptr;
                if (RegOpenKeyExW(ck, cname.c_str(), 0, KEY_READ, &one) != ERROR_SUCCESS) continue;
                ComponentDesc c;
                c.name = text(one, TEXT("Name"), cname);
                c.logicalPath = text(one, TEXT("LogicalPath"));
                c.caption = text(one, TEXT("Caption"));
                // Any stored type other than the database value, unknown numbers included, is
                // treated as a file group.
                c.type = number(one, TEXT("Type"), VSS_CT_FILEGROUP) == VSS_CT_DATABASE ? VSS_CT_DATABASE
                                                                                         : VSS_CT_FILEGROUP;
                c.selectable = number(one, TEXT("Selectable"), 0) != 0;
                c.files = files(one, TEXT("Files"));
                c.databases = files(one, TEXT("Databases"));
                c.logFiles = files(one, TEXT("LogFiles"));
                w.components.push_back(std::move(c));
                RegCloseKey(one);
            }
            RegCloseKey(ck);
        }
        RegCloseKey(wk);
        out.push_back(std::move(w));
    }
    RegCloseKey(root);
    return out;
}

// The object copies `w`, so the caller's description need not outlive it.
IVssExamineWriterMetadata* makeWriterMetadata(const WriterDesc& w) { return new WriterMetadata(w); }

}  // namespace tw::vss
