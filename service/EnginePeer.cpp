/*
 * Decides whether the far end of a connected IPv4 socket belongs to the engine by matching the
 * peer's address and port against the system's table of TCP listeners. Each listener that matches
 * must be the launched engine's process or run under the service's own account, which is settled
 * by comparing token user SIDs. A lookup that fails anywhere counts as a refusal.
 */
#include "EnginePeer.h"

#include <iphlpapi.h>

#include <vector>

#include "globals.h"

namespace {

// The token user of a process, as bytes holding a TOKEN_USER; empty when it
// cannot be read.
std::vector<BYTE> TokenUserOf(HANDLE process)
{
    std::vector<BYTE> info;
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return info;
    DWORD size = 0;
    // This call is meant to fail: it only reports the size needed, and size stays 0 if even that
    // cannot be had.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size) {
        info.resize(size);
        if (!GetTokenInformation(token, TokenUser, info.data(), size, &size)) info.clear();
    }
    CloseHandle(token);
    return info;
}

bool SameAccountAsService(DWORD pid)
{
    // Read once and kept for later calls; the Sid pointer inside points into this same block of
    // bytes.
    static const std::vector<BYTE> mine = TokenUserOf(GetCurrentProcess());
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return false;
    std::vector<BYTE> theirs = TokenUserOf(process);
    CloseHandle(process);
    if (mine.empty() || theirs.empty()) return false;
    return EqualSid(reinterpret_cast<const TOKEN_USER*>(mine.data())->User.Sid,
                    reinterpret_cast<const TOKEN_USER*>(theirs.data())->User.Sid) != FALSE;
}

bool ReadTcpTable(std::vector<BYTE>& buffer)
{
    DWORD size = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        // The first pass offers no room (size 0), so it only learns the size; later passes fetch
        // the rows.
        DWORD r = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, AF_INET,
                                      TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (r == NO_ERROR) return true;
        if (r != ERROR_INSUFFICIENT_BUFFER) return false;
        buffer.resize(size + 16 * sizeof(MIB_TCPROW_OWNER_PID));  // the table may grow meanwhile
        size = static_cast<DWORD>(buffer.size());
    }
    return false;
}

}  // namespace

bool EnginePeerTrusted(SOCKET s, DWORD* ownerPid)
{
    *ownerPid = 0;
    SOCKADDR_IN engine{};
    int engineLength = sizeof engine;
    if (getpeername(s, reinterpret_cast<SOCKADDR*>(&engine), &engineLength) != 0) return false;
    std::vector<BYTE> buffer;
    if (!ReadTcpTable(buffer)) return false;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());

    // Every listener that could have taken the connection: on the engine's
    // address or on all addresses, at its port.
    std::vector<DWORD> owners;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        // Both ports are in network byte order, so they compare unswapped: 8080 (0x1F90) reads as
        // 0x901F on both sides.
        if (row.dwState == MIB_TCP_STATE_LISTEN && LOWORD(row.dwLocalPort) == engine.sin_port &&
            (row.dwLocalAddr == engine.sin_addr.s_addr || row.dwLocalAddr == INADDR_ANY))
            owners.push_back(row.dwOwningPid);
    }
    if (owners.empty()) return false;
    // The table does not tell which listener accepted, so a single failing owner refuses the link.
    for (DWORD pid : owners) {
        bool trusted = pid != 0 && ((enginePid != 0 && pid == enginePid) || SameAccountAsService(pid));
        if (!trusted) {
            *ownerPid = pid;
            return false;
        }
    }
    *ownerPid = owners.front();
    return true;
}
