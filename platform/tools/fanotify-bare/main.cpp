// fanotify-bare <folder>: asks the kernel for the same events as the filter
// manager's live source (same group flags, same mask, a filesystem mark on
// the folder's file system) and only reads them. Prints "ready" once
// watching; for each created name that begins with ".bare-sync" prints
// "sync <name>" (so a caller knows everything before it was read); on
// SIGTERM or SIGINT prints "events <n> overflows <n>" and exits.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fanotify-bare <folder>\n");
        return 2;
    }
    int fan = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_UNLIMITED_QUEUE | FAN_REPORT_DFID_NAME,
                            O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fan < 0) {
        std::fprintf(stderr, "fanotify-bare: fanotify_init: %s\n", std::strerror(errno));
        return 1;
    }
    const uint64_t mask =
        FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_MODIFY | FAN_CLOSE_WRITE | FAN_CLOSE_NOWRITE | FAN_ONDIR;
    if (fanotify_mark(fan, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, mask, AT_FDCWD, argv[1]) != 0) {
        std::fprintf(stderr, "fanotify-bare: fanotify_mark %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sfd = signalfd(-1, &set, SFD_CLOEXEC);
    std::printf("ready\n");
    std::fflush(stdout);
    unsigned long long events = 0, overflows = 0;
    alignas(fanotify_event_metadata) char buf[65536];
    for (;;) {
        struct pollfd fds[2] = {{fan, POLLIN, 0}, {sfd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno == EINTR) continue;
        if (fds[1].revents & POLLIN) break;
        ssize_t n = read(fan, buf, sizeof(buf));
        if (n <= 0) continue;
        auto* md = reinterpret_cast<const fanotify_event_metadata*>(buf);
        for (ssize_t left = n; FAN_EVENT_OK(md, left); md = FAN_EVENT_NEXT(md, left)) {
            ++events;
            if (md->mask & FAN_Q_OVERFLOW) ++overflows;
            if (!(md->mask & FAN_CREATE) || md->event_len <= md->metadata_len) continue;
            auto* info = reinterpret_cast<const fanotify_event_info_fid*>(reinterpret_cast<const char*>(md) + md->metadata_len);
            if (info->hdr.info_type != FAN_EVENT_INFO_TYPE_DFID_NAME) continue;
            auto* fh = reinterpret_cast<const file_handle*>(info->handle);
            const char* name = reinterpret_cast<const char*>(fh->f_handle + fh->handle_bytes);
            if (std::strncmp(name, ".bare-sync", 10) == 0) {
                std::printf("sync %s\n", name);
                std::fflush(stdout);
            }
        }
    }
    std::printf("events %llu overflows %llu\n", events, overflows);
    return 0;
}
