// A throw-away machine folder for the common/ tests: drive C: with a
// C:\Windows\system32 that holds "zlibwapi.dll" and "dbghelp.dll" as links to
// the layer's libraries from this build. TW_MACHINE points at it while the
// fixture lives.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace twtest {

class CommonMachine {
public:
    CommonMachine()
    {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/twcommon-XXXXXX";
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        std::filesystem::create_directories(dir_ + "/dosdevices");
        std::filesystem::create_directories(system32());
        std::filesystem::create_directory_symlink("../drive_c", dir_ + "/dosdevices/c:");
        std::filesystem::create_symlink(TW_ZLIBWAPI_PATH, system32() + "/zlibwapi.dll");
        std::filesystem::create_symlink(TW_DBGHELP_PATH, system32() + "/dbghelp.dll");
        setenv("TW_MACHINE", dir_.c_str(), 1);
    }
    ~CommonMachine()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    CommonMachine(const CommonMachine&) = delete;
    CommonMachine& operator=(const CommonMachine&) = delete;

    const std::string& dir() const { return dir_; }
    std::string system32() const { return dir_ + "/drive_c/Windows/system32"; }
    // Host path of C:\<rel> (rel with forward slashes).
    std::string hostC(const std::string& rel) const { return dir_ + "/drive_c/" + rel; }
    // "C:\" + rel (UTF-8, forward slashes) with backslashes.
    static std::u16string dosC(const std::string& rel)
    {
        std::u16string out = u"C:\\" + std::filesystem::path(rel).u16string();
        for (char16_t& c : out)
            if (c == u'/') c = u'\\';
        return out;
    }
    void removeLibrary(const std::string& name) const { std::filesystem::remove(system32() + "/" + name); }

private:
    std::string dir_;
};

inline std::string ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline bool Exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace twtest
