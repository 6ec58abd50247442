// The machine's explorer.exe host as a running process of a test: started
// with a folder to show, its text read from its log file as it grows.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace twtest {

class ShellHost {
public:
    // Starts C:\Windows\system32\explorer.exe of `machineDir` with `args`
    // (a folder, /picture:...); its log is a file in the machine folder.
    ShellHost(const std::string& machineDir, const std::vector<std::string>& args);
    ~ShellHost();  // ends the host (by its pid) if it still runs
    ShellHost(const ShellHost&) = delete;
    ShellHost& operator=(const ShellHost&) = delete;

    pid_t pid() const { return pid_; }
    // The whole log so far.
    std::string text() const;
    // Waits until the log holds `needle` after position `from`; the position
    // just past it, or std::string::npos on time-out.
    size_t waitFor(const std::string& needle, size_t from = 0,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Ends the host with SIGTERM and waits for it; its exit code.
    int stop();

private:
    std::string log_;
    pid_t pid_ = -1;
};

}  // namespace twtest
