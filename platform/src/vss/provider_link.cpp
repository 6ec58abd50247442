// The requester's connection to the provider service (vssvc).
#include <windows.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "tw/machine.h"
#include "vss_internal.h"

namespace tw::vss {
namespace {

int dial()
{
    std::string path = machinePath("run/vss.sock");
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The path and its terminating NUL must fit in sun_path, so a length equal to the array size
    // is already too long for the strcpy below.
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::strcpy(addr.sun_path, path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// As COM activation starts the service on Windows: a start request, which
// only root may make here (others find it running or not at all).
void startService()
{
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm) return;
    if (SC_HANDLE svc = OpenServiceW(scm, TEXT("VSS"), SERVICE_START)) {
        StartServiceW(svc, 0, nullptr);
        CloseServiceHandle(svc);
    }
    CloseServiceHandle(scm);
}

}  // namespace

ProviderLink::~ProviderLink()
{
    if (fd_ >= 0) ::close(fd_);  // the provider deletes what this link still owns
}

HRESULT ProviderLink::connect()
{
    // An open link is kept, so request can call this before every line without dialling again.
    if (fd_ >= 0) return S_OK;
    fd_ = dial();
    if (fd_ < 0) {
        startService();
        // A started service needs time before it listens: up to 50 dials, 20 ms apart, give it
        // about a second. The loop runs even if the start request failed, as another process may
        // be bringing the service up.
        for (int i = 0; i < 50 && fd_ < 0; ++i) {
            fd_ = dial();
            if (fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return fd_ >= 0 ? S_OK : HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE);
}

HRESULT ProviderLink::request(const std::string& line, std::string& rest)
{
    HRESULT hr = connect();
    if (FAILED(hr)) return hr;
    std::string out = line + "\n";
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. A short send
    // counts as a failure, because the provider would hold only part of a line.
    if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
        return VSS_E_UNEXPECTED_PROVIDER_ERROR;
    std::string reply;
    char c;
    while (true) {
        // Reading one byte at a time never takes anything beyond the newline, so no leftover has
        // to be kept for the next request.
        ssize_t got = ::recv(fd_, &c, 1, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return VSS_E_UNEXPECTED_PROVIDER_ERROR;
        if (c == '\n') break;
        reply.push_back(c);
    }
    if (reply.rfind("OK", 0) == 0) {
        // Skips "OK" and the space after it: "OK abc" gives "abc", and a bare "OK" gives an empty
        // rest.
        rest = reply.size() > 3 ? reply.substr(3) : "";
        return S_OK;
    }
    // The code is hexadecimal without a sign; "ERR 80070005" becomes the negative HRESULT
    // 0x80070005 through the cast.
    if (reply.rfind("ERR ", 0) == 0) return static_cast<HRESULT>(std::strtoul(reply.c_str() + 4, nullptr, 16));
    return VSS_E_UNEXPECTED_PROVIDER_ERROR;
}

}  // namespace tw::vss
