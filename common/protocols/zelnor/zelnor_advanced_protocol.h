// The Zelnor protocol as every Zelnor port runs it (the fixed port 2500
// included): the plain protocol plus the commands a control system uses to
// manage the controller rather than the router. Names are read and written,
// salvos ("queues") built, listed and fired, control of a redundant pair
// asked for and handed over, the system type and version reported, device
// state read and a device's reconfiguration requested, monitors routed and a
// configuration reload requested. Device status changes are reported to the
// peer when the port asks for it. Every other message goes to
// CZelnorProtocol unchanged.
//
// Owned by: the protocol manager's pool (seven of them).
// Threads:  commands run on the protocol thread; OnDeviceStatus on the update
//           thread and only writes to the port.
// Locking:  queue commands edit the running configuration's salvos under the
//           protocol base's salvo lock, so a salvo fired or tested on another
//           thread never sees a half-written crosspoint. Names go through the
//           system name tables (see CNameTable).
#pragma once

#include "common/protocols/zelnor/zelnor_protocol.h"

class CZelnorAdvancedProtocol : public CZelnorProtocol {
public:
    static const int kNameField = 11;  // name characters read back, terminator included

    CZelnorAdvancedProtocol();

    // Binds the object to a port for one configuration, every option at its
    // default (as the fixed port runs it).
    void Init(IStreamPortIO* port, CProtocolManager* pPm);
    bool StartOnFixedPort(IPortIO* port, const SProtocolSetup& setup) override;
    // A configured port: the common options, then device-status
    // notifications and idle sources both from the "panelstatus" extension.
    bool StartOnPort(IPortIO* port, const char* portName, SPortSettings* settings,
                     const SProtocolSetup& setup) override;

    using CZelnorProtocol::ProcessMessage;
    void ProcessMessage(TZelnorMessage* pMsg) override;
    bool OnDeviceStatus(int deviceId, int deviceOnline) override;

    // ".RA" kind item "," name; nothing for a null name.
    bool SendName(etNameGetSetArg type, TSrcDest item, const char* pName);
    // ".&DEVICESTATUS," address in hexadecimal "," ON or OFF.
    bool SendDeviceStatus(int deviceAddr, bool isOnline);

    // Salvo operations on queue number queueIdx (1-based: salvo queueIdx-1).
    // Each fails for a number below 1 or a salvo that does not exist.
    bool QueueCommandReset(int queueIdx);
    // Appends unless the salvo already holds its maximum of crosspoints.
    bool QueueCommandXPT(int queueIdx, const TZelnorRoute& route);
    int QueueCommandList(int queueIdx);  // crosspoints held, or -1
    bool QueueCommandAction(int queueIdx);

    int GetCurrentQueue() const { return m_currentQueue; }

protected:
    void ProcessTextCommand(TZelnorMessage* pMsg);
    // ".#12" and ".$RECONFIGURE": the ".A" is written, then the rebuild asked for.
    void AcknowledgeThenReconfigure();
    void ProcessQueueCommand(TZelnorMessage* pMsg);
    void ProcessMonitor(TZelnorMessage* pMsg, bool inputMonitor);
    void ProcessReadName(TZelnorMessage* pMsg);
    void ProcessWriteName(TZelnorMessage* pMsg);
    // The one hexadecimal argument of a device command; false when there is
    // not exactly one or it is not a number.
    bool DeviceArgument(TZelnorMessage* pMsg, int* pAddr);
    TSalvo* Salvo(int queueIdx);

    int m_currentQueue;  // 1-based queue selected by create, -1 none
};
