/*
 * Translates between decoded Zelnor messages and the receive and send operations of the protocol
 * base. The link's loop frames and decodes a line, then ProcessMessage picks a handler from a
 * table; the handler shifts and remaps the numbers and calls a Receive operation, or answers the
 * peer directly. In the other direction the Send operations remap for output, refuse what has no
 * number there, and encode a message. OnLinkStart, OnPollDue and ProcessGeneralAck share the flags
 * that tell whether a serial peer is present, and Init must set these before the thread's loop
 * runs. The three list handlers share m_mTakes as scratch space and refill it before reading it.
 */
#include "common/protocols/zelnor/zelnor_protocol.h"

#include <stdio.h>
#include <string.h>

#include "common/routing/device_manager.h"
#include "common/routing/protocol_manager.h"

CZelnorProtocol::CZelnorProtocol() : m_bPollResponseRequired(false), m_bRefreshOnNewSerialConnection(false), m_mTakes{}
{
    ProtocolType = PROTOCOL_ZELNOR;
    ProtocolName = "ZELNOR";
    ProtocolCanOwnDevices = false;
}

// BindLink leaves m_bRefreshRequired set. A serial port that refreshes on a new connection
// therefore interrogates its peer in the first pass of the loop, unless OnLinkStart clears the
// flag to wait for a poll answer first.
void CZelnorProtocol::Init(IStreamPortIO* port, CProtocolManager* pPm)
{
    BindLink(port, pPm);
    m_bPollResponseRequired = false;
    m_bRefreshOnNewSerialConnection = false;
    CAdvancedProtocol::Init(pPm);
}

// ------------------------------------------------------------ protocol thread

void CZelnorProtocol::ProcessProtocol()
{
    // With true, the first periodic refresh and poll, where enabled, fall due in the first pass
    // instead of one period later.
    RunLink(true);
}

void CZelnorProtocol::OnLinkStart()
{
    SendText(".P\r");
    // These flags start the port in the "peer silent" state. The first OnPollDue then finds
    // m_bRefreshOnNewSerialConnection already set and polls without clearing the tallies. Once the
    // peer's acknowledgement has cleared m_bPollResponseRequired, the next OnPollDue requests the
    // full refresh.
    if (IsControllingProtocol(0) && RefreshOnNewConnection() && IsSerialPort() && UsePeriodicPoll()) {
        m_bRefreshRequired = false;
        m_bPollResponseRequired = true;
        m_bRefreshOnNewSerialConnection = true;
    }
}

void CZelnorProtocol::OnPollDue()
{
    if (RefreshOnNewConnection() && IsSerialPort()) {
        // Still set here means that no general acknowledgement has come since the last poll.
        // m_bRefreshOnNewSerialConnection remembers the silence, so the tallies are cleared once
        // when it begins and not again at each unanswered poll.
        if (m_bPollResponseRequired) {
            if (!m_bRefreshOnNewSerialConnection) {
                m_bRefreshOnNewSerialConnection = true;
                ClearTallies();
            }
        } else if (m_bRefreshOnNewSerialConnection) {
            // The peer has answered after a silence. The refresh request makes the loop's next
            // wait zero and its next pass interrogate the valid destinations; this round's poll is
            // held back, and polling resumes one period later.
            m_bRefreshOnNewSerialConnection = false;
            m_bRefreshRequired = true;
        }
    }
    // Only a port that acts on the refresh flag (serial, refresh on new
    // connection) holds its polls back for it; elsewhere nothing would ever
    // clear it and the peer would never be polled.
    if (!(m_bRefreshRequired && RefreshOnNewConnection() && IsSerialPort())) {
        SendText(".#01\r");
        m_bPollResponseRequired = true;
    }
}

// ------------------------------------------------------------ line handling

bool CZelnorProtocol::IdleSourceAllowed(TSrcDest src)
{
    // On false the refusal has already gone out, so callers just drop the message and must not
    // send a second answer.
    if (src == SRCDEST_IDLE && !AllowIdleSource()) {
        SendNAK();
        return false;
    }
    return true;
}

// One line per message kind this class answers; any other kind is refused.
const CZelnorProtocol::SMessageHandler CZelnorProtocol::kMessageHandlers[] = {
    {ZELNOR_NUM_CMD, &CZelnorProtocol::ProcessNumCmd},
    {ZELNOR_GENERAL_ACK, &CZelnorProtocol::ProcessGeneralAck},
    {ZELNOR_GENERAL_NAK, &CZelnorProtocol::ProcessGeneralNak},
    {ZELNOR_ROUTE_ACK, &CZelnorProtocol::ProcessRouteAck},
    {ZELNOR_ROUTE_UPDATE, &CZelnorProtocol::ProcessRouteUpdate},
    {ZELNOR_SET_XPT, &CZelnorProtocol::ProcessSetXpt},
    {ZELNOR_INTERROGATE, &CZelnorProtocol::ProcessInterrogate},
    {ZELNOR_DEST_LOCK, &CZelnorProtocol::ProcessDestLock},
    {ZELNOR_FIRE_SALVO, &CZelnorProtocol::ProcessFireSalvo},
    {ZELNOR_MULTI_SET_XPT, &CZelnorProtocol::ProcessMultipleTake},
    {ZELNOR_START_PRESENSE, &CZelnorProtocol::ProcessStartPresence},
    {ZELNOR_INTERROGATE_MULTI, &CZelnorProtocol::ProcessMultipleInterrogate},
    {ZELNOR_DEST_LOCK_INT_MULTI, &CZelnorProtocol::ProcessMultipleLockInterrogate},
};

// The first table entry of the message's kind handles it. A kind without an entry is answered ".E"
// and counts as refused, but not as undecoded, because the interpreter did understand the line. A
// null message is ignored without an answer.
void CZelnorProtocol::ProcessMessage(TZelnorMessage* pMsg)
{
    if (pMsg == nullptr)
        return;
    for (const SMessageHandler& h : kMessageHandlers) {
        if (h.Type == pMsg->MessageType) {
            (this->*h.Process)(*pMsg);
            return;
        }
    }
    SendNAK();
}

void CZelnorProtocol::ProcessNumCmd(const TZelnorMessage& msg)
{
    const int number = msg.Arguments.NCmd.CommandNumber;
    if (number == 1) {
        SendACK();  // the peer's poll
        return;
    }
    CDeviceManager* dm = m_pProtocolManager != nullptr ? m_pProtocolManager->GetDeviceManager() : nullptr;
    // Besides the poll, 0x45 is the one command answered here: it asks for a device's status.
    // Without a device manager there is nothing to look up, so it is refused like an unknown
    // number.
    if (number != 0x45 || dm == nullptr) {
        SendNAK();
        return;
    }
    const int addr = msg.Arguments.NCmd.DeviceAddress;
    char text[32];
    // The address goes out as at least two lower-case hex digits, then 01 for online or 02 for any
    // other status: address 31 online gives ".A1f,01".
    snprintf(text, sizeof text, ".A%02x,%s\r", static_cast<unsigned>(addr),
             dm->GetDeviceStatus(addr) == DEVICESTAT_ONLINE ? "01" : "02");
    SendText(text);
}

void CZelnorProtocol::ProcessGeneralAck(const TZelnorMessage&)
{
    // The two flags serve different readers: OnPollDue uses the first to detect a silent serial
    // peer, and RunLink uses the second to report the attached device on or off line. Any general
    // acknowledgement sets them, not just one that answers a poll.
    m_bPollResponseRequired = false;
    m_bAckReceived = true;
}

// A refusal from the peer is not answered.
void CZelnorProtocol::ProcessGeneralNak(const TZelnorMessage&) {}

void CZelnorProtocol::ProcessRouteAck(const TZelnorMessage& msg)
{
    // Only a port that interrogates its peer takes its answers.
    if (!RefreshOnNewConnection() && !UsePeriodicRefresh())
        return;
    const TZelnorRoute& r = msg.Arguments.Route;
    if (IdleSourceAllowed(r.Source))
        ReceiveXptAck(RemapSrceOnInput(r.Source), RemapDestOnInput(r.Destination), r.Levels);
}

void CZelnorProtocol::ProcessRouteUpdate(const TZelnorMessage& msg)
{
    // Unlike a route acknowledgement, an update is taken whatever the port's refresh options are.
    const TZelnorRoute& r = msg.Arguments.Route;
    if (IdleSourceAllowed(r.Source))
        ReceiveXptUpdate(RemapSrceOnInput(r.Source), RemapDestOnInput(r.Destination), r.Levels);
}

void CZelnorProtocol::ProcessSetXpt(const TZelnorMessage& msg)
{
    // No direct reply: the peer hears the outcome as a route update.
    const TZelnorRoute& r = msg.Arguments.Route;
    if (IdleSourceAllowed(r.Source))
        ReceiveXptTake(RemapSrceOnInput(r.Source), RemapDestOnInput(r.Destination), r.Levels);
}

void CZelnorProtocol::ProcessInterrogate(const TZelnorMessage& msg)
{
    const TZelnorRoute& r = msg.Arguments.Route;
    // The refusal carries r.Destination as it was before the remap, so the peer sees the number it
    // asked about.
    if (!ReceiveXptInterrogate(RemapDestOnInput(r.Destination), r.Levels))
        SendInvalidResponse(ZELNOR_INTERROGATE, 0, r.Destination, 0, r.Levels);
}

void CZelnorProtocol::ProcessDestLock(const TZelnorMessage& msg)
{
    const int number = msg.Arguments.Lock.LockNumber1;
    // The interpreter refuses 0 already; a number outside the wire's range
    // must not wrap into a destination either.
    if (number < 1 || number > 65535) {
        SendNAK();
        return;
    }
    // Lock numbers count from 1 on the wire and destinations from 0, so number 7 becomes
    // destination 6. wireDest is kept beside the remapped dest because a failed interrogate must
    // be answered with the peer's own number.
    const TSrcDest wireDest = static_cast<TSrcDest>(number - 1);
    const TSrcDest dest = RemapDestOnInput(wireDest);
    switch (msg.Arguments.Lock.LockCommandType) {
    case ZELNOR_LOCKARG_UNLOCK:
        ReceiveLockTake(dest, LOCK_DISABLED);
        break;
    case ZELNOR_LOCKARG_LOCK:
        ReceiveLockTake(dest, LOCK_ENABLED);
        break;
    case ZELNOR_LOCKARG_INTERROGATE:
        if (!ReceiveLockInterrogate(dest))
            SendInvalidResponse(ZELNOR_DEST_LOCK, ZELNOR_LOCKARG_INTERROGATE, wireDest, 0, 0);
        break;
    case ZELNOR_LOCKARG_ACK: {
        // 255 means locked; any other second number is read as unlocked. SendLockUpdate writes 255
        // and 0 to match.
        const TDestLock state = msg.Arguments.Lock.LockNumber2 == 255 ? LOCK_ENABLED : LOCK_DISABLED;
        // SendLockTake sets this flag, and one reply uses it up: the reply to a take is handled as
        // a lock change, while later ones count as answers to an interrogate.
        if (IsLockResponseToTake()) {
            SetLockResponseToTake(false);
            ReceiveLockUpdate(dest, state);
        } else {
            ReceiveLockAck(dest, state);
        }
        break;
    }
    default:
        SendNAK();
        break;
    }
}

void CZelnorProtocol::ProcessFireSalvo(const TZelnorMessage& msg)
{
    const int number = msg.Arguments.qid;
    // Zero is tested first so that index -1 never reaches IsValidSalvo. Wire number 1 is salvo 0.
    if (number == 0 || !IsValidSalvo(number - 1)) {
        SendNAK();
        return;
    }
    // Acknowledged before the salvo is requested, so ".A" precedes the lines that this call itself
    // causes to be sent to the peer.
    SendACK();
    ReceiveSalvoRequest(number - 1);
}

void CZelnorProtocol::ProcessMultipleTake(const TZelnorMessage& msg)
{
    CZelnorInterpreter zi;
    // The list is decoded from the raw line, not from Arguments. Its numbers count from 1, so a
    // zero field marks the end, and a zero in the first route means an empty list, which is
    // refused. m_mTakes is not cleared here, so the loops rely on the decoder to end a shorter
    // list with a zero.
    if (!zi.DecodeMultipleTakesCommand(m_mTakes, kMaxMTakes, msg.MessageBuffer, msg.MessageLength) ||
        m_mTakes[0].Levels == 0 || m_mTakes[0].Destination == 0 || m_mTakes[0].Source == 0) {
        SendNAK();
        return;
    }
    SendACK();
    ProcessMultipleSetXpt(m_mTakes);
}

void CZelnorProtocol::ProcessStartPresence(const TZelnorMessage&)
{
    // No answer is sent. The loop acts on the flag on a serial port with refresh on new
    // connection, where OnPollDue also holds back the polls until the refresh is done.
    m_bRefreshRequired = true;
}

void CZelnorProtocol::ProcessMultipleInterrogate(const TZelnorMessage& msg)
{
    CZelnorInterpreter zi;
    if (!zi.DecodeMultipleInterrogatesCommand(m_mTakes, kMaxMTakes, msg.MessageBuffer, msg.MessageLength)) {
        SendNAK();
        return;
    }
    // There is no ".A" for the list as a whole; each destination is passed on as an interrogate of
    // its own. Number 1 becomes destination 0 before the remap.
    for (int i = 0; i < kMaxMTakes && m_mTakes[i].Levels != 0 && m_mTakes[i].Destination != 0; ++i)
        ReceiveXptInterrogate(RemapDestOnInput(static_cast<TSrcDest>(m_mTakes[i].Destination - 1)), m_mTakes[i].Levels);
}

void CZelnorProtocol::ProcessMultipleLockInterrogate(const TZelnorMessage& msg)
{
    CZelnorInterpreter zi;
    if (!zi.DecodeMultipleLockInterrogatesCommand(m_mTakes, kMaxMTakes, msg.MessageBuffer, msg.MessageLength)) {
        SendNAK();
        return;
    }
    // Levels are not tested as they are for crosspoints, since a lock applies to a destination and
    // not to a level.
    for (int i = 0; i < kMaxMTakes && m_mTakes[i].Destination != 0; ++i)
        ReceiveLockInterrogate(RemapDestOnInput(static_cast<TSrcDest>(m_mTakes[i].Destination - 1)));
}

// Routes before the first zero field are taken even if a later one ends the list early.
// Destination 3 with source 5 becomes 2 and 4 before the remap. The result is false for a null
// list only, so true does not mean that a take succeeded.
bool CZelnorProtocol::ProcessMultipleSetXpt(TZelnorRoute* routes)
{
    if (routes == nullptr)
        return false;
    for (int i = 0; i < kMaxMTakes; ++i) {
        const TZelnorRoute& r = routes[i];
        if (r.Levels == 0 || r.Destination == 0 || r.Source == 0)
            break;
        TSrcDest dest = RemapDestOnInput(static_cast<TSrcDest>(r.Destination - 1));
        TSrcDest src = RemapSrceOnInput(static_cast<TSrcDest>(r.Source - 1));
        ReceiveXptTake(src, dest, r.Levels);
    }
    return true;
}

// ------------------------------------------------------------ refresh

void CZelnorProtocol::ClearTallies()
{
    const TLevel valid = GetValidLevels();
    const TSrcDest end = GetSystemValidDestEnd();
    for (unsigned dest = GetFirstValidDestStart(); dest <= end && dest < SC_MAX_DESTS; ++dest) {
        // The changes pass through the same receive operations as a peer's own messages, with
        // SRCDEST_NONE as the source on the valid levels.
        ReceiveLockUpdate(static_cast<TSrcDest>(dest), LOCK_DISABLED);
        ReceiveXptAck(SRCDEST_NONE, static_cast<TSrcDest>(dest), valid);
    }
}

// ------------------------------------------------------------ sending

bool CZelnorProtocol::SendBuf(unsigned char* buf, unsigned data_len)
{
    // A larger length would turn negative in the cast, and 0xffffffff would become -1, which
    // SendZelnor takes as a request to measure the data as a string.
    if (data_len > 0x7fffffffu)
        return false;
    return SendZelnor(buf, static_cast<int>(data_len));
}

bool CZelnorProtocol::SendLevelDestSrceResponse(etZelnorMessageType type, TSrcDest src, TSrcDest dest, TLevel levels)
{
    dest = RemapDestOnOutput(dest);
    if (dest == SRCDEST_NONE || levels == 0)
        return false;
    // The idle source bypasses the output remap and goes out unchanged if the port allows it. Any
    // other source that remaps to SRCDEST_NONE has no number on this port, so nothing is sent.
    if (src == SRCDEST_IDLE) {
        if (!AllowIdleSource())
            return false;
    } else {
        src = RemapSrceOnOutput(src);
        if (src == SRCDEST_NONE)
            return false;
    }
    return SendRoute(type, src, dest, levels);
}

bool CZelnorProtocol::SendXptTake(TSrcDest src, TSrcDest dest, TLevel levels)
{
    return SendLevelDestSrceResponse(ZELNOR_SET_XPT, src, dest, levels);
}

bool CZelnorProtocol::SendXptUpdate(TSrcDest src, TSrcDest dest, TLevel levels)
{
    return SendLevelDestSrceResponse(ZELNOR_ROUTE_UPDATE, src, dest, levels);
}

bool CZelnorProtocol::SendXptAcknowledge(TSrcDest src, TSrcDest dest, TLevel levels)
{
    return SendLevelDestSrceResponse(ZELNOR_ROUTE_ACK, src, dest, levels);
}

bool CZelnorProtocol::SendXptInterrogate(TSrcDest dest, TLevel nLevels)
{
    dest = RemapDestOnOutput(dest);
    if (dest == SRCDEST_NONE || nLevels == 0)
        return false;
    TZelnorMessage msg;
    memset(&msg, 0, sizeof msg);
    msg.MessageType = ZELNOR_INTERROGATE;
    msg.Arguments.Route.Destination = dest;
    msg.Arguments.Route.Levels = nLevels;
    return SendMessage(&msg);
}

namespace {

// wireDest is already remapped and counts from 0; the 1 added here is the one ProcessDestLock
// takes off. number2 carries the lock state in an acknowledgement, and the other kinds pass 0.
void LockMessage(TZelnorMessage* msg, etLockTypeArg kind, TSrcDest wireDest, int number2)
{
    memset(msg, 0, sizeof *msg);
    msg->MessageType = ZELNOR_DEST_LOCK;
    msg->Arguments.Lock.LockCommandType = kind;
    msg->Arguments.Lock.LockNumber1 = static_cast<int>(wireDest) + 1;
    msg->Arguments.Lock.LockNumber2 = number2;
}

}  // namespace

// The flag must be set before the message goes out, because the reply may be handled on the
// protocol thread before SendMessage returns.
bool CZelnorProtocol::SendLockTake(TSrcDest dest, TDestLock lockState)
{
    dest = RemapDestOnOutput(dest);
    if (dest == SRCDEST_NONE)
        return false;
    // The peer's ".BA" that follows confirms this take.
    SetLockResponseToTake(true);
    TZelnorMessage msg;
    LockMessage(&msg, lockState == LOCK_ENABLED ? ZELNOR_LOCKARG_LOCK : ZELNOR_LOCKARG_UNLOCK, dest, 0);
    return SendMessage(&msg);
}

bool CZelnorProtocol::SendLockInterrogate(TSrcDest dest)
{
    dest = RemapDestOnOutput(dest);
    if (dest == SRCDEST_NONE)
        return false;
    TZelnorMessage msg;
    LockMessage(&msg, ZELNOR_LOCKARG_INTERROGATE, dest, 0);
    return SendMessage(&msg);
}

bool CZelnorProtocol::SendLockUpdate(TSrcDest dest, TDestLock lockState)
{
    dest = RemapDestOnOutput(dest);
    if (dest == SRCDEST_NONE)
        return false;
    TZelnorMessage msg;
    LockMessage(&msg, ZELNOR_LOCKARG_ACK, dest, lockState == LOCK_ENABLED ? 255 : 0);
    return SendMessage(&msg);
}

bool CZelnorProtocol::SendSalvoRequest(int salvoIdx)
{
    // Index -1 would go out as salvo number 0, which ProcessFireSalvo itself refuses.
    if (salvoIdx < 0)
        return false;
    return SendFireSalvo(salvoIdx);
}

// Answers with a fixed value so that the peer is not left waiting: source 1 for a crosspoint
// interrogate, 255 (locked) for a lock interrogate. Destination 4 goes out as "005", and is not
// remapped because it is still the peer's own number. Other kinds send nothing and return false.
bool CZelnorProtocol::SendInvalidResponse(etZelnorMessageType type, int SubCmd, TSrcDest dst, TSrcDest, TLevel levels)
{
    char text[kEncodeBuf];
    if (type == ZELNOR_INTERROGATE) {
        CZelnorInterpreter zi;
        unsigned char letters[SC_MAX_LEVELS + 1];
        int n = zi.BuildLevelString(levels, letters, SC_MAX_LEVELS);
        // A failed build leaves an empty level string, which also keeps the terminator below
        // inside the array.
        if (n < 0)
            n = 0;
        letters[n] = 0;
        snprintf(text, sizeof text, ".A%s%03d,1\r", reinterpret_cast<char*>(letters), static_cast<int>(dst) + 1);
        return SendText(text);
    }
    if (type == ZELNOR_DEST_LOCK && SubCmd == ZELNOR_LOCKARG_INTERROGATE) {
        snprintf(text, sizeof text, ".BA%03d,255\r", static_cast<int>(dst) + 1);
        return SendText(text);
    }
    return false;
}
