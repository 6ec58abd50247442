// Small pieces the hostile tests share: a pipe a child reports numbers on,
// and a way to read another process's numbers from /proc. Free of the host's
// socket headers, so tests of the Winsock side may use it too.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace hostile {

// A pipe from a child to the test: the child writes numbers, the test reads them.
class Report {
public:
    Report() { (void)::pipe(fd_); }
    ~Report()
    {
        ::close(fd_[0]);
        ::close(fd_[1]);
    }
    void put(long long v) const { (void)::write(fd_[1], &v, sizeof v); }
    // The next number; -1 when none came within `wait`.
    long long take(std::chrono::milliseconds wait = std::chrono::seconds(60)) const
    {
        pollfd p{fd_[0], POLLIN, 0};
        long long v = -1;
        if (::poll(&p, 1, int(wait.count())) == 1 && ::read(fd_[0], &v, sizeof v) != sizeof v) v = -1;
        return v;
    }

private:
    int fd_[2] = {-1, -1};
};

// A field of /proc/<pid>/status ("VmRSS", "Threads", ...), the number at its start; -1 when missing.
inline long long StatusField(pid_t pid, const std::string& field)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
    return -1;
}

// Processor time the process has used so far, in clock ticks.
inline long long CpuTicks(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t end = all.rfind(')');
    if (end == std::string::npos) return -1;
    std::istringstream rest(all.substr(end + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) rest >> skip;  // state .. cmajflt
    long long utime = 0, stime = 0;
    rest >> utime >> stime;
    return utime + stime;
}

inline long long OpenDescriptors(pid_t pid)
{
    long long n = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (auto it = std::filesystem::directory_iterator(dir); it != std::filesystem::directory_iterator(); ++it) ++n;
    return n;
}

}  // namespace hostile
