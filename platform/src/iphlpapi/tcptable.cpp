// GetExtendedTcpTable on the host: the rows of /proc/net/tcp (the caller's
// network namespace, as Windows shows the machine's own stack), each with the
// process that holds its socket, found through the descriptors in /proc.
// Reading other accounts' descriptors needs root, as the owning process of
// another account's socket needs an administrator on Windows; a socket whose
// holder cannot be seen has owner 0.
#include <iphlpapi.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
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

// "0100007F:2558": the address as the kernel prints its network-order word,
// the port in host order.
bool endpoint(const std::string& text, DWORD& addr, DWORD& port)
{
    unsigned a = 0, p = 0;
    if (std::sscanf(text.c_str(), "%8x:%4x", &a, &p) != 2) return false;
    addr = a;
    port = htons(static_cast<uint16_t>(p));
    return true;
}

std::vector<Row> readRows()
{
    std::vector<Row> rows;
    std::ifstream f("/proc/net/tcp");
    std::string line;
    std::getline(f, line);  // the heading
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        Row r;
        if (!endpoint(local, r.mib.dwLocalAddr, r.mib.dwLocalPort) ||
            !endpoint(remote, r.mib.dwRemoteAddr, r.mib.dwRemotePort))
            continue;
        r.mib.dwState = mibState(static_cast<unsigned>(std::stoul(state, nullptr, 16)));
        // Windows leaves a listener's remote end zero; the kernel does too.
        r.inode = inode;
        rows.push_back(r);
    }
    return rows;
}

// Socket inode -> the first process seen holding it.
std::map<unsigned long, DWORD> socketHolders(const std::vector<Row>& rows)
{
    std::map<unsigned long, DWORD> holders;
    for (const Row& r : rows)
        if (r.inode) holders.emplace(r.inode, 0);
    if (holders.empty()) return holders;
    DIR* proc = ::opendir("/proc");
    if (!proc) return holders;
    size_t left = holders.size();
    while (dirent* p = ::readdir(proc)) {
        if (!left) break;
        char* end = nullptr;
        unsigned long pid = std::strtoul(p->d_name, &end, 10);
        if (!pid || *end) continue;
        std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (!fds) continue;
        while (dirent* d = ::readdir(fds)) {
            if (d->d_name[0] == '.') continue;
            char target[64];
            ssize_t n = ::readlink((fdDir + "/" + d->d_name).c_str(), target, sizeof target - 1);
            if (n <= 8 || std::strncmp(target, "socket:[", 8) != 0) continue;
            target[n] = 0;
            auto it = holders.find(std::strtoul(target + 8, nullptr, 10));
            if (it != holders.end() && it->second == 0) {
                it->second = static_cast<DWORD>(pid);
                --left;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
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
    std::vector<Row> rows = readRows();
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [&](const Row& r) {
                                  bool listener = r.mib.dwState == MIB_TCP_STATE_LISTEN;
                                  return (TableClass == TCP_TABLE_OWNER_PID_LISTENER && !listener) ||
                                         (TableClass == TCP_TABLE_OWNER_PID_CONNECTIONS && listener);
                              }),
               rows.end());
    const DWORD needed = static_cast<DWORD>(offsetof(MIB_TCPTABLE_OWNER_PID, table) +
                                            std::max<size_t>(rows.size(), 1) * sizeof(MIB_TCPROW_OWNER_PID));
    if (!pTcpTable || *pdwSize < needed) {
        *pdwSize = needed;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    std::map<unsigned long, DWORD> holders = socketHolders(rows);
    for (Row& r : rows)
        if (auto it = holders.find(r.inode); r.inode && it != holders.end()) r.mib.dwOwningPid = it->second;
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
