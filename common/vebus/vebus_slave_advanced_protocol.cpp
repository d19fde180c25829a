/*
 * Answers a bus controller as a slave and adds an SC mode to CVebusSlaveProtocol. Received bodies
 * go first to HandleScMessage; what it does not claim goes on to the base class, apart from an
 * on-poll in SC mode, which is answered here. A setup message switches the mode on and stores the
 * router's size, which later combo packets and crosspoint requests depend on; an off-poll to this
 * address switches it off. Combo packets become takes through ScApply, and crosspoint requests are
 * answered from RouteTable.
 */
#include "common/vebus/vebus_slave_advanced_protocol.h"

#include "common/base/trace.h"
#include "common/routing/route_table.h"
#include "config/sc_config.h"

#define VS_TRACE(...) SC_TRACE(TRACE_VEBUS_SLAVE, __VA_ARGS__)

namespace {

// High byte first: 0x01 0x20 gives 288.
inline int Word(const BYTE* p)
{
    return (p[0] << 8) | p[1];
}

}  // namespace

CVebusSlaveAdvancedProtocol::CVebusSlaveAdvancedProtocol()
    : m_scMode(false),
      m_scModeLargeRouter(false),
      m_scOutputs(64),
      m_scInputs(64),
      m_scMonitorInput(-1),
      m_scMonitorOutput(-1)
{
}

void CVebusSlaveAdvancedProtocol::Init(IStreamPortIO* port, CProtocolManager* pPm)
{
    // Starting again on a port forgets an earlier setup, so combo packets get a NAK until a new
    // setup message arrives.
    m_scMode = false;
    m_scModeLargeRouter = false;
    m_scOutputs = m_scInputs = 64;
    m_scMonitorInput = m_scMonitorOutput = -1;
    CVebusSlaveProtocol::Init(port, pPm);
}

bool CVebusSlaveAdvancedProtocol::StartOnPort(IPortIO* port, const char* portName, SPortSettings* s,
                                              const SProtocolSetup& setup)
{
    if (port->getStream() == nullptr || s == nullptr)
        return false;
    Init(port->getStream(), setup.ProtocolManager);
    SetSrceDestOffsets(s->SourceOffset, s->DestOffset);
    SetControllingProtocol(s->Controlling, s->ControllingLevels);
    SetValidRange(s->ValidDestStart, s->ValidDestEnd, s->ValidLevels);
    SetUpdatesAsTakes(s->AllowUpdatesAsTakes);
    TraceStarted(portName);
    return true;
}

bool CVebusSlaveAdvancedProtocol::AttachConfiguredDevice(SDeviceSettings* d, void*, const SProtocolSetup& setup)
{
    if (d->DeviceType != DEVTYPE_ROUTER)
        return false;
    SetControllingProtocol(true, SC_ALL_LEVELS);
    if (!UseRouterOfDevice(setup.RouterManager, d->DeviceVebus))
        return false;
    SC_TRACE(TRACE_CONFIGURATION, "Device - Router Device %x attached to Vebus Slave Protocol\n", d->DeviceVebus);
    return true;
}

bool CVebusSlaveAdvancedProtocol::SendXptTake(TSrcDest src, TSrcDest dest, TLevel levels)
{
    // In SC mode this and the three sends below return false before the base class sees them; the
    // controller can ask for crosspoints with message 0x46 instead.
    return !m_scMode && CVebusSlaveProtocol::SendXptTake(src, dest, levels);
}

bool CVebusSlaveAdvancedProtocol::SendXptUpdate(TSrcDest src, TSrcDest dest, TLevel levels)
{
    return !m_scMode && CVebusSlaveProtocol::SendXptUpdate(src, dest, levels);
}

bool CVebusSlaveAdvancedProtocol::SendLockTake(TSrcDest dest, TDestLock lockState)
{
    return !m_scMode && CVebusSlaveProtocol::SendLockTake(dest, lockState);
}

bool CVebusSlaveAdvancedProtocol::SendLockUpdate(TSrcDest dest, TDestLock lockState)
{
    return !m_scMode && CVebusSlaveProtocol::SendLockUpdate(dest, lockState);
}

void CVebusSlaveAdvancedProtocol::ProcessResponse(const BYTE* pMsg, int messageLength)
{
    if (pMsg == nullptr || messageLength < 2)
        return;
    if (HandleScMessage(pMsg, messageLength))
        return;
    // The off-poll ends SC mode but is still passed to the base class below. The controller must
    // repeat its setup message before combo packets are accepted again.
    if (ForUs(pMsg) && pMsg[0] == VB_OFF_POLL)
        m_scMode = false;
    if (ForUs(pMsg) && pMsg[0] == VB_ON_POLL) {
        MarkOnline();
        // In SC mode the poll ends here with a general reply of zeros; outside it the base class
        // gets the poll too.
        if (m_scMode) {
            ++m_polls;
            ReplyXpt(VB_GENERAL_REPLY, 0, 0, 0, 0);
            return;
        }
    }
    CVebusSlaveProtocol::ProcessResponse(pMsg, messageLength);
}

// True when the type is one of SC mode's (handled, or ignored for another
// address).
bool CVebusSlaveAdvancedProtocol::HandleScMessage(const BYTE* pMsg, int messageLength)
{
    const BYTE type = pMsg[0];
    switch (type) {
    case 0x21:
    case 0x22:
    case 0x4F:
    case 0x31:
    case 0x33:
    case 0x38:
    case 0x39:
    case 0x42:
    case 0x45:
    case 0x46:
        break;
    default:
        return false;
    }
    if (!ForUs(pMsg))
        return true;
    switch (type) {
    case 0x21:
    case 0x22:
    case 0x4F:
        Reply(RouterSetup(pMsg, messageLength) ? VB_ACK : VB_NAK);
        break;
    case 0x31:
    case 0x33:
        VS_TRACE("VEBUS SLAVE (SC): Router Combo Packet\n");
        // Without a setup message the entry size is not known, so the packet is refused unread.
        if (!m_scMode) {
            Reply(VB_NAK);
            break;
        }
        ProcessScComboPacket(pMsg, messageLength);
        MarkAlive();
        ReplyXpt(VB_GENERAL_REPLY, 0, 0, 0, 0);
        break;
    case 0x38:
        VS_TRACE("VEBUS SLAVE (SC): Timecode Broadcast\n");
        break;
    case 0x39:
        VS_TRACE("VEBUS SLAVE (SC): Timecode Packet\n");
        ReplyXpt(VB_GENERAL_REPLY, 0, 0, 0, 0);
        break;
    case 0x42:
        VS_TRACE("VEBUS SLAVE (SC): NAK Delayed Combo Packet\n");
        Reply(VB_NAK);
        break;
    case 0x45:
        VS_TRACE("VEBUS SLAVE (SC): Educating Router\n");
        ReplyXpt(VB_GENERAL_REPLY, 0, 0, 0, 0);
        break;
    default:  // 0x46
        VS_TRACE("VEBUS SLAVE (SC): Requesting Router XPTs\n");
        // Six bytes are the type, the address and the four data bytes that
        // ProcessScRequestRouterXpts reads, relying on this check.
        if (!m_scMode || messageLength < 6) {
            Reply(VB_NAK);
            break;
        }
        ProcessScRequestRouterXpts(pMsg, messageLength);
        break;
    }
    return true;
}

// Reads the router's size and monitors; a message too short for its fixed
// fields changes nothing (false: NAK).
bool CVebusSlaveAdvancedProtocol::RouterSetup(const BYTE* pMsg, int messageLength)
{
    const BYTE* d = pMsg + 2;
    // Type 0x21 needs one skipped byte plus four one-byte numbers, 5 in all; 0x22 needs 1 + 4 * 2
    // = 9. Type 0x4F has two bytes before its numbers, so it needs 6, or 10 when the second of
    // them is 1 and selects the large layout.
    const int data = messageLength - 2;
    bool large;
    const BYTE* numbers;
    switch (pMsg[0]) {
    case 0x21:
        VS_TRACE("VEBUS SLAVE (SC): Old Router Setup\n");
        large = false;
        numbers = d + 1;
        if (data < 5)
            return false;
        break;
    case 0x22:
        VS_TRACE("VEBUS SLAVE (SC): Large Router Setup\n");
        large = true;
        numbers = d + 1;
        if (data < 9)
            return false;
        break;
    default:  // 0x4F
        VS_TRACE("VEBUS SLAVE (SC): Configurable Router Setup\n");
        if (data < 2)
            return false;
        large = d[1] == 1;
        numbers = d + 2;
        if (data < (large ? 10 : 6))
            return false;
        break;
    }
    if (large) {
        m_scOutputs = Word(numbers);
        m_scInputs = Word(numbers + 2);
        m_scMonitorOutput = Word(numbers + 4);
        m_scMonitorInput = Word(numbers + 6);
    } else {
        m_scOutputs = numbers[0];
        m_scInputs = numbers[1];
        m_scMonitorOutput = numbers[2];
        m_scMonitorInput = numbers[3];
    }
    // This flag also sets the entry size of later combo packets and crosspoint answers, which
    // carry no layout mark of their own.
    m_scModeLargeRouter = large;
    m_scMode = true;
    return true;
}

void CVebusSlaveAdvancedProtocol::ProcessScComboPacket(const BYTE* pMsg, int messageLength)
{
    const bool large = m_scModeLargeRouter;
    const int entry = large ? 4 : 3;
    // Stops at 0xFF in an entry's first byte or when less than a whole entry is left, so a cut-off
    // tail is ignored. Output 255 therefore cannot be named in the small layout.
    for (int i = 2; i + entry <= messageLength && pMsg[i] != 0xFF; i += entry) {
        const BYTE* e = pMsg + i;
        // The first byte of a large entry holds the high bits of both numbers: 0x12 0x05 0x03 0x02
        // is output 2 * 256 + 5 = 517, input 1 * 256 + 3 = 259, level 2.
        if (large)
            ScApply((e[0] & 0x0Fu) * 256u + e[1], (e[0] >> 4) * 256u + e[2], e[3]);
        else
            ScApply(e[0], e[1], e[2]);
    }
}

void CVebusSlaveAdvancedProtocol::ScApply(unsigned output, unsigned input, unsigned levelByte)
{
    // The level byte is a level number: above 15 it names no level.
    if (levelByte > 15)
        return;
    if (static_cast<int>(output) == m_scMonitorOutput || static_cast<int>(output) == m_scMonitorInput)
        return;
    // Numbers count from 0, so a size of 64 admits 0 to 63. The check uses the numbers as
    // received, before they are remapped.
    if (static_cast<int>(output) >= m_scOutputs || static_cast<int>(input) >= m_scInputs)
        return;
    const TLevel mask = static_cast<TLevel>(1u << levelByte);
    const TSrcDest dest = RemapDestOnInput(static_cast<TSrcDest>(output));
    const TSrcDest src = RemapSrceOnInput(static_cast<TSrcDest>(input));
    VS_TRACE("VEBUS SLAVE (SC): XPT: Src %d Dest %d Level %d -> Src %d Dest %d Level %d\n", input + 1, output + 1,
             mask, src + 1, dest + 1, mask);
    ReceiveXptTake(src, dest, mask);
}

void CVebusSlaveAdvancedProtocol::ProcessScRequestRouterXpts(const BYTE* pMsg, int)
{
    const BYTE* d = pMsg + 2;
    // The low byte comes first here: 0x10 0x01 gives 16 + 256 = 272. The upper four bits of d[1]
    // are ignored.
    const unsigned first = d[0] + (d[1] & 0x0Fu) * 256u;
    const bool large = m_scModeLargeRouter;
    // The answer is one data frame: more sources than it holds are cut.
    const unsigned most = large ? kMaxLargeXpts : kMaxSmallXpts;
    const unsigned count = d[2] < most ? d[2] : most;
    const unsigned level = d[3];
    VS_TRACE("VEBUS SLAVE (SC): Request XPTs D%d - D%d\n", first, first + d[2]);
    BYTE data[VB_MAX_DATA];
    int n = 0;
    for (unsigned k = 0; k < count; ++k) {
        const TSrcDest dest = RemapDestOnInput(static_cast<TSrcDest>(first + k));
        TSrcDest src = SRCDEST_NONE;
        // A destination out of range, a level above 15 or a missing table still fills its place
        // with SRCDEST_NONE, so sources can be matched to destinations by position.
        if (dest < SC_MAX_DESTS && level < 16 && RouteTable != nullptr)
            src = RouteTable->GetXPT(dest, static_cast<int>(level));
        if (large)
            data[n++] = static_cast<BYTE>(src >> 8);
        data[n++] = static_cast<BYTE>(src & 0xFF);
    }
    // Sent even when the count was 0, with no data bytes then.
    m_link->SendData(0x46, OwnAddress(), data, n, 0);
}
