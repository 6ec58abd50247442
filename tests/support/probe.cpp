// launcher-probe: a program for the process and launcher tests to start. It
// writes what it sees of itself to the file named by its first argument
// (atomically, so a reader never sees half of it), then exits with --exit N or
// waits with --wait until it is killed.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    // --fork: the report and the wait happen in a child, for tests of what
    // children inherit.
    for (int i = 2; i < argc; ++i)
        if (!std::strcmp(argv[i], "--fork")) {
            pid_t child = fork();
            if (child < 0) return 5;
            if (child > 0) {
                while (true) pause();
            }
            break;
        }
    std::string out;
    auto add = [&](const std::string& k, const std::string& v) { out += k + "=" + v + "\n"; };
    add("pid", std::to_string(getpid()));
    add("ppid", std::to_string(getppid()));
    add("uid", std::to_string(geteuid()));
    add("gid", std::to_string(getegid()));
    add("pgid", std::to_string(getpgrp()));
    add("sid", std::to_string(getsid(0)));
    char cwd[4096];
    add("cwd", getcwd(cwd, sizeof cwd) ? cwd : "");
    char in[4096] = {};
    ssize_t n = readlink("/proc/self/fd/0", in, sizeof in - 1);
    add("stdin", n > 0 ? std::string(in, static_cast<size_t>(n)) : "");
    for (const char* v : {"HOME", "USER", "LOGNAME", "SHELL", "TW_MACHINE", "PROBE_MARK"}) {
        const char* e = std::getenv(v);
        add(v, e ? e : "<unset>");
    }
    add("argc", std::to_string(argc));
    for (int i = 0; i < argc; ++i) add("arg" + std::to_string(i), argv[i]);
    // Open descriptors beyond the standard three: handles that leaked in.
    int extra = 0;
    for (int fd = 3; fd < 256; ++fd)
        if (fcntl(fd, F_GETFD) != -1) ++extra;
    add("extrafds", std::to_string(extra));

    std::string tmp = std::string(argv[1]) + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return 3;
    std::fputs(out.c_str(), f);
    std::fclose(f);
    if (std::rename(tmp.c_str(), argv[1]) != 0) return 4;

    for (int i = 2; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--exit") && i + 1 < argc) return std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--wait")) {
            while (true) pause();
        }
    }
    return 0;
}
