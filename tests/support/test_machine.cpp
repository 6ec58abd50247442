/*
 * Runs programs against an emulated machine and manages such a machine from provisioning to
 * clean-up. ChildEnvironment() builds the environment that ties a child to a machine through
 * TW_MACHINE. Run() and RunSplit() start programs with it, and most TestMachine methods go through
 * Run(). The same TW_MACHINE entry later lets the destructor find processes that were left behind.
 * The service helpers need startSvcmgr() first, and svcmgr_ records that there is something to
 * stop.
 */
#include "test_machine.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <thread>

#include "tw/machine.h"

namespace fs = std::filesystem;

namespace twtest {

namespace {

std::string Env(const char* name, const char* fallback = "")
{
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

}  // namespace

std::string BuildBin(const std::string& name)
{
    std::string bin = Env("TW_BUILD_BIN");
    // Env() gives "" for an unset variable as well as an empty one; both fall back to the folder
    // of the running executable.
    if (bin.empty()) bin = fs::read_symlink("/proc/self/exe").parent_path().string();
    return bin + "/" + name;
}

std::vector<std::string> ChildEnvironment(const std::string& machine)
{
    // With no machine named and none chosen for the layer, `on` stays empty and the environment is
    // passed on as it is, an inherited TW_MACHINE included.
    std::optional<std::string> on = machine.empty() ? tw::chosenMachineDir() : std::optional<std::string>(machine);
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (!on || std::strncmp(*e, "TW_MACHINE=", 11) != 0) env.emplace_back(*e);
    if (on) env.push_back("TW_MACHINE=" + *on);
    return env;
}

namespace {

// The result borrows the strings' storage, so `strings` must outlive it unchanged until execve.
// The closing null is how execve finds the end of the list.
std::vector<char*> pointers(const std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const std::string& machine, std::chrono::milliseconds timeout)
{
    RunResult r;
    std::vector<std::string> env = ChildEnvironment(machine);
    std::vector<char*> args = pointers(argv), envp = pointers(env);
    int pipefd[2];
    // Close-on-exec drops both pipe ends when the program starts; the dup2 copies on 1 and 2 do
    // not carry the flag and stay open.
    if (pipe2(pipefd, O_CLOEXEC) != 0) return r;
    pid_t pid = fork();
    if (pid < 0) {
        close(pipefd[0]);
        close(pipefd[1]);
        return r;
    }
    if (pid == 0) {
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        // No PATH search is done, so argv[0] must be a path. A failed execve shows up in the
        // parent as exit code 127.
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(pipefd[1]);
    // A read from an empty pipe now returns at once, so the loop below can go on to check for exit
    // and time-out. Draining while the program runs also matters: with a full pipe it would block
    // in write and never exit.
    fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    bool done = false;
    char buf[4096];
    // A daemon started by the program may keep the pipe open, so the end is
    // the program's exit (plus what it wrote before), not the end of the pipe.
    auto drain = [&] {
        ssize_t n;
        while ((n = read(pipefd[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    };
    while (!done) {
        drain();
        if (waitpid(pid, &status, WNOHANG) == pid) {
            done = true;
            // Picks up what was written between the drain above and the exit.
            drain();
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            close(pipefd[0]);
            // exitCode keeps its initial -1 here, and the output collected so far stays in front
            // of this note.
            r.out += "\n[killed after time-out]";
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    close(pipefd[0]);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

SplitResult RunSplit(const std::string& program, const std::vector<std::string>& argv,
                     const std::string& scratchDir, uid_t asUser)
{
    const std::string outPath = scratchDir + "/out.txt", errPath = scratchDir + "/err.txt";
    std::vector<std::string> env = ChildEnvironment("");
    std::vector<char*> args = pointers(argv), envp = pointers(env);
    pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        // The files are opened before the change of user, so `asUser` needs no right to write in
        // scratchDir. Their names are fixed, so a second call with the same folder overwrites the
        // first call's output.
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (asUser && setuid(asUser) != 0) _exit(126);
        execve(program.c_str(), args.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    // There is no time limit here: the call returns only once the program has ended.
    waitpid(pid, &status, 0);
    SplitResult r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    return r;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TestMachine::TestMachine(const std::vector<std::string>& provisionArgs)
{
    std::string base = Env("TMPDIR", "/tmp");
    std::string templ = base + "/twmachine-XXXXXX";
    // mkdtemp writes the final name over the X's, so it gets a writable, null-terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = buf.data();
    guard_.emplace(dir_);
    std::vector<std::string> argv = {BuildBin("twprovision"), "--machine", dir_, "--bin", BuildBin("")};
    argv.back().pop_back();  // BuildBin("") ends in '/'
    // Added only after the trim above, which relies on the bin folder still being the last
    // element.
    argv.insert(argv.end(), provisionArgs.begin(), provisionArgs.end());
    RunResult r = Run(argv, dir_);
    if (r.exitCode != 0) throw std::runtime_error("twprovision failed: " + r.out);
}

// Ends every process that still runs on this machine: a test that killed a
// service leaves the service's own children (the engine) behind, as Windows
// would, and they must not outlive the test.
static void ReapMachine(const std::string& dir)
{
    // The whole entry is compared, so a machine at /tmp/twmachine-ab is not taken for
    // /tmp/twmachine-a. It also means `dir` must be spelled just as it was when the processes were
    // started.
    const std::string tag = "TW_MACHINE=" + dir;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = static_cast<pid_t>(std::stol(name));
        // The test process may itself have been started with this entry in its environment.
        if (pid == getpid()) continue;
        // If the process has gone or its environment cannot be read, the loop below finds no
        // entries and it is passed over.
        std::ifstream env(e.path() / "environ", std::ios::binary);
        std::string entry;
        while (std::getline(env, entry, '\0')) {
            if (entry == tag) {
                kill(pid, SIGKILL);
                break;
            }
        }
    }
}

void TestMachine::pointLayer() const
{
    tw::useMachine(dir_);
    pointed_ = true;
}

TestMachine::~TestMachine()
{
    // The order matters: the layer leaves the machine, svcmgr gets the chance to end its services
    // in order, and only then is the rest killed. The folder must last through all of this; guard_
    // is destroyed after this body. Any non-empty TW_KEEP_MACHINE, even "0", leads to keep().
    if (pointed_) tw::useMachine("");
    if (svcmgr_) stopSvcmgr();
    ReapMachine(dir_);
    if (!Env("TW_KEEP_MACHINE").empty()) guard_->keep();
}

RunResult TestMachine::tool(const std::string& name, const std::vector<std::string>& args,
                            std::chrono::milliseconds timeout) const
{
    std::vector<std::string> argv = {BuildBin(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, dir_, timeout);
}

void TestMachine::startSvcmgr()
{
    // svcmgr and every service it starts get a network namespace of their own,
    // so the engine's fixed port 127.0.0.1:9560 never meets another test's.
    RunResult r;
    if (geteuid() == 0 && access("/usr/bin/unshare", X_OK) == 0)
        r = run({"/usr/bin/unshare", "--net", "--", "/bin/sh", "-c",
                 "ip link set lo up 2>/dev/null; exec \"$0\" --daemon", BuildBin("svcmgr")});
    else
        r = tool("svcmgr", {"--daemon"});
    if (r.exitCode != 0) throw std::runtime_error("svcmgr --daemon failed: " + r.out);
    // Set only after a successful start, so the destructor does not try to stop a svcmgr that
    // failed to come up.
    svcmgr_ = true;
}

void TestMachine::stopSvcmgr()
{
    // The result is not looked at; in the destructor, ReapMachine() follows for whatever is still
    // running.
    tool("svcmgr", {"--stop"}, std::chrono::seconds(90));
    svcmgr_ = false;
}

bool TestMachine::waitState(const std::string& service, const std::string& state, std::chrono::milliseconds timeout) const
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The limit is checked between queries, so a slow sc call can overrun it, and a zero timeout
    // returns false without asking.
    while (std::chrono::steady_clock::now() < deadline) {
        RunResult r = tool("sc", {"query", service});
        // This is a plain substring search over everything sc printed, error text included.
        if (r.out.find(state) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void TestMachine::createKeelhost(const std::string& start) const
{
    RunResult r = tool("sc", {"create", "keelhost", "binPath=", "C:\\Program Files\\Tidewell\\keelhost.exe",
                              "start=", start, "DisplayName=", "Zavedu Voreva Monitor Service"});
    if (r.exitCode != 0) throw std::runtime_error("sc create keelhost failed: " + r.out);
}

pid_t TestMachine::keelhostPid() const
{
    // The exe links in /proc hold resolved paths, so links in the install path are resolved before
    // comparing. Matching the full path rather than the program's name leaves out a keelhost of
    // another machine.
    const std::string exe = fs::weakly_canonical(installDir() + "/keelhost.exe").string();
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        fs::path target = fs::read_symlink(e.path() / "exe", ec);
        // A process may end between the listing and the reading of its link; the error code turns
        // that into a skip instead of an exception.
        if (!ec && target.string() == exe) return static_cast<pid_t>(std::stol(name));
    }
    return 0;
}

void TestMachine::writeSetting(const std::string& key, const std::string& value) const
{
    // Lines are added, not replaced: writing the same key twice leaves two lines. The temporary
    // stream closes at the end of the statement, so the line is in the file on return.
    std::ofstream(dir_ + "/machine.conf", std::ios::app) << key << "=" << value << "\n";
}

bool IntegrityOk(const std::string& file)
{
    // Read-write: after a crash the write-ahead log must be recovered before the
    // check can read, and a read-only connection cannot do that.
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is a failure, not a new empty database. SQLite can
    // hand back a handle even when opening fails, so it is closed on this path too.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    // Waits up to five seconds for a lock held by another process before reporting failure.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    bool ok = false;
    // A sound database yields one row with the text "ok"; otherwise the rows describe problems, so
    // the first row decides.
    if (sqlite3_prepare_v2(db, "pragma integrity_check", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        ok = std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok") == 0;
    // The statement must be finalized before the close, which would otherwise refuse; a null one
    // from a failed prepare is accepted.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return ok;
}

}  // namespace twtest
