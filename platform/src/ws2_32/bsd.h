// The host's BSD sockets behind plain types, so the Winsock side never sees a
// Linux header (their names collide). Layer-internal. Every failing call
// gives the Winsock error code through `err`.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tw::bsd {

int tcpSocket(int* err);                                            // fd, or -1
int connect4(int fd, uint32_t addrNet, uint16_t portNet, int* err);  // 0, or -1
// The local (peer false) or remote end of an IPv4 socket, in network order; 0, or -1.
int name4(int fd, bool peer, uint32_t* addrNet, uint16_t* portNet, int* err);
// Blocking send; a peer that is gone reports an error, never a signal.
long sendSome(int fd, const void* data, size_t len, int* err);
long recvBlocking(int fd, void* buf, size_t len, int* err);
// Returns at once: bytes (0 at the end of the stream), or -1 (WSAEWOULDBLOCK
// when nothing is there yet).
long recvNow(int fd, void* buf, size_t len, int* err);
int shutdownFd(int fd, int how, int* err);  // how: 0 receive, 1 send, 2 both
void closeFd(int fd);

}  // namespace tw::bsd
