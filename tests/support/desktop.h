// A real X desktop for one test: a virtual screen (Xvfb on a free display it
// picks itself), a window manager (openbox) and, when asked, a system-tray
// host (trayer, at the bottom right); programs started on it; clicks and keys
// through xdotool; pixels and screenshots through ImageMagick. Every process
// is started here and ended by its id. Test-only; plain Linux code.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace twtest {

// Polls `done` every 50 ms until it holds or `limit` has passed.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

// A process a test started; stop() ends it by its id (SIGTERM, then SIGKILL).
struct Child {
    pid_t pid = 0;
    void stop();
    bool running() const;
    int wait(std::chrono::milliseconds limit);  // the exit code, or -1 (not ended, or by a signal)
};

// Starts argv[0] (searched on PATH) with the caller's environment plus `env`,
// no standard input, and standard output and errors appended to `log`.
Child Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log);

class Desktop {
public:
    // A screen of width x height; logs of its processes go into `scratch`.
    Desktop(const std::string& scratch, int width, int height);
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }
    int width() const { return width_; }
    int height() const { return height_; }

    void startTrayHost();  // trayer, 28 pixels high at the bottom right
    void stopTrayHost();
    // A program on this desktop (DISPLAY set), with `env` added.
    Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& logName);
    void xdotool(const std::vector<std::string>& args);
    // The colour of one pixel, as {r, g, b} in 0..255; {-1,-1,-1} when unreadable.
    std::vector<int> pixel(int x, int y);
    bool screenshot(const std::string& pngFile);
    // True while a window of that exact title is mapped.
    bool hasWindow(const std::string& title);

private:
    std::string scratch_, display_;
    int width_, height_;
    Child xvfb_, wm_, trayer_;
};

}  // namespace twtest
