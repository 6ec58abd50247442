// svcmgr's socket takes requests from every local user: whatever bytes an
// ordinary user sends must be answered or refused, never crash svcmgr or make
// it misbehave. Each input is one connection's byte stream, served as from
// the account "nobody", on a machine with one service.
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "manager.h"
#include "scratch_machine.h"
#include "winreg.h"

namespace {

svcmgr::Manager* setUp()
{
    // Removed at exit; the manager is never destroyed.
    static twtest::ScratchMachine machine("tw-svcfuzz", twtest::ScratchMachine::Layout::Empty);
    HKEY k = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\fz", 0, nullptr, 0,
                        KEY_READ | KEY_WRITE, nullptr, &k, nullptr) == ERROR_SUCCESS) {
        DWORD type = SERVICE_WIN32_OWN_PROCESS, start = SERVICE_DEMAND_START;
        const char16_t image[] = u"C:\\nothing.exe";
        RegSetValueExW(k, u"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof(type));
        RegSetValueExW(k, u"Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&start), sizeof(start));
        RegSetValueExW(k, u"ImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(image), sizeof(image));
        RegCloseKey(k);
    }
    svcmgr::Settings s;
    s.pipeTimeoutMs = 50;
    s.maxClientWaitMs = 5;  // a client's wait for a state is its own business; keep the runs quick
    return new svcmgr::Manager(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static svcmgr::Manager* manager = setUp();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    int client = sv[0];
    std::thread writer([client, data, size] {
        for (size_t done = 0; done < size;) {
            ssize_t n = send(client, data + done, size - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += size_t(n);
        }
        shutdown(client, SHUT_WR);
    });
    std::thread reader([client] {
        char buf[4096];
        while (recv(client, buf, sizeof(buf), 0) > 0) {}
    });
    manager->serveAs(sv[1], 65534, 0);  // closes its end when done
    writer.join();
    shutdown(client, SHUT_RD);
    reader.join();
    close(client);
    return 0;
}
