// Operations, contexts and names through the layer's filter manager, with a
// small test filter loaded in this process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "test_filter.h"
#include "tw/text.h"

using namespace tw::flt;
using testflt::state;

namespace {

// Performs file operations through File handles and compares three views of them: the status the
// caller gets, the records the test filter's callbacks leave, and the files in the host directory
// behind drive C:. Tests and filter share state(): flags such as completeWrites or attachContexts
// are set before the operation they should affect, while the seen records and the cleanups and
// teardowns counters are read afterwards. Context tests depend on exact reference counts, so every
// context a test obtains is released before the count that relies on it is checked.
class FltTest : public testflt::LoadedFilter {
protected:
    // Returns a copy taken under the lock, so a test can index it while callbacks on other threads
    // add records. The records keep their order, so back() is the latest match; a later operation
    // needs a fresh call.
    std::vector<testflt::Seen> seen(UCHAR major, bool post)
    {
        std::lock_guard<std::mutex> lock(state().m);
        std::vector<testflt::Seen> out;
        for (auto& s : state().seen)
            if (s.major == major && s.post == post) out.push_back(s);
        return out;
    }
    // The path on the host for a path on drive C:, so a test can inspect the file without going
    // through the layer.
    std::string host(const std::string& rel) { return machine.driveC() + "/" + rel; }
    // Makes the file directly on the host, not through a File. Its single byte lets later checks
    // tell an untouched file (size 1) from a truncated one (size 0).
    void makeFile(const std::string& rel) { std::ofstream(host(rel)) << "x"; }
};

// The device name the machine gives drive C:.
std::u16string devC()
{
    for (const VolumeView& v : volumes())
        if (v.dosName == u"C:") return v.deviceName;
    // With no volume for C: the name is empty, and the comparisons against full device names fail.
    return {};
}

// Returns the context attached to the handle, or null if there is none. A context that is returned
// carries a reference the caller must release.
PFLT_CONTEXT getContext(File& f)
{
    PFLT_CONTEXT c = nullptr;
    PFLT_INSTANCE inst = nullptr;
    PFLT_VOLUME vol = nullptr;
    ULONG n = 0;
    // Room for one volume is enough, as the tests that call this use a single volume.
    FltEnumerateVolumes(state().filter, &vol, 1, &n);
    // A null instance name leaves the choice to the volume: the filter's instance there is
    // returned, with a reference that is dropped below.
    FltGetVolumeInstanceFromName(state().filter, vol, nullptr, &inst);
    NTSTATUS st = FltGetStreamHandleContext(inst, f.fileObject(), &c);
    FltObjectDereference(inst);
    return NT_SUCCESS(st) ? c : nullptr;
}

TEST_F(FltTest, CreateResultsFollowDispositionAndExistence)
{
    // Both existence states for each of the six dispositions. The result column is compared only
    // for a successful open, so the zeros of the failing rows are never looked at.
    struct Case {
        ULONG disposition;
        bool exists;
        NTSTATUS status;
        ULONG_PTR result;
    } cases[] = {
        {FILE_CREATE, false, STATUS_SUCCESS, FILE_CREATED},
        {FILE_CREATE, true, STATUS_OBJECT_NAME_COLLISION, 0},
        {FILE_OPEN, true, STATUS_SUCCESS, FILE_OPENED},
        {FILE_OPEN, false, STATUS_OBJECT_NAME_NOT_FOUND, 0},
        {FILE_OPEN_IF, false, STATUS_SUCCESS, FILE_CREATED},
        {FILE_OPEN_IF, true, STATUS_SUCCESS, FILE_OPENED},
        {FILE_OVERWRITE, true, STATUS_SUCCESS, FILE_OVERWRITTEN},
        {FILE_OVERWRITE, false, STATUS_OBJECT_NAME_NOT_FOUND, 0},
        {FILE_OVERWRITE_IF, false, STATUS_SUCCESS, FILE_CREATED},
        {FILE_OVERWRITE_IF, true, STATUS_SUCCESS, FILE_OVERWRITTEN},
        {FILE_SUPERSEDE, true, STATUS_SUCCESS, FILE_SUPERSEDED},
        {FILE_SUPERSEDE, false, STATUS_SUCCESS, FILE_CREATED},
    };
    int i = 0;
    for (const Case& c : cases) {
        // A fresh name for each row, f0 to f11, because a file left by an earlier row would change
        // whether it exists.
        std::string rel = "f" + std::to_string(i++);
        if (c.exists) makeFile(rel);
        File f = File::open(u"C:\\" + tw::widen(rel), {c.disposition});
        EXPECT_EQ(f.status(), c.status) << rel;
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(f.result(), c.result) << rel;
            struct stat st;
            EXPECT_EQ(::stat(host(rel).c_str(), &st), 0);
            // An overwritten or superseded file must have lost the byte makeFile put there, and a
            // newly created one is not checked for size.
            if (c.result == FILE_OVERWRITTEN || c.result == FILE_SUPERSEDED) {
                EXPECT_EQ(st.st_size, 0);
            }
        }
        auto post = seen(IRP_MJ_CREATE, true);
        // Stops here if nothing was recorded, as back() on an empty vector is undefined.
        ASSERT_FALSE(post.empty());
        EXPECT_EQ(post.back().status, c.status) << "the post-create sees the outcome";
        // The filter sees the device name in place of the drive letter, so C:\f0 is reported as
        // the device name followed by \f0.
        EXPECT_EQ(post.back().name, devC() + u"\\" + tw::widen(rel));
    }
}

TEST_F(FltTest, WritesReachCallbacksWithTheirRequestorAndSynchrony)
{
    // Opened with the default options, and its write must arrive as synchronous. The second file
    // names its options explicitly, without a synchronous I/O flag, and its write must not.
    File sync = File::open(u"C:\\a.txt", {FILE_CREATE});
    WriteArgs as;
    // Process and thread id to report in place of the real caller's.
    as.requestor = {4242, 4343};
    EXPECT_EQ(sync.write("hello", as), STATUS_SUCCESS);
    auto pre = seen(IRP_MJ_WRITE, false);
    ASSERT_EQ(pre.size(), 1u);
    EXPECT_EQ(pre[0].pid, 4242u);
    EXPECT_EQ(pre[0].tid, 4343u);
    EXPECT_TRUE(pre[0].synchronous);

    File async = File::open(u"C:\\b.txt", {FILE_CREATE, FILE_NON_DIRECTORY_FILE});
    // The status handed in with the write must come back to the caller and also show in the
    // post-operation.
    EXPECT_EQ(async.write("x", {true, STATUS_DISK_FULL}), STATUS_DISK_FULL);
    // The earlier result was a copy, so the records are fetched again; index 1 is now the write to
    // b.txt.
    pre = seen(IRP_MJ_WRITE, false);
    auto post = seen(IRP_MJ_WRITE, true);
    ASSERT_EQ(pre.size(), 2u);
    EXPECT_FALSE(pre[1].synchronous);
    EXPECT_EQ(post.back().status, STATUS_DISK_FULL);
    EXPECT_EQ(pre[1].pid, (uint64_t)getpid()) << "without a requestor: the calling process";

    sync.close();
    std::ifstream in(host("a.txt"));
    std::string text;
    in >> text;
    EXPECT_EQ(text, "hello");
}

TEST_F(FltTest, PreOperationCompletionSkipsTheFileSystem)
{
    // Set before the write, so the pre-operation callback completes it with its own status, and
    // that status is what the writer receives.
    state().completeWrites = true;
    File f = File::open(u"C:\\c.txt", {FILE_CREATE});
    EXPECT_EQ(f.write("data"), STATUS_ACCESS_DENIED);
    f.close();
    struct stat st;
    ASSERT_EQ(::stat(host("c.txt").c_str(), &st), 0);
    // The file was created but stays empty: the data never got past the filter.
    EXPECT_EQ(st.st_size, 0);
    EXPECT_TRUE(seen(IRP_MJ_WRITE, true).empty()) << "a completed operation has no post-operation of its own filter";
}

TEST_F(FltTest, RenameAndDeleteThroughAHandle)
{
    makeFile("old.txt");
    File f = File::open(u"C:\\old.txt", {FILE_OPEN});
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f.rename(u"C:\\new.txt"), STATUS_SUCCESS);
    // The rename is the only set-information operation so far, so index 0 is the rename in both
    // lists.
    auto pre = seen(IRP_MJ_SET_INFORMATION, false);
    auto post = seen(IRP_MJ_SET_INFORMATION, true);
    ASSERT_EQ(pre.size(), 1u);
    EXPECT_EQ(pre[0].name, devC() + u"\\old.txt") << "before: the old name";
    EXPECT_EQ(post[0].name, devC() + u"\\new.txt") << "after: the new name";
    struct stat st;
    EXPECT_EQ(::stat(host("new.txt").c_str(), &st), 0);

    makeFile("taken.txt");
    // With replacing turned off an existing target refuses the rename. The handle still stands for
    // new.txt, which the delete checks below rely on.
    EXPECT_EQ(f.rename(u"C:\\taken.txt", false), STATUS_OBJECT_NAME_COLLISION);

    EXPECT_EQ(f.setDisposition(TRUE), STATUS_SUCCESS);
    EXPECT_EQ(::stat(host("new.txt").c_str(), &st), 0) << "deleted at the last close, not before";
    f.close();
    EXPECT_NE(::stat(host("new.txt").c_str(), &st), 0);

    // The second way to delete: the create option alone removes the file at close, without a
    // disposition call.
    File d = File::open(u"C:\\doc.txt",
                        {FILE_CREATE, FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE});
    ASSERT_TRUE(d.ok());
    d.close();
    EXPECT_NE(::stat(host("doc.txt").c_str(), &st), 0);
}

TEST_F(FltTest, NamedStreamsNeverTouchTheMainFile)
{
    makeFile("s.txt");
    // The part after the colon names a stream of s.txt; FILE_OPEN_IF creates that stream if it
    // does not exist.
    File f = File::open(u"C:\\s.txt:meta", {FILE_OPEN_IF});
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f.write("stream data"), STATUS_SUCCESS);
    EXPECT_EQ(seen(IRP_MJ_WRITE, false).back().name, devC() + u"\\s.txt:meta");
    f.close();
    struct stat st;
    ASSERT_EQ(::stat(host("s.txt").c_str(), &st), 0);
    // Still the one byte from makeFile, not the 11 bytes written to the stream.
    EXPECT_EQ(st.st_size, 1);
}

TEST_F(FltTest, ContextsLiveUntilTheHandleClosesAndTheLastReferenceGoes)
{
    // Has to be set before the opens, so that each handle gets a context.
    state().attachContexts = true;
    File f = File::open(u"C:\\ctx.txt", {FILE_CREATE});
    PFLT_CONTEXT c = getContext(f);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(getContext(f), c) << "one context per handle";
    // Gives back the reference from the second lookup; the one held through c remains.
    FltReleaseContext(c);
    File other = File::open(u"C:\\ctx.txt", {FILE_OPEN});
    PFLT_CONTEXT c2 = getContext(other);
    EXPECT_NE(c2, c) << "another handle of the same file has its own";
    FltReleaseContext(c2);

    // Closing drops the handle's own reference, which leaves the one behind c as the last.
    f.close();
    EXPECT_EQ(state().cleanups, 0) << "still referenced by this test";
    FltReleaseContext(c);
    EXPECT_EQ(state().cleanups, 1);
    // This handle's context was referenced only by the attachment, so the close alone ends it.
    other.close();
    EXPECT_EQ(state().cleanups, 2);
    EXPECT_EQ(liveContexts(), 0);
    // Beyond the cleanup callbacks, the memory of both contexts must be back in the pool.
    EXPECT_EQ(poolOutstanding(testflt::kCtxTag), 0);
}

TEST_F(FltTest, SetContextKeepsOrReplacesWhatIsAttached)
{
    File f = File::open(u"C:\\k.txt", {FILE_CREATE});
    PFLT_VOLUME vol = nullptr;
    ULONG n = 0;
    ASSERT_EQ(FltEnumerateVolumes(state().filter, &vol, 1, &n), STATUS_SUCCESS);
    PFLT_INSTANCE inst = nullptr;
    ASSERT_EQ(FltGetVolumeInstanceFromName(state().filter, vol, nullptr, &inst), STATUS_SUCCESS);
    PFLT_CONTEXT a = nullptr, b = nullptr, c = nullptr, old = nullptr;
    // Each context starts with one reference, which belongs to this test.
    for (PFLT_CONTEXT* p : {&a, &b, &c}) {
        ASSERT_EQ(FltAllocateContext(state().filter, FLT_STREAMHANDLE_CONTEXT, sizeof(testflt::Ctx), NonPagedPool, p),
                  STATUS_SUCCESS);
        static_cast<testflt::Ctx*>(*p)->marker = 0x1234;
    }
    // The attachment takes a reference of its own; the test still holds the one from the
    // allocation.
    EXPECT_EQ(FltSetStreamHandleContext(inst, f.fileObject(), FLT_SET_CONTEXT_KEEP_IF_EXISTS, a, nullptr),
              STATUS_SUCCESS);
    // The handle already has a, so b is refused and a comes back in old with an extra reference to
    // release.
    EXPECT_EQ(FltSetStreamHandleContext(inst, f.fileObject(), FLT_SET_CONTEXT_KEEP_IF_EXISTS, b, &old),
              STATUS_FLT_CONTEXT_ALREADY_DEFINED);
    EXPECT_EQ(old, a);
    FltReleaseContext(old);
    // b was never attached, so this is its last reference.
    FltReleaseContext(b);
    EXPECT_EQ(state().cleanups, 1) << "the context that lost the race goes at once";
    // Replacing detaches a and hands it back in old, together with the reference the attachment
    // held.
    EXPECT_EQ(FltSetStreamHandleContext(inst, f.fileObject(), FLT_SET_CONTEXT_REPLACE_IF_EXISTS, c, &old),
              STATUS_SUCCESS);
    EXPECT_EQ(old, a);
    FltReleaseContext(old);
    // The last of a's references, after the one returned in old, which makes the second cleanup.
    FltReleaseContext(a);
    EXPECT_EQ(state().cleanups, 2);
    // Only the handle holds c from here, so its cleanup waits for the close and brings the count
    // to three.
    FltReleaseContext(c);
    // The filter has no registration that fits a stream context, so the allocation is refused.
    EXPECT_EQ(FltAllocateContext(state().filter, FLT_STREAM_CONTEXT, 8, NonPagedPool, &old),
              STATUS_FLT_CONTEXT_ALLOCATION_NOT_FOUND);
    FltObjectDereference(inst);
    f.close();
    EXPECT_EQ(state().cleanups, 3);
}

TEST_F(FltTest, RacingThreadsEndUpWithOneContext)
{
    File f = File::open(u"C:\\race.txt", {FILE_CREATE});
    PFLT_VOLUME vol = nullptr;
    ULONG n = 0;
    FltEnumerateVolumes(state().filter, &vol, 1, &n);
    PFLT_INSTANCE inst = nullptr;
    ASSERT_EQ(FltGetVolumeInstanceFromName(state().filter, vol, nullptr, &inst), STATUS_SUCCESS);
    // Set to the number of racers. Both must find no context before either attaches one, otherwise
    // the STATUS_NOT_FOUND check inside the racer fails.
    setContextRaceBarrier(2);
    PFLT_CONTEXT got[2] = {};
    NTSTATUS setStatus[2] = {};
    // The usual get, allocate and set sequence of a filter: the thread whose set comes second
    // drops its own context and goes on with the one already attached.
    auto racer = [&](int i) {
        PFLT_CONTEXT c = nullptr;
        ASSERT_EQ(FltGetStreamHandleContext(inst, f.fileObject(), &c), STATUS_NOT_FOUND);
        FltAllocateContext(state().filter, FLT_STREAMHANDLE_CONTEXT, sizeof(testflt::Ctx), NonPagedPool, &c);
        static_cast<testflt::Ctx*>(c)->marker = 0x1234;
        PFLT_CONTEXT old = nullptr;
        setStatus[i] = FltSetStreamHandleContext(inst, f.fileObject(), FLT_SET_CONTEXT_KEEP_IF_EXISTS, c, &old);
        if (old) {
            FltReleaseContext(c);
            c = old;
        }
        // Both threads end with one reference: the winner's from its allocation, the loser's from
        // old.
        got[i] = c;
    };
    std::thread t1(racer, 0), t2(racer, 1);
    t1.join();
    t2.join();
    EXPECT_EQ(got[0], got[1]);
    // Comparing the two outcomes with != demands that exactly one set succeeded.
    EXPECT_TRUE((setStatus[0] == STATUS_SUCCESS) != (setStatus[1] == STATUS_SUCCESS));
    EXPECT_TRUE(setStatus[0] == STATUS_FLT_CONTEXT_ALREADY_DEFINED || setStatus[1] == STATUS_FLT_CONTEXT_ALREADY_DEFINED);
    // The same pointer is released twice, once for each thread's reference; the handle's reference
    // still keeps it alive.
    FltReleaseContext(got[0]);
    FltReleaseContext(got[1]);
    FltObjectDereference(inst);
    f.close();
    // One cleanup for the context the loser dropped and one for the shared context at close.
    EXPECT_EQ(state().cleanups, 2);
    EXPECT_EQ(liveContexts(), 0);
}

TEST_F(FltTest, DetachTearsDownContextsOfOpenHandlesAndStopsCallbacks)
{
    state().attachContexts = true;
    File f = File::open(u"C:\\d.txt", {FILE_CREATE});
    // While the filter refuses, the detach fails and the instance stays attached.
    state().refuseTeardown = true;
    EXPECT_EQ(detach(u"C:"), STATUS_FLT_DO_NOT_DETACH);
    state().refuseTeardown = false;
    EXPECT_EQ(detach(u"C:\\"), STATUS_SUCCESS);
    // The handle is still open, yet its context ended together with the instance.
    EXPECT_EQ(state().cleanups, 1);
    // The refused attempt is not counted as a teardown.
    EXPECT_EQ(state().teardowns, 1);
    EXPECT_EQ(detach(u"C:"), STATUS_FLT_INSTANCE_NOT_FOUND);
    // Taken without an instance on C:, so the write that follows must leave the number unchanged.
    size_t before = seen(IRP_MJ_WRITE, false).size();
    f.write("x");
    EXPECT_EQ(seen(IRP_MJ_WRITE, false).size(), before);
    // The volume can be named by device or by drive letter, and both lead to the same one, so the
    // second attach collides with the first.
    EXPECT_EQ(attach(devC()), STATUS_SUCCESS);
    EXPECT_EQ(attach(u"C:"), STATUS_FLT_INSTANCE_NAME_COLLISION);
    f.write("y");
    // The handle was opened before this instance was attached, and its writes reach the new
    // instance all the same.
    EXPECT_EQ(seen(IRP_MJ_WRITE, false).size(), before + 1);
}

// Operations read a volume's instances without the manager's lock, so a
// detach must still wait for the operations inside an instance, and
// operations racing attaches and detaches each pass an instance whole (pre
// and post) or not at all.
TEST_F(FltTest, DetachWaitsForOperationsInsideAndRacingOperationsPassWhole)
{
    File held = File::open(u"C:\\held.txt", {FILE_CREATE});
    {
        // The gate closes before the writer starts, so the write stops inside the pre-operation
        // and keeps the instance in use.
        std::lock_guard<std::mutex> lock(state().gateMutex);
        state().gateClosed = true;
    }
    std::thread writer([&] { held.write("x"); });
    for (int i = 0; i < 2000 && seen(IRP_MJ_WRITE, false).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The polling above allows 2000 x 5 ms = 10 s for the write to arrive.
    ASSERT_EQ(seen(IRP_MJ_WRITE, false).size(), 1u) << "the write reached its pre-operation";
    std::atomic<bool> detached{false};
    std::thread detacher([&] {
        EXPECT_EQ(detach(u"C:"), STATUS_SUCCESS);
        detached = true;
    });
    // Time for a detach that does not wait to finish and set the flag.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(detached.load()) << "a write is still inside the instance";
    {
        std::lock_guard<std::mutex> lock(state().gateMutex);
        // Changed under the mutex, so a callback that has just tested the gate cannot miss the
        // notification that follows.
        state().gateClosed = false;
    }
    state().gateCv.notify_all();
    writer.join();
    detacher.join();
    // The detach was already waiting when the gate opened, but the write still got its
    // post-operation.
    EXPECT_EQ(seen(IRP_MJ_WRITE, true).size(), 1u) << "the held write completed through the instance";
    held.close();

    // The second half needs an instance again, because the detach above removed it.
    ASSERT_EQ(attach(u"C:"), STATUS_SUCCESS);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w)
        writers.emplace_back([&, w] {
            // One file for each writer, race0.txt to race2.txt, so the three creates do not
            // collide.
            File f = File::open(u"C:\\race" + std::u16string(1, char16_t(u'0' + w)) + u".txt", {FILE_CREATE});
            while (!stop) f.write("y");
            f.close();
        });
    // Each round ends attached, so instances come and go while the writers run without a pause.
    for (int round = 0; round < 30; ++round) {
        EXPECT_EQ(detach(u"C:"), STATUS_SUCCESS);
        EXPECT_EQ(attach(u"C:"), STATUS_SUCCESS);
    }
    stop = true;
    for (auto& t : writers) t.join();
    // Compared only after all writers have ended. A write that met an instance before but not
    // after its operation would make the two counts differ.
    EXPECT_EQ(seen(IRP_MJ_WRITE, false).size(), seen(IRP_MJ_WRITE, true).size());
}

TEST_F(FltTest, UnloadEndsInstancesAndContexts)
{
    state().attachContexts = true;
    File f = File::open(u"C:\\u.txt", {FILE_CREATE});
    // The handle is still open here; the unload itself must end its context and not leave that to
    // the close.
    EXPECT_EQ(driver->unload(), STATUS_SUCCESS);
    EXPECT_EQ(state().cleanups, 1);
    EXPECT_TRUE(instances().empty());
    EXPECT_TRUE(filterNames().empty());
    f.close();  // the handle outlives the driver harmlessly
}

TEST_F(FltTest, FileNamesParseIntoTheirParts)
{
    ExtraVolume mup(u"\\Device\\Mup");
    // The network volume shares its host directory with drive C:, so \server\share\dir on it is
    // server/share/dir there.
    mup.hostRoot = machine.driveC();
    mup.deviceType = FILE_DEVICE_NETWORK_FILE_SYSTEM;
    mup.fileSystem = FLT_FSTYPE_LANMAN;
    addExtraVolume(mup);
    ASSERT_EQ(attach(u"\\Device\\Mup"), STATUS_SUCCESS);
    // Made beforehand, because FILE_OPEN_IF creates the last component of a path but not the
    // directories above it.
    std::filesystem::create_directories(host("server/share/dir"));
    std::filesystem::create_directories(host("dir/sub"));
    makeFile("a.tar.gz");
    // Keeps the string alive, because the table holds only a pointer into it.
    const std::u16string cdev = devC();
    const char16_t* c = cdev.c_str();
    // The extension starts after the last dot and leaves out the stream, so a.tar.gz:meta gives
    // gz, while the final component keeps the stream and the stream keeps its colon. Dot
    // components are resolved: \dir\.\sub\..\b.c has the parent \dir\. Only the network path has a
    // share.
    struct Case {
        const char16_t* path;
        const char16_t* volume;
        const char16_t* share;
        const char16_t* parent;
        const char16_t* final;
        const char16_t* extension;
        const char16_t* stream;
    } cases[] = {
        {u"C:\\dir\\sub\\a.txt", c, u"", u"\\dir\\sub\\", u"a.txt", u"txt", u""},
        {u"C:\\a.tar.gz:meta", c, u"", u"\\", u"a.tar.gz:meta", u"gz", u":meta"},
        {u"C:\\noext", c, u"", u"\\", u"noext", u"", u""},
        {u"C:\\dir\\.\\sub\\..\\b.c", c, u"", u"\\dir\\", u"b.c", u"c", u""},
        {u"\\Device\\Mup\\server\\share\\dir\\r.doc", u"\\Device\\Mup", u"\\server\\share", u"\\dir\\", u"r.doc",
         u"doc", u""},
    };
    for (const Case& k : cases) {
        // Renames the row to c, which hides the volume pointer of the same name inside the loop.
        const Case& c = k;
        File f = File::open(c.path, {FILE_OPEN_IF});
        ASSERT_TRUE(f.ok()) << tw::narrow(c.path);
        FLT_IO_PARAMETER_BLOCK iopb{};
        iopb.TargetFileObject = f.fileObject();
        // Callback data built by hand, outside any callback; the parameter block carries only the
        // file object the name is asked for.
        FLT_CALLBACK_DATA data{FLTFL_CALLBACK_DATA_IRP_OPERATION, nullptr, &iopb, {}, nullptr, {}, KernelMode};
        PFLT_FILE_NAME_INFORMATION info = nullptr;
        ASSERT_EQ(FltGetFileNameInformation(&data, FLT_FILE_NAME_NORMALIZED, &info), STATUS_SUCCESS);
        // The separate parts are read only after this call, which fills them in.
        ASSERT_EQ(FltParseFileNameInformation(info), STATUS_SUCCESS);
        // Length counts bytes, so half of it is the number of characters; the length is used
        // because a UNICODE_STRING need not end in a zero.
        auto str = [](const UNICODE_STRING& u) { return std::u16string((const char16_t*)u.Buffer, u.Length / 2); };
        std::string what = tw::narrow(c.path);
        EXPECT_EQ(str(info->Volume), c.volume) << what;
        EXPECT_EQ(str(info->Share), c.share) << what;
        EXPECT_EQ(str(info->ParentDir), c.parent) << what;
        EXPECT_EQ(str(info->FinalComponent), c.final) << what;
        EXPECT_EQ(str(info->Extension), c.extension) << what;
        EXPECT_EQ(str(info->Stream), c.stream) << what;
        // Extension and stream lie within the final component, so these four parts already make up
        // the whole name.
        EXPECT_EQ(str(info->Name), str(info->Volume) + str(info->Share) + str(info->ParentDir) + str(info->FinalComponent));
        FltReleaseFileNameInformation(info);
    }
    // Makes one normalized name query fail. The next open spends it in the filter's post-create,
    // which then records an empty name.
    failNameQueries(FLT_FILE_NAME_NORMALIZED, 1);
    File f = File::open(u"C:\\noext", {FILE_OPEN});
    EXPECT_TRUE(seen(IRP_MJ_CREATE, true).back().name.empty()) << "the failing query reached the filter";
}

TEST_F(FltTest, VolumesAndTheirProperties)
{
    ExtraVolume shadow(u"\\Device\\HarddiskVolumeShadowCopy3");
    shadow.snapshot = true;
    addExtraVolume(shadow);
    ExtraVolume cd(u"\\Device\\CdRom0");
    cd.deviceType = FILE_DEVICE_CD_ROM_FILE_SYSTEM;
    cd.characteristics = FILE_REMOVABLE_MEDIA | FILE_READ_ONLY_DEVICE;
    addExtraVolume(cd);
    ULONG n = 0;
    // No buffer and room for none: the call fails but reports the count, here C: and the two
    // volumes added above.
    EXPECT_EQ(FltEnumerateVolumes(state().filter, nullptr, 0, &n), STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(n, 3u);
    PFLT_VOLUME vols[3];
    ASSERT_EQ(FltEnumerateVolumes(state().filter, vols, 3, &n), STATUS_SUCCESS);
    // Looked up by name at run time, as a driver does for a routine some systems lack; decltype
    // supplies its signature.
    auto snapshotTest = (decltype(&FltIsVolumeSnapshot))FltGetRoutineAddress("FltIsVolumeSnapshot");
    ASSERT_NE(snapshotTest, nullptr);
    std::vector<std::pair<std::u16string, BOOLEAN>> got;
    for (PFLT_VOLUME v : vols) {
        // Larger than the structure, because the strings it points to are stored in the same
        // buffer.
        alignas(8) UCHAR buf[512];
        ULONG len = 0;
        auto* p = reinterpret_cast<FLT_VOLUME_PROPERTIES*>(buf);
        // Room for the fixed part but not for the names gives an overflow with the full length in
        // len; 8 bytes cannot hold even the fixed part, which is a different error.
        EXPECT_EQ(FltGetVolumeProperties(v, p, sizeof(FLT_VOLUME_PROPERTIES), &len), STATUS_BUFFER_OVERFLOW);
        EXPECT_GT(len, sizeof(FLT_VOLUME_PROPERTIES));
        EXPECT_EQ(FltGetVolumeProperties(v, p, 8, &len), STATUS_BUFFER_TOO_SMALL);
        ASSERT_EQ(FltGetVolumeProperties(v, p, sizeof(buf), &len), STATUS_SUCCESS);
        BOOLEAN snap = FALSE;
        EXPECT_EQ(snapshotTest(v, &snap), STATUS_SUCCESS);
        // The name points into buf, which ends with this pass, so it is copied out.
        got.emplace_back(std::u16string((const char16_t*)p->RealDeviceName.Buffer, p->RealDeviceName.Length / 2), snap);
        if (got.back().first == u"\\Device\\CdRom0") {
            EXPECT_EQ(p->DeviceType, (ULONG)FILE_DEVICE_CD_ROM_FILE_SYSTEM);
            EXPECT_EQ(p->DeviceCharacteristics, (ULONG)(FILE_REMOVABLE_MEDIA | FILE_READ_ONLY_DEVICE));
        }
        if (got.back().first == devC()) {
            EXPECT_EQ(p->DeviceType, (ULONG)FILE_DEVICE_DISK_FILE_SYSTEM);
        }
    }
    // The order is fixed as well: drive C: comes first, then the extra volumes as they were added.
    EXPECT_EQ(got[0], std::make_pair(devC(), (BOOLEAN)FALSE));
    EXPECT_EQ(got[1], std::make_pair(std::u16string(u"\\Device\\HarddiskVolumeShadowCopy3"), (BOOLEAN)TRUE));
    // Once hidden, the lookup returns null, the case a driver must handle before it calls the
    // routine.
    hideRoutine("FltIsVolumeSnapshot");
    EXPECT_EQ(FltGetRoutineAddress("FltIsVolumeSnapshot"), nullptr);
}

}  // namespace
