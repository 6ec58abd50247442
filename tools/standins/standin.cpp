// Stand-ins for the outside programs the tray starts: the product's console
// program ("TidewellPlus.exe"), the Java runtime that runs the backup
// application ("javaw.exe"), and the process utility "pv.exe". Each records
// how it was started in the machine's "standins.log"; "pv.exe -k -f NAME"
// also ends every process of that image name, as the real utility does;
// "explorer.exe" stands in for the shell where the layer's host is missing
// and runs until it is ended.
//
// The program knows which one it is by its own file name, so one build is
// laid three times.
#include <windows.h>
#include <tlhelp32.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tw/machine.h"
#include "tw/text.h"

namespace {

std::string ownName()
{
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string p = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    return p.substr(p.rfind('/') + 1);
}

// The window state the starter asked for, from this process's record.
std::string shownAs()
{
    std::ifstream rec(tw::machinePath("run/processes/" + std::to_string(::getpid())));
    std::string line;
    while (std::getline(rec, line))
        if (line.rfind("show=", 0) == 0) return line.substr(5);
    return "?";
}

std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

int endEvery(const std::string& image)
{
    int ended = 0;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
        if (lower(tw::narrow(e.szExeFile)) != lower(image) || e.th32ProcessID == GetCurrentProcessId()) continue;
        HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, e.th32ProcessID);
        if (!h) continue;
        if (TerminateProcess(h, 1)) ++ended;
        CloseHandle(h);
    }
    CloseHandle(snap);
    return ended;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string name = ownName();
    // The shell's stand-in runs until it is ended, as Explorer does.
    bool shell = lower(name).find("explorer") != std::string::npos;
    WCHAR cwd[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, cwd);
    std::string line = name + " cwd=" + tw::narrow(cwd) + " show=" + shownAs() + " args=";
    for (int i = 1; i < argc; ++i) line += (i > 1 ? "|" : "") + std::string(argv[i]);

    int ended = -1;
    if (lower(name) == "pv.exe" && argc == 4 && std::string(argv[1]) == "-k" && std::string(argv[2]) == "-f")
        ended = endEvery(argv[3]);
    if (ended >= 0) line += " ended=" + std::to_string(ended);

    std::ofstream log(tw::machinePath("standins.log"), std::ios::app);
    log << line << "\n";
    log.close();
    while (shell) ::pause();
    return 0;
}
