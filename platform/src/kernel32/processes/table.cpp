// The machine's table of processes the layer started (session, image name,
// window state), and what /proc says about every process.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tw/process.h"
#include "tw/machine.h"
#include "tw/settings.h"
#include "tw/text.h"

namespace tw::proc {

namespace {

std::string readSmallFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Escapes line ends so one value stays on one line.
std::string escapeValue(const std::string& v)
{
    std::string out;
    for (char c : v) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out.push_back(c);
    }
    return out;
}

std::string unescapeValue(const std::string& v)
{
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) {
            char n = v[++i];
            out.push_back(n == 'n' ? '\n' : n == 'r' ? '\r' : n);
        } else {
            out.push_back(v[i]);
        }
    }
    return out;
}

}  // namespace

std::string recordDir() { return tw::machinePath("run/processes"); }

bool writeRecord(const ProcessRecord& rec)
{
    std::string dir = recordDir();
    ::mkdir(tw::machinePath("run").c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);
    std::ostringstream ss;
    ss << "pid=" << rec.pid << "\n"
       << "start=" << rec.start << "\n"
       << "session=" << rec.session << "\n"
       << "image=" << escapeValue(rec.image) << "\n"
       << "user=" << escapeValue(rec.user) << "\n"
       << "show=" << rec.show << "\n"
       << "flags=" << rec.flags << "\n"
       << "desktop=" << escapeValue(rec.desktop) << "\n"
       << "cmdline=" << escapeValue(rec.commandLine) << "\n";
    std::string body = ss.str();
    // Written aside and renamed, so a reader never sees half a record.
    std::string final = dir + "/" + std::to_string(rec.pid);
    std::string tmp = final + ".tmp" + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), final.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

std::optional<ProcessRecord> readRecord(pid_t pid)
{
    std::string path = recordDir() + "/" + std::to_string(pid);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    ProcInfo info;
    if (!procInfo(pid, info)) {
        ::unlink(path.c_str());  // its process is gone and its creator did not clean up
        return std::nullopt;
    }
    // Only root (which starts the sessions' processes) or the process's own
    // account may say which session a process is in.
    if (st.st_uid != 0 && st.st_uid != info.uid) return std::nullopt;
    ProcessRecord rec;
    std::istringstream in(readSmallFile(path));
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = unescapeValue(line.substr(eq + 1));
        if (key == "pid") rec.pid = static_cast<pid_t>(std::atol(value.c_str()));
        else if (key == "start") rec.start = std::strtoull(value.c_str(), nullptr, 10);
        else if (key == "session") rec.session = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
        else if (key == "image") rec.image = value;
        else if (key == "user") rec.user = value;
        else if (key == "show") rec.show = std::atoi(value.c_str());
        else if (key == "flags") rec.flags = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
        else if (key == "desktop") rec.desktop = value;
        else if (key == "cmdline") rec.commandLine = value;
    }
    if (rec.pid != pid || rec.start != info.start) {
        if (st.st_uid == ::geteuid() || ::geteuid() == 0) ::unlink(path.c_str());  // left by an earlier process of that pid
        return std::nullopt;
    }
    return rec;
}

void removeRecord(pid_t pid)
{
    ::unlink((recordDir() + "/" + std::to_string(pid)).c_str());
}

bool procInfo(pid_t pid, ProcInfo& out)
{
    std::string base = "/proc/" + std::to_string(pid);
    std::string stat = readSmallFile(base + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(stat.substr(close + 1));
    std::vector<std::string> f;
    std::string tok;
    while (fields >> tok) f.push_back(tok);
    // After the command name: state, ppid, ... num_threads is field 20, starttime 22.
    if (f.size() < 20) return false;
    out.ended = f[0] == "Z" || f[0] == "X";
    out.ppid = static_cast<pid_t>(std::atol(f[1].c_str()));
    out.threads = static_cast<DWORD>(std::strtoul(f[17].c_str(), nullptr, 10));
    out.start = std::strtoull(f[19].c_str(), nullptr, 10);
    std::istringstream status(readSmallFile(base + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        unsigned long r = 0, e = 0;
        if (std::sscanf(line.c_str(), "Uid: %lu %lu", &r, &e) == 2) out.uid = static_cast<uid_t>(e);
        else if (std::sscanf(line.c_str(), "Gid: %lu %lu", &r, &e) == 2) out.gid = static_cast<gid_t>(e);
    }
    return true;
}

// Whether the host process `pid` runs on another machine folder than this
// one: its environment names another TW_MACHINE. One whose environment
// cannot be read (another account's), or names none, is taken as this
// machine's.
bool onAnotherMachine(pid_t pid, const std::string& ours)
{
    std::string env = readSmallFile("/proc/" + std::to_string(pid) + "/environ");
    for (size_t at = 0; at < env.size();) {
        size_t end = env.find('\0', at);
        if (end == std::string::npos) end = env.size();
        if (env.compare(at, 11, "TW_MACHINE=") == 0) {
            std::string dir = env.substr(at + 11, end - at - 11);
            while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
            return !dir.empty() && dir != ours;
        }
        at = end + 1;
    }
    return false;
}

std::vector<pid_t> listPids()
{
    std::vector<pid_t> pids;
    DIR* d = ::opendir("/proc");
    if (!d) return pids;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long v = std::strtol(e->d_name, &end, 10);
        if (end && *end == 0 && v > 0) pids.push_back(static_cast<pid_t>(v));
    }
    ::closedir(d);
    return pids;
}

DWORD sessionOf(pid_t pid)
{
    // Children inherit the session: walk up to the nearest process the layer
    // started. A bounded walk: pid chains are short, and a loop must not hang us.
    for (int depth = 0; depth < 128 && pid > 1; ++depth) {
        if (auto rec = readRecord(pid)) return rec->session;
        ProcInfo info;
        if (!procInfo(pid, info)) break;
        pid = info.ppid;
    }
    return 0;
}

std::u16string imageOf(pid_t pid)
{
    if (auto rec = readRecord(pid)) return tw::widen(rec->image);
    std::string base = "/proc/" + std::to_string(pid);
    char buf[4096];
    ssize_t n = ::readlink((base + "/exe").c_str(), buf, sizeof buf - 1);
    if (n > 0) {
        std::string exe(buf, static_cast<size_t>(n));
        const std::string deleted = " (deleted)";
        if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
            exe.resize(exe.size() - deleted.size());
        size_t slash = exe.rfind('/');
        return tw::widen(slash == std::string::npos ? exe : exe.substr(slash + 1));
    }
    std::string comm = readSmallFile(base + "/comm");
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\r')) comm.pop_back();
    return tw::widen(comm);
}

DWORD consoleSession()
{
    std::string v = tw::machineSetting("console.session", "1");
    if (v == "none" || v.empty()) return 0xFFFFFFFFu;
    char* end = nullptr;
    unsigned long n = std::strtoul(v.c_str(), &end, 10);
    return (end && *end == 0) ? static_cast<DWORD>(n) : 1;
}

std::string consoleUser() { return tw::machineSetting("console.user", ""); }

std::u16string buildEnvironmentBlock(const std::vector<std::string>& entries)
{
    std::u16string block;
    for (const std::string& e : entries) {
        block += tw::widen(e);
        block.push_back(0);
    }
    block.push_back(0);
    if (entries.empty()) block.push_back(0);  // an empty block is still two NULs
    return block;
}

}  // namespace tw::proc
