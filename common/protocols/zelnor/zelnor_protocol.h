// The Zelnor ASCII router-control protocol on one stream port. The protocol
// thread frames the incoming bytes into lines, decodes each with the
// interpreter and calls the receive operations of the protocol base; the send
// operations turn the base's decisions into Zelnor texts for the peer. It also
// keeps the link alive: polls the peer, reports the attached device on or off
// line and refreshes its view of the peer's crosspoints.
//
// A base class: every Zelnor port runs CZelnorAdvancedProtocol.
//
// Owned by: the protocol manager's pool; lives for the whole process.
// Threads:  ProcessProtocol and everything it calls run on "P:ZELNOR"; the
//           send operations mostly on "U:ZELNOR". Both write to the port,
//           one Send per message, which the port serialises.
// Locking:  none of its own. The line buffer, m_mTakes and the link flags are
//           the protocol thread's.
#pragma once

#include "common/protocols/zelnor/zelnor_link.h"

class CProtocolManager;

// Lets a command text be fed to a protocol as if it had been received.
class IScheduler {
public:
    virtual ~IScheduler() {}
    virtual void ProcessMessage(unsigned char* data, int length) = 0;
};

class CZelnorProtocol : public CZelnorLink, public IScheduler {
public:
    static const int kMaxMTakes = 64;    // routes of one multiple take or interrogate

    CZelnorProtocol();

    // Binds the object to a port for one configuration and resets the line
    // buffer and the link flags; the port options are set afterwards.
    void Init(IStreamPortIO* port, CProtocolManager* pPm);

    // CProtocolThread
    void ProcessProtocol() override;

    // CProtocol sends; false when nothing was written.
    bool SendXptTake(TSrcDest src, TSrcDest dest, TLevel levels) override;
    bool SendXptUpdate(TSrcDest src, TSrcDest dest, TLevel levels) override;
    bool SendXptAcknowledge(TSrcDest src, TSrcDest dest, TLevel levels) override;
    bool SendLockTake(TSrcDest dest, TDestLock lockState) override;
    bool SendLockUpdate(TSrcDest dest, TDestLock lockState) override;
    bool SendSalvoRequest(int salvoIdx) override;
    bool SendBuf(unsigned char* buf, unsigned data_len) override;

    void ProcessMessage(unsigned char* data, int length) override { CZelnorLink::ProcessMessage(data, length); }
    void ProcessMessage(TZelnorMessage* pMsg) override;
    bool SendXptInterrogate(TSrcDest dest, TLevel nLevels) override;
    virtual bool SendLockInterrogate(TSrcDest dest);
    // Takes of a decoded multiple take, in order, up to the first route with
    // a zero field (wire numbers, 1-based).
    virtual bool ProcessMultipleSetXpt(TZelnorRoute* routes);

    // Test view of the link flags.
    bool IsPollResponseRequired() const { return m_bPollResponseRequired; }

protected:
    // ".A"/".U"/".S" levels dest "," src after the output checks and remaps.
    bool SendLevelDestSrceResponse(etZelnorMessageType type, TSrcDest src, TSrcDest dest, TLevel levels);
    // The answer to a request that has no normal answer; dst is the decoded
    // 0-based destination before remapping.
    bool SendInvalidResponse(etZelnorMessageType type, int SubCmd, TSrcDest dst, TSrcDest src, TLevel levels);
    // The serial peer went silent: its destinations unlocked and unrouted.
    void ClearTallies();
    // ".P" to the peer; a serial peer of a controlling port is only
    // refreshed once it has answered a poll.
    void OnLinkStart() override;
    // Tracks a serial peer going silent and coming back, then polls.
    void OnPollDue() override;
    // False (and a NAK sent) when the idle source is not allowed here.
    bool IdleSourceAllowed(TSrcDest src);

    bool m_bPollResponseRequired;
    bool m_bRefreshOnNewSerialConnection;
    TZelnorRoute m_mTakes[kMaxMTakes];

private:
    // What ProcessMessage does with one message kind.
    struct SMessageHandler {
        etZelnorMessageType Type;
        void (CZelnorProtocol::*Process)(const TZelnorMessage& msg);
    };
    static const SMessageHandler kMessageHandlers[];

    void ProcessNumCmd(const TZelnorMessage& msg);
    void ProcessGeneralAck(const TZelnorMessage& msg);
    void ProcessGeneralNak(const TZelnorMessage& msg);
    void ProcessRouteAck(const TZelnorMessage& msg);
    void ProcessRouteUpdate(const TZelnorMessage& msg);
    void ProcessSetXpt(const TZelnorMessage& msg);
    void ProcessInterrogate(const TZelnorMessage& msg);
    void ProcessDestLock(const TZelnorMessage& msg);
    void ProcessFireSalvo(const TZelnorMessage& msg);
    void ProcessMultipleTake(const TZelnorMessage& msg);
    void ProcessStartPresence(const TZelnorMessage& msg);
    void ProcessMultipleInterrogate(const TZelnorMessage& msg);
    void ProcessMultipleLockInterrogate(const TZelnorMessage& msg);
};
