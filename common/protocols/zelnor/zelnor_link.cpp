#include "common/protocols/zelnor/zelnor_link.h"

#include <stdio.h>
#include <string.h>

#include "common/routing/device_manager.h"
#include "common/routing/protocol_manager.h"

CZelnorLink::CZelnorLink()
    : m_port(nullptr), m_bRefreshRequired(false), m_bAckReceived(false), m_pProtocolManager(nullptr), m_read{}
{
}

void CZelnorLink::BindLink(IStreamPortIO* port, CProtocolManager* pPm)
{
    m_port = port;
    m_line.Reset();
    m_bRefreshRequired = true;
    m_bAckReceived = false;
    m_pProtocolManager = pPm;
}

bool CZelnorLink::IsSerialPort()
{
    return m_port != nullptr && m_port->GetInterfaceType() == PORT_TYPE_SERIAL;
}

void CZelnorLink::RunLink(bool firstJobsAtOnce)
{
    if (m_port == nullptr) {
        while (ProtocolThreadAlive())
            CPlatformServices::ThreadSleepMs(10);
        return;
    }

    PlatformTime lastRefresh = CPlatformServices::GetTimeNow();
    PlatformTime lastPoll = lastRefresh;
    bool refreshDue = firstJobsAtOnce;
    bool pollDue = firstJobsAtOnce;

    m_port->ResetReceive();
    SendFor(0);  // nothing of this thread's last configuration: whichever connection is open
    OnLinkStart();

    // The first pass gives the peer one receive slice to answer the start
    // (its presence request) before the jobs due at once go out.
    bool firstPass = true;
    while (ProtocolThreadAlive()) {
        // What has arrived, up to 16 KiB, in one call; framed byte by byte
        // as one byte at a time would be. The wait ends early for data, a
        // connection adopted or lost, or a stop; every line of the read is
        // handled whole, also when a stop came with it.
        const int wait = firstPass ? kReceiveTimeoutMs
                                   : IStreamPortIO::WaitForJobMs(NextJobDueMs(lastRefresh, refreshDue, lastPoll, pollDue));
        firstPass = false;
        const int n = m_port->ReceiveOrWake(m_read, static_cast<int>(sizeof m_read), wait);
        // What these bytes ask is answered on the connection they came from.
        SendFor(m_port->LastReceiveConnection());
        // A new connection starts a new line: the half line a departed peer
        // left must not be glued onto the newcomer's first one.
        const bool fresh = m_port->HasNewConnection();
        if (fresh)
            m_line.Reset();
        {
            // Each peer hears of the read's changes in one write.
            CSendBatch batch(this);
            for (int i = 0; i < n; ++i)
                ReceiveByte(m_read[i]);
        }

        if (RefreshOnNewConnection()) {
            if (fresh) {
                ProcessRefresh(true);
            } else if (IsSerialPort() && m_bRefreshRequired) {
                m_bRefreshRequired = false;
                ProcessRefresh(true);
            }
        }

        if (UsePeriodicRefresh()) {
            const PlatformTime now = CPlatformServices::GetTimeNow();
            if (refreshDue || CPlatformServices::GetDifferenceMs(now, lastRefresh) >= GetPeriodicRefreshTime()) {
                ProcessRefresh(false);
                lastRefresh = now;
                refreshDue = false;
            }
        }

        if (UsePeriodicPoll()) {
            const PlatformTime now = CPlatformServices::GetTimeNow();
            if (pollDue || CPlatformServices::GetDifferenceMs(now, lastPoll) >= GetPeriodicPollTime()) {
                CDeviceManager* dm = m_pProtocolManager != nullptr ? m_pProtocolManager->GetDeviceManager() : nullptr;
                if (dm != nullptr && CDeviceManager::IsUsableId(GetAttachedDeviceId()))
                    dm->SetDeviceStatus(GetAttachedDeviceId(), m_bAckReceived ? DEVICESTAT_ONLINE : DEVICESTAT_OFFLINE,
                                        this);
                OnPollDue();
                lastPoll = now;
                pollDue = false;
                m_bAckReceived = false;
            }
        }
    }
}

int CZelnorLink::NextJobDueMs(PlatformTime lastRefresh, bool refreshDue, PlatformTime lastPoll, bool pollDue)
{
    if (RefreshOnNewConnection() && IsSerialPort() && m_bRefreshRequired)
        return 0;
    const PlatformTime now = CPlatformServices::GetTimeNow();
    int due = -1;
    auto consider = [&](bool at, PlatformTime last, int period) {
        int left = at ? 0 : period - CPlatformServices::GetDifferenceMs(now, last);
        if (left < 0)
            left = 0;
        if (due < 0 || left < due)
            due = left;
    };
    if (UsePeriodicRefresh())
        consider(refreshDue, lastRefresh, GetPeriodicRefreshTime());
    if (UsePeriodicPoll())
        consider(pollDue, lastPoll, GetPeriodicPollTime());
    return due;
}

void CZelnorLink::ProcessShutdown()
{
    CAdvancedProtocol::ProcessShutdown();
    if (m_port != nullptr)
        m_port->Wake();
}

void CZelnorLink::ProcessRefresh(bool allRoutes)
{
    const TLevel valid = GetValidLevels();
    if (valid == 0)
        return;
    if (allRoutes) {
        const TSrcDest end = GetSystemValidDestEnd();
        for (unsigned dest = GetFirstValidDestStart(); dest <= end && dest < SC_MAX_DESTS; ++dest)
            for (unsigned i = 0; i < SC_MAX_LEVELS; ++i)
                if (HasLevel(valid, i))
                    SendXptInterrogate(static_cast<TSrcDest>(dest), LevelBit(i));
        return;
    }
    const TSrcDest dest = IncrementRefreshCurrent();
    if (dest >= SC_MAX_DESTS)
        return;
    for (unsigned i = 0; i < SC_MAX_LEVELS; ++i)
        if (HasLevel(valid, i))
            SendXptInterrogate(dest, LevelBit(i));
}

void CZelnorLink::ReceiveByte(unsigned char c)
{
    int length = 0;
    if (!m_line.Add(c, &length))
        return;
    ++m_lines;
    if (length == 0) {
        ++m_overlong;
        SendNAK();  // longer than the buffer: refused whole, never acted on in part
    } else {
        ProcessMessage(m_line.Data(), length);
    }
}

void CZelnorLink::ProcessMessage(unsigned char* data, int length)
{
    CZelnorInterpreter zi;
    TZelnorMessage msg;
    memset(&msg, 0, sizeof msg);
    if (data != nullptr && zi.Decode(&msg, data, length)) {
        ProcessMessage(&msg);
    } else {
        ++m_undecoded;
        SendNAK();
    }
}

bool CZelnorLink::CardDetailLine(int n, char* out, int max)
{
    if (n != 0 || out == nullptr || max < 1)
        return false;
    snprintf(out, static_cast<size_t>(max), "lines %u, answered .E %u (%u not understood, %u over %d characters)",
             m_lines.load(), m_refused.load(), m_undecoded.load(), m_overlong.load(), CZelnorLineAssembler::kMax);
    return true;
}

bool CZelnorLink::SendZelnor(unsigned char* data, int length)
{
    if (m_port == nullptr || data == nullptr)
        return false;
    if (length == -1)
        length = static_cast<int>(strlen(reinterpret_cast<const char*>(data)));
    if (length < 0)
        return false;
    return SendToPeer(m_port, data, length);
}

bool CZelnorLink::SendACK()
{
    return SendText(".A\r");
}

bool CZelnorLink::SendNAK()
{
    ++m_refused;
    return SendText(".E\r");
}

bool CZelnorLink::SendMessage(TZelnorMessage* pMsg)
{
    unsigned char buf[kEncodeBuf];
    CZelnorInterpreter zi;
    const int n = zi.Encode(buf, sizeof buf, pMsg);
    if (n <= 0)
        return false;
    return SendZelnor(buf, n);
}

bool CZelnorLink::SendRoute(etZelnorMessageType type, TSrcDest src, TSrcDest dest, TLevel levels)
{
    TZelnorMessage msg;
    memset(&msg, 0, sizeof msg);
    msg.MessageType = type;
    msg.Arguments.Route.Source = src;
    msg.Arguments.Route.Destination = dest;
    msg.Arguments.Route.Levels = levels;
    return SendMessage(&msg);
}

bool CZelnorLink::SendFireSalvo(int salvoIdx)
{
    TZelnorMessage msg;
    memset(&msg, 0, sizeof msg);
    msg.MessageType = ZELNOR_FIRE_SALVO;
    msg.Arguments.qid = salvoIdx + 1;
    return SendMessage(&msg);
}
