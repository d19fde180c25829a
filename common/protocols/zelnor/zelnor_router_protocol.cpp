/*
 * Drives a router as its master: system takes, interrogates and locks go out as Zelnor messages,
 * and the router's reports come back as system updates. A start method calls Init first, which
 * resets the options, and then sets controlling levels, refresh, poll or map. Outgoing calls run
 * through a remap step that fills parallel arrays and then send the entries. Received messages
 * enter ProcessMessage, are remapped the other way and end in ReceiveXptUpdate or
 * ReceiveLockUpdate. The monitor outputs learned in ProcessTextCommand feed back into the
 * remapping of takes through IsMonitorOutput.
 */
#include "common/protocols/zelnor/zelnor_router_protocol.h"

#include <string.h>

#include "common/routing/device_manager.h"
#include "common/routing/protocol_manager.h"
#include "common/base/sc_assert.h"
#include "common/base/trace.h"
#include "config/sc_config.h"

namespace {

const char kMonitorCommand[] = "OPMONVALS";

// Adds (a, b) on one level: into entry 0 when the pair is entry 0's,
// otherwise as a new entry while there is room.
void AddTallied(uint16_t* as, uint16_t* bs, TLevel* levels, int* pCount, uint16_t a, uint16_t b, unsigned level)
{
    // Pairs P, P, Q on levels 0, 1 and 2 give two entries, but P, Q, Q give three, since the
    // second Q is compared with P alone.
    if (*pCount > 0 && as[0] == a && bs[0] == b) {
        levels[0] = static_cast<TLevel>(levels[0] | LevelBit(level));
        return;
    }
    if (*pCount >= ADV_REMAP_MAX_ROUTES)
        return;
    as[*pCount] = a;
    bs[*pCount] = b;
    levels[*pCount] = LevelBit(level);
    ++*pCount;
}

// A monitor argument: 1 to 5 decimal digits up to the next comma or the end.
bool MonitorArgument(const char* p, int* pValue)
{
    int v = 0;
    int digits = 0;
    for (; *p != '\0' && *p != ','; ++p) {
        // The digit count is tested before the value grows, so v cannot overflow an int. On
        // failure *pValue keeps its old value.
        if (*p < '0' || *p > '9' || ++digits > ZELNOR_MAX_NUMBER_DIGITS)
            return false;
        v = v * 10 + (*p - '0');
    }
    if (digits == 0)
        return false;
    *pValue = v;
    return true;
}

}  // namespace

CZelnorRouterProtocol::CZelnorRouterProtocol()
    : m_bInitd(false),
      m_lockStorage(),
      m_lock(nullptr),
      LockLevel(SC_ALL_LEVELS),
      m_mTakes{},
      m_mUpdates{},
      m_nVideoMonitorOutput(kMonitorUnknown),
      m_nAudioMonitorOutput(kMonitorUnknown),
      m_bMonFetched(false)
{
    ProtocolType = PROTOCOL_ZELNOR_ROUTER;
    ProtocolName = "ZELNOR_ROUTER";
    ProtocolCanOwnDevices = true;
}

void CZelnorRouterProtocol::InitResources()
{
    FATAL_ASSERT(!m_bInitd);
    m_lock = CPlatformServices::MutexAllocate(&m_lockStorage);
    CPlatformServices::MutexLock(m_lock);
    CProtocol::InitResources();
    m_bInitd = true;
    CPlatformServices::MutexUnlock(m_lock);
}

void CZelnorRouterProtocol::Init(IStreamPortIO* port, CProtocolManager* pPm)
{
    BindLink(port, pPm);
    LockLevel = SC_ALL_LEVELS;
    // Clears controlling levels, refresh, poll, offsets and router map through ResetOptions, so
    // anything a caller set before this point is lost.
    CAdvancedProtocol::Init(pPm);
    m_nVideoMonitorOutput.store(kMonitorUnknown);
    m_nAudioMonitorOutput.store(kMonitorUnknown);
    m_bMonFetched = false;
}

bool CZelnorRouterProtocol::StartAsLocalRouter(IPortIO* port, const SProtocolSetup& setup, CRouterMap* pMap)
{
    if (port->getStream() == nullptr)
        return false;
    Init(port->getStream(), setup.ProtocolManager);
    SetControllingProtocol(true, SC_ALL_LEVELS);
    SetRouterMap(pMap);
    SetRefreshOnNewConnection(true);
    return true;
}

// Sets no map: until AttachConfiguredDevice finds one, the inherited remap calls work by the
// offsets, which Init has put back to 0.
bool CZelnorRouterProtocol::StartOnPort(IPortIO* port, const char* portName, SPortSettings* s,
                                        const SProtocolSetup& setup)
{
    if (port->getStream() == nullptr || s == nullptr)
        return false;
    Init(port->getStream(), setup.ProtocolManager);
    SetControllingProtocol(true, SC_ALL_LEVELS);
    SetPeriodicRefresh(s->PeriodicRefresh, s->PeriodicRefreshTimeMs);
    SetPeriodicPoll(s->PeriodicPoll, s->PeriodicPollTimeMs);
    SetRefreshOnNewConnection(s->RefreshRoutesOnNewConnection);
    TraceStarted(portName);
    return true;
}

// Other device types are refused before any state changes. The map is looked up by the same id the
// device is attached with, and the result is true only once that map is in use.
bool CZelnorRouterProtocol::AttachConfiguredDevice(SDeviceSettings* d, void*, const SProtocolSetup& setup)
{
    if (d->DeviceType != DEVTYPE_ROUTER)
        return false;
    AttachDevice(d->DeviceVebus);
    SetControllingProtocol(true, SC_ALL_LEVELS);
    if (!UseRouterOfDevice(setup.RouterManager, d->DeviceVebus))
        return false;
    SC_TRACE(TRACE_CONFIGURATION, "Device - Router Device %x attached to Zelnor Router Control Protocol\n",
             d->DeviceVebus);
    return true;
}

// ------------------------------------------------------------ protocol thread

// Each periodic job first falls due one period after the start.
void CZelnorRouterProtocol::ProcessProtocol()
{
    RunLink(false);
}

void CZelnorRouterProtocol::OnLinkStart()
{
    // Cleared before the request goes out, so the flag turns true again only when
    // ProcessTextCommand accepts a reply.
    m_bMonFetched = false;
    SendText(".P\r");
}

void CZelnorRouterProtocol::OnPollDue()
{
    SendText(".#01\r");
}

// ------------------------------------------------------------ received messages

void CZelnorRouterProtocol::ProcessMessage(TZelnorMessage* pMsg)
{
    if (pMsg == nullptr)
        return;
    const TZelnorRoute& r = pMsg->Arguments.Route;
    TSrcDest sources[ADV_REMAP_MAX_ROUTES];
    TSrcDest dests[ADV_REMAP_MAX_ROUTES];
    TLevel levels[ADV_REMAP_MAX_ROUTES];

    switch (pMsg->MessageType) {
    case ZELNOR_NUM_CMD:
        if (pMsg->Arguments.NCmd.CommandNumber == 1)
            SendACK();  // the router polls us
        else
            SendNAK();
        break;

    case ZELNOR_GENERAL_ACK:
        m_bAckReceived = true;
        break;

    case ZELNOR_GENERAL_NAK:
        break;

    case ZELNOR_ROUTE_ACK: {
        // Only this port's interrogates are answered with route acknowledges.
        if (!RefreshOnNewConnection() && !UsePeriodicRefresh())
            break;
        // Without a map the port's numbers pass unfiltered: only system
        // routes go on.
        const int n = RemapOnInput(r.Source, r.Destination, r.Levels, sources, dests, levels);
        // With a map RemapOnInput has already applied these limits, so the test matters when there
        // is none: then it may return any number up to 65534.
        for (int k = 0; k < n; ++k)
            if (dests[k] < SC_MAX_DESTS && (sources[k] < SC_MAX_SOURCES || sources[k] == SRCDEST_IDLE))
                ReceiveXptUpdate(sources[k], dests[k], levels[k]);
        break;
    }

    case ZELNOR_ROUTE_UPDATE: {
        // No range test follows as in the acknowledge case, because RemapOnInputWithTally applies
        // the system limits itself, with or without a map.
        const int n = RemapOnInputWithTally(r.Source, r.Destination, r.Levels, sources, dests, levels);
        for (int k = 0; k < n; ++k)
            ReceiveXptUpdate(sources[k], dests[k], levels[k]);
        break;
    }

    case ZELNOR_MULTI_ROUTE_UPDATE: {
        CZelnorInterpreter zi;
        // A zero field in the first entry means an empty list. ProcessMultipleRouteUpdate finds
        // the end of a longer list in m_mTakes by the same zero test.
        if (zi.DecodeMultipleTakesCommand(m_mTakes, kMaxMTakes, pMsg->MessageBuffer, pMsg->MessageLength) &&
            m_mTakes[0].Levels != 0 && m_mTakes[0].Destination != 0 && m_mTakes[0].Source != 0)
            ProcessMultipleRouteUpdate(m_mTakes);
        break;
    }

    case ZELNOR_DEST_LOCK: {
        const auto& lk = pMsg->Arguments.Lock;
        // The wire number is 1-based and may exceed any router output: it
        // must not wrap round into a valid one.
        if (lk.LockCommandType != ZELNOR_LOCKARG_ACK || LockLevel == 0 || lk.LockNumber1 < 1 ||
            lk.LockNumber1 - 1 >= static_cast<int>(OUTPUT_NONE))
            break;
        // The range test above makes the cast exact; 65537 would otherwise become 65536 and be
        // stored as output 0. No level is read from the message, so LockLevel decides on which
        // levels the output is looked up.
        const int n = RemapOnInput(static_cast<TOutput>(lk.LockNumber1 - 1), LockLevel, dests, levels);
        // The second number is 255 for locked; anything else counts as unlocked. SendLockOutputs
        // writes the same coding, 255 or 0.
        if (n > 0)
            ReceiveLockUpdate(dests[0], lk.LockNumber2 == 255 ? LOCK_ENABLED : LOCK_DISABLED);
        break;
    }

    case ZELNOR_TEXTCMD:
        ProcessTextCommand(pMsg);
        break;

    case ZELNOR_START_PRESENSE:
        m_bRefreshRequired = true;
        break;

    default:
        // Takes, interrogates, names, salvos and anything else: a router
        // does not control the controller.
        SendNAK();
        break;
    }
}

// Changes nothing until the whole report passes: exact command word, two arguments, both plain
// numbers, and at least one of them in range.
void CZelnorRouterProtocol::ProcessTextCommand(TZelnorMessage* pMsg)
{
    const auto& t = pMsg->Arguments.Text;
    // sizeof counts the closing null, so nine letters give 9. The length test runs first and keeps
    // memcmp within the command word.
    const int wordLen = static_cast<int>(sizeof kMonitorCommand) - 1;
    // The whole command word: an empty or partial word names no command.
    if (t.CommandLength != wordLen || memcmp(t.Command, kMonitorCommand, static_cast<size_t>(wordLen)) != 0)
        return;
    int v = 0;
    int a = 0;
    if (t.Arguments != 2 || !MonitorArgument(t.ArgumentStr[0], &v) || !MonitorArgument(t.ArgumentStr[1], &a))
        return;
    // Outputs arrive 1-based and are stored 0-based, so 1 to 63 become 0 to 62. Each value is
    // judged alone: 5 and 0 set the video output to 4 and leave the audio output as it was.
    const bool videoOk = v >= 1 && v <= 63;
    const bool audioOk = a >= 1 && a <= 63;
    if (!videoOk && !audioOk)
        return;
    if (videoOk)
        m_nVideoMonitorOutput.store(static_cast<TSrcDest>(v - 1));
    if (audioOk)
        m_nAudioMonitorOutput.store(static_cast<TSrcDest>(a - 1));
    m_bMonFetched = true;
}

// Ends at the first entry with a zero field, or after kMaxMTakes entries when the list is full.
// One entry may give several system routes, so the results gather in m_mUpdates across entries.
void CZelnorRouterProtocol::ProcessMultipleRouteUpdate(TZelnorRoute* routes)
{
    int count = 0;
    TSrcDest sources[ADV_REMAP_MAX_ROUTES];
    TSrcDest dests[ADV_REMAP_MAX_ROUTES];
    TLevel levels[ADV_REMAP_MAX_ROUTES];
    for (int k = 0; k < kMaxMTakes; ++k) {
        const TZelnorRoute& r = routes[k];
        if (r.Levels == 0 || r.Destination == 0 || r.Source == 0)
            break;
        // The remap works with 0-based numbers. The zero test above keeps the subtraction from
        // wrapping round to 65535.
        const int n = RemapOnInputWithTally(static_cast<TInput>(r.Source - 1), static_cast<TOutput>(r.Destination - 1),
                                            r.Levels, sources, dests, levels);
        // At most kFlushAbove routes wait before each append, so the 16 an
        // append can add always fit.
        for (int j = 0; j < n && count < kMaxUpdates; ++j) {
            m_mUpdates[count].Source = sources[j];
            m_mUpdates[count].Destination = dests[j];
            m_mUpdates[count].Levels = levels[j];
            ++count;
        }
        // With 15 waiting, 16 more make 31, still within the 32 of kMaxUpdates; the array is then
        // emptied before the next entry is remapped.
        if (count > kFlushAbove)
            FlushUpdates(&count);
    }
    FlushUpdates(&count);
}

// Joins equal routes first, so that ReceiveXptUpdate gets one call for each source and destination
// pair in the batch. Joining stays within the batch: the same pair in a later one is reported
// again.
void CZelnorRouterProtocol::FlushUpdates(int* pCount)
{
    ConcatenateUpdates(m_mUpdates, *pCount);
    for (int k = 0; k < *pCount; ++k) {
        const TZelnorRoute& u = m_mUpdates[k];
        if (u.Levels != 0)
            ReceiveXptUpdate(u.Source, u.Destination, u.Levels);
    }
    *pCount = 0;
}

// Works in place and moves no entry. From (5, 2, levels 1), (7, 3, levels 1), (5, 2, levels 4) the
// first ends with levels 5, the second is unchanged and the third has levels 0.
void CZelnorRouterProtocol::ConcatenateUpdates(TZelnorRoute* pUpdates, int update_count)
{
    if (pUpdates == nullptr)
        return;
    for (int i = 0; i < update_count; ++i) {
        if (pUpdates[i].Levels == 0)
            continue;
        for (int j = i + 1; j < update_count; ++j) {
            if (pUpdates[j].Levels != 0 && pUpdates[j].Source == pUpdates[i].Source &&
                pUpdates[j].Destination == pUpdates[i].Destination) {
                pUpdates[i].Levels = static_cast<TLevel>(pUpdates[i].Levels | pUpdates[j].Levels);
                pUpdates[j].Levels = 0;
            }
        }
    }
}

// ------------------------------------------------------------ translation

bool CZelnorRouterProtocol::IsMonitorOutput(TSrcDest dest, TOutput output)
{
    // Each value is read once into a local, since the protocol thread may store a new one while
    // the update thread translates a take.
    const TSrcDest video = m_nVideoMonitorOutput.load();
    const TSrcDest audio = m_nAudioMonitorOutput.load();
    // The audio monitor covers two neighbouring outputs: with audio 40, both 40 and 41 match. The
    // test against kMonitorUnknown keeps an unreported audio output from matching 65535 through
    // the + 1.
    if (output == video || output == audio || (audio < kMonitorUnknown && output == audio + 1))
        return true;
    return CheckDestOutputMonitor(dest);
}

// Works level by level, because the map may give each level its own input, output and router
// level. A take that maps alike on all its levels ends as one entry, which SendXptTake can send as
// a single take. Null arrays, numbers out of range and unmapped routes give 0.
int CZelnorRouterProtocol::RemapOnOutputWithTally(TSrcDest src, TSrcDest dest, TLevel level, TInput* inputs,
                                                  TOutput* outputs, TLevel* levels)
{
    if (inputs == nullptr || outputs == nullptr || levels == nullptr)
        return 0;
    if ((src >= SC_MAX_SOURCES && src != SRCDEST_IDLE) || dest >= SC_MAX_DESTS)
        return 0;
    int count = 0;
    for (unsigned i = 0; i < SC_MAX_LEVELS; ++i) {
        if (!HasLevel(level, i))
            continue;
        TInput input;
        TOutput output;
        TLevelIndex levIdx;
        GetPhysicalRoute(src, dest, i, input, output, levIdx);
        if (output < SC_MAX_DESTS && input != SRCDEST_IDLE && IsMonitorOutput(dest, output)) {
            // The source names an output to be shown on the monitor: the
            // router input is that destination's router output.
            TInput unused;
            TOutput shown;
            TLevelIndex shownLev;
            GetPhysicalRoute(src, src, i, unused, shown, shownLev);
            input = shown;
        }
        // Level indexes count from 1, so levIdx 3 is level 2. Outputs are passed as the first
        // number and inputs as the second, which makes no difference to the pair comparison.
        if ((input < SC_MAX_SOURCES || input == SRCDEST_IDLE) && output < SC_MAX_DESTS && levIdx >= 1 && levIdx <= SC_MAX_LEVELS)
            AddTallied(outputs, inputs, levels, &count, output, input, static_cast<unsigned>(levIdx - 1));
    }
    return count;
}

int CZelnorRouterProtocol::RemapOnInputWithTally(TInput input, TOutput output, TLevel level, TSrcDest* sources,
                                                 TSrcDest* dests, TLevel* levels)
{
    if (sources == nullptr || dests == nullptr || levels == nullptr)
        return 0;
    if (input == INPUT_NONE || output == OUTPUT_NONE || level == 0)
        return 0;
    int count = 0;
    for (unsigned i = 0; i < SC_MAX_LEVELS; ++i) {
        if (!HasLevel(level, i))
            continue;
        TSrcDest src;
        TSrcDest dst;
        TLevelIndex levIdx;
        // With a map, router numbers it does not pair give no route at all
        // (never a route by the raw router numbers).
        GetLogicalRoute(input, output, i, src, dst, levIdx);
        if (src != SRCDEST_IDLE && src != SRCDEST_NONE && CheckDestOutputMonitor(dst)) {
            // The router input of an output monitor is the output it shows:
            // the source is that output's logical destination.
            TSrcDest unused;
            TLevelIndex shownLev;
            // Idle as the input turns this into a lookup of the output alone: GetLogicalRoute then
            // takes the source level from the destination, so the two agree. An output the map
            // does not know gives SRCDEST_NONE, which the next test drops.
            GetLogicalRoute(SRCDEST_IDLE, input, i, unused, src, shownLev);
        }
        if (dst < SC_MAX_DESTS && (src < SC_MAX_SOURCES || src == SRCDEST_IDLE) && levIdx >= 1 && levIdx <= SC_MAX_LEVELS)
            AddTallied(sources, dests, levels, &count, src, dst, static_cast<unsigned>(levIdx - 1));
    }
    return count;
}

// ------------------------------------------------------------ sends

bool CZelnorRouterProtocol::SendBuf(unsigned char* buf, unsigned data_len)
{
    return SendZelnor(buf, static_cast<int>(data_len));
}

// One entry goes out as a plain take; several share one multiple take, apart from idle routes.
// With no entries nothing is written and the result is false.
bool CZelnorRouterProtocol::SendXptTake(TSrcDest src, TSrcDest dest, TLevel level)
{
    TInput inputs[ADV_REMAP_MAX_ROUTES];
    TOutput outputs[ADV_REMAP_MAX_ROUTES];
    TLevel levels[ADV_REMAP_MAX_ROUTES];
    const int n = RemapOnOutputWithTally(src, dest, level, inputs, outputs, levels);
    if (n == 1) {
        if (outputs[0] >= SC_MAX_DESTS || (inputs[0] >= SC_MAX_SOURCES && inputs[0] != SRCDEST_IDLE) ||
            levels[0] == 0)
            return false;
        return SendRoute(ZELNOR_SET_XPT, inputs[0], outputs[0], levels[0]);
    }

    TZelnorMessage msg;
    memset(&msg, 0, sizeof msg);
    msg.MessageType = ZELNOR_MULTI_SET_XPT;
    int multi = 0;
    bool sent = false;
    // In the sends below the call stands before "&& ok", so a failure does not keep the remaining
    // routes from being sent but still makes the result false.
    bool ok = true;
    for (int k = 0; k < n; ++k) {
        if (outputs[k] >= SC_MAX_DESTS || levels[k] == 0)
            continue;
        if (inputs[k] == SRCDEST_IDLE) {
            // A multiple take cannot name the idle input (its source 0 ends
            // the list), so this route goes as a take of its own rather than
            // being lost.
            ok = SendRoute(ZELNOR_SET_XPT, inputs[k], outputs[k], levels[k]) && ok;
            sent = true;
            continue;
        }
        if (inputs[k] >= SC_MAX_SOURCES || multi >= ZELNOR_MULTI_ROUTES)
            continue;
        msg.Arguments.MultiRoute[multi].Source = inputs[k];
        msg.Arguments.MultiRoute[multi].Destination = outputs[k];
        msg.Arguments.MultiRoute[multi].Levels = levels[k];
        ++multi;
    }
    if (multi > 0) {
        msg.MessageLength = multi;
        ok = SendMessage(&msg) && ok;
        sent = true;
    }
    return sent && ok;
}

// Uses the inherited RemapOnOutput, so a monitor is recognised by the map alone and the outputs
// reported by the router play no part. Each entry becomes its own message.
bool CZelnorRouterProtocol::SendXptUpdate(TSrcDest src, TSrcDest dest, TLevel level)
{
    TInput inputs[ADV_REMAP_MAX_ROUTES];
    TOutput outputs[ADV_REMAP_MAX_ROUTES];
    TLevel levels[ADV_REMAP_MAX_ROUTES];
    const int n = RemapOnOutput(src, dest, level, inputs, outputs, levels);
    bool ok = n > 0;
    for (int k = 0; k < n; ++k)
        ok = SendRoute(ZELNOR_ROUTE_UPDATE, inputs[k], outputs[k], levels[k]) && ok;
    return ok;
}

bool CZelnorRouterProtocol::SendXptInterrogate(TSrcDest dest, TLevel level)
{
    TOutput outputs[ADV_REMAP_MAX_ROUTES];
    TLevel levels[ADV_REMAP_MAX_ROUTES];
    const int n = RemapOnOutput(dest, level, outputs, levels);
    bool ok = n > 0;
    for (int k = 0; k < n; ++k) {
        TZelnorMessage msg;
        memset(&msg, 0, sizeof msg);
        msg.MessageType = ZELNOR_INTERROGATE;
        msg.Arguments.Route.Destination = outputs[k];
        msg.Arguments.Route.Levels = levels[k];
        ok = SendMessage(&msg) && ok;
    }
    return ok;
}

// Serves both lock sends: update selects a report (acknowledge type with 255 or 0) instead of a
// lock or unlock request. RemapOnOutput needs the level array, but no level enters the message;
// LockLevel decides which outputs are addressed.
bool CZelnorRouterProtocol::SendLockOutputs(TSrcDest dest, bool update, TDestLock lockState)
{
    if (LockLevel == 0)
        return false;
    TOutput outputs[ADV_REMAP_MAX_ROUTES];
    TLevel levels[ADV_REMAP_MAX_ROUTES];
    const int n = RemapOnOutput(dest, LockLevel, outputs, levels);
    bool result = false;
    for (int k = 0; k < n; ++k) {
        TZelnorMessage msg;
        memset(&msg, 0, sizeof msg);
        msg.MessageType = ZELNOR_DEST_LOCK;
        msg.Arguments.Lock.LockNumber1 = outputs[k] + 1;
        if (update) {
            msg.Arguments.Lock.LockCommandType = ZELNOR_LOCKARG_ACK;
            msg.Arguments.Lock.LockNumber2 = lockState == LOCK_ENABLED ? 255 : 0;
        } else {
            msg.Arguments.Lock.LockCommandType = lockState == LOCK_ENABLED ? ZELNOR_LOCKARG_LOCK : ZELNOR_LOCKARG_UNLOCK;
        }
        result = SendMessage(&msg);
    }
    return result;
}

bool CZelnorRouterProtocol::SendLockTake(TSrcDest dest, TDestLock lockState)
{
    return SendLockOutputs(dest, false, lockState);
}

bool CZelnorRouterProtocol::SendLockUpdate(TSrcDest dest, TDestLock lockState)
{
    return SendLockOutputs(dest, true, lockState);
}

bool CZelnorRouterProtocol::SendSalvoRequest(int salvoIdx)
{
    // Salvo numbers go out 1-based in at most five digits.
    if (salvoIdx < 0 || salvoIdx >= 65535)
        return false;
    return SendFireSalvo(salvoIdx);
}

// Writes nothing: route acknowledges are received here, in ProcessMessage, and not sent.
bool CZelnorRouterProtocol::SendXptAcknowledge(TSrcDest, TSrcDest, TLevel)
{
    return false;
}

// Sends no query; lock states come in through the ZELNOR_DEST_LOCK case of ProcessMessage.
bool CZelnorRouterProtocol::SendLockInterrogate(TSrcDest)
{
    return false;
}
