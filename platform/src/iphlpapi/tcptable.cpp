// GetExtendedTcpTable on the host: the kernel's TCP sockets of the caller's
// network namespace (as Windows shows the machine's own stack), each with the
// process that holds it, found through the descriptors in /proc.
// Reading other accounts' descriptors needs root, as the owning process of
// another account's socket needs an administrator on Windows; a socket whose
// holder cannot be seen has owner 0.
#include <iphlpapi.h>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace {

struct Row {
    MIB_TCPROW_OWNER_PID mib{};
    unsigned long inode = 0;
};

// The kernel's TCP states, in the order of its numbering (1 established ... 11 closing).
DWORD mibState(unsigned linuxState)
{
    static const DWORD states[] = {0,
                                   MIB_TCP_STATE_ESTAB,
                                   MIB_TCP_STATE_SYN_SENT,
                                   MIB_TCP_STATE_SYN_RCVD,
                                   MIB_TCP_STATE_FIN_WAIT1,
                                   MIB_TCP_STATE_FIN_WAIT2,
                                   MIB_TCP_STATE_TIME_WAIT,
                                   MIB_TCP_STATE_CLOSED,
                                   MIB_TCP_STATE_CLOSE_WAIT,
                                   MIB_TCP_STATE_LAST_ACK,
                                   MIB_TCP_STATE_LISTEN,
                                   MIB_TCP_STATE_CLOSING};
    return linuxState < sizeof(states) / sizeof(states[0]) ? states[linuxState] : DWORD(MIB_TCP_STATE_CLOSED);
}

// The kernel's TCP sockets of this network namespace in the given states
// (a mask of 1 << state), through its socket-diagnostics interface: it walks
// only the tables of those states, where /proc/net/tcp walks every socket of
// the machine. Empty when the interface cannot be used.
std::vector<Row> readRows(uint32_t states)
{
    std::vector<Row> rows;
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return rows;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = AF_INET;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = states;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != sizeof ask) {
        ::close(fd);
        return rows;
    }
    alignas(nlmsghdr) char buf[32768];
    for (bool done = false; !done;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<size_t>(n)); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            Row r;
            r.mib.dwState = mibState(m->idiag_state);
            r.mib.dwLocalAddr = m->id.idiag_src[0];
            r.mib.dwLocalPort = m->id.idiag_sport;
            r.mib.dwRemoteAddr = m->id.idiag_dst[0];
            r.mib.dwRemotePort = m->id.idiag_dport;
            r.inode = m->idiag_inode;
            rows.push_back(r);
        }
    }
    ::close(fd);
    return rows;
}

struct Holder {
    DWORD pid = 0;
    std::string fd;  // the descriptor's name under /proc/<pid>/fd
};

// Whether /proc/<pid>/fd/<fd> is the socket `inode`.
bool holds(const std::string& pid, const std::string& fd, unsigned long inode)
{
    char target[64];
    ssize_t n = ::readlink(("/proc/" + pid + "/fd/" + fd).c_str(), target, sizeof target - 1);
    if (n <= 8 || std::strncmp(target, "socket:[", 8) != 0) return false;
    target[n] = 0;
    return std::strtoul(target + 8, nullptr, 10) == inode;
}

// Looks through one process's descriptors for the sockets still without a
// holder; the number found.
size_t scanProcess(const std::string& pid, std::map<unsigned long, Holder>& holders)
{
    std::string fdDir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (!fds) return 0;
    size_t found = 0;
    while (dirent* d = ::readdir(fds)) {
        if (d->d_name[0] == '.') continue;
        char target[64];
        ssize_t n = ::readlink((fdDir + "/" + d->d_name).c_str(), target, sizeof target - 1);
        if (n <= 8 || std::strncmp(target, "socket:[", 8) != 0) continue;
        target[n] = 0;
        auto it = holders.find(std::strtoul(target + 8, nullptr, 10));
        if (it != holders.end() && it->second.pid == 0) {
            it->second = {static_cast<DWORD>(std::stoul(pid)), d->d_name};
            ++found;
        }
    }
    ::closedir(fds);
    return found;
}

// Socket inode -> a process holding it. Finding one means reading
// processes' descriptors, so the search goes where holders usually are and
// stops as soon as every socket has one: the holders found last time (checked
// again), this process, then the newest processes first. A socket whose
// holder a whole search did not find (a process out of sight, in another pid
// namespace) is not searched for again for a few seconds.
std::map<unsigned long, Holder> socketHolders(const std::vector<Row>& rows)
{
    using Clock = std::chrono::steady_clock;
    struct Known {
        Holder holder;               // pid 0: not found
        Clock::time_point notFound;  // when a whole search last missed it
    };
    static std::mutex cacheLock;
    static std::map<unsigned long, Known> cache;
    const auto now = Clock::now();
    std::map<unsigned long, Holder> holders;
    std::map<unsigned long, bool> settled;  // known without a search
    for (const Row& r : rows)
        if (r.inode) holders.emplace(r.inode, Holder{});
    size_t left = holders.size();
    {
        std::lock_guard<std::mutex> lock(cacheLock);
        for (auto& [inode, h] : holders) {
            auto it = cache.find(inode);
            if (it == cache.end()) continue;
            const Known& k = it->second;
            bool still = k.holder.pid ? holds(std::to_string(k.holder.pid), k.holder.fd, inode)
                                      : now - k.notFound < std::chrono::seconds(5);
            if (!still) continue;
            h = k.holder;
            settled[inode] = true;
            --left;
        }
    }
    // Settled sockets without a holder must not be found by the search below.
    auto search = [&](const std::string& pid) {
        std::map<unsigned long, Holder> wanted;
        for (const auto& [inode, h] : holders)
            if (!h.pid && !settled.count(inode)) wanted.emplace(inode, Holder{});
        size_t found = scanProcess(pid, wanted);
        for (const auto& [inode, h] : wanted)
            if (h.pid) holders[inode] = h;
        return found;
    };
    bool whole = false;
    if (left) left -= std::min(left, search(std::to_string(::getpid())));
    if (left) {
        std::vector<unsigned long> pids;
        if (DIR* proc = ::opendir("/proc")) {
            while (dirent* p = ::readdir(proc)) {
                char* end = nullptr;
                unsigned long pid = std::strtoul(p->d_name, &end, 10);
                if (pid && !*end && pid != static_cast<unsigned long>(::getpid())) pids.push_back(pid);
            }
            ::closedir(proc);
        }
        std::sort(pids.rbegin(), pids.rend());
        for (unsigned long pid : pids) {
            if (!left) break;
            left -= std::min(left, search(std::to_string(pid)));
        }
        whole = left > 0;
    }
    std::lock_guard<std::mutex> lock(cacheLock);
    std::map<unsigned long, Known> next;
    for (const auto& [inode, h] : holders) {
        if (h.pid) next[inode] = {h, {}};
        else if (whole && !settled.count(inode)) next[inode] = {h, now};
        else if (auto it = cache.find(inode); it != cache.end() && !it->second.holder.pid) next[inode] = it->second;
    }
    cache.swap(next);
    return holders;
}

}  // namespace

DWORD WINAPI GetExtendedTcpTable(PVOID pTcpTable, PDWORD pdwSize, BOOL bOrder, ULONG ulAf, TCP_TABLE_CLASS TableClass,
                                 ULONG Reserved)
{
    if (!pdwSize || Reserved != 0) return ERROR_INVALID_PARAMETER;
    if (ulAf != 2 /* AF_INET */) return ERROR_NOT_SUPPORTED;
    if (TableClass != TCP_TABLE_OWNER_PID_LISTENER && TableClass != TCP_TABLE_OWNER_PID_CONNECTIONS &&
        TableClass != TCP_TABLE_OWNER_PID_ALL)
        return ERROR_INVALID_PARAMETER;
    constexpr uint32_t kListen = 1u << 10;  // the kernel's TCP_LISTEN
    uint32_t states = TableClass == TCP_TABLE_OWNER_PID_LISTENER      ? kListen
                      : TableClass == TCP_TABLE_OWNER_PID_CONNECTIONS ? ~kListen
                                                                      : ~0u;
    std::vector<Row> rows = readRows(states);
    const DWORD needed = static_cast<DWORD>(offsetof(MIB_TCPTABLE_OWNER_PID, table) +
                                            std::max<size_t>(rows.size(), 1) * sizeof(MIB_TCPROW_OWNER_PID));
    if (!pTcpTable || *pdwSize < needed) {
        *pdwSize = needed;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    std::map<unsigned long, Holder> holders = socketHolders(rows);
    for (Row& r : rows)
        if (auto it = holders.find(r.inode); r.inode && it != holders.end()) r.mib.dwOwningPid = it->second.pid;
    if (bOrder) {
        auto key = [](const Row& r) {
            const MIB_TCPROW_OWNER_PID& m = r.mib;
            return std::make_tuple(ntohl(m.dwLocalAddr), ntohs(uint16_t(m.dwLocalPort)), ntohl(m.dwRemoteAddr),
                                   ntohs(uint16_t(m.dwRemotePort)));
        };
        std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return key(a) < key(b); });
    }
    auto* table = static_cast<MIB_TCPTABLE_OWNER_PID*>(pTcpTable);
    table->dwNumEntries = static_cast<DWORD>(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) table->table[i] = rows[i].mib;
    *pdwSize = needed;
    return NO_ERROR;
}
