// Command lines, the Windows way, and the programs they name.
#include <sys/stat.h>
#include <unistd.h>

#include "tw/process.h"
#include "tw/paths.h"
#include "tw/text.h"

namespace tw::proc {

namespace {

// Splits a command line into its program and arguments by the Windows quoting rules, and finds the
// host file that a program name stands for. The program token is read by simpler rules than the
// arguments, so splitCommandLine takes it off first and leaves the rest to splitArguments.
// resolveProgram turns a name into one or more full DOS paths, and tryDos maps each to the host
// until one names a regular file. An empty result from it comes with ERROR_FILE_NOT_FOUND.
bool isBlank(char16_t c) { return c == u' ' || c == u'\t'; }

}  // namespace

std::vector<std::u16string> splitArguments(std::u16string_view line)
{
    std::vector<std::u16string> out;
    size_t i = 0;
    while (true) {
        while (i < line.size() && isBlank(line[i])) ++i;
        if (i >= line.size()) break;
        std::u16string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || !isBlank(line[i]))) {
            if (line[i] == u'\\') {
                // Backslashes are special only in front of a quote. Three of them and a quote give
                // one backslash and a literal quote; two and a quote give one backslash, and the
                // quote then opens or closes a quoted part. Elsewhere they all stay.
                size_t n = 0;
                while (i < line.size() && line[i] == u'\\') { ++n; ++i; }
                if (i < line.size() && line[i] == u'"') {
                    arg.append(n / 2, u'\\');
                    if (n % 2) { arg.push_back(u'"'); ++i; }
                    // an even run leaves the quote to toggle below
                } else {
                    arg.append(n, u'\\');
                }
                continue;
            }
            if (line[i] == u'"') {
                // Inside quotes, a doubled quote stands for one literal quote and the quoted part
                // goes on.
                if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
                    arg.push_back(u'"');
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg.push_back(line[i++]);
        }
        // Pushed even when empty, so "" on the line counts as an argument.
        out.push_back(std::move(arg));
    }
    return out;
}

// A blank line gives an empty vector, without even a program.
std::vector<std::u16string> splitCommandLine(std::u16string_view line)
{
    std::vector<std::u16string> out;
    size_t i = 0;
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i >= line.size()) return out;

    // The program: quotes delimit it and nothing is escaped inside.
    std::u16string program;
    if (line[i] == u'"') {
        ++i;
        while (i < line.size() && line[i] != u'"') program.push_back(line[i++]);
        // Steps over the closing quote, if there is one; an unclosed quote takes the rest of the
        // line as the program.
        if (i < line.size()) ++i;
    } else {
        while (i < line.size() && !isBlank(line[i])) program.push_back(line[i++]);
    }
    out.push_back(program);
    std::vector<std::u16string> args = splitArguments(line.substr(i));
    out.insert(out.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    return out;
}

namespace {

// stat follows symbolic links, so a link to a regular file counts and a directory does not.
bool isRunnableFile(const std::string& host)
{
    struct stat st{};
    return ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<ResolvedProgram> tryDos(const std::u16string& dos)
{
    auto host = tw::dosToHost(dos);
    if (!host) return std::nullopt;
    ResolvedProgram p;
    p.dos = dos;
    size_t slash = dos.find_last_of(u"\\/");
    p.image = slash == std::u16string::npos ? dos : dos.substr(slash + 1);
    if (isRunnableFile(*host)) {
        p.host = *host;
        return p;
    }
    // Programs of the layer and of the system are host executables without
    // the Windows extension; "x.exe" finds "x".
    const std::string exe = ".exe";
    // The size test demands a name before the extension. The DOS path and image keep ".exe" even
    // when the host file found has none.
    if (host->size() > exe.size() && tw::equalsNoCase(tw::widen(host->substr(host->size() - exe.size())), u".exe")) {
        std::string bare = host->substr(0, host->size() - exe.size());
        if (isRunnableFile(bare)) {
            p.host = bare;
            return p;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<ResolvedProgram> resolveProgram(std::u16string_view token)
{
    std::u16string name(token);
    if (name.empty()) {
        tw::setLastError(ERROR_FILE_NOT_FOUND);
        return std::nullopt;
    }
    size_t slash = name.find_last_of(u"\\/");
    std::u16string last = slash == std::u16string::npos ? name : name.substr(slash + 1);
    // Only the last component is examined: "C:\a.b\tool" becomes "C:\a.b\tool.exe", while
    // "my.tool" stays as it is.
    if (last.find(u'.') == std::u16string::npos) name += u".exe";

    std::vector<std::u16string> candidates;
    // A bare name is looked for in the two system directories, in this order, and not in the
    // current directory.
    bool bare = name.find_first_of(u"\\/:") == std::u16string::npos;
    if (bare) {
        candidates.push_back(u"C:\\Windows\\system32\\" + name);
        candidates.push_back(u"C:\\Windows\\" + name);
    } else if (name.size() >= 2 && name[1] == u':') {
        candidates.push_back(name);
    } else if (name.size() >= 2 && (name[0] == u'\\' || name[0] == u'/') && (name[1] == u'\\' || name[1] == u'/')) {
        candidates.push_back(name);  // \\?\C:\... and device forms
    } else {
        // Relative to the current directory.
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd)) {
            std::u16string base = tw::hostToDos(cwd);
            if (name[0] == u'\\' || name[0] == u'/') {
                // With the current directory at C:\work, "\bin\x.exe" becomes "C:\bin\x.exe".
                candidates.push_back(base.substr(0, 2) + name);  // the current drive's root
            } else {
                if (!base.empty() && base.back() != u'\\') base.push_back(u'\\');
                candidates.push_back(base + name);
            }
        }
    }
    for (const auto& c : candidates)
        if (auto p = tryDos(c)) return p;
    tw::setLastError(ERROR_FILE_NOT_FOUND);
    return std::nullopt;
}

}  // namespace tw::proc
