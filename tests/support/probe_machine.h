// A small emulated machine for the tests of processes and of the launcher: a
// temporary machine folder with drive links, machine settings and the install
// folder, and the probe program laid into it.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "scratch_machine.h"

namespace lt {

namespace fs = std::filesystem;

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// Every wait in these tests is bounded.
using twtest::WaitUntil;

// key=value lines the probe wrote.
inline std::map<std::string, std::string> ReadProbe(const std::string& path)
{
    std::map<std::string, std::string> out;
    std::istringstream in(ReadFile(path));
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

class MiniMachine {
public:
    // The scratch folder is open to other accounts (the console user of the
    // tests), which must reach the programs.
    MiniMachine() : scratch_("tw-launcher"), dir(scratch_.dir())
    {
        fs::create_directories(dir + "/drive_c/Windows/system32");
        fs::create_directories(install());
        fs::create_directories(install() + "/settings/database");
        const char* bin = std::getenv("TW_BUILD_BIN");
        probeSource = std::string(bin ? bin : ".") + "/launcher-probe";
    }
    ~MiniMachine()
    {
        // Whatever a failed test left running would hold the test's output open.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir + "/run/processes", ec)) {
            std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") == std::string::npos && !name.empty())
                ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
        }
    }

    std::string install() const { return dir + "/drive_c/Tidewell"; }
    std::string settings() const { return install() + "/settings"; }

    // Copies the probe to C:\<rel> (host path under drive_c).
    std::string layProbe(const std::string& rel) const
    {
        std::string dst = dir + "/drive_c/" + rel;
        fs::create_directories(fs::path(dst).parent_path());
        fs::copy_file(probeSource, dst, fs::copy_options::overwrite_existing);
        ::chmod(dst.c_str(), 0755);
        return dst;
    }

    // A folder every account may write to, for probe output.
    std::string outDir() const
    {
        std::string o = dir + "/out";
        fs::create_directories(o);
        ::chmod(o.c_str(), 01777);
        return o;
    }

    void setting(const std::string& line) const
    {
        std::ofstream out(dir + "/machine.conf", std::ios::app);
        out << line << "\n";
    }

    void addDrive(char letter, const std::string& type) const
    {
        std::string target = dir + "/drive_" + std::string(1, letter);
        fs::create_directories(target);
        fs::create_symlink(target, dir + "/dosdevices/" + std::string(1, letter) + ":");
        if (!type.empty()) setting(std::string("drive.") + letter + ".type=" + type);
    }

private:
    twtest::ScratchMachine scratch_;  // made first, removed last

public:
    std::string dir;
    std::string probeSource;
};

}  // namespace lt
