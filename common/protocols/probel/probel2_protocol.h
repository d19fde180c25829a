// The Probel SW-P-02 router-control protocol on one stream port (serial or
// TCP), in one of two roles fixed at Init from the port's controlling option:
//   controlled:  an external controller connects (takes) and interrogates
//                crosspoints here; it is answered with tallies and told of
//                every change as a connected message;
//   controlling: this system drives a SW-P-02 router, sends it the takes the
//                base decides (through the router map if there is one) and
//                keeps its view current by interrogating it.
// SW-P-02 carries no level: every message applies to the port's valid levels.
//
// Frame: FF, command (1 interrogate, 2 connect, 3 tally, 4 connected),
// multiplier (bits 4-6 destination / 128, bits 0-2 source / 128), destination
// mod 128, source mod 128 (not in an interrogate), checksum. Numbers from 0
// to 1023 can be carried; a frame is never built for any other (the idle
// source 9999 included) rather than sent with a corrupted multiplier.
//
// Owned by: the protocol manager's pool (4 objects).
// Threads:  the protocol thread receives, frames, answers interrogates and
//           runs refreshes; the update thread sends takes and updates.
// Locking:  every frame is built in a buffer of the sending call and handed
//           to the port in one Send under m_hSendMutex, so frames of the two
//           threads never interleave. The receive buffer, framer state and
//           link state belong to the protocol thread.
#pragma once

#include <atomic>

#include "common/routing/advanced_protocol.h"
#include "platform_linux/port_io.h"

enum etProbel2MessageType {
    PROBEL_SWP02_UNKNOWN = 0,
    PROBEL_SWP02_GET_XPT = 1,    // interrogate
    PROBEL_SWP02_SET_XPT = 2,    // connect
    PROBEL_SWP02_GET_REPLY = 3,  // tally (answer to an interrogate)
    PROBEL_SWP02_SET_REPLY = 4,  // connected
    PROBEL_SWP02_LAST_MSG = 5,
};

enum etProbel2MessageFramerState {
    PROBEL_SWP02_IDLE = 0,
    PROBEL_SWP02_WAITING_CMD = 1,
    PROBEL_SWP02_WAITING_MSG = 2,
    PROBEL_SWP02_WAITING_CSUM = 3,
};

class CProbel2Protocol : public CAdvancedProtocol {
public:
    static const unsigned char kStartByte = 0xFF;
    static const int kBufferSize = 64;
    static const int kMaxFrame = 6;          // FF, command, 3 data bytes, checksum
    static const unsigned kMaxNumber = 1023; // largest number a frame carries
    static const int kReceiveWaitMs = 10;
    static const int kProbeIntervalMs = 999; // interrogate pace of a serial link not yet established

    CProbel2Protocol();

    using CAdvancedProtocol::InitResources;
    // Once: the base's resources and the send lock.
    void InitResources() override;

    using CAdvancedProtocol::Init;
    // Binds the port for one configuration; the common port options must
    // already be applied (CAdvancedProtocol::Init and the option setters).
    // Empties the receive buffer, framer idle, role from the controlling
    // option, refresh required, not waiting, link not established.
    void Init(IStreamPortIO* port);
    // A configured port: the common options first, then the port (the role
    // is read from the controlling option when the port is bound).
    bool StartOnPort(IPortIO* port, const char* portName, SPortSettings* settings,
                     const SProtocolSetup& setup) override;
    // Takes router devices, and only on a controlling port.
    bool AttachConfiguredDevice(SDeviceSettings* device, void* configHandle, const SProtocolSetup& setup) override;

    void ProcessProtocol() override;
    // Also wakes the protocol thread waiting on its port.
    void ProcessShutdown() override;

    // ---- codec
    // Command byte plus data: 3 for an interrogate, 4 for types 2 to 4, else 0.
    static int GetMessageDataLength(int type);
    // (256 - sum mod 256) & 0x7F over the command and data bytes.
    static unsigned char CalculateTwosComplementChecksum(const unsigned char* data, int length);
    // A whole frame of the given type into out (kMaxFrame bytes): 5 bytes for
    // an interrogate (src unused), 6 for the others. 0 if the type is not 1 to
    // 4 or dest or src (when carried) is above kMaxNumber.
    static int BuildFrame(int type, unsigned dest, unsigned src, unsigned char* out);

    // ---- framer: one received byte; a complete frame with a good checksum
    // goes to ProcessMessage.
    void FrameByte(unsigned char c);
    // data = command byte and data bytes as framed. A length that does not
    // fit the command is ignored.
    void ProcessMessage(const unsigned char* data, int length);

    // ---- CProtocol sends
    bool SendXptTake(TSrcDest src, TSrcDest dest, TLevel levels) override;         // controlling only
    bool SendXptUpdate(TSrcDest src, TSrcDest dest, TLevel levels) override;       // controlled only
    bool SendXptAcknowledge(TSrcDest src, TSrcDest dest, TLevel levels) override;  // controlled only
    // SW-P-02 carries no locks or salvos: nothing is sent, true.
    bool SendLockTake(TSrcDest dest, TDestLock lockState) override;
    bool SendLockUpdate(TSrcDest dest, TDestLock lockState) override;
    bool SendSalvoRequest(int salvo) override;

    // Controlling role only. All routes: an interrogate for every valid
    // system destination; otherwise one for the next refresh destination.
    virtual void ProcessRefresh(bool allRoutes);
    // Controlling role only: interrogate the router output of dest.
    virtual bool SendXptInterrogate(TSrcDest dest, TLevel level);
    // False without a port; length -1 means the data's string length.
    virtual bool SendProbel2(unsigned char* data, int length);

    // ---- state, for the menus and tests
    bool IsControllingRole() const { return m_bIsControllingProtocol; }
    etProbel2MessageFramerState GetFramerState() const { return m_etProbel2MessageFramerState; }
    bool IsConnectionEstablished() const { return m_bConnectionEstablished.load(); }
    bool IsWaitingForAck() const { return m_bWaitingForAck.load(); }
    bool IsRefreshRequired() const { return m_bRefreshRequired.load(); }
    IStreamPortIO* GetPort() const { return m_port; }
    // Messages taken and the bytes and messages the framer threw away,
    // since start-up.
    bool CardDetailLine(int n, char* out, int max) override;

private:
    bool IsSerialLink() const;
    // The port's valid levels in the numbering of the controlled router.
    TLevel RouterValidLevels();
    bool SendFrame(int type, unsigned dest, unsigned src);
    // freshConnection: the port adopted a new connection on this pass.
    void RunControlling(PlatformTime& lastRefresh, bool& refreshed, PlatformTime& lastProbe, bool freshConnection);
    // Milliseconds until the controlling role's next periodic refresh or
    // serial probe; -1 for none.
    int NextRefreshDueMs(PlatformTime lastRefresh, bool refreshed, PlatformTime lastProbe);

    IStreamPortIO* m_port;
    std::atomic<unsigned> m_messages{0};
    std::atomic<unsigned> m_badChecksums{0};
    std::atomic<unsigned> m_strayBytes{0};  // outside a message, or an unknown command byte
    unsigned char m_cmdData[kBufferSize];
    int m_cmdIndex;
    bool m_bIsControllingProtocol;
    etProbel2MessageFramerState m_etProbel2MessageFramerState;
    int m_nProbel2MessageLength;
    TSrcDest m_Dests[ADV_REMAP_MAX_ROUTES];
    TSrcDest m_Sources[ADV_REMAP_MAX_ROUTES];
    TLevel m_Levels[ADV_REMAP_MAX_ROUTES];
    std::atomic<bool> m_bRefreshRequired;
    std::atomic<bool> m_bWaitingForAck;
    std::atomic<bool> m_bConnectionEstablished;
    PlatformMutexType m_SendMutex;
    PlatformMutexHandle m_hSendMutex;
};
