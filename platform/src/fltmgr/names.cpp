// File-name queries: the names of a file object, as one reference-counted
// block, and their parsing into volume, share, parent, final component,
// extension and stream.
#include "tw/fltmgr_internal.h"
#include "tw/fltscript.h"

namespace tw::flt {

namespace {

// The driver gets a pointer to info only; nameInfo() casts it back to the whole block. The volume
// length and both flags are copied in at creation, so parsing needs nothing from the file object.
struct NameInfo {
    FLT_FILE_NAME_INFORMATION info;  // first: drivers hold a pointer to it
    // Starts at 1 for the caller of the query; the release that brings it to 0 frees both
    // allocations.
    std::atomic<int> refs;
    uint32_t magic;
    USHORT volumeBytes;  // device-name part
    bool network;
    // Whether the final component may name a stream. Only handles opened on
    // a stream say so: on this host ':' is an ordinary character of a file
    // name (notes:2024.txt), and a name the live source reports is a file.
    bool stream;
    // Equal to info.Name.Buffer at creation. Release frees this pointer, whatever the public
    // structure holds by then.
    WCHAR* buffer;
};
// Standard layout guarantees that the address of the first member is the address of the block,
// which the casts rely on.
static_assert(std::is_standard_layout_v<NameInfo>);
constexpr uint32_t kNameMagic = 0x656d614e;

// Lets queries skip the mutex while no failure is set. The counters below are read and changed
// only under g_faultMutex.
std::atomic<bool> g_faultArmed{false};  // tests only: the fast path reads this flag
std::mutex g_faultMutex;
ULONG g_failFormat = 0;
int g_failCount = 0;
NTSTATUS g_failStatus = STATUS_SUCCESS;

// Maps the driver's pointer back to its block; null or a missing mark ends in a bug check.
NameInfo* nameInfo(PFLT_FILE_NAME_INFORMATION p)
{
    auto* n = reinterpret_cast<NameInfo*>(p);
    if (!n || n->magic != kNameMagic) bugCheck("not file-name information of the filter manager");
    return n;
}

// A view into the name's buffer, counted in characters and stored in bytes. It owns nothing and
// has no terminator of its own; an empty part gets a null Buffer.
UNICODE_STRING slice(const WCHAR* base, size_t from, size_t count)
{
    UNICODE_STRING u;
    u.Buffer = const_cast<WCHAR*>(base) + from;
    u.Length = u.MaximumLength = (USHORT)(count * 2);
    if (!count) u.Buffer = nullptr;
    return u;
}

}  // namespace

// Makes the next count queries of this format fail with status; format 0 matches each format. A
// new call replaces the former setting, and a count of 0 or less disarms it.
void failNameQueries(ULONG format, int count, NTSTATUS status)
{
    std::lock_guard<std::mutex> lock(g_faultMutex);
    g_failFormat = format;
    g_failCount = count;
    g_failStatus = status;
    g_faultArmed = count > 0;
}

void clearNameFaults() { failNameQueries(0, 0, STATUS_SUCCESS); }

// Builds the name block for a file object: the volume's device name and the
// path below it.
NTSTATUS makeNameInfo(FileObj* f, FLT_FILE_NAME_OPTIONS options, PFLT_FILE_NAME_INFORMATION* out)
{
    std::u16string full = f->volume->deviceName + (f->path.empty() ? std::u16string(u"\\") : f->path);
    if (full.size() * 2 > 0xFFFE) return STATUS_OBJECT_NAME_INVALID;
    auto* n = static_cast<NameInfo*>(ExAllocatePoolWithTag(PagedPool, sizeof(NameInfo), 0x6d4e7646));  // "FvNm"
    if (!n) return STATUS_INSUFFICIENT_RESOURCES;
    auto* buf = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, full.size() * 2 + 2, 0x6d4e7646));
    if (!buf) {
        ExFreePoolWithTag(n, 0x6d4e7646);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(buf, full.data(), full.size() * 2);
    buf[full.size()] = 0;
    std::memset(&n->info, 0, sizeof(n->info));
    // Pool memory is raw, so the atomic is constructed in place; release destroys it by hand.
    new (&n->refs) std::atomic<int>(1);
    n->magic = kNameMagic;
    n->volumeBytes = (USHORT)(f->volume->deviceName.size() * 2);
    n->network = f->volume->network;
    n->stream = f->isStream;
    n->buffer = buf;
    n->info.Size = sizeof(FLT_FILE_NAME_INFORMATION);
    n->info.Format = options & FLT_VALID_FILE_NAME_FORMATS;
    n->info.Name.Buffer = buf;
    n->info.Name.Length = (USHORT)(full.size() * 2);
    n->info.Name.MaximumLength = (USHORT)(full.size() * 2 + 2);
    // Only the volume is split off here. The other parts stay zero from the memset until
    // FltParseFileNameInformation fills them.
    n->info.Volume = slice(buf, 0, f->volume->deviceName.size());
    *out = &n->info;
    return STATUS_SUCCESS;
}

}  // namespace tw::flt

using namespace tw::flt;

extern "C" NTSTATUS FltGetFileNameInformation(PFLT_CALLBACK_DATA CallbackData, FLT_FILE_NAME_OPTIONS NameOptions,
                                              PFLT_FILE_NAME_INFORMATION* FileNameInformation)
{
    if (!FileNameInformation) return STATUS_INVALID_PARAMETER_3;
    *FileNameInformation = nullptr;
    if (!CallbackData || !CallbackData->Iopb) return STATUS_INVALID_PARAMETER_1;
    return FltGetFileNameInformationUnsafe(CallbackData->Iopb->TargetFileObject, CallbackData->Iopb->TargetInstance,
                                           NameOptions, FileNameInformation);
}

// Normalized and opened queries yield the same text; only the Format field differs.
extern "C" NTSTATUS FltGetFileNameInformationUnsafe(PFILE_OBJECT FileObject, PFLT_INSTANCE Instance,
                                                    FLT_FILE_NAME_OPTIONS NameOptions,
                                                    PFLT_FILE_NAME_INFORMATION* FileNameInformation)
{
    (void)Instance;
    if (!FileNameInformation) return STATUS_INVALID_PARAMETER_4;
    *FileNameInformation = nullptr;
    ULONG format = NameOptions & FLT_VALID_FILE_NAME_FORMATS;
    if (format != FLT_FILE_NAME_NORMALIZED && format != FLT_FILE_NAME_OPENED && format != FLT_FILE_NAME_SHORT)
        return STATUS_INVALID_PARAMETER_2;
    // Comes after the format check but before the file object is looked up, so a set failure wins
    // over a bad file object.
    if (g_faultArmed.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(g_faultMutex);
        if (g_failCount > 0 && (g_failFormat == 0 || g_failFormat == format)) {
            // Only matching queries use up the count: with count 2, the second match disarms the
            // flag and later queries succeed.
            if (--g_failCount == 0) g_faultArmed = false;
            return g_failStatus;
        }
    }
    FileObj* f = fileObjFrom(FileObject);
    if (!f) return STATUS_INVALID_PARAMETER_1;
    // Short (8.3) names do not exist on the host's file systems.
    if (format == FLT_FILE_NAME_SHORT) return STATUS_NOT_SUPPORTED;
    return makeNameInfo(f, NameOptions, FileNameInformation);
}

// Points the parts into the existing name without allocating, so they last only as long as the
// caller's reference. Calling it again recomputes the same parts.
extern "C" NTSTATUS FltParseFileNameInformation(PFLT_FILE_NAME_INFORMATION FileNameInformation)
{
    NameInfo* n = nameInfo(FileNameInformation);
    FLT_FILE_NAME_INFORMATION& fi = n->info;
    const WCHAR* s = fi.Name.Buffer;
    size_t len = fi.Name.Length / 2;
    size_t pos = n->volumeBytes / 2;
    // Without this the volume slice would run past the end of the name.
    if (pos > len) return STATUS_OBJECT_NAME_INVALID;
    fi.Volume = slice(s, 0, pos);
    fi.Share = slice(s, 0, 0);
    if (n->network) {
        // \server\share follows the redirector's device name.
        size_t end = pos;
        int parts = 0;
        // Each round takes one backslash and the component after it. For \srv\share\dir\f below
        // the device name, end stops at the backslash before dir and Share is \srv\share.
        while (end < len && parts < 2) {
            if (s[end] != u'\\') return STATUS_OBJECT_NAME_INVALID;
            ++end;
            while (end < len && s[end] != u'\\') ++end;
            ++parts;
        }
        if (parts < 2) return STATUS_OBJECT_NAME_INVALID;
        fi.Share = slice(s, pos, end - pos);
        pos = end;
    }
    if (pos >= len || s[pos] != u'\\') {
        // Reached when a network name ends with its share: the parts are empty yet marked as
        // parsed.
        if (pos == len) {
            // The root of the volume (or share) without its backslash.
            fi.ParentDir = slice(s, 0, 0);
            fi.FinalComponent = slice(s, 0, 0);
            fi.Extension = slice(s, 0, 0);
            fi.Stream = slice(s, 0, 0);
            fi.NamesParsed = FLTFL_FILE_NAME_PARSED_FINAL_COMPONENT | FLTFL_FILE_NAME_PARSED_EXTENSION |
                             FLTFL_FILE_NAME_PARSED_STREAM | FLTFL_FILE_NAME_PARSED_PARENT_DIR;
            return STATUS_SUCCESS;
        }
        return STATUS_OBJECT_NAME_INVALID;
    }
    size_t last = pos;
    for (size_t i = pos; i < len; ++i)
        if (s[i] == u'\\') last = i;
    fi.ParentDir = slice(s, pos, last + 1 - pos);
    size_t finalStart = last + 1;
    fi.FinalComponent = slice(s, finalStart, len - finalStart);
    size_t colon = len;
    for (size_t i = finalStart; n->stream && i < len; ++i)
        if (s[i] == u':') {
            colon = i;
            break;
        }
    // The stream keeps its colon and also remains part of FinalComponent.
    fi.Stream = slice(s, colon, len - colon);
    size_t dot = colon;
    // Searches backwards from the colon, so a dot inside the stream name does not count:
    // notes.txt:s.x has extension txt. Stopping at finalStart keeps out dots of parent
    // directories. Of a.tar.gz only gz is taken.
    for (size_t i = colon; i > finalStart; --i)
        if (s[i - 1] == u'.') {
            dot = i - 1;
            break;
        }
    fi.Extension = dot < colon ? slice(s, dot + 1, colon - dot - 1) : slice(s, 0, 0);
    fi.NamesParsed = FLTFL_FILE_NAME_PARSED_FINAL_COMPONENT | FLTFL_FILE_NAME_PARSED_EXTENSION |
                     FLTFL_FILE_NAME_PARSED_STREAM | FLTFL_FILE_NAME_PARSED_PARENT_DIR;
    return STATUS_SUCCESS;
}

extern "C" VOID FltReferenceFileNameInformation(PFLT_FILE_NAME_INFORMATION FileNameInformation)
{
    nameInfo(FileNameInformation)->refs.fetch_add(1);
}

extern "C" VOID FltReleaseFileNameInformation(PFLT_FILE_NAME_INFORMATION FileNameInformation)
{
    NameInfo* n = nameInfo(FileNameInformation);
    // fetch_sub returns the old value, hence the extra subtraction; only the caller that reaches
    // exactly 0 goes on to free.
    int left = n->refs.fetch_sub(1) - 1;
    if (left < 0) bugCheck("file-name information released more often than referenced");
    if (left > 0) return;
    n->magic = 0;
    // The text goes before the block, since the block holds the pointer to it.
    ExFreePoolWithTag(n->buffer, 0x6d4e7646);
    n->refs.~atomic();
    ExFreePoolWithTag(n, 0x6d4e7646);
}
