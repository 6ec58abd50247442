/*
 * Walks a directory tree and lets a CDirectoryAction either copy it to a second root or delete it.
 * WalkTree finds the entries and passes on relative paths, which the action joins to its own root.
 * A directory is entered before its contents and left after them, so a copy can make it before
 * filling it and a delete can remove it once emptied. A CTWMoveException ends the walk at once and
 * leaves the work already done in place.
 */
#include "CopyEngine.h"

#include "Exceptions.h"
#include "Output.h"

CCopyAction::CCopyAction(WString destinationRoot_, WString sourceRoot_, bool skipDenied_,
                         std::vector<CCopyFilter*> filters_)
    : destinationRoot(std::move(destinationRoot_)),
      filters(std::move(filters_)),
      skipDenied(skipDenied_),
      sourceRoot(std::move(sourceRoot_))
{
}

// CreateDirectoryW makes one level only, so the destination root's parent must exist before the
// walk starts. Below the root, the walk has already entered the parent.
void CCopyAction::EnterDirectory(const WString& relative)
{
    WString path = ToLongPath(CombinePath(destinationRoot, relative));
    if (CreateDirectoryW(path.c_str(), nullptr)) {
        if (Shown(kDiagnostics)) Say(kDiagnostics, Fmt(TEXT("Created directory %s"), {path}));
        return;
    }
    DWORD err = GetLastError();
    // A plain file of that name gives the same error, so the copy goes on only if a real directory
    // is there.
    if (err == ERROR_ALREADY_EXISTS && IsExistingDirectory(path)) return;
    throw CTWMoveException(
        Fmt(TEXT("Creation of directory failed with error %s on directory %s"), {ErrorText(err), path}));
}

void CCopyAction::HandleFile(const WString& relative)
{
    WString source = CombinePath(sourceRoot, relative);
    WString target = ToLongPath(CombinePath(destinationRoot, relative));
    // A file must pass every filter; the first refusal ends the test and counts it as skipped
    // once. An empty list accepts all files.
    for (CCopyFilter* f : filters) {
        if (!f->AcceptFile(source)) {
            if (Shown(kDiagnostics))
                Say(kDiagnostics, Fmt(TEXT("Skipping file %s because it doesn't meet filter criteria."), {relative}));
            ++filesSkipped;
            return;
        }
    }
    // FALSE lets the copy overwrite an existing target.
    if (CopyFileW(source.c_str(), target.c_str(), FALSE)) {
        if (Shown(kDiagnostics)) Say(kDiagnostics, Fmt(TEXT("Copied file %s to %s"), {source, target}));
        ++filesCopied;
        bytesCopied += FileSizeOf(source);
        return;
    }
    DWORD err = GetLastError();
    if (err == ERROR_ACCESS_DENIED && skipDenied) {
        Say(kStatus, Fmt(TEXT("Error accessing file %s. Skipping."), {source}));
        ++filesSkipped;
        return;
    }
    throw CTWMoveException(Fmt(TEXT("Copy of file failed with error %s on file %s"), {ErrorText(err), source}));
}

void CCopyAction::LeaveDirectory(const WString& relative)
{
    Say(kStatus, Fmt(TEXT("Copied directory %s"), {relative}));
    ++directoriesCopied;
}

// A directory can't be removed until it is empty, so the work waits for LeaveDirectory.
void CDeleteAction::EnterDirectory(const WString&) {}

void CDeleteAction::HandleFile(const WString& relative)
{
    WString path = ToLongPath(CombinePath(root, relative));
    if (DeleteFileW(path.c_str())) {
        Say(kDiagnostics, Fmt(TEXT("Successfully deleted file %s."), {path}));
        return;
    }
    DWORD err = GetLastError();
    if (err == ERROR_ACCESS_DENIED) {
        Say(kDiagnostics,
            Fmt(TEXT("Permission denied when deleting file %s. Resetting read-only bit and retrying."), {path}));
        DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            throw CTWMoveException(Fmt(TEXT("Failed to retrieve attributes for file %s."), {path}));
        // Clears this one bit and keeps the other attributes. The file then gets a single second
        // try, whose error replaces the first.
        if (!SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)))
            throw CTWMoveException(Fmt(TEXT("Failed to clear read-only bit on %s"), {path}));
        if (DeleteFileW(path.c_str())) {
            Say(kDiagnostics, Fmt(TEXT("Successfully deleted file %s."), {path}));
            return;
        }
        err = GetLastError();
    }
    throw CTWMoveException(Fmt(TEXT("Error %s calling DeleteFile on %s"), {ErrorText(err), relative}));
}

void CDeleteAction::LeaveDirectory(const WString& relative)
{
    WString path = ToLongPath(CombinePath(root, relative));
    if (!RemoveDirectoryW(path.c_str()))
        throw CTWMoveException(
            Fmt(TEXT("Error %s calling RemoveDirectory on %s"), {ErrorText(GetLastError()), path}));
    Say(kStatus, Fmt(TEXT("Deleted directory %s"), {path}));
}

// The root stays fixed while relative grows: empty for the root itself, then "a", then "a\b".
// Without recursive, subdirectories are passed over, neither entered nor counted.
void WalkTree(const WString& root, CDirectoryAction& action, const WString& relative, bool recursive)
{
    action.EnterDirectory(relative);
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(CombinePath(CombinePath(root, relative), TEXT("*")).c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        // The handle is closed on the way out too: a failure below ends the walk at once.
        struct Closer {
            HANDLE h;
            ~Closer() { FindClose(h); }
        } closer{find};
        do {
            WString name = entry.cFileName;
            if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
                action.HandleFile(CombinePath(relative, name));
            } else if (recursive && name != TEXT(".") && name != TEXT("..")) {
                // "." and ".." are this directory and its parent; following them would never end.
                WalkTree(root, action, CombinePath(relative, name), recursive);
            }
        } while (FindNextFileW(find, &entry));
    }
    // The search handle was closed at the end of the block above. Left open, it could keep
    // CDeleteAction from removing this directory.
    action.LeaveDirectory(relative);
}

// An empty first part returns the second unchanged, so names directly below the root stay
// relative. "C:\src" and "a.txt" give "C:\src\a.txt", while "C:\" gains no second backslash.
WString CombinePath(const WString& a, const WString& b)
{
    if (a.empty() || a.back() == '\\') return a + b;
    return a + TEXT("\\") + b;
}

// The prefix lifts the usual path length limit but also stops Windows from resolving "..", "." and
// forward slashes, so the path must already be full. "\\server\share" becomes
// "\\?\UNC\server\share"; a prefixed path comes back as it is.
WString ToLongPath(const WString& p)
{
    if (p.compare(0, 2, TEXT("\\\\")) == 0) {
        if (p.compare(0, 4, TEXT("\\\\?\\")) == 0) return p;
        return TEXT("\\\\?\\UNC\\") + p.substr(2);
    }
    return TEXT("\\\\?\\") + p;
}

// A missing path and a plain file both give false. Other errors throw, so that an unreadable state
// is not taken for absence.
bool IsExistingDirectory(const WString& p)
{
    DWORD attributes = GetFileAttributesW(p.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
    throw CTWMoveException(
        Fmt(TEXT("Unable to determine if directory %s exists. Error was %s."), {p, ErrorText(err)}));
}

// Works from the top down because a parent must exist before its child: "C:\a\b" is tried as
// "C:\", "C:\a\" and "C:\a\b\".
void CreateDirectoryPath(const WString& p)
{
    WString prefix;
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find('\\', start);
        if (end == WString::npos) end = p.size();
        WString piece = p.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        prefix += piece + TEXT("\\");
        if (IsExistingDirectory(prefix)) continue;
        if (!CreateDirectoryW(prefix.c_str(), nullptr))
            throw CTWMoveException(
                Fmt(TEXT("Failure creating directory %s - %s"), {prefix, ErrorText(GetLastError())}));
    }
}

uint64_t FileSizeOf(const WString& p)
{
    HANDLE f = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE)
        throw CTWMoveException(
            Fmt(TEXT("Unable to open file %s to retrieve file size. Error was %s."), {p, ErrorText(GetLastError())}));
    LARGE_INTEGER size;
    BOOL ok = GetFileSizeEx(f, &size);
    // Saved before CloseHandle, which may change the thread's last error.
    DWORD err = GetLastError();
    CloseHandle(f);
    if (!ok)
        throw CTWMoveException(Fmt(TEXT("Unable to retrieve file size for file %s. Error was %s."), {p, ErrorText(err)}));
    return static_cast<uint64_t>(size.QuadPart);
}

void DeleteTree(const WString& root)
{
    if (!IsExistingDirectory(root)) {
        Say(kStatus, Fmt(TEXT("Cannot delete directory %s because it does not exist. Proceeding anyway."), {root}));
        return;
    }
    CDeleteAction action(root);
    // Starting from the empty relative path includes the root itself, which is removed last.
    WalkTree(root, action, TEXT(""), true);
}

WString StatisticsLine(int filesCopied, uint64_t bytesCopied, int directoriesCopied, int filesSkipped)
{
    float amount = static_cast<float>(bytesCopied);
    const WCHAR* unit = TEXT("bytes");
    const WCHAR* bigger[] = {TEXT("KB"), TEXT("MB"), TEXT("GB")};
    for (const WCHAR* next : bigger) {
        // 1536 bytes become 1.50 KB, but exactly 1024 stay in bytes. GB is the last unit, so
        // larger amounts just show a bigger number.
        if (amount <= 1024) break;
        amount *= 1.0f / 1024;
        unit = next;
    }
    return Fmt(TEXT("%d files (%.2f %s, %d directories) copied, %d files skipped"),
               {filesCopied, static_cast<double>(amount), unit, directoriesCopied, filesSkipped});
}
