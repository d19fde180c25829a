// Feeds one line to every decoder of the Zelnor interpreter, then checks that
// what decodes re-encodes within its buffer and decodes back to the same record.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "common/protocols/zelnor/zelnor_interpreter.h"

namespace {

const unsigned short kMaxRoutes = 64;

void Check(bool cond)
{
    if (!cond)
        abort();
}

bool SameRoute(const TZelnorRoute& a, const TZelnorRoute& b)
{
    return a.Source == b.Source && a.Destination == b.Destination && a.Levels == b.Levels;
}

// Encodes into a buffer of exactly `size` bytes followed by a guard area.
int EncodeGuarded(CZelnorInterpreter& zi, TZelnorMessage* pMsg, int size, std::vector<unsigned char>* pOut)
{
    std::vector<unsigned char> buf(static_cast<size_t>(size) + 32, 0xEE);
    int n = zi.Encode(buf.data(), size, pMsg);
    for (size_t i = static_cast<size_t>(size); i < buf.size(); ++i)
        Check(buf[i] == 0xEE);
    Check(n == -1 || (n >= 0 && n < size && buf[static_cast<size_t>(n)] == 0));
    if (n > 0)
        pOut->assign(buf.begin(), buf.begin() + n);
    return n;
}

// Single records whose encoding reads back as the same record.
void RoundTrip(CZelnorInterpreter& zi, TZelnorMessage* pMsg)
{
    switch (pMsg->MessageType) {
    case ZELNOR_ROUTE_ACK:
    case ZELNOR_ROUTE_UPDATE:
    case ZELNOR_SET_XPT:
    case ZELNOR_INTERROGATE:
    case ZELNOR_DEST_LOCK:
    case ZELNOR_FIRE_SALVO:
    case ZELNOR_GENERAL_ACK:
    case ZELNOR_GENERAL_NAK:
        break;
    case ZELNOR_NUM_CMD:
        if (pMsg->Arguments.NCmd.CommandNumber != 1)
            return;
        break;
    default:
        return;
    }
    std::vector<unsigned char> text;
    int n = EncodeGuarded(zi, pMsg, 256, &text);
    Check(n > 0);
    // A short buffer gives the whole text or nothing.
    std::vector<unsigned char> shorter;
    int m = EncodeGuarded(zi, pMsg, n, &shorter);
    Check(m == -1);

    TZelnorMessage back;
    Check(zi.Decode(&back, text.data(), n));
    Check(back.MessageType == pMsg->MessageType);
    const auto& a = pMsg->Arguments;
    const auto& b = back.Arguments;
    switch (pMsg->MessageType) {
    case ZELNOR_ROUTE_ACK:
    case ZELNOR_ROUTE_UPDATE:
    case ZELNOR_SET_XPT:
        // Wire source 9999 is written as 000 and so reads back as idle.
        if (a.Route.Source != SRCDEST_IDLE - 1)
            Check(SameRoute(a.Route, b.Route));
        break;
    case ZELNOR_INTERROGATE:
        Check(a.Route.Destination == b.Route.Destination && a.Route.Levels == b.Route.Levels);
        break;
    case ZELNOR_DEST_LOCK:
        Check(a.Lock.LockCommandType == b.Lock.LockCommandType && a.Lock.LockNumber1 == b.Lock.LockNumber1);
        if (a.Lock.LockCommandType == ZELNOR_LOCKARG_ACK)
            Check(a.Lock.LockNumber2 == b.Lock.LockNumber2);
        break;
    case ZELNOR_FIRE_SALVO:
        Check(a.qid == b.qid);
        break;
    default:
        break;
    }
}

// The routes a protocol would act on (up to the first zero field) go into a
// multiple take record, are encoded and must parse back unchanged.
void MultiRoundTrip(CZelnorInterpreter& zi, const TZelnorRoute* pRoutes)
{
    TZelnorMessage msg;
    memset(&msg, 0, sizeof(msg));
    msg.MessageType = ZELNOR_MULTI_SET_XPT;
    int count = 0;
    while (count < ZELNOR_MULTI_ROUTES && pRoutes[count].Levels != 0 && pRoutes[count].Destination != 0 &&
           pRoutes[count].Source != 0) {
        TZelnorRoute r = pRoutes[count];
        --r.Destination;
        --r.Source;
        msg.Arguments.MultiRoute[count++] = r;
    }
    msg.MessageLength = count;
    std::vector<unsigned char> text;
    int n = EncodeGuarded(zi, &msg, 1024, &text);
    if (count == 0) {
        Check(n == -1);
        return;
    }
    Check(n > 0);
    TZelnorRoute back[ZELNOR_MULTI_ROUTES + 1];
    Check(zi.DecodeMultipleTakesCommand(back, ZELNOR_MULTI_ROUTES + 1, text.data(), n));
    for (int i = 0; i < count; ++i)
        Check(SameRoute(pRoutes[i], back[i]));
    Check(back[count].Destination == 0 && back[count].Levels == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    // An exact-size copy: nothing may be read past the line.
    std::vector<unsigned char> line(data, data + size);
    unsigned char* p = line.empty() ? nullptr : line.data();
    int len = static_cast<int>(size);
    CZelnorInterpreter zi;

    TZelnorMessage msg;
    if (p != nullptr && zi.Decode(&msg, p, len)) {
        Check(msg.MessageType != ZELNOR_UNKNOWN);
        if (msg.MessageType == ZELNOR_TEXTCMD) {
            const auto& t = msg.Arguments.Text;
            Check(t.Arguments >= 0 && t.Arguments <= ZELNOR_TEXT_MAX_ARGS);
            Check(t.CommandLength >= 0 && t.CommandLength < ZELNOR_TEXT_CMD_LEN);
            Check(memchr(t.Command, 0, sizeof(t.Command)) != nullptr);
        }
        if (msg.MessageType == ZELNOR_WRITE_NAME)
            Check(memchr(msg.Arguments.Name.TextString, 0, sizeof(msg.Arguments.Name.TextString)) != nullptr);
        if (msg.MessageType == ZELNOR_TIMED_COMMAND_ADD) {
            const auto& ts = msg.Arguments.TStamp;
            Check(ts.cmd_len >= 0 && ts.cmd >= reinterpret_cast<char*>(p) &&
                  ts.cmd + ts.cmd_len == reinterpret_cast<char*>(p) + len);
        }
        RoundTrip(zi, &msg);
        // Every kind into small buffers must stay inside them.
        for (int sz : {1, 4, 8, 12, 14, 20}) {
            std::vector<unsigned char> out;
            EncodeGuarded(zi, &msg, sz, &out);
        }
    }

    TZelnorRoute routes[kMaxRoutes + 1];
    memset(&routes[kMaxRoutes], 0xA5, sizeof(routes[kMaxRoutes]));
    if (zi.DecodeMultipleTakesCommand(routes, kMaxRoutes, p, len))
        MultiRoundTrip(zi, routes);
    zi.DecodeMultipleInterrogatesCommand(routes, kMaxRoutes, p, len);
    zi.DecodeMultipleLockInterrogatesCommand(routes, kMaxRoutes, p, len);
    Check(routes[kMaxRoutes].Destination == 0xA5A5);
    // A small maximum exercises the cut-off in the middle of ranges.
    zi.DecodeMultipleTakesCommand(routes, 3, p, len);
    return 0;
}
