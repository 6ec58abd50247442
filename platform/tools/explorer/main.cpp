// explorer.exe: the shell host of the emulated machine. It loads the overlay
// handlers as Explorer does, shows which badge each item of a folder gets
// (as text, and as a picture with /picture), and asks the handlers again for
// the items that a shell change notice (SHChangeNotify) names.
//
//   explorer.exe [folder] [/picture:<host file.png>] [/log:<host file>] [/once]
//
// Without /once it stays, as the shell does, until it is ended.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "objbase.h"
#include "shellview.h"
#include "picture.h"
#include "tw/paths.h"
#include "tw/settings.h"
#include "tw/shellnotify.h"
#include "tw/text.h"

using namespace explorer;

namespace {

struct Options {
    std::u16string folder;
    std::string picture;
    std::string log;
    bool once = false;
};

// Stays null when no log is named or it cannot be opened; output then goes to stdout alone.
FILE* logFile = nullptr;

// Flushes after each line, so a reader of the pipe or log sees it at once while the process keeps
// waiting for notices.
void say(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
    if (logFile) {
        std::fputs((line + "\n").c_str(), logFile);
        std::fflush(logFile);
    }
}

std::string hresultText(HRESULT hr)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

// Matches the whole event value, so an unlisted event or a combination of several bits comes out
// as hexadecimal.
std::string eventName(LONG event)
{
    struct Name {
        LONG event;
        const char* name;
    };
    static const Name names[] = {
        {SHCNE_RENAMEITEM, "renameitem"}, {SHCNE_CREATE, "create"},       {SHCNE_DELETE, "delete"},
        {SHCNE_MKDIR, "mkdir"},           {SHCNE_RMDIR, "rmdir"},         {SHCNE_ATTRIBUTES, "attributes"},
        {SHCNE_UPDATEDIR, "updatedir"},   {SHCNE_UPDATEITEM, "updateitem"}, {SHCNE_UPDATEIMAGE, "updateimage"},
        {SHCNE_RENAMEFOLDER, "renamefolder"}, {SHCNE_ASSOCCHANGED, "assocchanged"},
    };
    for (const Name& n : names)
        if (n.event == event) return n.name;
    return hresultText(event);
}

// Uses the item's badge as an index, so `handlers` must be the same list, in the same order, that
// askHandlers was given.
std::string describe(const std::vector<Handler>& handlers, const Item& item)
{
    std::string line = "  " + tw::narrow(item.name) + (item.folder ? "\\" : "") + " -> ";
    if (item.badge < 0) line += "none";
    else {
        const Handler& h = handlers[size_t(item.badge)];
        // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, which keeps the
        // whole name.
        std::u16string file = h.iconFile.substr(h.iconFile.find_last_of(u"\\/") + 1);
        line += tw::narrow(h.name) + " (" + tw::narrow(file) + ")";
    }
    if (item.pathChanged) line += " [a handler changed the path it was given]";
    return line;
}

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* prefix) -> const char* {
            size_t n = std::strlen(prefix);
            return a.size() > n && strncasecmp(a.c_str(), prefix, n) == 0 ? a.c_str() + n : nullptr;
        };
        if (const char* v = value("/picture:")) o.picture = v;
        else if (const char* v = value("/log:")) o.log = v;
        else if (strcasecmp(a.c_str(), "/once") == 0) o.once = true;
        else o.folder = tw::widen(a);
    }
    while (o.folder.size() > 3 && o.folder.back() == u'\\') o.folder.pop_back();
    return o;
}

// Carries a stop signal into the poll loop: the handler writes to [1], and the loop watches [0].
int stopPipe[2] = {-1, -1};
// Does nothing but write(), which is allowed inside a signal handler; printing or releasing COM
// objects here would not be.
void onStop(int)
{
    char c = 1;
    (void)!::write(stopPipe[1], &c, 1);
}

// Keeps the last listing and its badges between notices. The handlers are held by reference, so
// the caller's vector must outlive this object and keep its order, because the items store indexes
// into it.
class Shell {
public:
    Shell(Options o, std::vector<Handler>& handlers) : o_(std::move(o)), handlers_(handlers) {}

    // Replaces the old listing completely, so items that have gone vanish and every badge is asked
    // for afresh.
    void showFolder()
    {
        items_ = listFolder(o_.folder);
        say("folder " + tw::narrow(o_.folder) + ": " + std::to_string(items_.size()) + " items");
        for (Item& item : items_) {
            askHandlers(handlers_, item);
            say(describe(handlers_, item));
        }
        drawPicture();
    }

    // Takes one of three ways: with no folder shown it answers for the named item, a change to the
    // folder's contents lists everything again, and a change to one item asks again for that item
    // only.
    void onNotice(const tw::ShellNotice& n)
    {
        std::string line = "notice " + eventName(n.event);
        if (!n.item1.empty()) line += " " + tw::narrow(n.item1);
        if (!n.item2.empty()) line += " " + tw::narrow(n.item2);
        say(line);
        if (o_.folder.empty()) {
            // No folder is shown: answer for the named item alone.
            if (n.item1.empty()) return;
            Item item;
            item.path = n.item1;
            item.name = n.item1;
            // A path with no host counterpart is treated as a file.
            std::optional<std::string> host = tw::dosToHost(n.item1);
            item.folder = host && std::filesystem::is_directory(*host);
            askHandlers(handlers_, item);
            say(describe(handlers_, item));
            return;
        }
        // These events can add, remove or rename items, or carry no single item to look up, so the
        // stored listing cannot be patched.
        bool whole = n.item1.empty() || n.event == SHCNE_ASSOCCHANGED || n.event == SHCNE_UPDATEDIR ||
                     n.event == SHCNE_RENAMEITEM || n.event == SHCNE_RENAMEFOLDER || n.event == SHCNE_CREATE ||
                     n.event == SHCNE_DELETE || n.event == SHCNE_MKDIR || n.event == SHCNE_RMDIR ||
                     tw::equalsNoCase(n.item1, o_.folder);
        if (whole) {
            // Both names are checked because a rename can move an item out of the folder or into
            // it. Changes elsewhere are dropped after the notice line.
            if (n.item1.empty() || n.event == SHCNE_ASSOCCHANGED || inFolder(n.item1) || inFolder(n.item2) ||
                tw::equalsNoCase(n.item1, o_.folder))
                showFolder();
            return;
        }
        // The listing is kept and only the badge is renewed; a path not in the listing prints
        // nothing more.
        for (Item& item : items_) {
            if (!tw::equalsNoCase(item.path, n.item1)) continue;
            askHandlers(handlers_, item);
            say(describe(handlers_, item));
            drawPicture();
        }
    }

private:
    // Accepts direct children only: for C:\Work, C:\Work\a.txt matches, but C:\Work\sub\a.txt has
    // the parent C:\Work\sub and does not.
    bool inFolder(const std::u16string& path) const
    {
        size_t slash = path.find_last_of(u'\\');
        return slash != std::u16string::npos && tw::equalsNoCase(path.substr(0, slash), o_.folder);
    }

    // Draws all items again even when one badge changed. A failure is only reported; the host
    // carries on.
    void drawPicture()
    {
        if (o_.picture.empty()) return;
        std::string error;
        if (!writePicture(o_.picture, o_.folder, handlers_, items_, error)) say("picture: " + error);
        else say("picture " + o_.picture);
    }

    Options o_;
    std::vector<Handler>& handlers_;
    std::vector<Item> items_;
};

}  // namespace

int main(int argc, char** argv)
{
    Options o = parse(argc, argv);
    // The command line wins over the machine setting.
    if (o.log.empty()) o.log = tw::machineSetting("explorer.log");
    if (!o.log.empty()) logFile = std::fopen(o.log.c_str(), "a");

    // The shell's thread is a single-threaded apartment.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // Creates COM objects, so it has to follow CoInitializeEx.
    std::vector<Handler> handlers = loadHandlers();
    say("explorer: " + std::to_string(handlers.size()) + " overlay handlers");
    for (const Handler& h : handlers) {
        std::string line = "  " + tw::narrow(h.name) + " " + tw::narrow(h.clsid);
        if (FAILED(h.failure)) line += " not loaded: " + hresultText(h.failure);
        else
            line += " icon " + tw::narrow(h.iconFile) + "," + std::to_string(h.iconIndex) + " flags " +
                    std::to_string(h.flags) + " priority " + std::to_string(h.priority);
        say(line);
    }

    Shell shell(o, handlers);
    if (!o.folder.empty()) shell.showFolder();

    int rc = 0;
    if (!o.once) {
        tw::ShellNoticeListener listener;
        // The pipe must exist before the signal handlers are installed, since onStop writes to it.
        if (::pipe2(stopPipe, O_CLOEXEC) != 0 || !listener.open()) {
            say(std::string("explorer: cannot listen for change notices: ") + std::strerror(errno));
            rc = 1;
        } else {
            struct sigaction sa {};
            sa.sa_handler = onStop;
            sigaction(SIGTERM, &sa, nullptr);
            sigaction(SIGINT, &sa, nullptr);
            say("explorer: listening for change notices");
            for (;;) {
                pollfd fds[2] = {{stopPipe[0], POLLIN, 0}, {listener.fd(), POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) {
                    // A signal interrupts poll() itself; the retry then finds the byte that onStop
                    // wrote and leaves through the stop check.
                    if (errno == EINTR) continue;
                    break;
                }
                // Checked before the listener, so a pending stop wins over waiting notices.
                if (fds[0].revents) break;
                if (std::optional<tw::ShellNotice> n = listener.next(0)) {
                    shell.onNotice(*n);
                    // Called only after onNotice has returned, when the answers to this notice are
                    // already printed.
                    listener.done();
                }
            }
            listener.close();
        }
    }
    // The handler objects must be released while COM is still initialised on this thread.
    releaseHandlers(handlers);
    CoUninitialize();
    say("explorer: ended");
    // Closed last, because say() still writes to it just above.
    if (logFile) std::fclose(logFile);
    return rc;
}
