/*
 * Holds the shared parts of the port classes and the socket helpers that ports wait and send with.
 * Sends are tried without blocking, and a thread waits only when the socket is full, with one time
 * bound over all it writes. A wait for input can include a wake handle, an eventfd that another
 * thread signals to end the wait early; SocketWaitReadableOrWake leaves it signalled, so its
 * caller clears it. Trace output needs debug_init first.
 */
#include "platform_linux/port_io.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "platform_linux/socket_io.h"

PlatformMutexType IPortIO::debug_lock;
bool IPortIO::debug_inited = false;
PlatformMutexHandle IPortIO::s_debugLock = nullptr;

namespace {
std::atomic<int> s_sendBoundMs{2000};
}

int IStreamPortIO::ReceiveOrWake(unsigned char* pData, int maxLength, int timeout_ms)
{
    // A timeout of 500 comes back after about 10 ms with 0 if nothing arrived, so callers must not
    // take 0 to mean that the full time has gone.
    return ReceiveTimeout(pData, maxLength, timeout_ms < kReceiveSliceMs ? timeout_ms : kReceiveSliceMs);
}

int IStreamPortIO::WaitForJobMs(int dueInMs)
{
    // -1 and 5000 both give 1000; 300 stays 300, or becomes 10 under the test clock.
    int wait = dueInMs < 0 || dueInMs > kLongestWaitMs ? kLongestWaitMs : dueInMs;
    if (CPlatformServices::TestClockInUse() && wait > kReceiveSliceMs)
        wait = kReceiveSliceMs;
    return wait;
}

bool IPortIO::GetInterfaceAddr(unsigned char* pIp)
{
    if (pIp != nullptr)
        memset(pIp, 0, 4);
    return true;
}

void IPortIO::debug_prefix()
{
    printf("IPortIO @%p [%lu]: ", static_cast<void*>(this), static_cast<unsigned long>(pthread_self()));
}

void IPortIO::debugf(const char* format, ...)
{
    if (!debug_inited)
        return;
    CPlatformServices::MutexLock(s_debugLock);
    debug_prefix();
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    CPlatformServices::MutexUnlock(s_debugLock);
}

void IPortIO::debug_init()
{
    if (debug_inited)
        return;
    // The flag goes up after the mutex exists, because debugf takes the flag as its sign that
    // s_debugLock can be locked.
    s_debugLock = CPlatformServices::MutexAllocate(&debug_lock);
    debug_inited = true;
}

void IPortIO::SetSendBoundMs(int ms)
{
    s_sendBoundMs = ms < 1 ? 1 : ms;
}

int IPortIO::GetSendBoundMs()
{
    return s_sendBoundMs;
}

// ------------------------------------------------------------ socket helpers

bool SocketSendAll(int fd, const unsigned char* pData, int length, int boundMs)
{
    if (fd < 0 || length < 0 || (pData == nullptr && length > 0))
        return false;
    // Time is counted from here for all the pieces together, so a peer that takes a few bytes now
    // and then cannot stretch the call.
    const PlatformTime start = CPlatformServices::GetTimeNow();
    int sent = 0;
    while (sent < length) {
        ssize_t n = send(fd, pData + sent, static_cast<size_t>(length - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
        const int32_t used = CPlatformServices::GetDifferenceMs(CPlatformServices::GetTimeNow(), start);
        if (used < 0 || used >= boundMs)
            return false;
        struct pollfd p;
        p.fd = fd;
        p.events = POLLOUT;
        p.revents = 0;
        // With a bound of 2000 and 1500 ms used, poll waits at most 500. A time-out or a signal is
        // left to the time check below.
        int r = poll(&p, 1, boundMs - used);
        if (r < 0 && errno != EINTR)
            return false;
        if (r > 0 && (p.revents & (POLLERR | POLLNVAL)) != 0)
            return false;
        // The bound holds for the whole call: no last try once it is used up.
        const int32_t after = CPlatformServices::GetDifferenceMs(CPlatformServices::GetTimeNow(), start);
        if (after < 0 || after >= boundMs)
            return false;
    }
    return true;
}

int SocketSendIfReady(int fd, const unsigned char* pData, int length, int boundMs)
{
    if (fd < 0 || length < 0 || (pData == nullptr && length > 0))
        return -1;
    if (length == 0)
        return 1;
    ssize_t n;
    do {
        n = send(fd, pData, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // 0 is returned only here, before a single byte has gone, so the caller can send the same
    // message later without repeating anything.
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    if (n == 0)
        return -1;
    if (n == length)
        return 1;
    // Part of the message is out and cannot be taken back, so the rest must follow or the
    // connection fails: of 100 bytes with 30 written, 70 go here under a fresh bound.
    return SocketSendAll(fd, pData + n, length - static_cast<int>(n), boundMs) ? 1 : -1;
}

int SocketWaitReadable(int fd, int timeoutMs)
{
    if (fd < 0)
        return -1;
    // poll would take a negative time-out as a wait without end.
    if (timeoutMs < 0)
        timeoutMs = 0;
    const PlatformTime start = CPlatformServices::GetTimeNow();
    int left = timeoutMs;
    for (;;) {
        struct pollfd p;
        p.fd = fd;
        p.events = POLLIN;
        p.revents = 0;
        int r = poll(&p, 1, left);
        // A hang-up or a socket error also counts as readable, so that the caller's recv finds out
        // about it.
        if (r > 0)
            return (p.revents & POLLNVAL) != 0 ? -1 : 1;
        if (r == 0)
            return 0;
        if (errno != EINTR)
            return -1;
        const int32_t used = CPlatformServices::GetDifferenceMs(CPlatformServices::GetTimeNow(), start);
        if (used < 0 || used >= timeoutMs)
            return 0;
        left = timeoutMs - used;
    }
}

void SocketNoDelay(int fd)
{
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Small writes sent at once would let the send buffer grow to its
    // largest: a fixed one keeps what a peer that stops reading can hold
    // back to a few full refreshes, so its sends stall and it is let go.
    const int bytes = 64 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

int WakeHandleCreate()
{
    // Non-blocking, so that clearing a handle nobody has signalled returns at once. Failure gives
    // -1, which the other helpers take as no handle.
    return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void WakeHandleSignal(int wakeFd)
{
    if (wakeFd < 0)
        return;
    const uint64_t one = 1;
    // A full counter is still signalled, so a failed write loses nothing.
    ssize_t n = write(wakeFd, &one, sizeof one);
    (void)n;
}

void WakeHandleClear(int wakeFd)
{
    if (wakeFd < 0)
        return;
    uint64_t count;
    // One read takes the whole count to zero, so three signals before it make one wake-up.
    ssize_t n = read(wakeFd, &count, sizeof count);
    (void)n;
}

int SocketWaitReadableOrWake(int fd, int wakeFd, int timeoutMs)
{
    if (timeoutMs < 0)
        timeoutMs = 0;
    const PlatformTime start = CPlatformServices::GetTimeNow();
    int left = timeoutMs;
    for (;;) {
        struct pollfd p[2];
        int n = 0;
        // A negative descriptor is left out, so the wake handle moves to p[0] when there is no
        // socket. With neither, poll just sleeps.
        if (fd >= 0) {
            p[n].fd = fd;
            p[n].events = POLLIN;
            p[n].revents = 0;
            ++n;
        }
        if (wakeFd >= 0) {
            p[n].fd = wakeFd;
            p[n].events = POLLIN;
            p[n].revents = 0;
            ++n;
        }
        int r = poll(p, static_cast<nfds_t>(n), left);
        if (r > 0) {
            // The socket wins when both are ready; the handle stays signalled and ends the next
            // wait.
            if (fd >= 0 && p[0].revents != 0)
                return (p[0].revents & POLLNVAL) != 0 ? -1 : 1;
            return 2;
        }
        if (r == 0)
            return 0;
        if (errno != EINTR)
            return -1;
        const int32_t used = CPlatformServices::GetDifferenceMs(CPlatformServices::GetTimeNow(), start);
        if (used < 0 || used >= timeoutMs)
            return 0;
        left = timeoutMs - used;
    }
}

void WaitIdle(int wakeFd, int timeoutMs)
{
    if (wakeFd >= 0) {
        if (SocketWaitReadableOrWake(-1, wakeFd, timeoutMs) == 2)
            WakeHandleClear(wakeFd);
    } else if (timeoutMs > 0) {
        CPlatformServices::ThreadSleepMs(static_cast<unsigned>(timeoutMs));
    }
}

void SocketClose(int fd)
{
    if (fd >= 0)
        close(fd);
}
