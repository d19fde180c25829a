// Helpers for the port tests: a raw listener standing in for a remote TCP
// server, a client that never reads, a clock, and a scoped send bound.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform_linux/port_io.h"
#include "tests/support/harness.h"

namespace port_test {

using Clock = std::chrono::steady_clock;

inline long MsSince(Clock::time_point t)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

inline unsigned char* Ip(unsigned char (&out)[4], int a, int b, int c, int d)
{
    out[0] = static_cast<unsigned char>(a);
    out[1] = static_cast<unsigned char>(b);
    out[2] = static_cast<unsigned char>(c);
    out[3] = static_cast<unsigned char>(d);
    return out;
}

inline unsigned char* Bytes(std::string& s)
{
    return reinterpret_cast<unsigned char*>(&s[0]);
}

// Sets the send bound for one test and restores the default.
class ScopedSendBound {
public:
    explicit ScopedSendBound(int ms) : m_saved(IPortIO::GetSendBoundMs()) { IPortIO::SetSendBoundMs(ms); }
    ~ScopedSendBound() { IPortIO::SetSendBoundMs(m_saved); }

private:
    int m_saved;
};

// A listening socket on 127.0.0.1 that the test accepts from with a bound.
using Listener = sc_test::TcpListener;

// Reads what a raw descriptor receives until `n` bytes came or time is up.
inline std::string ReadRaw(int fd, size_t n, int timeoutMs)
{
    std::string got;
    auto start = Clock::now();
    while (got.size() < n) {
        long left = timeoutMs - MsSince(start);
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) != 1)
            break;
        char buf[4096];
        ssize_t r = read(fd, buf, sizeof buf);  // sockets and pipes alike
        if (r <= 0)
            break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

// True when the peer of fd closes within timeoutMs (anything it sent first
// is read and dropped).
inline bool RawWaitClosed(int fd, int timeoutMs)
{
    auto start = Clock::now();
    for (;;) {
        long left = timeoutMs - MsSince(start);
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) != 1)
            return false;
        char buf[65536];
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0)
            return true;
    }
}

// A client that connects from `source` with a tiny receive window and then
// never reads: the peer that stops reading.
inline int ConnectStuckClient(uint16_t port, const char* source)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace port_test
