// The scripted I/O source: tests open, write, rename, delete and close files
// through the callbacks of the attached filters, step by step.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tw/fltmgr_internal.h"
#include "tw/fltscript.h"
#include "tw/paths.h"
#include "tw/text.h"

namespace tw::flt {

// The state behind a File. Its FileObj is registered by address, so it lives on the heap and
// moving a File hands over only the pointer.
struct File::Impl {
    FileObj file;
    // Kept after a failed create too, so that status() and result() can report it.
    IO_STATUS_BLOCK create{};
    bool opened = false;  // the create succeeded: cleanup and close follow
    bool writable = false;
};

namespace {

// Splits a DOS or device path into its volume and the path below it.
bool resolve(std::u16string_view path, _FLT_VOLUME*& volume, std::u16string& below)
{
    // Tries each volume's device name and then its DOS name, and the first match wins. The outputs
    // are written only on a match. The path below the volume then starts with a backslash.
    std::u16string p(path);
    for (char16_t& c : p)
        if (c == u'/') c = u'\\';
    for (_FLT_VOLUME* v : refreshVolumes()) {
        for (const std::u16string* prefix : {&v->deviceName, &v->dosName}) {
            // An empty prefix, as on a volume without a DOS name, would match every path.
            if (prefix->empty() || p.size() < prefix->size()) continue;
            if (!tw::equalsNoCase(std::u16string_view(p).substr(0, prefix->size()), *prefix)) continue;
            // The prefix must end at a component border: "\Device\HarddiskVolume1" must not claim
            // "\Device\HarddiskVolume10\a".
            if (p.size() > prefix->size() && p[prefix->size()] != u'\\') continue;
            volume = v;
            below = p.substr(prefix->size());
            // "." and ".." resolve within the volume, as the object manager does.
            std::vector<std::u16string> parts;
            // Rebuilds the path from its parts, which also drops doubled separators: "\a\.\b\..\c"
            // keeps a, skips ".", adds b, removes it at "..", adds c and ends as "\a\c".
            size_t i = 0;
            while (i < below.size()) {
                size_t j = below.find(u'\\', i);
                if (j == std::u16string::npos) j = below.size();
                std::u16string part = below.substr(i, j - i);
                if (part == u"..") {
                    // At the root there is nothing to remove, so "\..\a" gives "\a" and the path
                    // stays within the volume.
                    if (!parts.empty()) parts.pop_back();
                } else if (!part.empty() && part != u".") {
                    parts.push_back(part);
                }
                i = j + 1;
            }
            below.clear();
            for (auto& part : parts) {
                below.push_back(u'\\');
                below.append(part);
            }
            // The volume's root keeps one backslash, so "C:" alone resolves to "\".
            if (below.empty()) below.push_back(u'\\');
            return true;
        }
    }
    return false;
}

// An id of zero in the requestor stands for the calling process, and in tidOf for the calling
// thread.
uint64_t pidOf(const Requestor& r) { return r.processId ? r.processId : (uint64_t)getpid(); }
uint64_t tidOf(const Requestor& r) { return r.threadId ? r.threadId : currentThreadId(); }

}  // namespace

File::File(Impl* impl) : impl_(impl) {}
// The File moved from is left without state: its requests then return STATUS_INVALID_HANDLE, and
// its cleanup and close do nothing.
File::File(File&& o) noexcept : impl_(o.impl_) { o.impl_ = nullptr; }
File& File::operator=(File&& o) noexcept
{
    if (this != &o) {
        // The file held until now is closed through the filters before its state is freed. Without
        // the self-assignment test, a File assigned to itself would be closed and lost.
        if (impl_) close();
        delete impl_;
        impl_ = o.impl_;
        o.impl_ = nullptr;
    }
    return *this;
}
File::~File()
{
    if (!impl_) return;
    // Sends whatever cleanup and close are still due. After an explicit close() or a failed create
    // it sends nothing.
    close();
    delete impl_;
}

NTSTATUS File::status() const { return impl_ ? impl_->create.Status : STATUS_INVALID_HANDLE; }
ULONG_PTR File::result() const { return impl_ ? impl_->create.Information : 0; }
PFILE_OBJECT File::fileObject() const { return impl_ ? &impl_->file.fo : nullptr; }

// Prepares the file object, sends a create through dispatch() and keeps the outcome. The perform
// function does the host's part of the work. It captures locals by reference, so it must have run
// before open() returns.
File File::open(std::u16string_view path, const OpenArgs& args)
{
    auto* impl = new Impl();
    FileObj& f = impl->file;
    _FLT_VOLUME* volume = nullptr;
    std::u16string below;
    // A path on no known volume fails before any filter sees it. The file was never registered,
    // and with opened still false a later close() does nothing.
    if (!resolve(path, volume, below)) {
        impl->create.Status = STATUS_OBJECT_PATH_NOT_FOUND;
        return File(impl);
    }
    f.volume = volume;
    f.setPath(below);
    size_t slash = below.find_last_of(u'\\');
    // The colon is searched from the last backslash on, so "\dir\a.txt:s" is a stream while a
    // colon in a folder's name does not count.
    f.isStream = below.find(u':', slash) != std::u16string::npos;
    f.isDirectory = args.options & FILE_DIRECTORY_FILE;
    f.deleteOnClose = args.options & FILE_DELETE_ON_CLOSE;
    if (args.options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) f.fo.Flags |= FO_SYNCHRONOUS_IO;
    if (f.deleteOnClose) f.fo.Flags |= FO_DELETE_ON_CLOSE;
    f.fo.WriteAccess = args.write;
    f.fo.ReadAccess = TRUE;
    f.fo.DeleteAccess = f.deleteOnClose;
    // Registered before the create is sent. The failure branch below and close() are the two
    // places that undo it.
    registerFile(&f);

    Operation op;
    op.file = &f;
    op.major = IRP_MJ_CREATE;
    op.irpFlags = IRP_SYNCHRONOUS_API;
    // The disposition goes in the top eight bits and the options below them: FILE_OPEN_IF (3) with
    // FILE_DIRECTORY_FILE (1) gives 0x03000001.
    op.params.Create.Options = (args.disposition << 24) | (args.options & FILE_VALID_OPTION_FLAGS);
    op.params.Create.ShareAccess = 7;
    op.pid = pidOf(args.requestor);
    op.tid = tidOf(args.requestor);
    op.perform = [&](IO_STATUS_BLOCK& io) {
        // A scripted status takes the place of the host's work: nothing is looked up, created or
        // opened. Without a scripted result, success reports FILE_OPENED and failure 0.
        if (args.status) {
            io.Status = *args.status;
            io.Information = args.result.value_or(NT_SUCCESS(*args.status) ? FILE_OPENED : 0);
            return;
        }
        std::string host = f.hostPath();
        struct stat st;
        bool exists = ::stat(host.c_str(), &st) == 0;
        if (f.isStream) {
            // Streams live only in the names here: the main file must exist.
            if (!exists) {
                io.Status = STATUS_OBJECT_NAME_NOT_FOUND;
                return;
            }
            io.Status = STATUS_SUCCESS;
            io.Information = args.disposition == FILE_OPEN ? FILE_OPENED : FILE_CREATED;
            return;
        }
        ULONG d = args.disposition;
        // FILE_CREATE needs the name to be free, while FILE_OPEN and FILE_OVERWRITE need it to
        // exist. The other dispositions accept both.
        if (exists && d == FILE_CREATE) {
            io.Status = STATUS_OBJECT_NAME_COLLISION;
            return;
        }
        if (!exists && (d == FILE_OPEN || d == FILE_OVERWRITE)) {
            io.Status = STATUS_OBJECT_NAME_NOT_FOUND;
            return;
        }
        // Only an existing object can be of the wrong kind. Opening a folder without
        // FILE_DIRECTORY_FILE gives STATUS_FILE_IS_A_DIRECTORY.
        if (exists && S_ISDIR(st.st_mode) != f.isDirectory) {
            io.Status = f.isDirectory ? STATUS_NOT_A_DIRECTORY : STATUS_FILE_IS_A_DIRECTORY;
            return;
        }
        if (f.isDirectory) {
            // A folder is made if needed but gets no descriptor, so write() has to tell it apart
            // from a file.
            if (!exists && ::mkdir(host.c_str(), 0755) != 0) {
                io.Status = statusFromErrno(errno);
                return;
            }
            io.Status = STATUS_SUCCESS;
            io.Information = exists ? FILE_OPENED : FILE_CREATED;
            return;
        }
        // Superseding and overwriting truncate the file, which needs a writable descriptor even
        // when the caller did not ask for write access. FILE_OVERWRITE and FILE_OVERWRITE_IF are
        // the two highest values, so one comparison covers both.
        int flags = O_CLOEXEC | (args.write || d == FILE_SUPERSEDE || d >= FILE_OVERWRITE ? O_RDWR : O_RDONLY);
        // If the file appears between the stat and this open, O_EXCL makes the open fail, so
        // FILE_CREATED is never reported for a file that someone else made.
        if (!exists) flags |= O_CREAT | O_EXCL;
        bool truncate = exists && (d == FILE_SUPERSEDE || d == FILE_OVERWRITE || d == FILE_OVERWRITE_IF);
        if (truncate) flags |= O_TRUNC;
        int fd = ::open(host.c_str(), flags, 0644);
        if (fd < 0) {
            io.Status = statusFromErrno(errno);
            return;
        }
        f.fd = fd;
        io.Status = STATUS_SUCCESS;
        // A new file is reported as created whatever the disposition, so FILE_SUPERSEDE on a free
        // name gives FILE_CREATED. FILE_OPEN_IF on an existing file is not a truncation and gives
        // FILE_OPENED.
        if (!exists)
            io.Information = FILE_CREATED;
        else if (d == FILE_SUPERSEDE)
            io.Information = FILE_SUPERSEDED;
        else if (truncate)
            io.Information = FILE_OVERWRITTEN;
        else
            io.Information = FILE_OPENED;
    };
    // The outcome that counts is the one dispatch() returns, not the one perform left.
    impl->create = dispatch(op);
    impl->opened = NT_SUCCESS(impl->create.Status);
    impl->writable = args.write;
    if (!impl->opened) {
        // A failed create leaves a file object that is only closed.
        f.cleanedUp = f.closed = true;
        teardownFileContexts(&f);
        unregisterFile(&f);
        // Covers a create for which perform opened the host file although dispatch() returned a
        // failure.
        if (f.fd >= 0) ::close(f.fd);
        f.fd = -1;
    }
    return File(impl);
}

NTSTATUS File::write(std::string_view data, const WriteArgs& args)
{
    // Cleanup closes the host descriptor, so from then on the handle takes no more requests, even
    // before close().
    if (!impl_ || !impl_->opened || impl_->file.cleanedUp) return STATUS_INVALID_HANDLE;
    FileObj& f = impl_->file;
    Operation op;
    op.file = &f;
    op.major = IRP_MJ_WRITE;
    op.irpFlags = args.async ? 0 : IRP_SYNCHRONOUS_API;
    // Paging I/O replaces the flags set above instead of adding to them, so IRP_SYNCHRONOUS_API is
    // not set on it. The async argument changes only the flags: this call still waits for
    // dispatch() to return.
    if (args.pagingIo) op.irpFlags = IRP_PAGING_IO | IRP_NOCACHE | (args.async ? 0 : IRP_SYNCHRONOUS_PAGING_IO);
    int64_t offset = args.offset.value_or(f.fo.CurrentByteOffset.QuadPart);
    op.params.Write.Length = (ULONG)data.size();
    op.params.Write.ByteOffset.QuadPart = offset;
    op.params.Write.WriteBuffer = const_cast<char*>(data.data());
    op.pid = pidOf(args.requestor);
    op.tid = tidOf(args.requestor);
    op.perform = [&](IO_STATUS_BLOCK& io) {
        // A scripted failure is returned before the host file is touched.
        if (!NT_SUCCESS(args.fail)) {
            io.Status = args.fail;
            return;
        }
        // Streams have no host storage, and a create with a scripted status opened no descriptor.
        // Both accept the write, store nothing and report the full length. A folder refuses it.
        if (f.isStream || f.isDirectory || f.fd < 0) {
            io.Status = f.isDirectory ? STATUS_INVALID_DEVICE_REQUEST : STATUS_SUCCESS;
            io.Information = f.isDirectory ? 0 : data.size();
            return;
        }
        ssize_t n = ::pwrite(f.fd, data.data(), data.size(), offset);
        if (n < 0) {
            io.Status = statusFromErrno(errno);
            return;
        }
        io.Status = STATUS_SUCCESS;
        // The host may write less than was asked, so the count it returned is reported rather than
        // the length of the data.
        io.Information = (ULONG_PTR)n;
    };
    IO_STATUS_BLOCK io = dispatch(op);
    // The position moves past the bytes reported: 20 bytes at offset 100 leave it at 120. Paging
    // writes and failures leave it alone.
    if (NT_SUCCESS(io.Status) && !args.pagingIo) f.fo.CurrentByteOffset.QuadPart = offset + (int64_t)io.Information;
    return io.Status;
}

// Builds the request as a driver would see it, sends it through the filters, and renames the host
// file and the file object in perform.
NTSTATUS File::rename(std::u16string_view newPath, bool replaceIfExists, Requestor r)
{
    if (!impl_ || !impl_->opened || impl_->file.cleanedUp) return STATUS_INVALID_HANDLE;
    FileObj& f = impl_->file;
    _FLT_VOLUME* target = nullptr;
    std::u16string below;
    if (!resolve(newPath, target, below)) {
        // A path below the file's own volume.
        target = f.volume;
        // Such a path is used as given, apart from a leading backslash added when missing: "b.txt"
        // becomes "\b.txt".
        below = std::u16string(newPath);
        if (below.empty() || below[0] != u'\\') below = u"\\" + below;
    }
    // The buffer as a caller of the rename gives it: the full DOS path.
    std::u16string given = (target->dosName.empty() ? target->deviceName : u"\\??\\" + target->dosName) + below;
    std::vector<char> buffer(offsetof(FILE_RENAME_INFORMATION, FileName) + given.size() * 2 + 2);
    auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
    info->ReplaceIfExists = replaceIfExists;
    info->RootDirectory = nullptr;
    info->FileNameLength = (ULONG)(given.size() * 2);
    std::memcpy(info->FileName, given.data(), given.size() * 2);

    Operation op;
    op.file = &f;
    op.major = IRP_MJ_SET_INFORMATION;
    op.irpFlags = IRP_SYNCHRONOUS_API;
    op.params.SetFileInformation.Length = (ULONG)buffer.size();
    op.params.SetFileInformation.FileInformationClass = FileRenameInformation;
    op.params.SetFileInformation.ReplaceIfExists = replaceIfExists;
    op.params.SetFileInformation.InfoBuffer = info;
    op.pid = pidOf(r);
    op.tid = tidOf(r);
    op.perform = [&](IO_STATUS_BLOCK& io) {
        // Tested in perform and not earlier, so a rename to another volume still goes through
        // dispatch().
        if (target != f.volume) {
            io.Status = STATUS_NOT_SAME_DEVICE;
            return;
        }
        // A temporary file object, never registered, that serves only to map the new path to a
        // host path by the same rules as the old one.
        FileObj probe;
        probe.volume = target;
        probe.setPath(below);
        std::string from = f.hostPath(), to = probe.hostPath();
        struct stat st;
        // lstat does not follow links, so even a dangling link at the target counts as a
        // collision. With replacement allowed, the host's rename replaces an existing file by
        // itself.
        if (!replaceIfExists && ::lstat(to.c_str(), &st) == 0) {
            io.Status = STATUS_OBJECT_NAME_COLLISION;
            return;
        }
        if (!f.isStream && ::rename(from.c_str(), to.c_str()) != 0) {
            io.Status = statusFromErrno(errno);
            return;
        }
        // Done only after the host's rename succeeded. Cleanup takes the host path from here, so a
        // later delete finds the file under its new name.
        f.setPath(below);
        io.Status = STATUS_SUCCESS;
    };
    return dispatch(op).Status;
}

NTSTATUS File::setDisposition(BOOLEAN deleteFile, Requestor r)
{
    FILE_DISPOSITION_INFORMATION info{deleteFile};
    if (!impl_ || !impl_->opened || impl_->file.cleanedUp) return STATUS_INVALID_HANDLE;
    FileObj& f = impl_->file;
    Operation op;
    op.file = &f;
    op.major = IRP_MJ_SET_INFORMATION;
    op.irpFlags = IRP_SYNCHRONOUS_API;
    op.params.SetFileInformation.Length = sizeof(info);
    op.params.SetFileInformation.FileInformationClass = FileDispositionInformation;
    op.params.SetFileInformation.InfoBuffer = &info;
    op.pid = pidOf(r);
    op.tid = tidOf(r);
    op.perform = [&](IO_STATUS_BLOCK& io) {
        // Only marks the file: cleanup() does the deleting. FALSE takes the mark back, but a file
        // opened with FILE_DELETE_ON_CLOSE is deleted all the same.
        f.fo.DeletePending = deleteFile != 0;
        io.Status = STATUS_SUCCESS;
    };
    return dispatch(op).Status;
}

// Passes any information class to the filters without acting on it: perform just reports success,
// so even a rename sent this way moves no host file. The caller's buffer is passed on directly and
// must stay valid during the call.
NTSTATUS File::setInformation(FILE_INFORMATION_CLASS infoClass, const void* buffer, ULONG length, Requestor r)
{
    if (!impl_ || !impl_->opened || impl_->file.cleanedUp) return STATUS_INVALID_HANDLE;
    Operation op;
    op.file = &impl_->file;
    op.major = IRP_MJ_SET_INFORMATION;
    op.irpFlags = IRP_SYNCHRONOUS_API;
    op.params.SetFileInformation.Length = length;
    op.params.SetFileInformation.FileInformationClass = infoClass;
    op.params.SetFileInformation.InfoBuffer = const_cast<void*>(buffer);
    op.pid = pidOf(r);
    op.tid = tidOf(r);
    op.perform = [](IO_STATUS_BLOCK& io) { io.Status = STATUS_SUCCESS; };
    return dispatch(op).Status;
}

void File::cleanup(Requestor r)
{
    if (!impl_ || !impl_->opened || impl_->file.cleanedUp) return;
    FileObj& f = impl_->file;
    Operation op;
    op.file = &f;
    op.major = IRP_MJ_CLEANUP;
    op.irpFlags = IRP_SYNCHRONOUS_API;
    op.pid = pidOf(r);
    op.tid = tidOf(r);
    op.perform = [&](IO_STATUS_BLOCK& io) {
        if (f.fd >= 0) ::close(f.fd);
        f.fd = -1;
        // Either mark is enough. A stream is left out, since deleting by its host path would take
        // the main file with it. Errors are ignored, so a folder that is not empty stays and the
        // cleanup still succeeds.
        if ((f.fo.DeletePending || f.deleteOnClose) && !f.isStream) {
            std::string host = f.hostPath();
            if (f.isDirectory)
                ::rmdir(host.c_str());
            else
                ::unlink(host.c_str());
        }
        io.Status = STATUS_SUCCESS;
    };
    dispatch(op);
    // Set whatever dispatch() returned, so a file is cleaned up once at most.
    f.cleanedUp = true;
    f.fo.Flags |= FO_CLEANUP_COMPLETE;
}

void File::close(Requestor r)
{
    if (!impl_ || !impl_->opened || impl_->file.closed) return;
    // Cleanup always comes before close. If the caller already did it, this does nothing.
    cleanup(r);
    FileObj& f = impl_->file;
    Operation op;
    op.file = &f;
    op.major = IRP_MJ_CLOSE;
    op.pid = pidOf(r);
    op.tid = tidOf(r);
    op.perform = [](IO_STATUS_BLOCK& io) { io.Status = STATUS_SUCCESS; };
    dispatch(op);
    {
        // The flag changes under the file's own mutex, and before its contexts are torn down.
        std::lock_guard<std::mutex> lock(f.m);
        f.closed = true;
    }
    // The contexts go only after the close was dispatched, so they still exist while its callbacks
    // run. The Impl stays until the File is destroyed, which keeps status() and fileObject()
    // usable.
    teardownFileContexts(&f);
    unregisterFile(&f);
}

}  // namespace tw::flt
