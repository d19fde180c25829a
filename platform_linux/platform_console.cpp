/*
 * Presents the process's standard streams as a port. Output collects in the stdio buffer until a
 * flush such as ResetReceive, while input bypasses stdio and is read straight from descriptor 0.
 */
#include "platform_linux/platform_console.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

bool CPlatformConsole::Send(unsigned char* pData, int length)
{
    for (int i = 0; pData != nullptr && i < length; ++i)
        fputc(pData[i], stdout);
    return true;
}

int CPlatformConsole::ReceiveTimeout(unsigned char*, int, int timeout_ms)
{
    if (timeout_ms > 0)
        CPlatformServices::ThreadSleepMs(static_cast<unsigned>(timeout_ms));
    return 0;
}

void CPlatformConsole::ResetReceive()
{
    fflush(stdout);
}

bool CPlatformConsole::HasData()
{
    struct pollfd p;
    p.fd = 0;
    p.events = POLLIN;
    p.revents = 0;
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

bool CPlatformConsole::ReceiveByte(unsigned char& c)
{
    ssize_t n;
    do {
        n = read(0, &c, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

// Polls before each byte, so it returns what is there without waiting for maxLength. At end of
// input ReceiveByte fails and ends the loop.
int CPlatformConsole::Receive(unsigned char* pData, int maxLength)
{
    int stored = 0;
    while (pData != nullptr && stored < maxLength && HasData()) {
        unsigned char c;
        if (!ReceiveByte(c))
            break;
        pData[stored++] = c;
    }
    return stored;
}
