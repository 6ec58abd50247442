#include "Filters.h"

#include <algorithm>

#include "Exceptions.h"
#include "Output.h"

CModifiedSinceCopyFilter::CModifiedSinceCopyFilter(const SYSTEMTIME& since, bool skipDenied) : skipDenied_(skipDenied)
{
    if (!SystemTimeToFileTime(&since, &since_))
        throw CTWMoveException(Fmt(TEXT("SystemTimeToFileTime failed with error %s"), {ErrorText(GetLastError())}));
}

bool CModifiedSinceCopyFilter::AcceptFile(const WString& path)
{
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        if (err == ERROR_ACCESS_DENIED && skipDenied_) return false;
        throw CTWMoveException(Fmt(TEXT("Unable to open file %s exists. Error %s."), {path, ErrorText(err)}));
    }
    FILETIME written;
    if (!GetFileTime(f, nullptr, nullptr, &written)) {
        DWORD err = GetLastError();
        CloseHandle(f);
        if (err == ERROR_ACCESS_DENIED && skipDenied_) return false;
        throw CTWMoveException(Fmt(TEXT("Unable to retrieve file time from file %s. Error %s."), {path, ErrorText(err)}));
    }
    CloseHandle(f);
    return CompareFileTime(&since_, &written) < 0;
}

bool CFilespecCopyFilter::AcceptFile(const WString& path)
{
    if (filespecs_.empty()) return true;
    size_t cut = path.find_last_of('\\');
    WString name = cut == WString::npos ? path : path.substr(cut + 1);
    return std::any_of(filespecs_.begin(), filespecs_.end(), [&](const WString& spec) { return MatchFilespec(name, spec); });
}

bool MatchFilespec(const WString& name, const WString& spec)
{
    // "*.*" has two stars but is the usual "every file", so it is taken before the one-star rule.
    if (spec == TEXT("*") || spec == TEXT("*.*")) return true;
    size_t star = spec.find('*');
    if (star != WString::npos && spec.find('*', star + 1) != WString::npos)
        throw CTWMoveException(
            Fmt(TEXT("The pattern %s is illegal: only a single wildcard is supported."), {spec}));
    if (star == WString::npos) return EqualsNoCase(name, spec);
    WString prefix = spec.substr(0, star);
    WString suffix = spec.substr(star + 1);
    // The star stands for zero or more characters between the two ends, which
    // may not overlap: "a*a" does not match "a". A short name is held to the
    // suffix too, so "x" does not match "*.txt".
    if (name.size() < prefix.size() + suffix.size()) return false;
    return EqualsNoCase(name.substr(0, prefix.size()), prefix) &&
           EqualsNoCase(name.substr(name.size() - suffix.size()), suffix);
}
