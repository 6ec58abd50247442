/*
 * Starts and reaps a test's processes and builds an X desktop out of them. Spawn() is the base;
 * Desktop::spawn() adds DISPLAY and a log in the scratch folder. Clicks, pixels and window
 * searches are short-lived tools whose end is awaited, with answers read back from a file where
 * one is needed. The constructor must learn the display number from Xvfb before it can start
 * anything else, and an empty display_ marks a desktop that did not come up.
 */
#include "desktop.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "test_machine.h"

extern char** environ;

namespace twtest {

using namespace std::chrono_literals;

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    // One last look, so a condition that came true during the final sleep counts, and a zero limit
    // still tests once.
    return done();
}

void Child::stop()
{
    // kill() with 0 would signal the test's own process group; this also makes a second stop()
    // harmless.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status;
    // About two seconds (100 x 20 ms) to obey SIGTERM. Once this loop has reaped the child, the
    // waitpid below returns -1, not 0, and no SIGKILL is sent.
    for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    pid = 0;
}

bool Child::running() const
{
    int status;
    // 0 means still alive. An ended child is reaped by this very call, so its exit code is no
    // longer there for wait().
    return pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0;
}

int Child::wait(std::chrono::milliseconds limit)
{
    int status = 0;
    auto end = std::chrono::steady_clock::now() + limit;
    while (pid > 0 && std::chrono::steady_clock::now() < end) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // Once reaped, the id may be given to another process; 0 keeps a later stop() from
            // signalling that one.
            pid = 0;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

Child Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log)
{
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) environment.push_back(*e);
    environment.insert(environment.end(), env.begin(), env.end());
    // Both arrays point into the strings, so `environment` must be complete before its pointers
    // are taken: growing it could move them.
    std::vector<char*> a, en;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : environment) en.push_back(const_cast<char*>(s.c_str()));
    en.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Must follow the opening of fd 1: errors then share that open file with the output.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    Child c;
    // With pid 0, wait() returns -1 at once and stop() does nothing.
    if (posix_spawnp(&c.pid, a[0], &fa, nullptr, a.data(), en.data()) != 0) c.pid = 0;
    posix_spawn_file_actions_destroy(&fa);
    return c;
}

Desktop::Desktop(const std::string& scratch, int width, int height) : scratch_(scratch), width_(width), height_(height)
{
    std::filesystem::create_directories(scratch_);
    // Xvfb picks a free display and writes its number to the pipe.
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    xvfb_ = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp"}, {},
                  scratch_ + "/xvfb.log");
    ::close(fds[1]);
    // Our copy of the write end is closed by now, so an Xvfb that dies early ends the read instead
    // of blocking it. "99\n" becomes display ":99".
    std::string number;
    char ch;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') number.push_back(ch);
    ::close(fds[0]);
    if (number.empty()) return;
    display_ = ":" + number;
    wm_ = spawn({"openbox"}, {}, "openbox.log");
    // Programs wait until the window manager has taken the screen: one that
    // starts while it comes up may lose its first window.
    std::string probe = scratch_ + "/wmcheck.txt";
    bool ready = WaitUntil([&] {
        // Spawn() appends to its log, so an answer from an earlier round or desktop must go first.
        std::filesystem::remove(probe);
        Spawn({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, {"DISPLAY=" + display_}, probe).wait(5s);
        return ReadFile(probe).find("window id") != std::string::npos;
    });
    // Makes ok() false; the processes already started are still ended by the destructor.
    if (!ready) display_.clear();
}

Desktop::~Desktop()
{
    // The X server goes last, after the programs connected to it.
    trayer_.stop();
    wm_.stop();
    xvfb_.stop();
}

void Desktop::startTrayHost()
{
    trayer_ = spawn({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "28",
                     "--SetDockType", "true", "--transparent", "false", "--tint", "0x404040"},
                    {}, "trayer.log");
}

void Desktop::stopTrayHost() { trayer_.stop(); }

Child Desktop::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& logName)
{
    std::vector<std::string> all = {"DISPLAY=" + display_};
    all.insert(all.end(), env.begin(), env.end());
    return Spawn(argv, all, scratch_ + "/" + logName);
}

void Desktop::xdotool(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    spawn(argv, {}, "xdotool.log").wait(5s);
}

std::vector<int> Desktop::pixel(int x, int y)
{
    std::string file = scratch_ + "/pixel.txt";
    // Without this, a failed convert would leave the previous pixel to be read as the new one.
    std::filesystem::remove(file);
    spawn({"convert", "x:root", "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8",
           "txt:" + file},
          {}, "convert.log")
        .wait(10s);
    std::string t = ReadFile(file);
    // The search starts after the header line; a row such as "0,0: (64,64,64)" gives {64, 64, 64}.
    size_t open = t.find('(', t.find('\n'));
    int r = -1, g = -1, b = -1;
    if (open != std::string::npos && std::sscanf(t.c_str() + open + 1, "%d,%d,%d", &r, &g, &b) == 3) return {r, g, b};
    return {-1, -1, -1};
}

bool Desktop::screenshot(const std::string& pngFile)
{
    return spawn({"import", "-window", "root", pngFile}, {}, "import.log").wait(10s) == 0;
}

bool Desktop::hasWindow(const std::string& title)
{
    std::string file = scratch_ + "/search.txt";
    std::filesystem::remove(file);
    // The title goes into a regular expression as it is, so characters special there keep their
    // meaning.
    Child c = Spawn({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, {"DISPLAY=" + display_}, file);
    c.wait(5s);
    std::string out = ReadFile(file);
    // A match prints a decimal window id; error text lands in the same file but does not start
    // with a digit.
    return !out.empty() && out[0] >= '0' && out[0] <= '9';
}

}  // namespace twtest
