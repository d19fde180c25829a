// What every Zelnor link does alike, whichever end of it the controller is:
// the protocol thread's loop (bytes framed into lines, a refresh on a new
// connection, the periodic refresh and poll), the decoding of a line, and
// the plain sends. CZelnorProtocol (the controller as the controlled end)
// and CZelnorRouterProtocol (the controller as a router's master) add their
// messages and their own start and poll steps.
//
// Threads:  RunLink and everything it calls run on the protocol thread.
// Locking:  none; the line buffer and the link flags are the protocol
//           thread's.
#pragma once

#include <atomic>

#include "common/protocols/zelnor/zelnor_interpreter.h"
#include "common/routing/advanced_protocol.h"
#include "platform_linux/port_io.h"

class CProtocolManager;

class CZelnorLink : public CAdvancedProtocol {
public:
    static const int kReceiveTimeoutMs = 10;  // the wait of a port without a wake-up handle
    static const int kEncodeBuf = 256;
    static const int kReadBytes = 16384;      // what one receive may take

    CZelnorLink();

    // One received line (its CR included): decoded and handled, or answered
    // with ".E\r" when the interpreter rejects it.
    void ProcessMessage(unsigned char* data, int length);
    virtual void ProcessMessage(TZelnorMessage* pMsg) = 0;
    // Interrogates the peer, one level at a time: every valid destination
    // (allRoutes), or the next destination of the periodic cycle.
    void ProcessRefresh(bool allRoutes);
    virtual bool SendXptInterrogate(TSrcDest dest, TLevel levels) = 0;

    // length -1: the string length of data. False without a port.
    virtual bool SendZelnor(unsigned char* data, int length);
    bool SendText(const char* text) { return SendZelnor(reinterpret_cast<unsigned char*>(const_cast<char*>(text)), -1); }
    bool SendACK();
    bool SendNAK();
    // One encoded message; false if it does not encode or is not written.
    bool SendMessage(TZelnorMessage* pMsg);
    // A route message of that type with the numbers as they go on the wire.
    bool SendRoute(etZelnorMessageType type, TSrcDest src, TSrcDest dest, TLevel levels);
    // Fires salvo salvoIdx (0-based; the wire numbers from 1).
    bool SendFireSalvo(int salvoIdx);

    bool IsRefreshRequired() const { return m_bRefreshRequired; }
    // Lines received and the ones answered ".E", since start-up.
    bool CardDetailLine(int n, char* out, int max) override;

    // Also wakes the protocol thread waiting on its port.
    void ProcessShutdown() override;

protected:
    // The link state of one configuration: the port, an empty line, a
    // refresh required, no answer to a poll yet.
    void BindLink(IStreamPortIO* port, CProtocolManager* pPm);
    // The protocol thread's loop until the thread is stopped. The first
    // periodic refresh and poll fall due at once (firstJobsAtOnce) or one
    // period after the start.
    void RunLink(bool firstJobsAtOnce);
    // After the receive side is reset, before the loop.
    virtual void OnLinkStart() = 0;
    // A poll is due; the attached device has just been reported on or off
    // line from the answer to the previous one.
    virtual void OnPollDue() = 0;
    void ReceiveByte(unsigned char c);
    bool IsSerialPort();
    // Milliseconds until the next periodic job falls due; -1 for none.
    int NextJobDueMs(PlatformTime lastRefresh, bool refreshDue, PlatformTime lastPoll, bool pollDue);

    IStreamPortIO* m_port;
    bool m_bRefreshRequired;
    bool m_bAckReceived;
    CZelnorLineAssembler m_line;  // the line being received
    CProtocolManager* m_pProtocolManager;
    unsigned char m_read[kReadBytes];  // the protocol thread's last receive
    std::atomic<unsigned> m_lines{0};
    std::atomic<unsigned> m_refused{0};    // every ".E" answer
    std::atomic<unsigned> m_undecoded{0};  // lines the interpreter did not understand
    std::atomic<unsigned> m_overlong{0};   // lines longer than the buffer
};
