/*
 * Answers a Zelnor peer's management commands on top of the plain router protocol. ProcessMessage
 * sorts decoded messages by type: names, text commands and queue commands are handled here, the
 * rest go to CZelnorProtocol. Monitor and salvo takes both end in the base's ReceiveXptTake, while
 * salvo edits change the running configuration's table under the shared salvo lock. Between
 * messages the code keeps m_currentQueue, which a create command sets and later crosspoint and
 * list commands use. Init has to come first: it clears that selection and hands the base the port
 * and the protocol manager through which router, devices and salvos are reached.
 */
#include "common/protocols/zelnor/zelnor_advanced_protocol.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "common/routing/device_manager.h"
#include "common/routing/protocol_manager.h"
#include "common/routing/router.h"
#include "config/sc_config.h"
#include "syscfg/syscfg_notify_mgr.h"

namespace {

// Where a wire name kind leads: the system name table and whether its display variant is meant.
// Reading and writing pass the same pair on, so both reach the same name.
struct SNameKind {
    eNameTableType table;
    bool lcd_display;
};

// On false *out is left as it was, so a caller must answer NAK without using it.
bool NameKind(etNameGetSetArg kind, SNameKind* out)
{
    switch (kind) {
    case ZELNOR_GETSET_LEVELDISP: *out = {NAME_LEVEL, true}; return true;
    case ZELNOR_GETSET_SRCEDISP: *out = {NAME_SOURCE, true}; return true;
    case ZELNOR_GETSET_DESTDISP: *out = {NAME_DESTINATION, true}; return true;
    case ZELNOR_GETSET_LEVEL: *out = {NAME_LEVEL, false}; return true;
    case ZELNOR_GETSET_SRCE: *out = {NAME_SOURCE, false}; return true;
    case ZELNOR_GETSET_DEST: *out = {NAME_DESTINATION, false}; return true;
    }
    return false;
}

// The salvo table of the running configuration is shared with every other
// protocol thread (salvo keys, ".F" on other ports); see CProtocol::LockSalvos.
class CSalvoGuard {
public:
    // The lock lasts as long as the guard's scope, so an early return such as the full-salvo one
    // in QueueCommandXPT releases it too.
    CSalvoGuard() { CProtocol::LockSalvos(); }
    ~CSalvoGuard() { CProtocol::UnlockSalvos(); }
    // A copy would unlock a second time for a single lock.
    CSalvoGuard(const CSalvoGuard&) = delete;
    CSalvoGuard& operator=(const CSalvoGuard&) = delete;
};

// Keyword tests of the text commands. "Whole": the complete text, arguments
// included. "Word": the command word is a leading part of the keyword.
bool WholeIs(const TZelnorMessage* m, const char* keyword)
{
    // The decoder leaves commas and arguments in Command, so "INCONTROL,1" does not match
    // "INCONTROL".
    return strcmp(m->Arguments.Text.Command, keyword) == 0;
}

bool WordIn(const TZelnorMessage* m, const char* keyword)
{
    // The length is checked against the keyword first, so a word longer than the keyword fails. A
    // shorter one matches: "DEVICE" has length 6 and fits both DEVICESTATUS and DEVICECONFIGURE,
    // and the order of the caller's tests decides.
    const int len = m->Arguments.Text.CommandLength;
    return len >= 0 && static_cast<size_t>(len) <= strlen(keyword) &&
           strncmp(m->Arguments.Text.Command, keyword, static_cast<size_t>(len)) == 0;
}

bool WordIsFull(const TZelnorMessage* m, const char* keyword)
{
    // Compares lengths alone, so it means something only after WordIn has matched the same
    // keyword.
    return m->Arguments.Text.CommandLength == static_cast<int>(strlen(keyword));
}

// A decimal number that makes up the whole of [p, p+len) up to `end` (NUL or
// a comma).
bool ReadDecimal(char* p, char end, unsigned long* pValue)
{
    if (p == nullptr)
        return false;
    CZelnorInterpreter zi;
    int len = static_cast<int>(strlen(p));
    char* q = p;
    if (!zi.StringToInt(&q, pValue, &len))
        return false;
    // StringToInt stops at its digit limit, so a number that is too long leaves a digit here and
    // fails, as does trailing text. For "2,5" with end ',' it stops on the comma and yields 2.
    return *q == end;
}

}  // namespace

CZelnorAdvancedProtocol::CZelnorAdvancedProtocol() : m_currentQueue(-1) {}

void CZelnorAdvancedProtocol::Init(IStreamPortIO* port, CProtocolManager* pPm)
{
    // A queue selected under an earlier binding must not receive crosspoints from the new peer.
    m_currentQueue = -1;
    CZelnorProtocol::Init(port, pPm);
}

bool CZelnorAdvancedProtocol::StartOnFixedPort(IPortIO* port, const SProtocolSetup& setup)
{
    // Refused before Init, so an object that cannot run here keeps its earlier state.
    if (port->getStream() == nullptr)
        return false;
    Init(port->getStream(), setup.ProtocolManager);
    return true;
}

bool CZelnorAdvancedProtocol::StartOnPort(IPortIO* port, const char* portName, SPortSettings* s,
                                          const SProtocolSetup& setup)
{
    if (port->getStream() == nullptr || s == nullptr)
        return false;
    // Init puts the options at their defaults, so the port's own options have to be applied after
    // it.
    Init(port->getStream(), setup.ProtocolManager);
    ApplyPortOptions(s);
    const bool panelStatus = (s->ProtocolExtensions & PROTOCOL_CUSTOM_PANEL_STATUS) != 0;
    SendDeviceStatusNotifications(panelStatus);
    AllowIdleSource(panelStatus);
    TraceStarted(portName);
    return true;
}

// ------------------------------------------------------------ messages

void CZelnorAdvancedProtocol::ProcessMessage(TZelnorMessage* pMsg)
{
    if (pMsg == nullptr)
        return;
    switch (pMsg->MessageType) {
    case ZELNOR_NUM_CMD:
        // The decoder reads the number as hexadecimal, so this is ".#12", which shares its path
        // with ".$RECONFIGURE".
        if (pMsg->Arguments.NCmd.CommandNumber == 0x12) {
            AcknowledgeThenReconfigure();
        } else {
            CZelnorProtocol::ProcessMessage(pMsg);
        }
        break;
    case ZELNOR_READ_NAME:
        ProcessReadName(pMsg);
        break;
    case ZELNOR_WRITE_NAME:
        ProcessWriteName(pMsg);
        break;
    case ZELNOR_TEXTCMD:
        ProcessTextCommand(pMsg);
        break;
    case ZELNOR_QUEUE_CMD:
        ProcessQueueCommand(pMsg);
        break;
    default:
        CZelnorProtocol::ProcessMessage(pMsg);
        break;
    }
}

// ------------------------------------------------------------ names

void CZelnorAdvancedProtocol::ProcessReadName(TZelnorMessage* pMsg)
{
    const etNameGetSetArg kind = pMsg->Arguments.Name.TextType;
    const TSrcDest item = pMsg->Arguments.Name.TextInput;
    SNameKind k;
    if (!NameKind(kind, &k)) {
        SendNAK();
        return;
    }
    char name[kNameField] = {};
    // A failed lookup and an empty name get the same "No Name" reply, so the peer receives a name
    // record for each kind that is known.
    if (GetSystemName(k.table, k.lcd_display, item, name, kNameField, 0) && name[0] != 0)
        SendName(kind, item, name);
    else
        SendName(kind, item, "No Name");
}

void CZelnorAdvancedProtocol::ProcessWriteName(TZelnorMessage* pMsg)
{
    const etNameGetSetArg kind = pMsg->Arguments.Name.TextType;
    const TSrcDest item = pMsg->Arguments.Name.TextInput;
    SNameKind k;
    if (!NameKind(kind, &k)) {
        SendNAK();
        return;
    }
    // The decoded text is terminated inside its field.
    char text[ZELNOR_NAME_TEXT_LEN];
    memcpy(text, pMsg->Arguments.Name.TextString, sizeof text);
    text[sizeof text - 1] = 0;
    // Success sends two messages, the name and then the ACK. Failure sends the name record with
    // "Invalid" and no NAK.
    if (SetSystemName(k.table, k.lcd_display, item, text, 0)) {
        SendName(kind, item, text);  // the peer sees what it sent, not the stored cut
        SendACK();
    } else {
        SendName(kind, item, "Invalid");
    }
}

bool CZelnorAdvancedProtocol::SendName(etNameGetSetArg type, TSrcDest item, const char* pName)
{
    if (pName == nullptr)
        return false;
    TZelnorMessage msg;
    memset(&msg, 0, sizeof msg);
    // The reply to a write is also a read-name record, the one name type the encoder accepts.
    msg.MessageType = ZELNOR_READ_NAME;
    msg.Arguments.Name.TextType = type;
    msg.Arguments.Name.TextInput = item;
    // At most the field less its terminator.
    snprintf(msg.Arguments.Name.TextString, sizeof msg.Arguments.Name.TextString, "%s", pName);
    return SendMessage(&msg);
}

// ------------------------------------------------------------ device status

bool CZelnorAdvancedProtocol::SendDeviceStatus(int deviceAddr, bool isOnline)
{
    char text[64];
    // The address is written in the base DeviceArgument reads: device 10 online gives
    // ".&DEVICESTATUS,0a,ON" and a CR.
    snprintf(text, sizeof text, ".&%s,%02x,%s\r", "DEVICESTATUS", static_cast<unsigned>(deviceAddr),
             isOnline ? "ON" : "OFF");
    return SendText(text);
}

bool CZelnorAdvancedProtocol::OnDeviceStatus(int deviceId, int deviceOnline)
{
    // A port that did not ask for notifications has nothing to send, which counts as success.
    if (!SendDeviceStatusNotifications())
        return true;
    return SendDeviceStatus(deviceId, deviceOnline != 0);
}

bool CZelnorAdvancedProtocol::DeviceArgument(TZelnorMessage* pMsg, int* pAddr)
{
    // Argument pointers run on to the end of the whole text, so just the last argument ends at a
    // NUL. Requiring exactly one makes the *p test below valid.
    if (pMsg->Arguments.Text.Arguments != 1 || pMsg->Arguments.Text.ArgumentStr[0] == nullptr)
        return false;
    char* p = pMsg->Arguments.Text.ArgumentStr[0];
    int len = static_cast<int>(strlen(p));
    unsigned long value = 0;
    CZelnorInterpreter zi;
    // The argument must be hexadecimal to its end: "1F" gives 31, "1G" fails. A very long run of
    // digits saturates in HexStringToInt and is then refused by the INT_MAX test instead of
    // wrapping to some other device.
    if (!zi.HexStringToInt(&p, &value, &len) || *p != 0 || value > static_cast<unsigned long>(INT_MAX))
        return false;
    *pAddr = static_cast<int>(value);
    return true;
}

// ------------------------------------------------------------ text commands

void CZelnorAdvancedProtocol::AcknowledgeThenReconfigure()
{
    SendACK();
    // The answer goes out before the request: the rebuild closes this
    // connection, and an answer still held by the read's batch would go
    // nowhere.
    CSendBatch::FlushOpen();
    LoadAndActivateSysCfg(nullptr);
}

void CZelnorAdvancedProtocol::ProcessTextCommand(TZelnorMessage* pMsg)
{
    CDeviceManager* dm = ProtocolManager != nullptr ? ProtocolManager->GetDeviceManager() : nullptr;

    // Commands without arguments are matched on the whole text, those with arguments on their
    // word. The word tests accept shortened words, so their order matters.
    if (WholeIs(pMsg, "INCONTROL")) {
        SendText(CPlatformServices::IsCardMaster() ? ".&INCONTROL,YES\r" : ".&INCONTROL,NO\r");
    } else if (WholeIs(pMsg, "TAKECONTROL")) {
        CPlatformServices::RequestTakeControl() ? SendACK() : SendNAK();
    } else if (WholeIs(pMsg, "RELEASECONTROL")) {
        CPlatformServices::RequestReleaseControl() ? SendACK() : SendNAK();
    } else if (WholeIs(pMsg, "IC")) {
        SendText(CPlatformServices::IsCardMaster() ? ".$IC1\r" : ".$IC0\r");
    } else if (WholeIs(pMsg, "TC") || WholeIs(pMsg, "RC")) {
        // Acknowledged without a call to the platform, unlike TAKECONTROL and RELEASECONTROL.
        SendACK();
    } else if (WholeIs(pMsg, "RECONFIGURE")) {
        AcknowledgeThenReconfigure();
    } else if (WordIn(pMsg, "DEVICESTATUS")) {
        int addr = 0;
        // A shortened word gets this far through WordIn and is then answered NAK. Any status other
        // than DEVICESTAT_ONLINE is reported as OFF.
        if (dm != nullptr && WordIsFull(pMsg, "DEVICESTATUS") && DeviceArgument(pMsg, &addr))
            SendDeviceStatus(addr, dm->GetDeviceStatus(addr) == DEVICESTAT_ONLINE);
        else
            SendNAK();
    } else if (WordIn(pMsg, "DEVICECONFIGURE")) {
        int addr = 0;
        // The request to the device manager stands last in the chain, so a malformed command marks
        // no device.
        if (dm != nullptr && WordIsFull(pMsg, "DEVICECONFIGURE") && DeviceArgument(pMsg, &addr) &&
            dm->SetDeviceReconfigureRequired(addr))
            SendACK();
        else
            SendNAK();
    } else if (WholeIs(pMsg, "SYSTEMTYPE")) {
        char text[64];
        snprintf(text, sizeof text, ".&%s,%s\r", "SYSTEMTYPE", "HLX41M");
        SendText(text);
    } else if (WholeIs(pMsg, "SYSTEMVER")) {
        int major = 0;
        int minor = 0;
        char build[32] = {};
        CPlatformServices::GetSystemVersion(&major, &minor, build);
        // The longest text is 12 + 11 + 1 + 11 + 1 + 31 characters plus the CR and NUL, 69 in all.
        // If it outgrew the buffer, the CR that ends the message would be cut off first.
        char text[96];
        snprintf(text, sizeof text, ".&%s,%d,%d,%s\r", "SYSTEMVER", major, minor, build);
        SendText(text);
    } else if (WordIn(pMsg, "MONSRC")) {
        ProcessMonitor(pMsg, true);
    } else if (WordIn(pMsg, "MONDST")) {
        ProcessMonitor(pMsg, false);
    } else {
        SendNAK();
    }
}

void CZelnorAdvancedProtocol::ProcessMonitor(TZelnorMessage* pMsg, bool inputMonitor)
{
    CRouter* router = ProtocolManager != nullptr ? ProtocolManager->GetLocalRouter() : nullptr;
    unsigned long m = 0;
    unsigned long s = 0;
    // The first argument still has the rest of the command behind it, so it must end at a comma,
    // the second at the NUL.
    if (router == nullptr || pMsg->Arguments.Text.Arguments != 2 ||
        !ReadDecimal(pMsg->Arguments.Text.ArgumentStr[0], ',', &m) ||
        !ReadDecimal(pMsg->Arguments.Text.ArgumentStr[1], 0, &s)) {
        SendNAK();
        return;
    }
    // Source 64 cannot be routed to a monitor this way.
    if (m < 1 || s < 1 || s > 63) {
        SendNAK();
        return;
    }
    // Wire numbers count from 1: "MONSRC,2,5" means monitor index 1 and source index 4.
    const unsigned mon = static_cast<unsigned>(m - 1);
    const TInput dest = inputMonitor ? router->GetInputMonitorDest(mon) : router->GetOutputMonitorDest(mon);
    if (dest == INPUT_NONE) {
        SendNAK();
        return;
    }
    const TLevelIndex level = inputMonitor ? router->GetInputMonitorLevel(mon) : router->GetOutputMonitorLevel(mon);
    // The level is checked before it is used as a shift count, then turned into a mask: level 2
    // gives 4. A take that succeeds is not answered here.
    if (level >= SC_MAX_LEVELS ||
        !ReceiveXptTake(static_cast<TSrcDest>(s - 1), dest, static_cast<TLevel>(1u << level)))
        SendNAK();
}

// ------------------------------------------------------------ queues (salvos)

TSalvo* CZelnorAdvancedProtocol::Salvo(int queueIdx)
{
    // The selection value -1 fails here too, so a crosspoint sent before any create command ends
    // in a NAK.
    if (queueIdx < 1 || ProtocolManager == nullptr || ProtocolManager->GetConfig() == nullptr)
        return nullptr;
    return ProtocolManager->GetConfig()->GetSalvo(queueIdx - 1);
}

bool CZelnorAdvancedProtocol::QueueCommandReset(int queueIdx)
{
    TSalvo* s = Salvo(queueIdx);
    if (s == nullptr)
        return false;
    CSalvoGuard guard;
    // Clearing the count is enough: old entries stay in place, are no longer read, and are
    // overwritten by later crosspoints.
    s->NumberOfXpts = 0;
    return true;
}

bool CZelnorAdvancedProtocol::QueueCommandXPT(int queueIdx, const TZelnorRoute& route)
{
    TSalvo* s = Salvo(queueIdx);
    if (s == nullptr)
        return false;
    CSalvoGuard guard;
    const int n = s->NumberOfXpts;
    // The count is also the index of the next free entry, so a negative one is refused along with
    // a full salvo.
    if (n < 0 || n >= SC_MAX_SALVO_XPTS)
        return false;
    TXpt& x = s->Xpts[n];
    x.Source = route.Source;
    x.Dest = route.Destination;
    x.Levels = route.Levels;
    s->NumberOfXpts = n + 1;  // the entry is complete before it is counted
    return true;
}

int CZelnorAdvancedProtocol::QueueCommandList(int queueIdx)
{
    TSalvo* s = Salvo(queueIdx);
    if (s == nullptr)
        return -1;
    CSalvoGuard guard;
    const int n = s->NumberOfXpts;
    // An empty salvo gives 0, a missing one -1. A count outside the table is clamped so that the
    // peer is not told of entries that cannot exist.
    return n < 0 ? 0 : (n > SC_MAX_SALVO_XPTS ? SC_MAX_SALVO_XPTS : n);
}

bool CZelnorAdvancedProtocol::QueueCommandAction(int queueIdx)
{
    TSalvo* s = Salvo(queueIdx);
    if (s == nullptr)
        return false;
    // Copied under the lock, taken without it: a take may wait on a full
    // update queue, and editing must not wait for that.
    TXpt xpts[SC_MAX_SALVO_XPTS];
    const int n = CopySalvoXpts(s, xpts);
    for (int k = 0; k < n; ++k) {
        const TXpt& x = xpts[k];
        // An entry that names no level or is out of range is skipped and the rest are still taken.
        // SRCDEST_NONE is let through by name because it need not lie below SC_MAX_SOURCES.
        if (x.Levels != 0 && (x.Source < SC_MAX_SOURCES || x.Source == SRCDEST_NONE) && x.Dest < SC_MAX_DESTS)
            ReceiveXptTake(x.Source, x.Dest, x.Levels);
    }
    // True means the salvo exists; an empty one succeeds as well.
    return true;
}

void CZelnorAdvancedProtocol::ProcessQueueCommand(TZelnorMessage* pMsg)
{
    // The decoder leaves -1 here when a create or list command carries no number.
    const int number = pMsg->Arguments.Queue.QueueNumber;
    char text[64];
    switch (pMsg->Arguments.Queue.QueueCommandType) {
    case ZELNOR_QUEUE_CREATE:
        // Without a number the command asks for the selection, and 0 stands for none. Setting 0
        // clears it, so ".QC0" and the report ".QC0" mean the same.
        if (number < 0) {
            snprintf(text, sizeof text, ".QC%d\r", m_currentQueue > 0 ? m_currentQueue : 0);
            SendText(text);
        } else {
            m_currentQueue = number == 0 ? -1 : number;
            SendACK();
        }
        break;
    // Removing does what resetting does, since the salvo is a fixed place in the configuration.
    // The selection is left alone.
    case ZELNOR_QUEUE_RESET:
    case ZELNOR_QUEUE_REMOVE:
        QueueCommandReset(number) ? SendACK() : SendNAK();
        break;
    case ZELNOR_QUEUE_XPT: {
        // Through the port's input remap, as a take of the same text: a queue
        // holds system numbers.
        TZelnorRoute route = pMsg->Arguments.Queue.QueueRoute;
        route.Destination = RemapDestOnInput(route.Destination);
        route.Source = RemapSrceOnInput(route.Source);
        // Checked after the remap, because the remapped numbers are the ones stored.
        const bool inRange = route.Destination < SC_MAX_DESTS && route.Source < SC_MAX_SOURCES;
        inRange && QueueCommandXPT(m_currentQueue, route) ? SendACK() : SendNAK();
        break;
    }
    case ZELNOR_QUEUE_FIRE:
        // A salvo that fires is not acknowledged here.
        if (!(number > 0 && QueueCommandAction(number)))
            SendNAK();
        break;
    case ZELNOR_QUEUE_LIST: {
        // A missing number and 0 both fall back to the selected queue.
        const int queue = number >= 1 ? number : m_currentQueue;
        const int count = QueueCommandList(queue);
        if (count < 0) {
            SendNAK();
        } else {
            snprintf(text, sizeof text, ".QL%d,%d\r", queue, count);
            SendText(text);
        }
        break;
    }
    default:
        SendNAK();
        break;
    }
}
