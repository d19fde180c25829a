// Socket helpers shared by the TCP and UDP ports. Every wait is bounded.
#pragma once

// Writes all `length` bytes, continuing partial writes, and gives up when the
// peer has not taken them within boundMs. True only when everything went.
bool SocketSendAll(int fd, const unsigned char* pData, int length, int boundMs);

// One write that never waits: 1 when everything went, 0 when nothing could
// be written (the send buffer is full), -1 on an error. A partial write is
// completed the bounded way of SocketSendAll (rare: a protocol line is far
// smaller than the send buffer), so the caller's send lock keeps the
// message whole on the wire.
int SocketSendIfReady(int fd, const unsigned char* pData, int length, int boundMs);

// Waits until fd is readable for at most timeoutMs (any length, also a second
// or more). 1 readable (or end of stream / error pending), 0 time-out,
// -1 the wait itself failed.
int SocketWaitReadable(int fd, int timeoutMs);

// Turns off the small-write delay on a TCP connection: the protocols' lines
// are small and each waits for its answer, so none may sit in the kernel
// waiting for the peer's acknowledgement of the previous one.
void SocketNoDelay(int fd);

// A port's wake-up handle (an eventfd): signalled by whoever changes what a
// waiting protocol thread must look at, cleared by the waiter. -1 if none.
int WakeHandleCreate();
void WakeHandleSignal(int wakeFd);
void WakeHandleClear(int wakeFd);

// Waits for at most timeoutMs until fd (if not -1) is readable or wakeFd is
// signalled. 1 fd readable (or end of stream / error pending), 2 woken
// (fd not readable), 0 time-out, -1 the wait itself failed.
int SocketWaitReadableOrWake(int fd, int wakeFd, int timeoutMs);

// A receive on a port with nothing attached: waits for the wake-up handle
// for at most timeoutMs (and clears it), or sleeps timeoutMs if wakeFd is -1.
void WaitIdle(int wakeFd, int timeoutMs);

// Closes fd, retrying nothing: a close that reports EINTR has still released it.
void SocketClose(int fd);
