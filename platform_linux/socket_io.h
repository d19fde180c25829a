// Socket helpers shared by the TCP and UDP ports. Every wait is bounded.
#pragma once

// Writes all `length` bytes, continuing partial writes, and gives up when the
// peer has not taken them within boundMs. True only when everything went.
bool SocketSendAll(int fd, const unsigned char* pData, int length, int boundMs);

// Waits until fd is readable for at most timeoutMs (any length, also a second
// or more). 1 readable (or end of stream / error pending), 0 time-out,
// -1 the wait itself failed.
int SocketWaitReadable(int fd, int timeoutMs);

// Closes fd, retrying nothing: a close that reports EINTR has still released it.
void SocketClose(int fd);
