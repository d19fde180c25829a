// The Vebus slave with SC mode: a router that uses this controller as its
// system controller sends a router set-up message, then reports its
// crosspoint changes in combo packets and asks for the sources of ranges of
// destinations. In SC mode ON POLL gets GENERAL_REPLY and no request is
// delivered or queued; an OFF POLL ends it.
//
// Owned by: the protocol manager's pool (one).
// Threads:  as the base; the SC fields are written by the protocol thread
//           and read by the update thread (atomics).
#pragma once

#include "common/vebus/vebus_slave_protocol.h"


class CVebusSlaveAdvancedProtocol : public CVebusSlaveProtocol {
public:
    static const int kMaxLargeXpts = VB_MAX_DATA / 2;  // one data frame of 16-bit sources
    static const int kMaxSmallXpts = VB_MAX_DATA;

    CVebusSlaveAdvancedProtocol();

    using CVebusSlaveProtocol::Init;
    void Init(IStreamPortIO* port, CProtocolManager* pPm);

    bool SendXptTake(TSrcDest src, TSrcDest dest, TLevel levels) override;
    bool SendXptUpdate(TSrcDest src, TSrcDest dest, TLevel levels) override;
    bool SendLockTake(TSrcDest dest, TDestLock lockState) override;
    bool SendLockUpdate(TSrcDest dest, TDestLock lockState) override;
    void ProcessResponse(const BYTE* pMsg, int messageLength) override;

    // The port's offsets, controlling flag and levels, valid range and
    // updates as takes.
    bool StartOnPort(IPortIO* port, const char* portName, SPortSettings* s, const SProtocolSetup& setup) override;
    // A router device makes the port controlling on all levels with that
    // router's map (when it was parsed) and no level shift.
    bool AttachConfiguredDevice(SDeviceSettings* d, void* configHandle, const SProtocolSetup& setup) override;

    bool IsScMode() const { return m_scMode.load(); }
    bool InScMode() const override { return IsScMode(); }
    bool IsScLargeRouter() const { return m_scModeLargeRouter.load(); }
    int ScOutputs() const { return m_scOutputs; }
    int ScInputs() const { return m_scInputs; }
    int ScMonitorInput() const { return m_scMonitorInput; }
    int ScMonitorOutput() const { return m_scMonitorOutput; }

private:
    bool HandleScMessage(const BYTE* pMsg, int messageLength);
    bool RouterSetup(const BYTE* pMsg, int messageLength);
    void ProcessScComboPacket(const BYTE* pMsg, int messageLength);
    void ProcessScRequestRouterXpts(const BYTE* pMsg, int messageLength);
    void ScApply(unsigned output, unsigned input, unsigned levelByte);

    std::atomic<bool> m_scMode;
    std::atomic<bool> m_scModeLargeRouter;
    int m_scOutputs;
    int m_scInputs;
    int m_scMonitorInput;
    int m_scMonitorOutput;
};
