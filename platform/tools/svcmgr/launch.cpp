/*
 * Turns a service's ImagePath into a program and arguments, and starts a prepared command as a
 * process. splitImagePath expands variables first, then separates the program from its arguments,
 * and last makes the program path absolute. It yields a DOS path while spawn takes a host path, so
 * the caller has to convert between the two steps.
 */
#include "launch.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "tw/process.h"
#include "tw/spawn.h"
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
                // Steps over the inserted text, so a root that itself held the variable could not
                // loop for ever. With "C:\Windows" the scan goes on at 10.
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
    // Either a drive letter form such as "C:\x" or a network path starting with two backslashes.
    return (p.size() >= 2 && p[1] == u':') || startsWithNoCase(p, u"\\\\");
}

std::u16string absoluteProgram(std::u16string p, const std::u16string& root)
{
    if (startsWithNoCase(p, u"\\??\\")) p = p.substr(4);
    // Cuts 11 characters and keeps the next backslash: "\SystemRoot\a.sys" becomes
    // "C:\Windows\a.sys". This must precede the check below, which would take the path for a
    // relative one and give "C:\Windows\SystemRoot\a.sys".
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
        // In "C:\a.exe" with its quotes the closing one is at 9, so 8 characters are taken.
        // Without a closing quote the remainder is the program, and there are no arguments.
        cl.program = s.substr(1, end == std::u16string::npos ? std::u16string::npos : end - 1);
        if (end != std::u16string::npos) rest = s.substr(end + 1);
    } else if (exists(absoluteProgram(s, root))) {
        // The whole text names a file, blanks included, so `rest` stays empty.
        cl.program = s;
    } else {
        size_t sp = s.find_first_of(u" \t");
        cl.program = s.substr(0, sp);
        if (sp != std::u16string::npos) rest = s.substr(sp + 1);
    }
    (void)type;  // drivers and services share the path forms here
    // An empty ImagePath must leave the program empty; absoluteProgram would turn it into the
    // Windows folder itself.
    if (!cl.program.empty()) cl.program = absoluteProgram(cl.program, root);
    cl.args = tw::proc::splitArguments(rest);
    return cl;
}

pid_t spawn(const Launch& l)
{
    tw::proc::SpawnRequest r;
    r.program = l.program;
    r.argv = l.argv;
    r.env = l.env;
    r.workDir = l.workDir;
    r.workDirOrRoot = true;
    r.group = tw::proc::SpawnRequest::Group::NewSession;
    // Nothing of svcmgr's (sockets, the registry's database) leaks into a service.
    r.inheritDescriptors = false;
    // Services run as root: what they make is never open to others' writes,
    // whatever umask svcmgr was started with.
    r.umask = 022;
    // Appends, so output of earlier runs is kept. A log that cannot be opened does not stop the
    // launch.
    int log = ::open(l.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    r.output = log;
    tw::proc::SpawnResult res = tw::proc::spawn(r);
    if (log >= 0) ::close(log);
    if (res.error) {
        // Set after the close above, which could itself change errno.
        errno = res.error;
        return 0;
    }
    return res.pid;
}

}  // namespace svcmgr
