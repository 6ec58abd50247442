// The mover on a real btrfs made in a loop file and mapped to D:, with the
// shadow-copy provider (vssvc) run by the machine's svcmgr as the service
// "VSS". C: is the machine's own folder, on a file system that cannot be
// snapshotted. After every test no snapshot may be left.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "scratch_user.h"
#include "test_machine.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// What a finished run left. The code stays -1 when the process was ended by a signal, including
// the kill after Wait's time limit; `out` holds standard output and errors together.
struct Outcome {
    int code = -1;
    std::string out;
};

// True only for exit code 0. A shell parses the command, so callers put paths in single quotes.
bool Sh(const std::string& command) { return twtest::Run({"/bin/sh", "-c", command}).exitCode == 0; }

// Creates missing parent folders and replaces an old file. The write gives the file a new
// last-write time, so SetMtime has to come after it.
void WriteText(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Sets access and write time to a whole second, with no nanoseconds, so that a file can be given
// exactly the time held in a state file.
void SetMtime(const std::string& path, time_t when)
{
    timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Sorted, because a directory is listed in no fixed order and the tests compare whole lists. A
// missing folder gives an empty list instead of an exception, so an empty result does not prove
// that the folder exists.
std::vector<std::string> Entries(const std::string& dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class SnapferryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // On a skip `m_` stays null, which is how TearDown knows that there is nothing to take
        // down.
        if (geteuid() != 0) GTEST_SKIP() << "needs root: a loop-mounted btrfs and the snapshot provider";
        m_ = std::make_unique<twtest::TestMachine>();
        chmod(m_->dir().c_str(), 0755);  // ordinary users of the tests reach the machine
        m_->pointLayer();
        img_ = m_->host("disk.img");
        mnt_ = m_->host("btrfs");
        // `truncate` makes a sparse file, so the 256 MB take up disk space only as they are
        // written.
        ASSERT_TRUE(Sh("truncate -s 256M '" + img_ + "' && mkfs.btrfs -q '" + img_ + "'"));
        fs::create_directories(mnt_);
        // Loop devices are shared with every other test of the machine: retry while none is free.
        for (int i = 0; i < 50 && !mounted_; ++i) {
            // Up to 50 tries 100 ms apart, about five seconds. `mounted_` turns true only on
            // success, and TearDown unmounts by it.
            mounted_ = Sh("mount -o loop '" + img_ + "' '" + mnt_ + "'");
            if (!mounted_) std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(mounted_) << "cannot mount the btrfs image";
        // btrfs takes snapshots of subvolumes, so D: is a subvolume of its own and not a plain
        // folder in the mount.
        ASSERT_TRUE(Sh("btrfs -q subvolume create '" + mnt_ + "/vol'"));
        chmod(vol().c_str(), 0755);
        // This link is the drive mapping: D:\data\a.txt is the file that d("data/a.txt") names.
        ASSERT_EQ(symlink(vol().c_str(), m_->host("dosdevices/d:").c_str()), 0);
        m_->startSvcmgr();
        // Registered for start on demand, so creating the service does not run it. The test with
        // an ordinary user has to start it first.
        auto r = m_->tool("sc", {"create", "VSS", "binPath=", "C:\\Windows\\system32\\vssvc.exe", "start=", "demand"});
        ASSERT_EQ(r.exitCode, 0) << r.out;
    }

    void TearDown() override
    {
        if (!m_) return;
        if (mounted_) {
            // Both checks must come before the unmount and the stop of svcmgr. Entries returns an
            // empty list for a missing folder, so after the unmount the first check would pass
            // whatever was left.
            EXPECT_EQ(Snapshots(), std::vector<std::string>{}) << "a snapshot was left behind";
            EXPECT_EQ(Entries(m_->host("run/vss")), std::vector<std::string>{}) << "a shadow-copy device was left";
        }
        // Stopped before the unmount, since a process with files open on the volume keeps umount
        // failing as busy.
        m_->stopSvcmgr();
        if (mounted_) {
            bool unmounted = false;
            // Tries for about five seconds, because a process that has just ended may hold the
            // volume a little longer.
            for (int i = 0; i < 50 && !(unmounted = Sh("umount '" + mnt_ + "'")); ++i) std::this_thread::sleep_for(100ms);
            // Never leave a mount behind: detach it; the loop device goes when the last user does.
            if (!unmounted) Sh("umount -l '" + mnt_ + "'");
            // Reported after the fallback above, so a busy volume fails the test even though it
            // has been detached.
            EXPECT_TRUE(unmounted) << "the btrfs stayed busy";
        }
        // Comes last, because the image and the mount point lie in the machine's folder.
        m_.reset();
    }

    // The three path helpers give host paths: vol() is the root of D:, d() a path below it and c()
    // a path on C:. They take forward slashes, while the program's arguments use the Windows form.
    std::string vol() const { return mnt_ + "/vol"; }
    std::string d(const std::string& rel) const { return vol() + "/" + rel; }
    std::string c(const std::string& rel) const { return m_->host("drive_c/" + rel); }
    // Snapshots appear as entries of this folder on D:. No folder reads as no snapshot.
    std::vector<std::string> Snapshots() const { return Entries(d("System Volume Information")); }

    // Starts the program (or snapferry-run, which returns RunCopy's result)
    // with `input` as its standard input; output and errors go to one file.
    pid_t Start(const std::vector<std::string>& args, bool program, const std::string& input = "", uid_t uid = 0)
    {
        // Each start overwrites the same input and output files, so only one run at a time can be
        // followed, and Wait must be called before the next Start.
        std::string inPath = m_->host("stdin.txt");
        WriteText(inPath, input);
        outPath_ = m_->host("stdout.txt");
        // Found before the fork, so the child has little left to do but set up its files and call
        // execv.
        std::string exe = twtest::BuildBin(program ? "snapferry" : "snapferry-run");
        pid_t pid = fork();
        if (pid == 0) {
            // The files are opened before the user changes, so an ordinary user needs no rights of
            // its own to them.
            int in = open(inPath.c_str(), O_RDONLY);
            int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            // A uid of 0 means staying root. Exit codes 126 here and 127 below tell a failed user
            // change and a failed execv from the results the tests expect.
            if (uid && setuid(uid) != 0) _exit(126);
            setenv("TW_MACHINE", m_->dir().c_str(), 1);  // the child's environment only
            std::vector<char*> argv{const_cast<char*>(exe.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(exe.c_str(), argv.data());
            // `_exit` leaves without running the destructors and exit handlers that the child
            // inherited from the test process.
            _exit(127);
        }
        return pid;
    }

    // Collects the process and its output. It polls instead of blocking so that it can end a run
    // that hangs after 120 seconds.
    Outcome Wait(pid_t pid)
    {
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + 120s;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                // Blocks until the killed process is collected, so that no zombie stays and
                // `status` shows the signal.
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(2ms);
        }
        Outcome o;
        o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        o.out = twtest::ReadFile(outPath_);
        return o;
    }

    // Runs the program itself. Its exit code is 0 even after a failure, so tests that use it must
    // judge by the output and the files.
    Outcome Program(const std::vector<std::string>& args, const std::string& input = "", uid_t uid = 0)
    {
        return Wait(Start(args, true, input, uid));
    }
    // Runs snapferry-run, whose exit code is the result of RunCopy. It passes on four arguments at
    // most; a fifth would be dropped silently.
    Outcome Run(const std::vector<std::string>& args, const std::string& input = "", uid_t uid = 0)
    {
        return Wait(Start(args, false, input, uid));
    }

    // The shadow-copy device the provider exposes now ("" when there is none).
    std::string ExposedSnapshot() const
    {
        // Entries with a dot in their name are passed over; the first of the others is returned as
        // a host path, through which the snapshot's files can be read.
        for (const std::string& e : Entries(m_->host("run/vss")))
            if (e.find('.') == std::string::npos) return m_->host("run/vss/" + e);
        return "";
    }

    std::unique_ptr<twtest::TestMachine> m_;
    // `outPath_` is set by Start and read by Wait, and by the control event test while the program
    // is still running.
    std::string img_, mnt_, outPath_;
    bool mounted_ = false;
};

// Accepts any date and time. The matched text is put back into the expected output, so the rest
// can be compared exactly.
const std::regex kTimesLine(R"(Backup started at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d, completed at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\r\n)");

TEST_F(SnapferryTest, ProgramCopiesWhatLiesDirectlyInTheSource)
{
    WriteText(d("data/a.txt"), "alpha");
    // With the 5 bytes of a.txt this makes 3005 bytes, and 3005 / 1024 gives the "2.93 KB"
    // expected below.
    WriteText(d("data/b.bin"), std::string(3000, 'b'));
    WriteText(d("data/sub/c.txt"), "below");
    // A time far in the past, so a copy stamped with the current time would be noticed.
    SetMtime(d("data/a.txt"), 1400000000);

    // Without a switch in front the slots are source, filespec and destination. There is no "/r",
    // so `sub` is neither entered nor counted, and the one directory is the source itself.
    Outcome o = Program({"D:\\data", "*.*", "C:\\Copy"});
    EXPECT_EQ(o.code, 0);
    std::smatch times;
    ASSERT_TRUE(std::regex_search(o.out, times, kTimesLine)) << o.out;
    EXPECT_EQ(o.out, "\r\nStarting a full copy from D:\\data to C:\\Copy\r\n"
                     "Copied directory \r\n"
                     "Backup successfully completed.\r\n" +
                         times.str() + "2 files (2.93 KB, 1 directories) copied, 0 files skipped\r\n");
    EXPECT_EQ(twtest::ReadFile(c("Copy/a.txt")), "alpha");
    EXPECT_EQ(twtest::ReadFile(c("Copy/b.bin")), std::string(3000, 'b'));
    EXPECT_FALSE(fs::exists(c("Copy/sub")));
    struct stat st;
    ASSERT_EQ(stat(c("Copy/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1400000000) << "the last-write time travels with the file";
}

TEST_F(SnapferryTest, SwitchInTheFirstSlotReadsDestinationThenSource)
{
    WriteText(d("data/a.txt"), "alpha");
    WriteText(d("data/sub/deeper/c.txt"), "below");
    fs::create_directories(d("data/empty"));

    // A leading switch changes the order of the slots: the destination now comes before the
    // source.
    Outcome o = Program({"/r", "C:\\Copy", "D:\\data"});
    EXPECT_NE(o.out.find("Starting a full copy from D:\\data to C:\\Copy\r\n"), std::string::npos) << o.out;
    // "alpha" and "below" make 10 bytes. The four directories are the source itself, sub,
    // sub/deeper and empty.
    EXPECT_NE(o.out.find("2 files (10.00 bytes, 4 directories) copied, 0 files skipped"), std::string::npos) << o.out;
    EXPECT_EQ(twtest::ReadFile(c("Copy/sub/deeper/c.txt")), "below");
    EXPECT_TRUE(fs::is_directory(c("Copy/empty")));
}

TEST_F(SnapferryTest, VolumeRootMapsToTheSnapshotDevice)
{
    WriteText(d("top.txt"), "root file");
    Outcome o = Program({"/verbosity=4", "C:\\Copy", "D:\\"});
    EXPECT_NE(o.out.find("Backup successfully completed."), std::string::npos) << o.out;
    std::smatch copied;
    ASSERT_TRUE(std::regex_search(o.out, copied,
                                  std::regex(R"(Copied file \\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy\d+\\top\.txt to \\\\\?\\C:\\Copy\\top\.txt)")))
        << o.out;
    EXPECT_EQ(twtest::ReadFile(c("Copy/top.txt")), "root file");
}

TEST_F(SnapferryTest, CopyHoldsTheContentOfTheSnapshotInstantWhileAProgramRewrites)
{
    WriteText(d("data/hot.txt"), "v0");
    WriteText(d("data/cold.txt"), "still");
    // A pipe in the tree holds the mover in the middle of its copy, with the
    // snapshot made, until the test writes to the pipe's end in the snapshot.
    ASSERT_EQ(mkfifo(d("data/gate").c_str(), 0644), 0);
    // A process of its own, so the rewriting goes on while the test waits in blocking calls.
    pid_t writer = fork();
    // The writer is ours to end on every way out of the test.
    struct EndWriter {
        pid_t pid;
        ~EndWriter()
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } endWriter{writer};
    // The child has its own `endWriter`, with pid 0, and kill(0, ...) would signal the whole
    // process group. So the child must never leave this block except through _exit.
    if (writer == 0) {
        int fd = open(d("data/hot.txt").c_str(), O_WRONLY);
        for (unsigned long n = 1;; ++n) {
            // Each version has another number at its front and is over 4000 bytes long ("v9" and
            // the dots make 4002), so two versions never compare equal.
            std::string v = "v" + std::to_string(n) + std::string(4000, '.');
            if (pwrite(fd, v.data(), v.size(), 0) < 0) _exit(1);
            std::this_thread::sleep_for(200us);
        }
    }
    // The writer is under way before the mover starts.
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         fs::file_size(d("data/hot.txt")) < 4000 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(1ms);
    // Start returns at once, which lets the test act while the copy is under way.
    pid_t mover = Start({"D:\\data", "*.*", "C:\\Copy"}, true);
    std::string device;
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         device.empty() && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(5ms))
        device = ExposedSnapshot();
    ASSERT_FALSE(device.empty()) << "no snapshot was exposed";
    // Read through the snapshot, which stands still, and not from the live file. This is what the
    // copy must hold, however far the writer has got by then.
    std::string truth = twtest::ReadFile(device + "/data/hot.txt");
    std::this_thread::sleep_for(50ms);  // the writer goes on meanwhile
    // The mover opens the pipe twice: to copy it (it reads to the end, our
    // close) and to take its size (an open only, which waits for a writer).
    // A writer that comes and goes lets each open through.
    std::string gatePath = device + "/data/gate";
    // Without O_NONBLOCK this open waits until the mover has opened the pipe for reading. The
    // close then gives it the end of the file, so `gate` is copied as an empty file.
    int gate = open(gatePath.c_str(), O_WRONLY);
    ASSERT_GE(gate, 0) << std::strerror(errno);
    close(gate);
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(1ms)) {
        // Zeroed because waitid leaves `si_pid` at 0 when the mover has not ended yet. WNOWAIT
        // only looks at the end and leaves the exit status for Wait to collect.
        siginfo_t ended{};
        if (waitid(P_PID, static_cast<id_t>(mover), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid) break;
        gate = open(gatePath.c_str(), O_WRONLY | O_NONBLOCK);  // no one reading: ENXIO, and nothing happens
        if (gate >= 0) close(gate);
    }
    Outcome o = Wait(mover);
    // The three files are hot.txt, cold.txt and the pipe. The size is left open, because the
    // length of hot.txt depends on the writer's count.
    EXPECT_TRUE(std::regex_search(o.out, std::regex(R"(\r\n3 files \([0-9.]+ (bytes|KB), 1 directories\) copied, 0 files skipped\r\n$)")))
        << o.out;
    EXPECT_EQ(twtest::ReadFile(c("Copy/hot.txt")), truth);
    EXPECT_NE(twtest::ReadFile(d("data/hot.txt")), truth) << "the writer did not move on: the test shows nothing";
    EXPECT_EQ(twtest::ReadFile(c("Copy/cold.txt")), "still");
}

TEST_F(SnapferryTest, IncrementalTakesOnlyFilesWrittenAfterTheRecordedTime)
{
    // All three files are made an hour old, so whatever the incremental run copies is due to the
    // times set after the full run.
    time_t hourAgo = time(nullptr) - 3600;
    for (const char* f : {"old.txt", "same.txt", "new.txt"}) {
        WriteText(d(std::string("data/") + f), f);
        SetMtime(d(std::string("data/") + f), hourAgo);
    }
    // A path in capitals is used in lower case.
    Outcome full = Run({"/statefile=C:\\STATE.XML", "D:\\data", "C:\\Full"});
    ASSERT_EQ(full.code, 0) << full.out;
    std::string state = twtest::ReadFile(c("state.xml"));
    std::smatch m;
    // Groups 1 to 6 are the parts of the recorded time. The pattern covers the whole file, so
    // after the full run there can be no attribute for an incremental time.
    ASSERT_TRUE(std::regex_match(state, m,
                                 std::regex(R"re(<ploverCopyState lastFullBackup="(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)">(<Backup [^]*</Backup>|<Backup [^>]*/>)</ploverCopyState>\n?)re")))
        << state;
    EXPECT_NE(state.find("backupType=\"full\""), std::string::npos) << state;
    tm when{};
    // `tm` counts years from 1900 and months from 0, so 2015-11 is stored as 115 and 10.
    when.tm_year = std::stoi(m[1]) - 1900;
    when.tm_mon = std::stoi(m[2]) - 1;
    when.tm_mday = std::stoi(m[3]);
    when.tm_hour = std::stoi(m[4]);
    when.tm_min = std::stoi(m[5]);
    when.tm_sec = std::stoi(m[6]);
    // Read as UTC. Had the program recorded local time, the value would be off by the zone's
    // offset, far more than the 60 seconds allowed.
    time_t recorded = timegm(&when);
    EXPECT_LE(std::abs(recorded - time(nullptr)), 60);

    // The reference moves back ten seconds, so a file can be newer than it
    // and still older than the incremental run's own instant.
    time_t reference = recorded - 10;
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", gmtime(&reference));
    // Replaces just this attribute and leaves the rest as the program wrote it, so the next run
    // loads an otherwise genuine file.
    state = std::regex_replace(state, std::regex("lastFullBackup=\"[^\"]*\""), std::string("lastFullBackup=\"") + text + "\"");
    WriteText(c("state.xml"), state);
    WriteText(d("data/new.txt"), "rewritten");
    // With the recorded time T the reference is T-10, and new.txt is set to T-5, same.txt to T-10,
    // while old.txt stays an hour old. Only new.txt is later than the reference, hence one file
    // copied and two skipped.
    SetMtime(d("data/new.txt"), reference + 5);
    SetMtime(d("data/same.txt"), reference);  // equal to the reference: not newer
    Outcome inc = Run({"/incremental", "/statefile=C:\\state.xml", "D:\\data", "C:\\Inc"});
    ASSERT_EQ(inc.code, 0) << inc.out;
    // The 9 bytes are the new content "rewritten", not the old "new.txt" with its 7.
    EXPECT_NE(inc.out.find("1 files (9.00 bytes, 1 directories) copied, 2 files skipped"), std::string::npos) << inc.out;
    EXPECT_EQ(Entries(c("Inc")), std::vector<std::string>{"new.txt"});
    EXPECT_EQ(twtest::ReadFile(c("Inc/new.txt")), "rewritten");

    std::string after = twtest::ReadFile(c("state.xml"));
    // The root tag without its closing '>'. The updated file must begin with the same text, so the
    // full time is unchanged and the incremental time is added behind it.
    std::string fullAttr = state.substr(0, state.find('>'));
    EXPECT_EQ(after.rfind(fullAttr.substr(0, fullAttr.size()), 0), 0u) << "the full time stays: " << after;
    EXPECT_TRUE(std::regex_search(after, std::regex(R"re(lastIncrementalBackup="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d")re")))
        << after;
    EXPECT_NE(after.find("backupType=\"incremental\""), std::string::npos) << after;

    // The written file loads again: the incremental time is now the reference.
    Outcome again = Run({"/incremental", "/statefile=C:\\state.xml", "D:\\data", "C:\\Again"});
    ASSERT_EQ(again.code, 0) << again.out;
    EXPECT_NE(again.out.find("0 files (0.00 bytes, 1 directories) copied, 3 files skipped"), std::string::npos)
        << again.out;
}

TEST_F(SnapferryTest, StateFileFaults)
{
    WriteText(d("data/a.txt"), "alpha");
    // One state file problem and how the run is expected to end. Each case has a destination of
    // its own, so no case sees the files of another.
    struct Case {
        const char* file;      // written to C:\ before the run, or null
        const char* contents;
        std::vector<std::string> args;
        std::string message;   // the line the run ends with (a prefix when `prefix`)
        bool prefix;
        bool copies;           // the copy ran before the failure
    } cases[] = {
        {nullptr, nullptr, {"/incremental", "/statefile=C:\\none.xml", "D:\\data", "C:\\Out1"},
         "Failed to load state file from C:\\none.xml. Reason: The system cannot find the file specified..", false, false},
        {nullptr, nullptr, {"D:\\data", "/incremental", "C:\\Out2"},
         "Failed to load state file from . Reason: The system cannot find the path specified..", false, false},
        {"bad.xml", "<ploverCopyState lastFullBackup=", {"/incremental", "/statefile=C:\\bad.xml", "D:\\data", "C:\\Out3"},
         "Failed to load state file from C:\\bad.xml. Reason: ", true, false},
        {"inc.xml", "<ploverCopyState lastIncrementalBackup=\"2000-01-01T00:00:00\"><Backup/></ploverCopyState>",
         {"/incremental", "/statefile=C:\\inc.xml", "D:\\data", "C:\\Out4"}, "Could not locate last full backup time.",
         false, true},
        // A time that ends early reads its missing fields as 0: day 0 is no time.
        {"short.xml", "<ploverCopyState lastFullBackup=\"2015-11\"/>",
         {"/incremental", "/statefile=C:\\short.xml", "D:\\data", "C:\\Out5"}, "SystemTimeToFileTime failed with error ",
         true, false},
    };
    for (const Case& k : cases) {
        // Names the destination in a failure message, which tells the cases apart.
        SCOPED_TRACE(k.args[k.args.size() - 1]);
        if (k.file) WriteText(c(k.file), k.contents);
        Outcome o = Run(k.args);
        EXPECT_EQ(o.code, 1);
        if (k.prefix) {
            EXPECT_NE(o.out.find("\r\n" + k.message), std::string::npos) << o.out;
        } else {
            // The output ends in a line end of two characters. Searching back from size - 3 passes
            // over it and finds the one before: in "a\r\nbc\r\n" the search starts at 'c', finds
            // position 1, and the rest from 3 is "bc\r\n".
            std::string last = o.out.substr(o.out.rfind("\r\n", o.out.size() - 3) + 2);
            EXPECT_EQ(last, k.message + "\r\n") << o.out;
        }
        // Dropping the first three characters turns "C:\Out4" into "Out4". Only inc.xml expects a
        // copy: its incremental time of 2000 serves as the reference, and the missing full time is
        // reported after the copy.
        EXPECT_EQ(fs::exists(c(k.args.back().substr(3) + "/a.txt")), k.copies) << o.out;
        // Checked after each case, since TearDown would not tell which of them left a snapshot.
        EXPECT_EQ(Snapshots(), std::vector<std::string>{});
    }
}

TEST_F(SnapferryTest, SourceOnAVolumeThatCannotBeSnapshotted)
{
    WriteText(c("plain/a.txt"), "on ext4");
    Outcome o = Run({"C:\\plain", "C:\\Out"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "\r\nStarting a full copy from C:\\plain to C:\\Out\r\nThere was a COM failure 0x8004230c - CMain (16)\r\n");
    // The failure comes before the destination is touched, so not even an empty folder may be
    // there.
    EXPECT_FALSE(fs::exists(c("Out")));
}

TEST_F(SnapferryTest, AccessDeniedForAnOrdinaryUser)
{
    twtest::ScratchUser user;
    WriteText(d("data/open.txt"), "anyone");
    WriteText(d("data/secret.txt"), "root only");
    // Readable by its owner root alone, so the run as the scratch user is refused this one file
    // and can still read open.txt.
    chmod(d("data/secret.txt").c_str(), 0600);
    for (const char* out : {"Out1", "Out2"}) {
        fs::create_directories(c(out));
        // The user owns both destinations, so writing there cannot be the cause of a refusal. Two
        // folders keep the second run apart from what the first one copied.
        ASSERT_EQ(chown(c(out).c_str(), user.uid(), user.gid()), 0);
    }
    // Only root may start the service; an ordinary user finds it running.
    auto started = m_->tool("sc", {"start", "VSS"});
    ASSERT_EQ(started.exitCode, 0) << started.out;
    // Ends in `$`: the error must be the last output, so nothing is copied or summed up after it.
    const std::regex denied(
        R"(Copy of file failed with error Access is denied\.\r\n \(Error number 5\) on file \\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy\d+\\data\\secret\.txt\r\n$)");

    // Without "/skipdenied" the first refused file ends the run with code 1.
    Outcome strict = Run({"D:\\data", "C:\\Out1"}, "", user.uid());
    EXPECT_EQ(strict.code, 1);
    EXPECT_TRUE(std::regex_search(strict.out, denied)) << strict.out;
    EXPECT_FALSE(fs::exists(c("Out1/secret.txt")));

    Outcome skipping = Run({"/skipdenied", "D:\\data", "C:\\Out2"}, "", user.uid());
    EXPECT_EQ(skipping.code, 0) << skipping.out;
    EXPECT_TRUE(std::regex_search(skipping.out, std::regex(R"(Error accessing file \\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy\d+\\data\\secret\.txt\. Skipping\.\r\n)")))
        << skipping.out;
    // The 6 bytes are "anyone". The refused file is counted as skipped, and the run still ends
    // with 0.
    EXPECT_NE(skipping.out.find("1 files (6.00 bytes, 1 directories) copied, 1 files skipped"), std::string::npos)
        << skipping.out;
    EXPECT_EQ(twtest::ReadFile(c("Out2/open.txt")), "anyone");

}

TEST_F(SnapferryTest, ClearingTheDestination)
{
    WriteText(d("data/a.txt"), "alpha");
    // Called again before the later case, because a run that clears leaves only its own copy in
    // the folder.
    auto fillDestination = [&] {
        WriteText(c("Dest/old.txt"), "old");
        WriteText(c("Dest/sub/locked.txt"), "read-only");
        chmod(c("Dest/sub/locked.txt").c_str(), 0444);
    };
    // The sentence appears twice by design: first as an announcement, then as the start of the
    // question.
    const std::string prompt = "Recursively deleting destination directory C:\\Dest.\r\n"
                               "Recursively deleting destination directory C:\\Dest. Proceed? [y/N] ";

    fillDestination();
    // An answer of "n" ends with 3, a code of its own, and leaves the destination as it was. The
    // next two runs therefore use the same folder without filling it again.
    Outcome declined = Run({"/clear", "D:\\data", "C:\\Dest"}, "n\n");
    EXPECT_EQ(declined.code, 3);
    EXPECT_EQ(declined.out, "\r\nStarting a full copy from D:\\data to C:\\Dest\r\n" + prompt + "Aborting backup.\r\n");
    EXPECT_EQ(twtest::ReadFile(c("Dest/old.txt")), "old");

    // Empty input means that the question gets no character at all. This is an error with code 1
    // and not the same as declining.
    Outcome noAnswer = Run({"/clear", "D:\\data", "C:\\Dest"}, "");
    EXPECT_EQ(noAnswer.code, 1);
    EXPECT_NE(noAnswer.out.find(prompt + "ReadConsole was unable to read a character.\r\n"), std::string::npos)
        << noAnswer.out;

    // At the program entry, a "Y" clears (the read-only file too) and the copy follows.
    Outcome accepted = Program({"/clear", "C:\\Dest", "D:\\data"}, "Y\n");
    // The subfolder goes before its parent, as a folder can only be removed once it is empty.
    EXPECT_NE(accepted.out.find(prompt + "Deleted directory \\\\?\\C:\\Dest\\sub\r\nDeleted directory \\\\?\\C:\\Dest\\\r\n"),
              std::string::npos)
        << accepted.out;
    EXPECT_NE(accepted.out.find("Backup successfully completed."), std::string::npos) << accepted.out;
    EXPECT_EQ(Entries(c("Dest")), std::vector<std::string>{"a.txt"});

    // "/y" asks nothing; a destination that is not there is only mentioned.
    fs::remove_all(c("Dest"));
    Outcome missing = Program({"/clear", "C:\\Dest", "D:\\data"});
    EXPECT_NE(missing.out.find("Skipping recursive delete of destination directory C:\\Dest because it appears not to exist.\r\n"),
              std::string::npos)
        << missing.out;
    fillDestination();
    // Standard input is empty here, so if the program asked after all, the read would fail and the
    // code would not be 0.
    Outcome yes = Run({"/clear", "/y", "D:\\data", "C:\\Dest"});
    EXPECT_EQ(yes.code, 0) << yes.out;
    EXPECT_EQ(yes.out.find("Proceed?"), std::string::npos) << yes.out;
    EXPECT_EQ(Entries(c("Dest")), std::vector<std::string>{"a.txt"});
}

TEST_F(SnapferryTest, PathsLongerThanTheShortLimit)
{
    std::string rel = "data";
    // Adds six folders of 50 characters each, named with the letters k to p. Each name is well
    // within the file system's limit; only the whole path gets long.
    for (int i = 0; i < 6; ++i) rel += "/" + std::string(50, char('k' + i));
    WriteText(d(rel + "/deep.txt"), "deep");
    Outcome o = Program({"/r", "C:\\Copy", "D:\\data"});
    // Seven directories: the source and the six below it.
    EXPECT_NE(o.out.find("1 files (4.00 bytes, 7 directories) copied"), std::string::npos) << o.out;
    std::string target = c("Copy" + rel.substr(4) + "/deep.txt");
    // Counted from the root of C:, the path has 4 characters for "Copy", 6 * 51 for the folders
    // and 9 for "/deep.txt", 319 in all. That is above the classic Windows limit of 260.
    EXPECT_GT(target.size() - c("").size(), 300u);
    EXPECT_EQ(twtest::ReadFile(target), "deep");
}

TEST_F(SnapferryTest, OptionErrorsAndFilespecs)
{
    // The three names differ in case and ending, so each filespec below has something to match and
    // something to leave out.
    WriteText(d("data/report.Txt"), "r");
    WriteText(d("data/a.txt.bak"), "b");
    WriteText(d("data/DATA1"), "d");

    Outcome unknown = Run({"/x"});
    EXPECT_EQ(unknown.code, 2);
    EXPECT_EQ(unknown.out.rfind("\r\nError1: Unrecognized switch: x\n\r\nUsage:\n\nsnapferry [/statefile=FILE]", 0), 0u)
        << unknown.out;
    EXPECT_NE(unknown.out.find("[ /simulate ] [/recursive] \n"), std::string::npos);
    // The last 33 characters are 15 blanks, the 16 of the sentence and the line end. A changed
    // help text needs this number changed too.
    EXPECT_EQ(unknown.out.substr(unknown.out.size() - 33), "               Defaults to *.*.\r\n");

    Outcome twoStars = Program({"D:\\data", "a*b*", "C:\\Stars"});
    EXPECT_NE(twoStars.out.find("\r\nThe pattern a*b* is illegal: only a single wildcard is supported.\r\n"),
              std::string::npos)
        << twoStars.out;
    // Holds whether the folder was never made or is empty, since Entries does not tell the two
    // apart.
    EXPECT_EQ(Entries(c("Stars")), std::vector<std::string>{});

    // One filespec through the program, several through the slots.
    Outcome txt = Program({"D:\\data", "*.TXT", "C:\\Txt"});
    // The case of letters does not matter, but the pattern must fit the whole name: a.txt.bak
    // contains ".txt" and is still left out.
    EXPECT_EQ(Entries(c("Txt")), std::vector<std::string>{"report.Txt"}) << txt.out;
    Outcome several = Run({"D:\\data", "C:\\Several", "data*", "*.bak"});
    EXPECT_EQ(several.code, 0) << several.out;
    // Entries sorts by character code, so capitals come first and "DATA1" stands before
    // "a.txt.bak".
    EXPECT_EQ(Entries(c("Several")), (std::vector<std::string>{"DATA1", "a.txt.bak"}));

    Outcome simulated = Run({"/simulate", "D:\\data", "C:\\Sim"});
    EXPECT_EQ(simulated.code, 0) << simulated.out;
    EXPECT_NE(simulated.out.find("Backup successfully completed.\r\n"), std::string::npos);
    // A simulated run counts nothing as copied, not even the source directory.
    EXPECT_NE(simulated.out.find("0 files (0.00 bytes, 0 directories) copied, 0 files skipped"), std::string::npos);
    EXPECT_FALSE(fs::exists(c("Sim")));

    Outcome quiet = Run({"/verbosity=1", "D:\\data", "C:\\Quiet"});
    EXPECT_EQ(quiet.code, 0);
    // Even at this level the line end that opens the output is still written.
    EXPECT_EQ(quiet.out, "\r\n");
}

TEST_F(SnapferryTest, WritersComponentsAndTheirParents)
{
    // A component as the registry describes it. `path` names its parents, so "Root\Child" puts
    // Deep below Child, which is itself below Root.
    struct Component {
        const char16_t* key;
        const char16_t* name;
        const char16_t* path;
        DWORD selectable;
    } components[] = {
        {u"0", u"Root", u"", 1}, {u"1", u"Child", u"Root", 0}, {u"2", u"Lone", u"", 0}, {u"3", u"Deep", u"Root\\Child", 0}};
    HKEY writer = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\VSS\\Writers\\TestWriter", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &writer, nullptr),
              ERROR_SUCCESS);
    auto setText = [](HKEY k, const char16_t* name, std::u16string v, DWORD type = REG_SZ) {
        // The size is in bytes and includes the terminating null: "Root" takes (4 + 1) * 2 = 10.
        RegSetValueExW(k, name, 0, type, reinterpret_cast<const BYTE*>(v.c_str()),
                       static_cast<DWORD>((v.size() + 1) * sizeof(char16_t)));
    };
    setText(writer, u"WriterId", u"{11111111-2222-3333-4444-555555555555}");
    for (const Component& k : components) {
        HKEY ck = nullptr;
        ASSERT_EQ(RegCreateKeyExW(writer, (std::u16string(u"Components\\") + k.key).c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &ck, nullptr),
                  ERROR_SUCCESS);
        setText(ck, u"Name", k.name);
        setText(ck, u"LogicalPath", k.path);
        RegSetValueExW(ck, u"Selectable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&k.selectable), sizeof(DWORD));
        // A REG_MULTI_SZ ends in two nulls: one is added to the text here, the other is the
        // terminator that setText counts in.
        if (std::u16string(k.name) == u"Root") setText(ck, u"Files", std::u16string(u"D:\\data\\*.db") + u'\0', REG_MULTI_SZ);
        RegCloseKey(ck);
    }
    RegCloseKey(writer);
    WriteText(d("data/x.db"), "db");

    Outcome o = Run({"/verbosity=4", "/statefile=C:\\w.xml", "D:\\data", "C:\\Out"});
    ASSERT_EQ(o.code, 0) << o.out;
    // Each line is searched for on its own, so their order is not checked. Root is added as
    // selectable, and Lone although it is not, because it has no parent; Child and Deep are not
    // selectable and have one, so they are left out.
    for (const char* line : {
             "Writer 0 named TestWriter\r\n",
             "Writer has 4 components\r\n",
             "Component 0 is named Root, has a path of , and is selectable for backup. 1 files, 0 databases, 0 log files.\r\n"
             "File 0 has path D:\\data\\*.db\r\n",
             "Component 1 has name Child, path Root, is not selectable for backup, and has parent Root\r\n",
             "Component 3 has name Deep, path Root\\Child, is not selectable for backup, and has parent Child\r\n",
             "Component 2 has name Lone, path , is not selectable for backup, and has parent (no parent)\r\n",
             "Adding component Root () from writer TestWriter\r\n",
             "Not adding component Child from writer TestWriter.\r\n",
             "Adding component Lone () from writer TestWriter\r\n",
             "Not adding component Deep from writer TestWriter.\r\n",
         })
        EXPECT_NE(o.out.find(line), std::string::npos) << line << "\n" << o.out;
    std::string state = twtest::ReadFile(c("w.xml"));
    EXPECT_NE(state.find("componentName=\"Root\""), std::string::npos) << state;
    EXPECT_NE(state.find("componentName=\"Lone\""), std::string::npos) << state;
    // The state file must list the components that were added and none that were left out.
    EXPECT_EQ(state.find("componentName=\"Child\""), std::string::npos) << state;
}

TEST_F(SnapferryTest, SnapshotGoesWithARequesterThatIsKilled)
{
    // So many files make the copy last long enough for the kill to land while the snapshot is
    // still in use.
    for (int i = 0; i < 2000; ++i) WriteText(d("data/f" + std::to_string(i)), "x");
    pid_t mover = Start({"D:\\data", "*.*", "C:\\Copy"}, true);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (ExposedSnapshot().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200us);
    ASSERT_FALSE(ExposedSnapshot().empty());
    // SIGKILL cannot be caught, so the mover has no chance to clean up, and the removal of the
    // snapshot has to come from another process.
    kill(mover, SIGKILL);
    waitpid(mover, nullptr, 0);
    // The removal happens some time after the death of the mover, so the test waits up to ten
    // seconds for it.
    deadline = std::chrono::steady_clock::now() + 10s;
    while (!Snapshots().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(Snapshots(), std::vector<std::string>{});
}

TEST_F(SnapferryTest, SharedLibraryExportsCopySrcToDest)
{
    WriteText(d("data/a.txt"), "alpha");
    WriteText(d("data/b.log"), "log");
    // The empty name gives the folder of the programs with a slash at the end. The first
    // parent_path drops the slash and the second the folder, so ".../bin/" leads to
    // ".../lib/libsnapferry.so".
    std::string lib = fs::path(twtest::BuildBin("")).parent_path().parent_path().string() + "/lib/libsnapferry.so";
    // The library is loaded in a child, so neither its state nor the changed environment reaches
    // the test process.
    pid_t child = fork();
    if (child == 0) {
        int out = open("/dev/null", O_WRONLY);
        dup2(out, 1);
        setenv("TW_MACHINE", m_->dir().c_str(), 1);  // the library's layer reads it; the child's environment only
        void* h = dlopen(lib.c_str(), RTLD_NOW);
        // Codes 100 and 101 separate a library that does not load and a missing export from the
        // copy's own result.
        if (!h) _exit(100);
        auto copy = reinterpret_cast<LONG (*)(const WCHAR*, const WCHAR*, const WCHAR*)>(dlsym(h, "CopySrcToDest"));
        // DoCopy is only checked to be exported; it is not called.
        auto entry = dlsym(h, "DoCopy");
        if (!copy || !entry) _exit(101);
        _exit(static_cast<int>(copy(u"D:\\data", u"*.txt", u"C:\\Lib")));
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // b.log is missing from the list, which shows that the filespec argument was applied.
    EXPECT_EQ(Entries(c("Lib")), std::vector<std::string>{"a.txt"});
}

// Console control events while the snapshot is made, from their signals.
class ControlEventTest : public SnapferryTest, public ::testing::WithParamInterface<std::pair<int, const char*>> {};

TEST_P(ControlEventTest, CancelsTheRunAfterTheSnapshotAndDeletesIt)
{
    WriteText(d("data/a.txt"), "alpha");
    m_->writeSetting("vss.freeze_ms", "1500");  // the writers' freeze lasts, so the event lands in it
    pid_t mover = Start({"/verbosity=4", "C:\\Copy", "D:\\data"}, true);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // Start leaves the output in a file, so the test can follow it while the program runs.
    // Verbosity 4 is set so that this line is written.
    while (twtest::ReadFile(outPath_).find("Calling DoSnapshotSet") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // The marker comes just before the freeze of 1500 ms, so after 300 ms the signal arrives well
    // inside it.
    std::this_thread::sleep_for(300ms);
    kill(mover, GetParam().first);
    Outcome o = Wait(mover);
    EXPECT_EQ(o.code, 0) << "the program's exit code is always 0";
    // The text for the event must be followed directly by the cancellation message. That the
    // snapshot is gone as well is checked in TearDown.
    EXPECT_NE(o.out.find(std::string(GetParam().second) +
                         "\r\nProcessing was cancelled by control-c, control-break, or a shutdown event. Terminating.\r\n"),
              std::string::npos)
        << o.out;
    EXPECT_FALSE(fs::exists(c("Copy/a.txt")));
}

// Each pair is a signal and the text the program must print for it. The last argument names the
// cases after the signal, so the one for SIGINT ends in "INT".
INSTANTIATE_TEST_SUITE_P(Snapferry, ControlEventTest,
                         ::testing::Values(std::make_pair(SIGINT, "Ctrl-C event received. Shutting down."),
                                           std::make_pair(SIGQUIT, "Ctrl-Break event received. Shutting down."),
                                           std::make_pair(SIGHUP, "Application is being closed. Shutting down."),
                                           std::make_pair(SIGUSR1, "User is logging off. Shutting down."),
                                           std::make_pair(SIGTERM, "System is shutting down. Terminating copy.")),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param.first)); });

}  // namespace
