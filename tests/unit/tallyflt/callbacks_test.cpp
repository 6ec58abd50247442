// The operation callbacks through the scripted I/O source: one record per
// changed handle with the weightiest operation, renames as two records, and
// what happens when contexts, names or records cannot be had.
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "fixture.h"

namespace tallytest {
namespace {

using tw::flt::File;
using tw::flt::OpenArgs;
using tw::flt::WriteArgs;

class TallyCallbackTest : public DriverTest {
protected:
    // Writes through the host's file system and not through File, so the driver sees no operation
    // and makes no record.
    void MakeHostFile(const std::string& relative, const std::string& content = "old")
    {
        std::ofstream(Host(relative)) << content;
    }
};

// The extra options are added to the defaults of OpenArgs. A scenario that must lose a default
// option has to assign options itself, as the asynchronous write below does.
OpenArgs Disposition(ULONG disposition, ULONG extraOptions = 0)
{
    OpenArgs a;
    a.disposition = disposition;
    a.options |= extraOptions;
    return a;
}

// One record a scenario should yield. The test puts the volume's device name before `name` when
// comparing; `major` tells which callback made the record, cleanup or set-information.
struct Expected {
    ULONG fileOp;
    std::u16string name;  // below the volume
    UCHAR major;
};

// One row of the table. `act` runs after the driver is loaded, and `records` lists the result in
// the order it is drained; an empty list means that no record may appear.
struct Scenario {
    const char* what;
    std::vector<std::string> existing;  // host files made before
    std::function<void(TallyCallbackTest&)> act;
    std::vector<Expected> records;
};

// A handle gathers its operations and reports the weightiest one at cleanup. The rows show that
// written outweighs created, and deleted outweighs written. A rename is the exception: it reports
// the old name at once and the handle goes on under the new one.
TEST_F(TallyCallbackTest, OneRecordPerChangedHandleWithTheWeightiestOperation)
{
    const Scenario scenarios[] = {
        {"created, written, closed", {},
         [](TallyCallbackTest& t) {
             auto f = File::open(t.C(u"a.txt"), Disposition(FILE_CREATE));
             // A failed ASSERT leaves the lambda only; the loop below still drains and compares
             // the records.
             ASSERT_TRUE(f.ok());
             EXPECT_EQ(f.write("abc"), STATUS_SUCCESS);
             f.close();
         },
         {{FILE_OP_WRITTEN, u"a.txt", LOG_MJ_CLEANUP}}},
        {"created and closed", {},
         [](TallyCallbackTest& t) { File::open(t.C(u"a.txt"), Disposition(FILE_CREATE)).close(); },
         {{FILE_OP_CREATED, u"a.txt", LOG_MJ_CLEANUP}}},
        {"opened for writing, never written", {"a.txt"},
         [](TallyCallbackTest& t) { File::open(t.C(u"a.txt"), Disposition(FILE_OPEN)).close(); },
         {}},
        {"opened and written", {"a.txt"},
         [](TallyCallbackTest& t) {
             // Two writes through one handle must still give a single record.
             auto f = File::open(t.C(u"a.txt"), Disposition(FILE_OPEN));
             f.write("new");
             f.write("more");
             f.close();
         },
         {{FILE_OP_WRITTEN, u"a.txt", LOG_MJ_CLEANUP}}},
        {"overwritten when opened", {"a.txt"},
         [](TallyCallbackTest& t) { File::open(t.C(u"a.txt"), Disposition(FILE_OVERWRITE_IF)).close(); },
         {{FILE_OP_OVERWRITTEN, u"a.txt", LOG_MJ_CLEANUP}}},
        {"superseded when opened", {"a.txt"},
         [](TallyCallbackTest& t) { File::open(t.C(u"a.txt"), Disposition(FILE_SUPERSEDE)).close(); },
         {{FILE_OP_SUPERSEDED, u"a.txt", LOG_MJ_CLEANUP}}},
        {"existing file opened delete-on-close", {"a.txt"},
         [](TallyCallbackTest& t) { File::open(t.C(u"a.txt"), Disposition(FILE_OPEN, FILE_DELETE_ON_CLOSE)).close(); },
         {{FILE_OP_DELETED, u"a.txt", LOG_MJ_CLEANUP}}},
        {"new file created delete-on-close and written", {},
         [](TallyCallbackTest& t) {
             auto f = File::open(t.C(u"a.txt"), Disposition(FILE_CREATE, FILE_DELETE_ON_CLOSE));
             f.write("x");
             f.close();
         },
         {{FILE_OP_DELETED, u"a.txt", LOG_MJ_CLEANUP}}},
        {"delete disposition set, then cleared", {"a.txt"},
         [](TallyCallbackTest& t) {
             // Clearing the flag does not take the delete back: the file stays, yet the record
             // says deleted.
             auto f = File::open(t.C(u"a.txt"), Disposition(FILE_OPEN));
             EXPECT_EQ(f.setDisposition(TRUE), STATUS_SUCCESS);
             EXPECT_EQ(f.setDisposition(FALSE), STATUS_SUCCESS);
             f.close();
         },
         {{FILE_OP_DELETED, u"a.txt", LOG_MJ_CLEANUP}}},
        {"delete flag other than 1 is not a delete", {"a.txt"},
         [](TallyCallbackTest& t) {
             auto f = File::open(t.C(u"a.txt"), Disposition(FILE_OPEN));
             // Only the value 1 counts as a delete. With 2 nothing else has happened on the
             // handle, so cleanup has nothing to report.
             f.setDisposition(2);
             f.close();
         },
         {}},
        {"written, then renamed", {},
         [](TallyCallbackTest& t) {
             // The rename closes the account of the old name with a delete record, made in
             // set-information. What was written before it is not carried over, so cleanup reports
             // new.txt as created, not written.
             auto f = File::open(t.C(u"old.txt"), Disposition(FILE_CREATE));
             f.write("abc");
             EXPECT_EQ(f.rename(t.C(u"new.txt")), STATUS_SUCCESS);
             f.close();
         },
         {{FILE_OP_DELETED, u"old.txt", LOG_MJ_SET_INFORMATION}, {FILE_OP_CREATED, u"new.txt", LOG_MJ_CLEANUP}}},
        {"renamed, then written", {"old.txt"},
         [](TallyCallbackTest& t) {
             // Here the write comes after the rename and outweighs the created state that the
             // rename left, so the second record says written.
             auto f = File::open(t.C(u"old.txt"), Disposition(FILE_OPEN));
             EXPECT_EQ(f.rename(t.C(u"new.txt")), STATUS_SUCCESS);
             f.write("abc");
             f.close();
         },
         {{FILE_OP_DELETED, u"old.txt", LOG_MJ_SET_INFORMATION}, {FILE_OP_WRITTEN, u"new.txt", LOG_MJ_CLEANUP}}},
        {"write to a named stream", {"a.txt"},
         [](TallyCallbackTest& t) {
             // Neither making the stream nor writing to it counts as a change of a.txt.
             auto f = File::open(t.C(u"a.txt:s"), Disposition(FILE_OPEN_IF));
             f.write("abc");
             f.close();
         },
         {}},
        {"asynchronous write that fails still counts", {"a.txt"},
         [](TallyCallbackTest& t) {
             OpenArgs a = Disposition(FILE_OPEN);
             // Assigning instead of adding drops the synchronous option. The write is counted
             // although it ends with STATUS_DISK_FULL.
             a.options = FILE_NON_DIRECTORY_FILE;  // no synchronous I/O
             auto f = File::open(t.C(u"a.txt"), a);
             WriteArgs w;
             w.async = true;
             w.fail = STATUS_DISK_FULL;
             f.write("abc", w);
             f.close();
         },
         {{FILE_OP_WRITTEN, u"a.txt", LOG_MJ_CLEANUP}}},
        {"synchronous write that fails does not", {"a.txt"},
         [](TallyCallbackTest& t) {
             auto f = File::open(t.C(u"a.txt"), Disposition(FILE_OPEN));
             WriteArgs w;
             // The failed write is not counted, but the handle still reports at cleanup, with
             // FILE_OP_NONE. That differs from a handle that was merely opened, which yields no
             // record at all.
             w.fail = STATUS_DISK_FULL;
             f.write("abc", w);
             f.close();
         },
         {{FILE_OP_NONE, u"a.txt", LOG_MJ_CLEANUP}}},
        {"failed create", {},
         [](TallyCallbackTest& t) {
             OpenArgs a = Disposition(FILE_CREATE);
             a.status = STATUS_ACCESS_DENIED;
             File::open(t.C(u"a.txt"), a).close();
         },
         {}},
        {"two handles, two records", {},
         [](TallyCallbackTest& t) {
             // Operations are gathered per handle, not per file: f knows only of the create and g
             // only of the write. The records come in the order of the closes.
             auto f = File::open(t.C(u"a.txt"), Disposition(FILE_CREATE));
             auto g = File::open(t.C(u"a.txt"), Disposition(FILE_OPEN));
             g.write("x");
             f.close();
             g.close();
         },
         {{FILE_OP_CREATED, u"a.txt", LOG_MJ_CLEANUP}, {FILE_OP_WRITTEN, u"a.txt", LOG_MJ_CLEANUP}}},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.what);
        std::error_code ec;
        // Files left by the scenario before would make a FILE_CREATE of the same name fail, so the
        // drive is emptied first.
        for (const auto& e : std::filesystem::directory_iterator(Host(""), ec))
            std::filesystem::remove_all(e.path(), ec);
        for (const auto& name : s.existing)
            MakeHostFile(name);
        // A new driver for each scenario keeps records and contexts from leaking into the next
        // one. The host files must exist by now, as `act` opens them.
        Load();
        s.act(*this);
        auto records = Drain();
        // On a wrong count the test ends here, which also keeps the index below in range; TearDown
        // then does the unloading.
        ASSERT_EQ(records.size(), s.records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(records[i].fileOp, s.records[i].fileOp);
            EXPECT_EQ(records[i].name, Device(s.records[i].name));
            EXPECT_EQ(records[i].major, s.records[i].major);
            EXPECT_EQ(records[i].type, 0u);
        }
        Unload();
    }
}

TEST_F(TallyCallbackTest, RecordCarriesTheNamePartsAndTheIssuingProcess)
{
    Load();
    LARGE_INTEGER before, after;
    KeQuerySystemTime(&before);
    auto f = File::open(C(u"a"), Disposition(FILE_CREATE));
    WriteArgs byOther;
    // The write and the close come from different processes, so the record shows which of the two
    // was taken.
    byOther.requestor = {4242, 77};
    f.write("abc", byOther);
    f.close({5151, 88});
    KeQuerySystemTime(&after);
    auto records = Drain();
    ASSERT_EQ(records.size(), 1u);
    const Record& r = records[0];
    // The name of the volume itself, then "\a".
    ULONG volumeBytes = static_cast<ULONG>(DeviceName().size() * 2);
    EXPECT_EQ(r.name, Device(u"a"));
    // The 4 bytes are the backslash and "a", two UTF-16 units of 2 bytes each; a terminating NUL
    // is not counted.
    EXPECT_EQ(r.nameLength, volumeBytes + 4);
    EXPECT_EQ(r.volumeNameLength, volumeBytes);
    EXPECT_EQ(r.shareNameLength, 0u);
    EXPECT_EQ(r.length, LogRecordLengthFor(volumeBytes + 4));
    // The record is made at cleanup: its process is the cleanup's.
    EXPECT_EQ(r.processId, 5151u);
    EXPECT_EQ(r.threadId, 88u);
    // The pointer is compared as a number, to tell handles apart, and is not followed after the
    // close.
    EXPECT_EQ(r.fileObject, reinterpret_cast<ULONGLONG>(f.fileObject()));
    EXPECT_NE(r.deviceObject, 0u);
    // Made at cleanup, in 100-ns units since 1601.
    EXPECT_GE(r.changeTime, before.QuadPart);
    EXPECT_LE(r.changeTime, after.QuadPart);
}

TEST_F(TallyCallbackTest, WithoutAContextTheChangeIsReportedAtOnce)
{
    MakeHostFile("a.txt");
    MakeHostFile("old.txt");
    Load();

    // Whatever part of the context cannot be had, the write is reported at once.
    WriteArgs byOther;
    byOther.requestor = {31, 1};
    // Each entry makes a different step of building the context fail, once.
    const std::pair<const char*, std::function<void()>> faults[] = {
        {"attaching fails", [] { tw::flt::failContextSets(1); }},
        {"no memory for the context", [] { tw::flt::failPoolAllocations(TAG_CONTEXT, 1); }},
        {"no memory for its lock", [] { tw::flt::failPoolAllocations(TAG_RESOURCE, 1); }},
    };
    for (const auto& [what, fault] : faults) {
        SCOPED_TRACE(what);
        // The file is opened before the fault is armed, so that the write, and not the open, is
        // the operation that runs into it.
        auto w = File::open(C(u"a.txt"), Disposition(FILE_OPEN));
        fault();
        w.write("abc", byOther);
        auto records = Drain();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].fileOp, FILE_OP_WRITTEN);
        EXPECT_EQ(records[0].major, LOG_MJ_WRITE);
        // The record is made inside the write, so it names the writer's process 31; with a context
        // it would have been the closer's.
        EXPECT_EQ(records[0].processId, 31u);
        EXPECT_EQ(records[0].name, Device(u"a.txt"));
        w.close();
        EXPECT_TRUE(Drain().empty()) << "no context, so nothing at cleanup";
        // A fault that was not used up must not reach the next round.
        tw::flt::clearFaults();
    }
    std::vector<Record> records;

    // A rename without a context: the old name is gone, the new one lives on.
    auto r = File::open(C(u"old.txt"), Disposition(FILE_OPEN));
    // Without a context there is no cleanup record to wait for, so the rename itself must report
    // both names, the old one first.
    tw::flt::failContextSets(1);
    EXPECT_EQ(r.rename(C(u"new.txt")), STATUS_SUCCESS);
    records = Drain();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].name, Device(u"old.txt"));
    EXPECT_EQ(records[0].fileOp, FILE_OP_DELETED);
    EXPECT_EQ(records[1].name, Device(u"new.txt"));
    EXPECT_EQ(records[1].fileOp, FILE_OP_CREATED);
    // This close must add nothing: the next drain expects the delete record alone.
    r.close();

    // A delete without a context.
    auto d = File::open(C(u"new.txt"), Disposition(FILE_OPEN));
    tw::flt::failContextSets(1);
    d.setDisposition(TRUE);
    records = Drain();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].fileOp, FILE_OP_DELETED);
    EXPECT_EQ(records[0].major, LOG_MJ_SET_INFORMATION);
    d.close();
}

TEST_F(TallyCallbackTest, ANameThatCannotBeHadIsAskedForAgainAtCleanup)
{
    Load();
    // The create's name cannot be had: the cleanup asks again.
    const std::pair<const char*, std::function<void()>> faults[] = {
        {"both name queries fail", [] { tw::flt::failNameQueries(0, 2); }},
        {"no memory for the name", [] { tw::flt::failPoolAllocations(TAG_STRING, 1); }},
    };
    for (const auto& [what, fault] : faults) {
        SCOPED_TRACE(what);
        // The second round creates the same name again with FILE_CREATE, which fails if the file
        // is still there.
        std::filesystem::remove(Host("a.txt"));
        fault();
        File::open(C(u"a.txt"), Disposition(FILE_CREATE)).close();
        auto records = Drain();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].name, Device(u"a.txt"));
        EXPECT_EQ(records[0].fileOp, FILE_OP_CREATED);
        tw::flt::clearFaults();
    }

    // No name at all: no record, nothing else disturbed.
    tw::flt::failNameQueries(0, 100);
    auto g = File::open(C(u"b.txt"), Disposition(FILE_CREATE));
    g.close();
    tw::flt::clearFaults();
    EXPECT_TRUE(Drain().empty());
}

TEST_F(TallyCallbackTest, RacingThreadsShareOneContext)
{
    MakeHostFile("a.txt");
    Load();
    auto f = File::open(C(u"a.txt"), Disposition(FILE_OPEN));
    // The barrier is set for the two writers, so both try to give the handle its context at the
    // same time. It goes back to 0 before the close, which runs on one thread.
    tw::flt::setContextRaceBarrier(2);
    WriteArgs first, second;
    // Different offsets keep the two one-byte writes from overlapping.
    first.offset = 0;
    second.offset = 1;
    std::thread a([&] { f.write("a", first); });
    std::thread b([&] { f.write("b", second); });
    a.join();
    b.join();
    tw::flt::setContextRaceBarrier(0);
    // The context of the thread that lost the race must be gone by now. This has to be read before
    // the close, which frees the remaining one.
    EXPECT_EQ(tw::flt::liveContexts(), 1);
    f.close();
    auto records = Drain();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].fileOp, FILE_OP_WRITTEN);
}

TEST_F(TallyCallbackTest, ContextsAndNamesAreFreedWhenHandlesClose)
{
    Load();
    // The 10 even rounds rename and give two records each, the 10 odd rounds give one: 20 + 10 =
    // 30.
    for (int i = 0; i < 20; ++i) {
        auto f = File::open(C(u"f" + std::u16string(1, u'a' + i)), Disposition(FILE_CREATE));
        f.write("x");
        if (i % 2 == 0)
            f.rename(C(u"g" + std::u16string(1, u'a' + i)));
        f.close();
    }
    // Read before the drain, because contexts must go with their handles even while the records
    // are still queued.
    EXPECT_EQ(tw::flt::liveContexts(), 0);
    EXPECT_EQ(Drain().size(), 30u);
    EXPECT_EQ(tw::flt::poolOutstanding(TAG_STRING), 0);
    EXPECT_EQ(tw::flt::poolOutstanding(TAG_RESOURCE), 0);
}

}  // namespace
}  // namespace tallytest
