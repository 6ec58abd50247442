#include "launch.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tw/process.h"
#include "tw/text.h"

namespace svcmgr {

namespace {

bool startsWithNoCase(std::u16string_view s, std::u16string_view prefix)
{
    return s.size() >= prefix.size() && tw::equalsNoCase(s.substr(0, prefix.size()), prefix);
}

// %SystemRoot% and %windir%, the variables service paths use.
std::u16string expand(std::u16string s, const std::u16string& root)
{
    for (std::u16string_view var : {std::u16string_view(u"%SystemRoot%"), std::u16string_view(u"%windir%")}) {
        for (size_t pos = 0; pos + var.size() <= s.size();) {
            if (tw::equalsNoCase(std::u16string_view(s).substr(pos, var.size()), var)) {
                s.replace(pos, var.size(), root);
                pos += root.size();
            } else {
                ++pos;
            }
        }
    }
    return s;
}

bool isAbsoluteDos(std::u16string_view p)
{
    return (p.size() >= 2 && p[1] == u':') || startsWithNoCase(p, u"\\\\");
}

std::u16string absoluteProgram(std::u16string p, const std::u16string& root)
{
    if (startsWithNoCase(p, u"\\??\\")) p = p.substr(4);
    if (startsWithNoCase(p, u"\\SystemRoot\\")) p = root + p.substr(11);
    if (!isAbsoluteDos(p)) {
        while (!p.empty() && p[0] == u'\\') p.erase(0, 1);
        p = root + u"\\" + p;
    }
    return p;
}

}  // namespace

CommandLine splitImagePath(std::u16string imagePath, DWORD type, const std::u16string& root,
                           bool (*exists)(const std::u16string&))
{
    CommandLine cl;
    std::u16string s = expand(std::move(imagePath), root);
    size_t b = s.find_first_not_of(u" \t");
    s = b == std::u16string::npos ? std::u16string() : s.substr(b);
    while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) s.pop_back();
    std::u16string rest;
    if (!s.empty() && s[0] == u'"') {
        size_t end = s.find(u'"', 1);
        cl.program = s.substr(1, end == std::u16string::npos ? std::u16string::npos : end - 1);
        if (end != std::u16string::npos) rest = s.substr(end + 1);
    } else if (exists(absoluteProgram(s, root))) {
        cl.program = s;
    } else {
        size_t sp = s.find_first_of(u" \t");
        cl.program = s.substr(0, sp);
        if (sp != std::u16string::npos) rest = s.substr(sp + 1);
    }
    (void)type;  // drivers and services share the path forms here
    if (!cl.program.empty()) cl.program = absoluteProgram(cl.program, root);
    cl.args = tw::proc::splitArguments(rest);
    return cl;
}

pid_t spawn(const Launch& l)
{
    // Everything the child needs is built before fork: after it, only
    // async-signal-safe calls until exec.
    std::vector<char*> argv, envp;
    for (auto& a : l.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : l.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int log = ::open(l.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The child writes exec's errno here; a pipe that closes empty means exec worked.
    int report[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0) {
        int saved = errno;
        if (log >= 0) ::close(log);
        if (null >= 0) ::close(null);
        errno = saved;
        return 0;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        sigset_t all;
        sigemptyset(&all);
        sigprocmask(SIG_SETMASK, &all, nullptr);
        signal(SIGPIPE, SIG_DFL);
        // Services run as root: what they make is never open to others' writes,
        // whatever umask svcmgr was started with.
        ::umask(022);
        if (null >= 0) ::dup2(null, 0);
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        // Nothing of svcmgr's (sockets, the registry's database) leaks into a service.
        unsigned w = unsigned(report[1]);
        if (w > 3) ::syscall(SYS_close_range, 3u, w - 1, 0u);
        ::syscall(SYS_close_range, w + 1, ~0u, 0u);
        if (::chdir(l.workDir.c_str()) != 0 && ::chdir("/") != 0) _exit(127);
        ::execve(l.program.c_str(), argv.data(), envp.data());
        int e = errno;
        ssize_t ignored = ::write(report[1], &e, sizeof(e));
        (void)ignored;
        _exit(127);
    }
    int saved = errno;
    ::close(report[1]);
    if (log >= 0) ::close(log);
    if (null >= 0) ::close(null);
    if (pid < 0) {
        ::close(report[0]);
        errno = saved;
        return 0;
    }
    int childErrno = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &childErrno, sizeof(childErrno));
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == sizeof(childErrno)) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        errno = childErrno;
        return 0;
    }
    return pid;
}

}  // namespace svcmgr
