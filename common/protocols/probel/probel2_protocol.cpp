/*
 * Turns received bytes into checked messages, acts on them according to the role, and turns
 * outgoing requests into frames. ProcessProtocol() is the receive loop: it feeds FrameByte(),
 * which hands complete messages to ProcessMessage(), and in the controlling role it then calls
 * RunControlling() for refreshes. Sends go through SendFrame() and BuildFrame() to SendProbel2().
 * The waiting and established flags link receiving to refreshing: a good message clears the first,
 * a mapped tally sets the second, and RunControlling() judges a serial link by both.
 */
#include "common/protocols/probel/probel2_protocol.h"

#include <stdio.h>
#include <string.h>

#include "common/base/sc_assert.h"
#include "common/base/trace.h"
#include "common/routing/protocol_manager.h"
#include "config/sc_config.h"

namespace {
const unsigned kLow7 = 0x7F;
const unsigned kMultBits = 0x07;  // each half of the multiplier carries 3 bits
}  // namespace

CProbel2Protocol::CProbel2Protocol()
    : m_port(nullptr),
      m_cmdData{},
      m_cmdIndex(0),
      m_bIsControllingProtocol(false),
      m_etProbel2MessageFramerState(PROBEL_SWP02_IDLE),
      m_nProbel2MessageLength(0),
      m_Dests{},
      m_Sources{},
      m_Levels{},
      m_bRefreshRequired(true),
      m_bWaitingForAck(false),
      m_bConnectionEstablished(false),
      m_hSendMutex(nullptr)
{
    ProtocolType = PROTOCOL_PROBEL_SWP02;
    ProtocolName = "PROBEL2";
    ProtocolCanOwnDevices = true;
}

void CProbel2Protocol::InitResources()
{
    CAdvancedProtocol::InitResources();
    m_hSendMutex = CPlatformServices::MutexAllocate(&m_SendMutex);
}

void CProbel2Protocol::Init(IStreamPortIO* port)
{
    m_port = port;
    m_cmdIndex = 0;
    m_nProbel2MessageLength = 0;
    m_etProbel2MessageFramerState = PROBEL_SWP02_IDLE;
    // The role is copied here once and later tests use the copy, so a change of the option takes
    // effect only at the next Init().
    m_bIsControllingProtocol = IsControllingProtocol(0);
    m_bRefreshRequired = true;
    m_bWaitingForAck = false;
    m_bConnectionEstablished = false;
}

bool CProbel2Protocol::StartOnPort(IPortIO* port, const char* portName, SPortSettings* s,
                                   const SProtocolSetup& setup)
{
    // Both checks come before anything is changed, so a refused port leaves the object as it was.
    if (port->getStream() == nullptr || s == nullptr)
        return false;
    CAdvancedProtocol::Init(setup.ProtocolManager);
    ApplyPortOptions(s);
    Init(port->getStream());
    TraceStarted(portName);
    return true;
}

bool CProbel2Protocol::AttachConfiguredDevice(SDeviceSettings* d, void*, const SProtocolSetup& setup)
{
    if (d->DeviceType != DEVTYPE_ROUTER || !IsControllingRole())
        return false;
    // The device is accepted only if its router can be taken into use; otherwise the caller gets
    // false and nothing is traced.
    if (!UseRouterOfDevice(setup.RouterManager, d->DeviceVebus))
        return false;
    SC_TRACE(TRACE_CONFIGURATION, "Device - Router Device %x attached to Probel SW-P-02 Protocol\n", d->DeviceVebus);
    return true;
}

// ------------------------------------------------------------------ codec

int CProbel2Protocol::GetMessageDataLength(int type)
{
    switch (type) {
    case PROBEL_SWP02_GET_XPT:
        return 3;
    case PROBEL_SWP02_SET_XPT:
    case PROBEL_SWP02_GET_REPLY:
    case PROBEL_SWP02_SET_REPLY:
        return 4;
    default:
        return 0;
    }
}

// The result is cut to 7 bits, so a checksum can never equal the start byte FF. An interrogate of
// destination 5 has bytes 1, 0, 5: the sum is 6, 256 - 6 = 250, and 250 & 7F gives 122. Null data
// counts as a sum of 0.
unsigned char CProbel2Protocol::CalculateTwosComplementChecksum(const unsigned char* data, int length)
{
    unsigned sum = 0;
    for (int i = 0; data != nullptr && i < length; ++i)
        sum += data[i];
    return static_cast<unsigned char>((256u - (sum & 0xFFu)) & kLow7);
}

int CProbel2Protocol::BuildFrame(int type, unsigned dest, unsigned src, unsigned char* out)
{
    const int length = GetMessageDataLength(type);
    if (out == nullptr || length == 0 || dest > kMaxNumber)
        return 0;
    // Only the interrogate has length 3. It has no source byte, so src is neither range-checked
    // nor put into the multiplier.
    const bool hasSource = length == 4;
    if (hasSource && src > kMaxNumber)
        return 0;
    out[0] = kStartByte;
    out[1] = static_cast<unsigned char>(type);
    // The multiplier holds the high bits of both numbers. A connect of destination 300 and source
    // 130 has 300 = 2 * 128 + 44 and 130 = 1 * 128 + 2, so the multiplier is 21 hex and the frame
    // is FF 02 21 2C 02 2F.
    unsigned mult = ((dest >> 7) & kMultBits) << 4;
    if (hasSource)
        mult |= (src >> 7) & kMultBits;
    out[2] = static_cast<unsigned char>(mult);
    out[3] = static_cast<unsigned char>(dest & kLow7);
    if (hasSource)
        out[4] = static_cast<unsigned char>(src & kLow7);
    // The length counts the command but not the start byte, so the checksum lands at index 4 or 5
    // and the sum starts after FF.
    out[1 + length] = CalculateTwosComplementChecksum(out + 1, length);
    return length + 2;
}

// ------------------------------------------------------------------ framer

void CProbel2Protocol::FrameByte(unsigned char c)
{
    // Every byte after the start byte of a built frame is below 80 hex, so FF can only mean a new
    // frame. It is tested before the state, which lets the framer pick up again after a lost byte;
    // the unfinished message is dropped without being counted.
    if (c == kStartByte) {
        m_etProbel2MessageFramerState = PROBEL_SWP02_WAITING_CMD;
        m_cmdIndex = 0;
        return;
    }
    switch (m_etProbel2MessageFramerState) {
    case PROBEL_SWP02_IDLE:
        ++m_strayBytes;
        break;
    case PROBEL_SWP02_WAITING_CMD:
        // The command byte alone decides how many bytes follow. After an unknown command the
        // framer goes idle, so the bytes behind it are also counted as stray until the next FF.
        m_nProbel2MessageLength = GetMessageDataLength(c);
        if (m_nProbel2MessageLength == 0) {
            ++m_strayBytes;
            m_etProbel2MessageFramerState = PROBEL_SWP02_IDLE;
            break;
        }
        m_cmdData[0] = c;
        m_cmdIndex = 1;
        m_etProbel2MessageFramerState = PROBEL_SWP02_WAITING_MSG;
        break;
    case PROBEL_SWP02_WAITING_MSG:
        if (m_cmdIndex >= kBufferSize) {
            m_etProbel2MessageFramerState = PROBEL_SWP02_IDLE;
            break;
        }
        m_cmdData[m_cmdIndex++] = c;
        if (m_cmdIndex >= m_nProbel2MessageLength)
            m_etProbel2MessageFramerState = PROBEL_SWP02_WAITING_CSUM;
        break;
    case PROBEL_SWP02_WAITING_CSUM:
        // The framer goes idle whether or not the checksum matches, so a bad message costs only
        // itself.
        m_etProbel2MessageFramerState = PROBEL_SWP02_IDLE;
        if (c == CalculateTwosComplementChecksum(m_cmdData, m_cmdIndex)) {
            ++m_messages;
            // Any message with a good checksum shows that the other end is alive, so it ends the
            // wait, not just a tally.
            m_bWaitingForAck = false;
            ProcessMessage(m_cmdData, m_cmdIndex);
        } else {
            ++m_badChecksums;
        }
        break;
    }
}

bool CProbel2Protocol::CardDetailLine(int n, char* out, int max)
{
    // There is a single detail line, number 0; false for any other number tells the caller there
    // is no more.
    if (n != 0 || out == nullptr || max < 1)
        return false;
    snprintf(out, static_cast<size_t>(max), "messages %u, bad checksums %u, bytes outside messages %u",
             m_messages.load(), m_badChecksums.load(), m_strayBytes.load());
    return true;
}

void CProbel2Protocol::ProcessMessage(const unsigned char* data, int length)
{
    // The length test protects the reads below: data[2] needs 3 bytes, and data[3] is read only
    // when there are 4.
    if (data == nullptr || length < 3 || GetMessageDataLength(data[0]) != length)
        return;
    const int type = data[0];
    // Reverses the packing of BuildFrame(): multiplier 21 hex with low bytes 44 and 2 gives
    // destination 44 + 128 * 2 = 300 and source 2 + 128 * 1 = 130.
    const TSrcDest dest = static_cast<TSrcDest>((data[2] & kLow7) + 128u * ((data[1] >> 4) & kMultBits));
    const TSrcDest src =
        length == 4 ? static_cast<TSrcDest>((data[3] & kLow7) + 128u * (data[1] & kMultBits)) : TSrcDest(0);

    if (!m_bIsControllingProtocol) {
        // Numbers are used as they come, without port offsets.
        const TLevel levels = GetValidLevels();
        if (type == PROBEL_SWP02_SET_XPT)
            ReceiveXptTake(src, dest, levels);
        else if (type == PROBEL_SWP02_GET_XPT)
            ReceiveXptInterrogate(dest, levels);
        return;
    }

    if (type != PROBEL_SWP02_SET_REPLY && type != PROBEL_SWP02_GET_REPLY)
        return;
    // The router's numbers are mapped back to system numbers before use. A message that maps to no
    // route is dropped, and of several routes only the first is passed on.
    const int n = RemapOnInput(src, dest, RouterValidLevels(), m_Sources, m_Dests, m_Levels);
    if (n < 1)
        return;
    if (type == PROBEL_SWP02_SET_REPLY) {
        ReceiveXptUpdate(m_Sources[0], m_Dests[0], m_Levels[0]);
    } else {
        // Only a tally marks the link as established, because it answers an interrogate sent from
        // here. A connected message updates the route but leaves the link state alone.
        m_bConnectionEstablished = true;
        ReceiveXptAck(m_Sources[0], m_Dests[0], m_Levels[0]);
    }
}

// A router speaks router levels: with a level shift the valid (system)
// levels are moved into its numbering, so that the base moves them back.
TLevel CProbel2Protocol::RouterValidLevels()
{
    const TLevel valid = GetValidLevels();
    TLevel out = 0;
    for (unsigned i = 0; i < SC_MAX_LEVELS; ++i) {
        if (!HasLevel(valid, i))
            continue;
        // A level that the shift moves outside the router's numbering comes back negative and is
        // left out of the mask.
        const int r = RouterLevel(i);
        if (r >= 0)
            out = static_cast<TLevel>(out | (1u << r));
    }
    return out;
}

// ------------------------------------------------------------------ sends

bool CProbel2Protocol::SendProbel2(unsigned char* data, int length)
{
    if (m_port == nullptr)
        return false;
    if (length == -1)
        length = data != nullptr ? static_cast<int>(strlen(reinterpret_cast<const char*>(data))) : 0;
    // The lock exists only after InitResources(); before that, frames are sent without it.
    if (m_hSendMutex != nullptr)
        CPlatformServices::MutexLock(m_hSendMutex);
    // The result is kept until the lock is released, so a failed send cannot leave the lock held.
    const bool ok = SendToPeer(m_port, data, length);
    if (m_hSendMutex != nullptr)
        CPlatformServices::MutexUnlock(m_hSendMutex);
    return ok;
}

bool CProbel2Protocol::SendFrame(int type, unsigned dest, unsigned src)
{
    unsigned char frame[kMaxFrame];
    const int n = BuildFrame(type, dest, src, frame);
    if (n == 0)
        return false;
    return SendProbel2(frame, n);
}

bool CProbel2Protocol::SendXptTake(TSrcDest src, TSrcDest dest, TLevel levels)
{
    if (!m_bIsControllingProtocol || levels == 0)
        return false;
    TInput inputs[ADV_REMAP_MAX_ROUTES];
    TOutput outputs[ADV_REMAP_MAX_ROUTES];
    TLevel routerLevels[ADV_REMAP_MAX_ROUTES];
    // Less than one mapped route means the router map has no place for this take, and nothing is
    // sent.
    if (RemapOnOutput(src, dest, levels, inputs, outputs, routerLevels) < 1)
        return false;
    // One connect carries one route: a map that splits the take over several
    // router routes is served by its first.
    return SendFrame(PROBEL_SWP02_SET_XPT, outputs[0], inputs[0]);
}

bool CProbel2Protocol::SendXptUpdate(TSrcDest src, TSrcDest dest, TLevel)
{
    if (m_bIsControllingProtocol)
        return false;
    return SendFrame(PROBEL_SWP02_SET_REPLY, dest, src);
}

bool CProbel2Protocol::SendXptAcknowledge(TSrcDest src, TSrcDest dest, TLevel)
{
    if (m_bIsControllingProtocol)
        return false;
    return SendFrame(PROBEL_SWP02_GET_REPLY, dest, src);
}

bool CProbel2Protocol::SendXptInterrogate(TSrcDest dest, TLevel level)
{
    if (!m_bIsControllingProtocol)
        return false;
    TOutput outputs[ADV_REMAP_MAX_ROUTES];
    TLevel routerLevels[ADV_REMAP_MAX_ROUTES];
    if (RemapOnOutput(dest, level, outputs, routerLevels) < 1)
        return false;
    // The source argument is a filler, since an interrogate carries none.
    return SendFrame(PROBEL_SWP02_GET_XPT, outputs[0], 0);
}

bool CProbel2Protocol::SendLockTake(TSrcDest, TDestLock)
{
    return true;
}

bool CProbel2Protocol::SendLockUpdate(TSrcDest, TDestLock)
{
    return true;
}

bool CProbel2Protocol::SendSalvoRequest(int)
{
    return true;
}

// ------------------------------------------------------------------ refresh

void CProbel2Protocol::ProcessRefresh(bool allRoutes)
{
    if (!m_bIsControllingProtocol)
        return;
    const TLevel levels = GetValidLevels();
    if (allRoutes) {
        if (levels == 0)
            return;
        // The last destination is included in the range, and the second limit keeps the loop
        // inside the system's 64 destinations whatever the range says.
        const TSrcDest last = GetSystemValidDestEnd();
        for (unsigned d = GetFirstValidDestStart(); d <= last && d < SC_MAX_DESTS; ++d)
            SendXptInterrogate(static_cast<TSrcDest>(d), levels);
        return;
    }
    // The refresh position moves on with every call, so repeated single refreshes step through the
    // destinations instead of asking for all of them at once.
    const TSrcDest dest = IncrementRefreshCurrent();
    if (dest < SC_MAX_DESTS && levels != 0)
        SendXptInterrogate(dest, levels);
}

bool CProbel2Protocol::IsSerialLink() const
{
    const ePortInterfaceType t = m_port->GetInterfaceType();
    return t == PORT_TYPE_SERIAL || t == PORT_TYPE_VEBUS;
}

// One pass of the controlling role's periodic work.
void CProbel2Protocol::RunControlling(PlatformTime& lastRefresh, bool& refreshed, PlatformTime& lastProbe,
                                      bool freshConnection)
{
    const PlatformTime now = CPlatformServices::GetTimeNow();
    const int period = GetPeriodicRefreshTime();
    const bool periodic = UsePeriodicRefresh() && period > 0;
    // Until a first refresh has been made, one is due regardless of the time elapsed.
    const bool due = periodic && (!refreshed || CPlatformServices::GetDifferenceMs(now, lastRefresh) >= period);

    // A stream connection reports for itself whether a peer is there, so the answer tracking
    // further down is needed only for serial links.
    if (!IsSerialLink()) {
        if (!m_port->IsConnected())
            return;
        if (RefreshOnNewConnection() && freshConnection) {
            // A full refresh also restarts the period, so a periodic one does not follow straight
            // after it.
            ProcessRefresh(true);
            lastRefresh = now;
            refreshed = true;
        } else if (due) {
            ProcessRefresh(false);
            lastRefresh = now;
            refreshed = true;
        }
        return;
    }

    // A serial link's other end may be absent: it counts as there once the
    // router has answered an interrogate, and as lost when a periodic
    // interrogate stays unanswered for a whole period.
    if (m_bConnectionEstablished) {
        // The first pass after the link comes up refreshes everything if the option asks for it,
        // and starts the period in either case.
        if (m_bRefreshRequired) {
            m_bRefreshRequired = false;
            if (RefreshOnNewConnection())
                ProcessRefresh(true);
            lastRefresh = now;
            refreshed = true;
            return;
        }
        if (due) {
            lastRefresh = now;
            refreshed = true;
            // With a period of 5000 ms, an interrogate sent at 5000 sets the waiting flag. If no
            // good message has cleared it by 10000, the link counts as lost, and the refresh flag
            // is raised again so that the next tally brings another full refresh.
            if (m_bWaitingForAck) {
                m_bConnectionEstablished = false;
                m_bWaitingForAck = false;
                m_bRefreshRequired = true;
            } else {
                m_bWaitingForAck = true;
                ProcessRefresh(false);
            }
        }
        return;
    }
    // While the link is down, one destination is interrogated per interval; the first tally that
    // maps to a route ends the probing.
    if (CPlatformServices::GetDifferenceMs(now, lastProbe) > kProbeIntervalMs) {
        lastProbe = now;
        ProcessRefresh(false);
    }
}

void CProbel2Protocol::ProcessProtocol()
{
    if (m_port == nullptr) {
        // Without a port there is nothing to wait on, so the thread sleeps in short steps and
        // still notices a stop within about 10 ms.
        while (ProtocolThreadAlive())
            CPlatformServices::ThreadSleepMs(10);
        return;
    }
    m_port->ResetReceive();
    SendFor(0);  // nothing of this thread's last configuration: whichever connection is open
    // The first periodic refresh falls due at once, as does the first probe
    // of a serial link.
    bool refreshed = false;
    PlatformTime lastRefresh = CPlatformServices::GetTimeNow();
    // Setting the last probe 1000 ms back makes the difference exceed 999 on the first pass.
    PlatformTime lastProbe = lastRefresh - static_cast<PlatformTime>(kProbeIntervalMs + 1);
    while (ProtocolThreadAlive()) {
        // What has arrived, framed byte by byte as one byte at a time would
        // be; the wait ends early for data, a connection or a stop.
        unsigned char chunk[kBufferSize];
        const int wait = IStreamPortIO::WaitForJobMs(NextRefreshDueMs(lastRefresh, refreshed, lastProbe));
        const int n = m_port->ReceiveOrWake(chunk, static_cast<int>(sizeof chunk), wait);
        // What these bytes ask is answered on the connection they came from.
        SendFor(m_port->LastReceiveConnection());
        // A new connection starts with an empty frame: a departed peer's
        // half frame must not take the newcomer's first bytes.
        const bool fresh = m_port->HasNewConnection();
        if (fresh)
            m_etProbel2MessageFramerState = PROBEL_SWP02_IDLE;
        for (int i = 0; i < n; ++i)
            FrameByte(chunk[i]);
        // This runs after the received bytes are framed, so a reply in this chunk clears the
        // waiting flag before the link can be judged lost.
        if (m_bIsControllingProtocol)
            RunControlling(lastRefresh, refreshed, lastProbe, fresh);
    }
}

int CProbel2Protocol::NextRefreshDueMs(PlatformTime lastRefresh, bool refreshed, PlatformTime lastProbe)
{
    if (!m_bIsControllingProtocol)
        return -1;
    const PlatformTime now = CPlatformServices::GetTimeNow();
    int due = -1;
    if (IsSerialLink()) {
        // The full refresh owed to a newly established link must not wait for the period.
        if (m_bConnectionEstablished && m_bRefreshRequired)
            return 0;
        if (!m_bConnectionEstablished) {
            // The next probe: once more than kProbeIntervalMs have passed.
            const int left = kProbeIntervalMs + 1 - CPlatformServices::GetDifferenceMs(now, lastProbe);
            due = left < 0 ? 0 : left;
        }
    }
    const int period = GetPeriodicRefreshTime();
    if (UsePeriodicRefresh() && period > 0) {
        int left = refreshed ? period - CPlatformServices::GetDifferenceMs(now, lastRefresh) : 0;
        if (left < 0)
            left = 0;
        // The earlier deadline wins: with 600 ms to the next probe and 250 ms to the next refresh,
        // the result is 250.
        if (due < 0 || left < due)
            due = left;
    }
    return due;
}

void CProbel2Protocol::ProcessShutdown()
{
    // The base's shutdown comes first, so that the woken thread tests ProtocolThreadAlive() after
    // it. In the controlled role no refresh deadline would end the wait.
    CAdvancedProtocol::ProcessShutdown();
    if (m_port != nullptr)
        m_port->Wake();
}
