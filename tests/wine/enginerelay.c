/* Stands where the engine listens, for the Wine run (scripts/wine-check.sh):
 * the service talks only to an engine that a process of its own account
 * owns, and the stand-in engine is a Linux program, which Wine counts as no
 * process at all. This Windows program takes the engine's port and hands each
 * connection on to the stand-in, byte for byte, one connection at a time; when
 * either side ends a connection, it ends the other.
 *   enginerelay.exe <listen port> <stand-in port>     (both on 127.0.0.1) */
#include <winsock2.h>
#include <stdio.h>
#include <stdlib.h>

static SOCKET loopback_socket(unsigned short port, int listening)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return s;
    struct sockaddr_in a;
    ZeroMemory(&a, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int ok = listening ? bind(s, (struct sockaddr*)&a, sizeof a) == 0 && listen(s, 4) == 0
                       : connect(s, (struct sockaddr*)&a, sizeof a) == 0;
    if (!ok) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

/* Moves what one side has sent to the other; 0 once a side is gone. */
static int pass(SOCKET from, SOCKET to)
{
    char buffer[16384];
    int got = recv(from, buffer, sizeof buffer, 0);
    if (got <= 0) return 0;
    for (int sent = 0; sent < got;) {
        int n = send(to, buffer + sent, got - sent, 0);
        if (n <= 0) return 0;
        sent += n;
    }
    return 1;
}

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3) {
        fwprintf(stderr, L"usage: enginerelay <listen port> <stand-in port>\n");
        return 2;
    }
    unsigned short listenPort = (unsigned short)wcstoul(argv[1], NULL, 10);
    unsigned short standInPort = (unsigned short)wcstoul(argv[2], NULL, 10);
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
    SOCKET listener = loopback_socket(listenPort, 1);
    if (listener == INVALID_SOCKET) {
        fwprintf(stderr, L"enginerelay: cannot listen on port %u (%d)\n", listenPort, WSAGetLastError());
        return 1;
    }
    /* Wine keeps a socket in its server, and its table of listeners names as
     * the owner only a process that holds the socket's host descriptor
     * itself; Wine's own call for that descriptor keeps one open here. (On
     * Windows the call does not exist and the table names the owner anyway.) */
    typedef int(__cdecl * HandleToFd)(HANDLE, unsigned int, int*, unsigned int*);
    HandleToFd handleToFd =
        (HandleToFd)(void*)GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_server_handle_to_fd");
    int hostFd = -1;
    if (handleToFd) handleToFd((HANDLE)listener, 0, &hostFd, NULL);
    wprintf(L"listening\n");
    fflush(stdout);
    for (;;) {
        SOCKET service = accept(listener, NULL, NULL);
        if (service == INVALID_SOCKET) return 1;
        SOCKET engine = loopback_socket(standInPort, 0);
        wprintf(engine == INVALID_SOCKET ? L"connection, no stand-in to hand it to\n" : L"connection\n");
        fflush(stdout);
        while (engine != INVALID_SOCKET) {
            fd_set ready;
            FD_ZERO(&ready);
            FD_SET(service, &ready);
            FD_SET(engine, &ready);
            if (select(0, &ready, NULL, NULL, NULL) <= 0) break;
            if (FD_ISSET(service, &ready) && !pass(service, engine)) break;
            if (FD_ISSET(engine, &ready) && !pass(engine, service)) break;
        }
        if (engine != INVALID_SOCKET) closesocket(engine);
        closesocket(service);
        wprintf(L"connection ended\n");
        fflush(stdout);
    }
}
