// Security identifiers and descriptors: an owner and a DACL of allow
// entries, read from their text form and shown for files. On the host a DACL is a mode: entries for
// the System account and administrators (root) give the owner's bits, those
// for everyone, authenticated users and users give the group's and others'.
#include <aclapi.h>
#include <sddl.h>
#include <winbase.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "tw/errors.h"
#include "tw/object.h"
#include "tw/paths.h"
#include "tw/security.h"

namespace {

using Descriptor = tw::SecurityDescriptor;

// The block comes from LocalAlloc because callers free descriptors with LocalFree. That runs no
// destructor, so Descriptor must not gain members that own memory. Null means the allocation
// failed.
Descriptor* allocate()
{
    void* p = LocalAlloc(0, sizeof(Descriptor));
    return p ? new (p) Descriptor() : nullptr;
}

// One "(A;flags;rights;;;trustee)" entry into the two modes.
bool readEntry(const std::u16string& e, Descriptor& d)
{
    // "A;;FA;;;SY" splits into "A", "", "FA", "", "" and "SY".
    std::u16string parts[6];
    size_t at = 0;
    for (int i = 0; i < 6; ++i) {
        // The first five fields must end in a semicolon. The sixth takes the rest, so a surplus
        // semicolon lands in the trustee and is refused there.
        size_t semi = i < 5 ? e.find(u';', at) : e.size();
        if (semi == std::u16string::npos) return false;
        parts[i] = e.substr(at, semi - at);
        at = semi + 1;
    }
    if (parts[0] != u"A" || !parts[3].empty() || !parts[4].empty()) return false;
    mode_t folder = 0, file = 0;
    // Rights are two-letter codes run together, hence the even length. A hexadecimal mask fails
    // below, as "0x" matches no code.
    if (parts[2].empty() || parts[2].size() % 2) return false;
    for (size_t i = 0; i < parts[2].size(); i += 2) {
        std::u16string r = parts[2].substr(i, 2);
        // Reading a folder also needs the search bit, so read is 5 there but 4 for a file. Full
        // access gives a file no execute bit; that takes GX or FX. "GRGW" makes folder 5 | 2 = 7
        // and file 4 | 2 = 6.
        if (r == u"FA" || r == u"GA") folder |= 7, file |= 6;
        else if (r == u"GR" || r == u"FR") folder |= 5, file |= 4;
        else if (r == u"GW" || r == u"FW") folder |= 2, file |= 2;
        else if (r == u"GX" || r == u"FX") folder |= 1, file |= 1;
        else return false;
    }
    int shift;
    if (parts[5] == u"SY" || parts[5] == u"BA") shift = 6;
    else if (parts[5] == u"WD" || parts[5] == u"AU" || parts[5] == u"BU") shift = -1;
    else return false;
    // Bits are only ever added, so the order of entries does not matter. (A;;FA;;;SY) adds 0700 to
    // the folder mode and 0600 to the file mode; (A;;GR;;;WD) then adds 055 and 044, for 0755 and
    // 0644.
    if (shift == 6) {
        d.folderMode |= folder << 6;
        d.fileMode |= file << 6;
    } else {
        d.folderMode |= folder << 3 | folder;
        d.fileMode |= file << 3 | file;
    }
    ++d.dacl.AceCount;
    return true;
}

// Takes owner and DACL sections in either order, and refuses group and audit sections. Empty text
// is accepted and sets nothing. On false, `d` may be half filled, so the caller must discard it.
bool readText(const std::u16string& s, Descriptor& d)
{
    size_t at = 0;
    while (at < s.size()) {
        if (s.compare(at, 2, u"O:") == 0) {
            std::u16string who = s.substr(at + 2, 2);
            // The System account and administrators both stand for root, so either is stored as
            // the SID of account 0.
            if (who != u"SY" && who != u"BA") return false;
            d.hasOwner = true;
            tw::writeAccountSid(0, d.owner);
            at += 4;
        } else if (s.compare(at, 2, u"D:") == 0) {
            // Set before any entry is read: "D:" alone is a DACL that is present with no entries,
            // which differs from having no DACL.
            d.hasDacl = true;
            at += 2;
            while (at < s.size() && s[at] != u'(') {
                if (s[at] != u'P' && s[at] != u'A' && s[at] != u'I') return false;  // P, AI, AR flags
                ++at;
            }
            while (at < s.size() && s[at] == u'(') {
                size_t close = s.find(u')', at);
                if (close == std::u16string::npos || !readEntry(s.substr(at + 1, close - at - 1), d)) return false;
                at = close + 1;
            }
        } else {
            return false;
        }
    }
    return true;
}

// A link met where the object was looked for is refused, not followed.
DWORD errorOf(int e) { return e == ELOOP ? ERROR_ACCESS_DENIED : tw::win32FromErrno(e); }

constexpr BYTE kMaxSubAuthorities = 15;

// Checks the header before anything uses the count in it, which bounds lengthOf at 8 + 4 * 15 = 68
// bytes.
const SID* asSid(PSID p)
{
    auto* sid = static_cast<const SID*>(p);
    return sid && sid->Revision == 1 && sid->SubAuthorityCount <= kMaxSubAuthorities ? sid : nullptr;
}

// Eight bytes hold revision, count and the six-byte authority; each sub-authority adds four.
// S-1-5-18 takes 12 bytes, S-1-5-32-544 takes 16.
DWORD lengthOf(const SID* sid) { return 8 + 4u * sid->SubAuthorityCount; }

}  // namespace

BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2)
{
    const SID* a = asSid(pSid1);
    const SID* b = asSid(pSid2);
    if (!a || !b) {
        tw::setLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    // FALSE can mean different or invalid, so the last error is cleared to let the caller tell
    // them apart.
    tw::setLastError(ERROR_SUCCESS);
    return lengthOf(a) == lengthOf(b) && std::memcmp(a, b, lengthOf(a)) == 0;
}

BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor, DWORD StringSDRevision,
                                                                 PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                                 PULONG SecurityDescriptorSize)
{
    if (!StringSecurityDescriptor || !SecurityDescriptor || StringSDRevision != SDDL_REVISION_1) {
        tw::setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Parsed on the stack first, so a refused text leaves nothing to free and the caller's outputs
    // untouched.
    Descriptor parsed;
    std::u16string text;
    // Spaces are dropped everywhere, even inside an entry, so readText and readEntry need not
    // allow for them.
    for (LPCWSTR p = StringSecurityDescriptor; *p; ++p)
        if (*p != u' ') text.push_back(*p);
    if (!readText(text, parsed)) {
        tw::setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Descriptor* d = allocate();
    if (!d) return FALSE;
    *d = parsed;
    *SecurityDescriptor = d;
    if (SecurityDescriptorSize) *SecurityDescriptorSize = sizeof(Descriptor);
    return TRUE;
}

// The owner returned points into the descriptor, so it lasts only as long as that does and is not
// freed by itself. Having no owner is a success with a null pointer.
BOOL WINAPI GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID* pOwner, LPBOOL lpbOwnerDefaulted)
{
    const Descriptor* d = tw::securityDescriptorOf(pSecurityDescriptor);
    if (!d || !pOwner) {
        tw::setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *pOwner = d->hasOwner ? const_cast<BYTE*>(d->owner) : nullptr;
    if (lpbOwnerDefaulted) *lpbOwnerDefaulted = FALSE;
    return TRUE;
}

BOOL WINAPI GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, LPBOOL lpbDaclPresent, PACL* pDacl,
                                      LPBOOL lpbDaclDefaulted)
{
    const Descriptor* d = tw::securityDescriptorOf(pSecurityDescriptor);
    if (!d || !lpbDaclPresent || !pDacl) {
        tw::setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpbDaclPresent = d->hasDacl;
    *pDacl = d->hasDacl ? const_cast<ACL*>(&d->dacl) : nullptr;
    if (lpbDaclDefaulted) *lpbDaclDefaulted = FALSE;
    return TRUE;
}

// Errors are the return value here, not the last error. The owner and DACL pointers lead into the
// new descriptor, which is why the caller must take that too and free it last.
DWORD WINAPI GetNamedSecurityInfoW(LPCWSTR pObjectName, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                                   PSID* ppsidOwner, PSID* ppsidGroup, PACL* ppDacl, PACL* ppSacl,
                                   PSECURITY_DESCRIPTOR* ppSecurityDescriptor)
{
    if (!pObjectName || ObjectType != SE_FILE_OBJECT || !ppSecurityDescriptor) return ERROR_INVALID_PARAMETER;
    auto host = tw::dosToHost(pObjectName);
    if (!host) return ERROR_PATH_NOT_FOUND;
    struct stat st {};
    // lstat describes a link itself rather than its target.
    if (::lstat(host->c_str(), &st) != 0) return errorOf(errno);
    Descriptor* d = allocate();
    if (!d) return ERROR_NOT_ENOUGH_MEMORY;
    d->hasOwner = true;
    tw::writeAccountSid(st.st_uid, d->owner);
    d->hasDacl = true;
    // Only the nine permission bits are kept. The object is either a folder or a file, so both
    // modes get the same value.
    d->folderMode = d->fileMode = st.st_mode & 0777;
    if (ppsidOwner) *ppsidOwner = (SecurityInfo & OWNER_SECURITY_INFORMATION) ? d->owner : nullptr;
    if (ppsidGroup) *ppsidGroup = nullptr;
    if (ppDacl) *ppDacl = (SecurityInfo & DACL_SECURITY_INFORMATION) ? &d->dacl : nullptr;
    if (ppSacl) *ppSacl = nullptr;
    *ppSecurityDescriptor = d;
    return ERROR_SUCCESS;
}

DWORD WINAPI SetNamedSecurityInfoW(LPWSTR pObjectName, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                                   PSID psidOwner, PSID psidGroup, PACL pDacl, PACL pSacl)
{
    const Descriptor* d = tw::securityDescriptorOfDacl(pDacl);
    // Only a DACL can be set. The protected flag is accepted but changes nothing in the mode.
    if (!pObjectName || ObjectType != SE_FILE_OBJECT || psidOwner || psidGroup || pSacl || !d ||
        (SecurityInfo & ~(DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION)) != 0 ||
        !(SecurityInfo & DACL_SECURITY_INFORMATION))
        return ERROR_INVALID_PARAMETER;
    auto host = tw::dosToHost(pObjectName);
    if (!host) return ERROR_PATH_NOT_FOUND;
    // Through the object itself, never a link in its place.
    int fd = ::open(host->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // O_NOFOLLOW turns a link as the last component into ELOOP, reported as access denied.
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
    if (fd < 0) return errorOf(errno);
    struct stat st {};
    DWORD result = ERROR_SUCCESS;
    // Type check and change go through one descriptor, so both concern the same object even if the
    // path is renamed meanwhile. The error is taken before close, which could overwrite errno.
    if (::fstat(fd, &st) != 0 || ::fchmod(fd, S_ISDIR(st.st_mode) ? d->folderMode : d->fileMode) != 0)
        result = errorOf(errno);
    ::close(fd);
    return result;
}
