// The live I/O source on a real folder: changes made by another process
// reach the test filter as the documented operations, with that process's id.
#include <fcntl.h>
#include <pthread.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "test_filter.h"
#include "tw/text.h"

using namespace tw::flt;
using testflt::state;

namespace {

class LiveTest : public testflt::LoadedFilter {
protected:
    std::u16string dev;

    void SetUp() override
    {
        testflt::LoadedFilter::SetUp();
        std::string why;
        if (!enableLiveSource(&why)) GTEST_SKIP() << "fanotify is not permitted here: " << why;
        for (const VolumeView& v : volumes())
            if (v.dosName == u"C:") dev = v.deviceName;
        clearSeen();
    }
    void TearDown() override
    {
        disableLiveSource();
        testflt::LoadedFilter::TearDown();
    }
    void clearSeen()
    {
        std::lock_guard<std::mutex> lock(state().m);
        state().seen.clear();
    }

    // Runs `work` in a child process that stays alive until its events have
    // been turned into operations (a process's id is looked up while it
    // lives); returns its pid.
    pid_t inChild(const std::function<void()>& work)
    {
        int done[2], release[2];
        EXPECT_EQ(pipe(done), 0);
        EXPECT_EQ(pipe(release), 0);
        // The child may allocate (a thread of its own): no thread of this
        // process may hold an allocator lock at the fork. With everything
        // handled and the source paused, its threads wait and hold none.
        EXPECT_TRUE(liveSync(u"C:"));
        pauseLiveSource(true);
        pid_t pid = fork();
        if (pid != 0) pauseLiveSource(false);
        if (pid == 0) {
            work();
            char b = 1;
            (void)!::write(done[1], &b, 1);
            (void)!::read(release[0], &b, 1);
            _exit(0);
        }
        char b;
        EXPECT_EQ(::read(done[0], &b, 1), 1);
        EXPECT_TRUE(liveSync(u"C:"));
        (void)!::write(release[1], &b, 1);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        for (int fd : {done[0], done[1], release[0], release[1]}) ::close(fd);
        return pid;
    }

    std::string host(const std::string& rel) { return machine.driveC() + "/" + rel; }
    std::u16string name(const char16_t* rel) { return dev + rel; }

    // The operations seen on one name, as "major:pre|post" strings in order.
    std::vector<testflt::Seen> on(const std::u16string& n)
    {
        std::lock_guard<std::mutex> lock(state().m);
        std::vector<testflt::Seen> out;
        for (auto& s : state().seen)
            if (s.name == n) out.push_back(s);
        return out;
    }
};

std::string shape(const std::vector<testflt::Seen>& ops)
{
    std::string s;
    for (auto& o : ops) {
        if (!s.empty()) s += " ";
        switch (o.major) {
        case IRP_MJ_CREATE: s += "create"; break;
        case IRP_MJ_WRITE: s += "write"; break;
        case IRP_MJ_SET_INFORMATION: s += o.infoClass == FileRenameInformation ? "rename" : "dispose"; break;
        case IRP_MJ_CLEANUP: s += "cleanup"; break;
        default: s += std::to_string(o.major);
        }
        if (o.major != IRP_MJ_CREATE && o.major != IRP_MJ_CLEANUP) s += o.post ? "/post" : "/pre";
    }
    return s;
}

TEST_F(LiveTest, CreateWriteCloseBecomeOneHandleOfTheWritingProcess)
{
    std::string path = host("a.txt");
    pid_t child = inChild([&] {
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        (void)!write(fd, "hello", 5);
        close(fd);
    });
    auto ops = on(name(u"\\a.txt"));
    EXPECT_EQ(shape(ops), "create write/pre write/post cleanup");
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops[0].information, (ULONG_PTR)FILE_CREATED);
    for (auto& o : ops) {
        EXPECT_EQ(o.pid, (uint64_t)child);
        EXPECT_EQ(o.tid, (uint64_t)child) << "the thread the kernel does not name: the main thread's id";
    }
}

TEST_F(LiveTest, AChangeFromAWorkerThreadThatHasEndedNamesItsProcess)
{
    // The service drops its own changes by process id: a worker thread's
    // write carries the process, also when the thread is gone by the time
    // the event is read.
    std::string path = host("threaded.txt");
    static std::string s_path;
    s_path = path;
    pid_t child = inChild([] {
        pthread_t t;
        pthread_create(
            &t, nullptr,
            [](void*) -> void* {
                int fd = open(s_path.c_str(), O_CREAT | O_WRONLY, 0644);
                (void)!write(fd, "x", 1);
                close(fd);
                return nullptr;
            },
            nullptr);
        pthread_join(t, nullptr);
    });
    auto ops = on(name(u"\\threaded.txt"));
    ASSERT_EQ(shape(ops), "create write/pre write/post cleanup");
    for (auto& o : ops) EXPECT_EQ(o.pid, (uint64_t)child);
}

// Another process that opens the file for writing and closes it without
// writing (a database reader opening its -wal) has a handle of its own on
// Windows, which ends with nothing to report: its close neither ends the
// writer's handle nor makes the writer's changes its own.
TEST_F(LiveTest, ACloseWithoutWritingLeavesTheWritersHandleAlone)
{
    std::string path = host("shared.wal");
    int step[2], go[2];
    ASSERT_EQ(pipe(step), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t writer = fork();
    if (writer == 0) {
        char b = 0;
        int fd = open(path.c_str(), O_CREAT | O_RDWR, 0644);
        (void)!::write(fd, "frame", 5);
        (void)!::write(step[1], &b, 1);
        (void)!::read(go[0], &b, 1);  // keeps the file open meanwhile
        (void)!::write(fd, "more", 4);
        close(fd);
        (void)!::write(step[1], &b, 1);
        (void)!::read(go[0], &b, 1);
        _exit(0);
    }
    // An assertion that ends the test early still ends the writer and its pipes.
    struct Writer {
        pid_t pid;
        int* fds[2];
        bool reaped = false;
        ~Writer()
        {
            if (!reaped) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
            for (int* p : fds) ::close(p[0]), ::close(p[1]);
        }
    } guard{writer, {step, go}};
    char b = 0;
    ASSERT_EQ(::read(step[0], &b, 1), 1);
    pid_t reader = inChild([&] {
        int fd = open(path.c_str(), O_RDWR);
        char buf[8];
        (void)!::read(fd, buf, sizeof buf);
        close(fd);
    });
    EXPECT_EQ(shape(on(name(u"\\shared.wal"))), "create write/pre write/post") << "the writer's handle is still open";
    (void)!::write(go[1], &b, 1);
    ASSERT_EQ(::read(step[0], &b, 1), 1);
    EXPECT_TRUE(liveSync(u"C:"));
    auto ops = on(name(u"\\shared.wal"));
    EXPECT_EQ(shape(ops), "create write/pre write/post write/pre write/post cleanup");
    for (auto& o : ops) EXPECT_EQ(o.pid, (uint64_t)writer) << "nothing is the reader's (" << reader << ")";
    (void)!::write(go[1], &b, 1);
    waitpid(writer, nullptr, 0);
    guard.reaped = true;
}

// One byte that carries one descriptor over a local socket.
struct FdMessage {
    char byte = 0;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{&byte, 1};
    msghdr m{};
    FdMessage()
    {
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
    }
    FdMessage(const FdMessage&) = delete;
    FdMessage& operator=(const FdMessage&) = delete;
};

// A close event names the process that let go of the file's last
// reference, which need not be the one that opened it (one that looks at the
// writer's descriptors through /proc holds them for a moment). Here the
// writer hands its descriptor to another process and closes its own copy;
// that process's close ends the writer's handle while the writer runs on,
// instead of leaving it open until the file goes.
TEST_F(LiveTest, TheLastReferenceLetGoElsewhereEndsTheWritersHandle)
{
    std::string path = host("handed.txt");
    int sv[2], step[2], go[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(pipe(step), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t writer = fork();
    if (writer == 0) {
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        (void)!::write(fd, "data", 4);
        FdMessage out;
        cmsghdr* c = CMSG_FIRSTHDR(&out.m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
        (void)!::sendmsg(sv[0], &out.m, 0);
        close(fd);
        (void)!::write(step[1], &out.byte, 1);
        (void)!::read(go[0], &out.byte, 1);  // runs on until the test has looked
        _exit(0);
    }
    char b = 0;
    const bool written = ::read(step[0], &b, 1) == 1;
    EXPECT_TRUE(written) << "the writer handed its descriptor over";
    if (written) {
        inChild([&] {
            FdMessage in;
            if (::recvmsg(sv[1], &in.m, 0) != 1 || !CMSG_FIRSTHDR(&in.m)) _exit(3);
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&in.m)), sizeof fd);
            close(fd);  // the last reference of the writer's open file
        });
        EXPECT_EQ(shape(on(name(u"\\handed.txt"))), "create write/pre write/post cleanup");
    }
    (void)!::write(go[1], &b, 1);  // the writer ends however the test went
    int status = 0;
    waitpid(writer, &status, 0);
    for (int fd : {sv[0], sv[1], step[0], step[1], go[0], go[1]}) ::close(fd);
}

TEST_F(LiveTest, RenameAndUnlinkAreSetInformationThroughAHandle)
{
    std::ofstream(host("old.txt")) << "x";
    std::ofstream(host("gone.txt")) << "x";
    ASSERT_TRUE(liveSync(u"C:"));
    clearSeen();
    std::string from = host("old.txt"), to = host("new.txt"), gone = host("gone.txt");
    pid_t child = inChild([&] {
        rename(from.c_str(), to.c_str());
        unlink(gone.c_str());
    });
    auto renamed = on(name(u"\\old.txt"));
    auto after = on(name(u"\\new.txt"));
    EXPECT_EQ(shape(renamed), "create rename/pre");
    EXPECT_EQ(shape(after), "rename/post cleanup") << "the name after the rename is the new one";
    ASSERT_FALSE(renamed.empty());
    EXPECT_EQ(renamed[0].information, (ULONG_PTR)FILE_OPENED);
    EXPECT_EQ(renamed.back().pid, (uint64_t)child);
    EXPECT_EQ(shape(on(name(u"\\gone.txt"))), "create dispose/pre dispose/post cleanup");
}

TEST_F(LiveTest, AColonIsPartOfTheNameNotAStream)
{
    std::string path = host("notes:2024.txt");
    inChild([&] {
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        (void)!write(fd, "x", 1);
        close(fd);
    });
    auto ops = on(name(u"\\notes:2024.txt"));
    ASSERT_EQ(shape(ops), "create write/pre write/post cleanup");
    for (auto& o : ops) {
        EXPECT_EQ(o.finalComponent, u"notes:2024.txt");
        EXPECT_TRUE(o.stream.empty());
    }
}

// The reader held while one process deletes and makes a name again (or the
// other way round), so the kernel merges the events into one: the operations
// come in the order that leaves the name as the disk has it.
TEST_F(LiveTest, AMergedDeleteAndCreateEndsAsTheDiskIs)
{
    struct Case {
        const char* what;
        bool existsBefore;
        bool existsAfter;
        const char* shape;
    } cases[] = {
        {"deleted, then made again with new content", true, true,
         "create dispose/pre dispose/post cleanup create write/pre write/post cleanup"},
        // Gone when the event is read: the created handle cannot stay open.
        {"made, written and deleted again", false, false,
         "create cleanup create write/pre write/post dispose/pre dispose/post cleanup"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string rel = "again" + std::to_string(++round) + ".txt";
        std::string path = host(rel);
        if (c.existsBefore) std::ofstream(path) << "old";
        ASSERT_TRUE(liveSync(u"C:"));
        clearSeen();
        pauseLiveSource(true);
        pid_t pid = fork();
        if (pid == 0) {
            if (c.existsBefore) unlink(path.c_str());
            int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
            (void)!write(fd, "new", 3);
            close(fd);
            if (!c.existsAfter) unlink(path.c_str());
            _exit(0);
        }
        waitpid(pid, nullptr, 0);
        pauseLiveSource(false);
        ASSERT_TRUE(liveSync(u"C:"));
        EXPECT_EQ(std::filesystem::exists(path), c.existsAfter);
        EXPECT_EQ(shape(on(name(tw::widen("\\" + rel).c_str()))), c.shape);
    }
}

TEST_F(LiveTest, DirectoriesAndChangesOutsideTheVolume)
{
    std::string dir = host("sub"), outside = machine.dir() + "/outside.txt";
    inChild([&] {
        mkdir(dir.c_str(), 0755);
        int fd = open(outside.c_str(), O_CREAT | O_WRONLY, 0644);
        (void)!write(fd, "x", 1);
        close(fd);
    });
    auto ops = on(name(u"\\sub"));
    EXPECT_EQ(shape(ops), "create cleanup");
    ASSERT_FALSE(ops.empty());
    EXPECT_TRUE(ops[0].createOptions & FILE_DIRECTORY_FILE);
    std::lock_guard<std::mutex> lock(state().m);
    for (auto& s : state().seen) EXPECT_EQ(s.name.find(u"outside"), std::u16string::npos);
}

TEST_F(LiveTest, DetachedVolumesAreNotWatched)
{
    ASSERT_EQ(detach(u"C:"), STATUS_SUCCESS);
    std::string path = host("quiet.txt");
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        (void)!write(fd, "x", 1);
        close(fd);
        _exit(0);
    }
    waitpid(pid, nullptr, 0);
    ASSERT_EQ(attach(u"C:"), STATUS_SUCCESS);
    ASSERT_TRUE(liveSync(u"C:"));
    EXPECT_TRUE(on(name(u"\\quiet.txt")).empty());
    std::string loud = host("loud.txt");
    inChild([&] {
        int fd = open(loud.c_str(), O_CREAT | O_WRONLY, 0644);
        close(fd);
    });
    EXPECT_EQ(shape(on(name(u"\\loud.txt"))), "create cleanup");
}

TEST(LiveLoss, AnOverflowingQueueIsCountedNotHidden)
{
    testflt::Machine machine;
    Driver driver(testflt::DriverEntryForTest, u"testflt");
    ASSERT_EQ(driver.status(), STATUS_SUCCESS);
    std::string why;
    if (!enableLiveSource(&why, true)) GTEST_SKIP() << "fanotify is not permitted here: " << why;
    // Reading stops while a writer makes far more changes than the kernel's
    // default queue keeps (a file's create and close merge into one event), so
    // the queue overflows whatever the machine's load: holding a driver
    // callback alone let the reader keep up on a quiet machine.
    std::string dir = machine.driveC();
    // The names are made before the fork: the child of a process with
    // running threads must not allocate (an allocator lock taken by one of
    // them at the fork would never be released in the child).
    std::string first = dir + "/first";
    std::vector<std::string> names;
    for (int i = 0; i < 20000; ++i) names.push_back(dir + "/f" + std::to_string(i));
    pauseLiveSource(true);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(first.c_str(), O_CREAT | O_WRONLY, 0644);
        (void)!write(fd, "x", 1);
        close(fd);
        for (const std::string& n : names) close(open(n.c_str(), O_CREAT | O_WRONLY, 0644));
        _exit(0);
    }
    waitpid(pid, nullptr, 0);
    pauseLiveSource(false);
    EXPECT_TRUE(liveSync(u"C:", 30000)) << "the source works on after the loss";
    EXPECT_GE(liveOverflows(), 1u);
    // The driver hears of it: its next record allocation fails once, the case
    // its static record exists for, so its client learns changes were missed.
    NPAGED_LOOKASIDE_LIST records;
    ExInitializeNPagedLookasideList(&records, nullptr, nullptr, 0, 64, 0x74736f4cu, 0);
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&records), nullptr);
    void* next = ExAllocateFromNPagedLookasideList(&records);
    EXPECT_NE(next, nullptr) << "only once";
    if (next) ExFreeToNPagedLookasideList(&records, next);
    ExDeleteNPagedLookasideList(&records);
    disableLiveSource();
}

}  // namespace
