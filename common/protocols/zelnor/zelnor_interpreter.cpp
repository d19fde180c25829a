// Zelnor ASCII wire syntax; see zelnor_interpreter.h for the contracts.
#include "common/protocols/zelnor/zelnor_interpreter.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

namespace {

// A letter's position is its level's bit number: V is 0, A is 1, B is 2. Decoder and encoder share
// this string, so a change of order changes both directions at once.
const char kLevelChars[] = "VABCDEFGHIJKLMNOPQRSTUVWXYZ";
const int kLevelCharCount = sizeof(kLevelChars) - 1;
const char CR = '\r';
// Largest number accepted for a 16-bit field. Counted from 1 on the wire, 65535 becomes 65534
// inside.
const unsigned long kMax16 = 0xFFFF;
const int kWireIdleSource = 0;  // source 0 on the wire selects the idle source

// A read position in a text of known length; nothing past it is touched.
struct SCursor {
    // Pointer and remaining length must move together, which is why the readers are handed the
    // addresses of both.
    char* p;
    int n;

    // The cast keeps byte 0xFF at 255, so no byte can look like the -1 that marks the end.
    int Peek() const { return n > 0 ? static_cast<unsigned char>(*p) : -1; }
    void Skip()
    {
        if (n > 0) {
            ++p;
            --n;
        }
    }
    // Consumes the character on a match and leaves the cursor alone otherwise, so callers can try
    // '+', ',' and CR one after another.
    bool Accept(char ch)
    {
        if (Peek() != static_cast<unsigned char>(ch))
            return false;
        Skip();
        return true;
    }
};

bool IsDigit(int ch) { return ch >= '0' && ch <= '9'; }

// Returns -1 for anything that is not a level letter, digits included, which is how a level string
// ends where the number after it begins.
int LevelBitOf(int ch)
{
    for (int i = 0; i < kLevelCharCount; ++i)
        if (kLevelChars[i] == ch)
            return i;
    return -1;
}

bool IsLevelChar(int ch) { return ch >= 0 && LevelBitOf(ch) >= 0; }

// Writes into a caller's buffer and remembers whether anything did not fit;
// one slot is always kept for the terminating NUL.
class CBoundedWriter {
public:
    // The buffer stays the caller's; the writer just keeps the pointer and its bound.
    CBoundedWriter(unsigned char* pBuf, int size) : m_pBuf(pBuf), m_Size(size) {}

    void Put(char ch)
    {
        // With size 4 three characters fit. The fourth would take the place of the NUL, so it is
        // dropped and the overflow remembered.
        if (m_Len + 1 >= m_Size) {
            m_Overflow = true;
            return;
        }
        m_pBuf[m_Len++] = static_cast<unsigned char>(ch);
    }
    void Put(const char* pText, int len)
    {
        for (int i = 0; i < len; ++i)
            Put(pText[i]);
    }
    void Put(const char* pText) { Put(pText, static_cast<int>(strlen(pText))); }
    void Number(long value)  // "%03d"
    {
        // Room for the longest 64-bit number with its sign. The width of three is a minimum: 7 is
        // written as 007, 1234 as 1234.
        char text[24];
        int len = snprintf(text, sizeof(text), "%03ld", value);
        Put(text, len);
    }
    int Finish()
    {
        // One dropped character makes the whole message fail, so a cut message is never reported
        // with a length. The second test covers a size of 0, where not even the NUL fits.
        if (m_Overflow || m_Len >= m_Size)
            return -1;
        m_pBuf[m_Len] = 0;
        return m_Len;
    }

private:
    unsigned char* m_pBuf;
    int m_Size;
    int m_Len = 0;
    bool m_Overflow = false;
};

}  // namespace

// ---------------------------------------------------------------------------
// Low-level readers

TLevel CZelnorInterpreter::DecodeLevelString(char** ppStr, int* pLength)
{
    // Zero is returned for bad arguments and for a text without level letters alike; callers that
    // need a level must test for it.
    if (ppStr == nullptr || *ppStr == nullptr || pLength == nullptr)
        return 0;
    TLevel levels = 0;
    while (*pLength > 0) {
        int bit = LevelBitOf(static_cast<unsigned char>(**ppStr));
        if (bit < 0)
            break;
        // A letter beyond the supported levels is consumed without setting a bit, so the number
        // behind it can still be read. "VB12" gives bits 0 and 2, value 5, where both levels are
        // supported, and leaves "12".
        if (bit < static_cast<int>(SC_MAX_LEVELS))
            levels |= static_cast<TLevel>(1u << bit);
        ++*ppStr;
        --*pLength;
    }
    return levels;
}

int CZelnorInterpreter::BuildLevelString(TLevel nLevels, unsigned char* strLevels, int maxLength)
{
    if (strLevels == nullptr)
        return 0;
    // Letters come out in bit order and no NUL is added, so the returned count is the only mark of
    // the end.
    int written = 0;
    for (unsigned bit = 0; bit < SC_MAX_LEVELS && written < maxLength; ++bit)
        if (nLevels & (1u << bit))
            strLevels[written++] = static_cast<unsigned char>(kLevelChars[bit]);
    return written;
}

bool CZelnorInterpreter::StringToInt(char** ppStr, unsigned long* result, int* remainingLength)
{
    if (ppStr == nullptr || *ppStr == nullptr || result == nullptr || remainingLength == nullptr)
        return false;
    unsigned long value = 0;
    int digits = 0;
    // The remaining length is tested before the character is read, which keeps the read inside the
    // text. After the digit limit the next digit is left in place for the caller to notice.
    while (digits < ZELNOR_MAX_NUMBER_DIGITS && *remainingLength > 0 && IsDigit(**ppStr)) {
        value = value * 10 + static_cast<unsigned long>(**ppStr - '0');
        ++*ppStr;
        --*remainingLength;
        ++digits;
    }
    if (*remainingLength < 0)
        *remainingLength = 0;
    // Without a digit the result is not written and the position has not moved.
    if (digits == 0)
        return false;
    *result = value;
    return true;
}

bool CZelnorInterpreter::HexStringToInt(char** ppStr, unsigned long* result, int* remainingLength)
{
    if (ppStr == nullptr || *ppStr == nullptr || result == nullptr || remainingLength == nullptr)
        return false;
    unsigned long value = 0;
    int digits = 0;
    // There is no digit limit here as there is for decimals, so the run is read to its end. Each
    // digit shifts the value by four bits: "1F" goes from 1 to 16 + 15 = 31. Once saturated, the
    // value stays at ULONG_MAX through any further digits.
    while (*remainingLength > 0) {
        char ch = **ppStr;
        unsigned long nibble;
        if (ch >= '0' && ch <= '9')
            nibble = static_cast<unsigned long>(ch - '0');
        else if (ch >= 'a' && ch <= 'f')
            nibble = static_cast<unsigned long>(ch - 'a' + 10);
        else if (ch >= 'A' && ch <= 'F')
            nibble = static_cast<unsigned long>(ch - 'A' + 10);
        else
            break;
        // Saturate: a wrapped value could turn a long run of digits into a
        // small, meaningful command number.
        value = (value > (ULONG_MAX >> 4)) ? ULONG_MAX : ((value << 4) | nibble);
        ++*ppStr;
        --*remainingLength;
        ++digits;
    }
    if (*remainingLength < 0)
        *remainingLength = 0;
    if (digits == 0)
        return false;
    *result = value;
    return true;
}

bool CZelnorInterpreter::DecodeTimestamp(int* ts, char** ppStr, int* length)
{
    if (ts == nullptr || ppStr == nullptr || *ppStr == nullptr || length == nullptr)
        return false;
    // Fields the text does not reach read as 0.
    for (int i = 0; i < ZELNOR_TIMESTAMP_FIELDS; ++i)
        ts[i] = 0;
    for (int field = 0; field < ZELNOR_TIMESTAMP_FIELDS; ++field) {
        while (*length > 0 && IsDigit(**ppStr)) {
            int digit = **ppStr - '0';
            // The limit is compared before multiplying, so the int cannot overflow, and a field
            // that has reached INT_MAX stays there.
            ts[field] = (ts[field] > (INT_MAX - digit) / 10) ? INT_MAX : ts[field] * 10 + digit;
            ++*ppStr;
            --*length;
        }
        if (*length <= 0)
            break;
        char ch = **ppStr;
        // A dot begins the command carried behind the timestamp, so it is left unread for DecodeA.
        // In "12:30." the fields become 12 and 30 and the position stays on the dot.
        if (ch == CR || ch == 0 || ch == '.')
            break;
        // Any other character counts as one separator, so two in a row produce a field of 0.
        ++*ppStr;  // separator
        --*length;
    }
    if (*length < 0)
        *length = 0;
    return true;
}

// ---------------------------------------------------------------------------
// Decode

namespace {

// One decimal number of a message. Fails when there is no digit, when a digit
// follows the digits a number takes (the wire number is longer than any field
// holds), or when the value is above maxValue: a value must never be narrowed
// into a field it does not fit (65537 would become destination 1).
bool ReadNumber(CZelnorInterpreter& interp, SCursor& c, unsigned long maxValue, unsigned long* pValue)
{
    unsigned long value = 0;
    if (!interp.StringToInt(&c.p, &value, &c.n))
        return false;
    if (IsDigit(c.Peek()) || value > maxValue)
        return false;
    *pValue = value;
    return true;
}

// A 1-based, non-zero destination or item number of 16 bits, returned 0-based.
bool ReadNonZero16(CZelnorInterpreter& interp, SCursor& c, TSrcDest* pValue)
{
    // Wire 1 becomes 0 and 65535 becomes 65534. Zero is refused because subtracting one would wrap
    // it to a large number.
    unsigned long value;
    if (!ReadNumber(interp, c, kMax16, &value) || value == 0)
        return false;
    *pValue = static_cast<TSrcDest>(value - 1);
    return true;
}

// A source of a take, update or acknowledge: 0 is the idle source. The
// number whose 0-based value is the idle source's is refused: the idle
// source is reached by 0 alone (a port that refuses it must not take it
// under another number).
bool ReadSource(CZelnorInterpreter& interp, SCursor& c, TSrcDest* pValue)
{
    unsigned long value;
    if (!ReadNumber(interp, c, kMax16, &value) || value == static_cast<unsigned long>(SRCDEST_IDLE) + 1)
        return false;
    *pValue = (value == kWireIdleSource) ? SRCDEST_IDLE : static_cast<TSrcDest>(value - 1);
    return true;
}

// Wire sources of a list, 1-based: none may be the one whose 0-based value
// is the idle source's.
bool NoIdleSourceNumber(const TZelnorRoute* pRoutes, unsigned count)
{
    for (unsigned i = 0; i < count; ++i)
        if (pRoutes[i].Source == static_cast<TSrcDest>(SRCDEST_IDLE + 1))
            return false;
    return true;
}

bool ReadInt(CZelnorInterpreter& interp, SCursor& c, int* pValue)
{
    // The number is kept as written, with no shift to 0-based.
    unsigned long value;
    if (!ReadNumber(interp, c, INT_MAX, &value))
        return false;
    *pValue = static_cast<int>(value);
    return true;
}

bool ReadHexInt(CZelnorInterpreter& interp, SCursor& c, int* pValue)
{
    unsigned long value = 0;
    // The INT_MAX test also catches the saturated value of an overlong run of digits.
    if (!interp.HexStringToInt(&c.p, &value, &c.n) || value > INT_MAX)
        return false;
    *pValue = static_cast<int>(value);
    return true;
}

bool DecodeNumCmd(CZelnorInterpreter& interp, SCursor& c, TZelnorMessage* m)
{
    m->MessageType = ZELNOR_NUM_CMD;
    m->Arguments.NCmd.DeviceAddress = 0;
    if (!ReadHexInt(interp, c, &m->Arguments.NCmd.CommandNumber))
        return false;
    // Just this number takes a device address, and the address is optional. Once a comma is there,
    // a hexadecimal number must follow.
    if (m->Arguments.NCmd.CommandNumber == 0x45 && c.Accept(','))
        return ReadHexInt(interp, c, &m->Arguments.NCmd.DeviceAddress);
    return true;
}

bool DecodeTextCmd(SCursor& c, TZelnorMessage* m)
{
    m->MessageType = ZELNOR_TEXTCMD;
    // 1 to 62 characters of text and the CR that ends them.
    if (c.n < 2 || c.n > ZELNOR_TEXT_CMD_LEN - 1 || c.p[c.n - 1] != CR)
        return false;
    auto& t = m->Arguments.Text;
    int len = c.n - 1;
    // The text is copied into the record so that the argument pointers do not depend on the
    // receive buffer. They point into this very record, so a byte copy of the message would still
    // refer to the original.
    memcpy(t.Command, c.p, static_cast<size_t>(len));
    t.Command[len] = 0;
    t.CommandLength = len;
    t.Arguments = 0;
    bool cut = false;
    // The text is not cut at its commas. "MONSRC,2,5" gives CommandLength 6 and two arguments,
    // "2,5" and "5", so a reader has to stop at the comma itself. Commas beyond the maximum number
    // of arguments stay inside the last one.
    for (int i = 0; i < len && t.Arguments < ZELNOR_TEXT_MAX_ARGS; ++i) {
        if (t.Command[i] != ',')
            continue;
        if (!cut) {
            t.CommandLength = i;
            cut = true;
        }
        // A comma at the very end adds no argument, while an empty one in the middle is counted.
        if (i + 1 < len)
            t.ArgumentStr[t.Arguments++] = &t.Command[i + 1];
    }
    return true;
}

bool DecodeRouteFields(CZelnorInterpreter& interp, SCursor& c, TZelnorRoute* r, bool anySeparator)
{
    // "V5,3" gives level bit 0, destination 4 and source 2; "V5,0" gives the idle source. A
    // missing level string leaves Levels at 0, and text after the source is not examined.
    r->Levels = interp.DecodeLevelString(&c.p, &c.n);
    if (!ReadNonZero16(interp, c, &r->Destination))
        return false;
    if (anySeparator) {
        if (c.n <= 0)
            return false;
        c.Skip();
    } else if (!c.Accept(',')) {
        return false;
    }
    return ReadSource(interp, c, &r->Source);
}

bool DecodeA(CZelnorInterpreter& interp, SCursor& c, TZelnorMessage* m)
{
    // A bare ".A", or one with a single character behind it, is a general acknowledge; a route
    // needs more than that.
    if (c.n < 2 || c.Peek() == CR) {
        m->MessageType = ZELNOR_GENERAL_ACK;
        return true;
    }
    // Must be tested before the plain 'T', which would otherwise take "TRM" for a timestamp. T is
    // a level letter as well, so both come before the route acknowledge.
    if (c.n >= 3 && c.p[0] == 'T' && c.p[1] == 'R' && c.p[2] == 'M') {
        m->MessageType = ZELNOR_TIMED_COMMAND_REMOVE;
        c.p += 3;
        c.n -= 3;
        return ReadInt(interp, c, &m->Arguments.qid);
    }
    if (c.Peek() == 'T') {
        m->MessageType = ZELNOR_TIMED_COMMAND_ADD;
        c.Skip();
        interp.DecodeTimestamp(m->Arguments.TStamp.ts, &c.p, &c.n);
        // The embedded command is not copied: this points into the caller's message, which has to
        // outlive the use of the record.
        m->Arguments.TStamp.cmd = c.p;
        m->Arguments.TStamp.cmd_len = c.n;
        return true;
    }
    m->MessageType = ZELNOR_ROUTE_ACK;
    // The separator of a route acknowledge is not inspected.
    return DecodeRouteFields(interp, c, &m->Arguments.Route, true);
}

bool DecodeLock(CZelnorInterpreter& interp, SCursor& c, TZelnorMessage* m)
{
    auto& l = m->Arguments.Lock;
    m->MessageType = ZELNOR_DEST_LOCK;
    switch (c.Peek()) {
    case 'U': l.LockCommandType = ZELNOR_LOCKARG_UNLOCK; break;
    case 'L': l.LockCommandType = ZELNOR_LOCKARG_LOCK; break;
    case 'I': l.LockCommandType = ZELNOR_LOCKARG_INTERROGATE; break;
    case 'A': l.LockCommandType = ZELNOR_LOCKARG_ACK; break;
    default: return false;
    }
    c.Skip();
    // The number is a 1-based destination: 0 would become -1 and then a
    // neighbour of the port's offset, so it is refused with the rest.
    unsigned long number;
    if (!ReadNumber(interp, c, kMax16, &number) || number == 0)
        return false;
    // Lock numbers stay 1-based in the record, unlike the destination of a route.
    l.LockNumber1 = static_cast<int>(number);
    switch (l.LockCommandType) {
    case ZELNOR_LOCKARG_ACK:
        return c.Accept(',') && ReadInt(interp, c, &l.LockNumber2);
    case ZELNOR_LOCKARG_INTERROGATE:
        // More text after the first number makes it a list, as in ".BI5-8" and a CR. The list
        // itself is read by DecodeMultipleLockInterrogatesCommand, which starts again from the
        // head of the message.
        if (c.n > 0 && c.Peek() != CR) {
            m->MessageType = ZELNOR_DEST_LOCK_INT_MULTI;
            return true;
        }
        return c.Peek() == CR;
    // Lock and unlock name one destination, so the CR must follow at once.
    default:
        return c.Peek() == CR;
    }
}

bool DecodeInterrogate(CZelnorInterpreter& interp, SCursor& c, TZelnorMessage* m)
{
    auto& r = m->Arguments.Route;
    r.Levels = interp.DecodeLevelString(&c.p, &c.n);
    if (!ReadNonZero16(interp, c, &r.Destination))
        return false;
    // Anything but a CR after the first destination, the end of the text included, marks a list.
    // ".IV1+3" is classified here and its items are read later by
    // DecodeMultipleInterrogatesCommand.
    m->MessageType = (c.Peek() == CR) ? ZELNOR_INTERROGATE : ZELNOR_INTERROGATE_MULTI;
    return true;
}

bool DecodeList(CZelnorInterpreter& interp, SCursor& c, TZelnorMessage* m)
{
    auto& r = m->Arguments.Route;
    r.Levels = interp.DecodeLevelString(&c.p, &c.n);
    // Three forms are accepted. "-,7" has a source alone and sets Destination to 0, "5,-" has a
    // destination alone and becomes ZELNOR_LIST_CMD_1, and "5,7" has both, stored as 4 and 6.
    if (c.Accept('-')) {
        m->MessageType = ZELNOR_LIST_CMD_2;
        r.Destination = 0;
        return c.Accept(',') && ReadNonZero16(interp, c, &r.Source) && c.Peek() == CR;
    }
    if (!ReadNonZero16(interp, c, &r.Destination) || !c.Accept(','))
        return false;
    if (c.Accept('-')) {
        m->MessageType = ZELNOR_LIST_CMD_1;
        return c.Peek() == CR;
    }
    m->MessageType = ZELNOR_LIST_CMD_2;
    return ReadNonZero16(interp, c, &r.Source);
}

bool DecodeQueue(CZelnorInterpreter& interp, SCursor& c, TZelnorMessage* m)
{
    auto& q = m->Arguments.Queue;
    m->MessageType = ZELNOR_QUEUE_CMD;
    // Marks a number that was not sent, so the handler can tell ".QC" from ".QC0".
    q.QueueNumber = -1;
    int letter = c.Peek();
    c.Skip();
    switch (letter) {
    case 'C':
    case 'L':
        q.QueueCommandType = (letter == 'C') ? ZELNOR_QUEUE_CREATE : ZELNOR_QUEUE_LIST;
        // Create and list work without a number; remove, fire and reset below fail without one.
        if (IsDigit(c.Peek()))
            return ReadInt(interp, c, &q.QueueNumber);
        return true;
    case 'D':
    case 'F':
    case 'R':
        q.QueueCommandType = (letter == 'D') ? ZELNOR_QUEUE_REMOVE
                             : (letter == 'F') ? ZELNOR_QUEUE_FIRE
                                               : ZELNOR_QUEUE_RESET;
        return ReadInt(interp, c, &q.QueueNumber);
    case 'S':
        // No queue number is part of this form; the crosspoint goes to the queue selected earlier.
        // A queue entry cannot hold the idle source, so wire source 0 is refused together with the
        // number that would turn into it.
        q.QueueCommandType = ZELNOR_QUEUE_XPT;
        q.QueueRoute.Levels = interp.DecodeLevelString(&c.p, &c.n);
        return ReadNonZero16(interp, c, &q.QueueRoute.Destination) && c.Accept(',') &&
               ReadNonZero16(interp, c, &q.QueueRoute.Source) && q.QueueRoute.Source != SRCDEST_IDLE;
    default:
        return false;
    }
}

bool DecodeName(CZelnorInterpreter& interp, SCursor& c, TZelnorMessage* m, bool write)
{
    auto& nm = m->Arguments.Name;
    m->MessageType = write ? ZELNOR_WRITE_NAME : ZELNOR_READ_NAME;
    bool levelKind = false;
    switch (c.Peek()) {
    case 'M': nm.TextType = ZELNOR_GETSET_LEVELDISP; levelKind = true; break;
    case 'T': nm.TextType = ZELNOR_GETSET_SRCEDISP; break;
    case 'E': nm.TextType = ZELNOR_GETSET_DESTDISP; break;
    case 'L': nm.TextType = ZELNOR_GETSET_LEVEL; levelKind = true; break;
    case 'S': nm.TextType = ZELNOR_GETSET_SRCE; break;
    case 'D': nm.TextType = ZELNOR_GETSET_DEST; break;
    default: return false;
    }
    c.Skip();
    if (levelKind) {
        TLevel levels = interp.DecodeLevelString(&c.p, &c.n);
        // Without this test the search below would never find a set bit and would not end.
        if (levels == 0)
            return false;
        TSrcDest lowest = 0;
        // A level name is addressed by letter and the record holds one index, so of several
        // letters the lowest bit counts: "BA" gives 1.
        while (!(levels & (1u << lowest)))
            ++lowest;
        nm.TextInput = lowest;
    } else if (!ReadNonZero16(interp, c, &nm.TextInput)) {
        return false;
    }
    if (!write)
        return true;
    // One character must follow the comma, and a CR is enough, so ".WS5," and a CR carries an
    // empty name.
    if (c.n < 2 || !c.Accept(','))
        return false;
    int len = 0;
    // Text beyond the field is ignored and the message still succeeds; the last place is kept for
    // the NUL.
    while (len < ZELNOR_NAME_TEXT_LEN - 1 && c.n > 0 && c.Peek() != CR) {
        nm.TextString[len++] = *c.p;
        c.Skip();
    }
    nm.TextString[len] = 0;
    return true;
}

}  // namespace

bool CZelnorInterpreter::Decode(TZelnorMessage* pOutput, unsigned char* pMsg, int length)
{
    if (pOutput == nullptr || pMsg == nullptr)
        return false;
    // A length of -1 stands for a NUL-terminated text.
    if (length == -1)
        length = static_cast<int>(strlen(reinterpret_cast<char*>(pMsg)));
    if (length < 2 || pMsg[0] != '.')
        return false;

    // Clearing the whole record gives fields that a message does not carry a defined 0.
    memset(pOutput, 0, sizeof(*pOutput));
    pOutput->MessageType = ZELNOR_UNKNOWN;
    // The buffer is referenced, not copied. List messages are merely classified here, so their
    // text is still needed afterwards.
    pOutput->MessageBuffer = pMsg;
    pOutput->MessageLength = length;

    // The cursor starts behind the dot and the command letter; the length test above keeps the
    // remainder from being negative.
    SCursor c{reinterpret_cast<char*>(pMsg) + 2, length - 2};
    bool ok;
    switch (pMsg[1]) {
    case '#':
        ok = c.n >= 1 && DecodeNumCmd(*this, c, pOutput);
        break;
    case '$':
    case '&':
        ok = DecodeTextCmd(c, pOutput);
        break;
    case 'A':
        ok = DecodeA(*this, c, pOutput);
        break;
    case 'B':
        ok = DecodeLock(*this, c, pOutput);
        break;
    case 'E':
        pOutput->MessageType = ZELNOR_GENERAL_NAK;
        ok = true;
        break;
    case 'F':
        pOutput->MessageType = ZELNOR_FIRE_SALVO;
        ok = ReadInt(*this, c, &pOutput->Arguments.qid);
        break;
    case 'I':
        ok = DecodeInterrogate(*this, c, pOutput);
        break;
    case 'L':
        ok = DecodeList(*this, c, pOutput);
        break;
    case 'M':
    case 'm':
        // Neither routes nor levels are read here; DecodeMultipleTakesCommand does that from the
        // complete message.
        pOutput->MessageType = (pMsg[1] == 'M') ? ZELNOR_MULTI_SET_XPT : ZELNOR_MULTI_ROUTE_UPDATE;
        ok = c.n >= 1 && c.Peek() != CR;
        break;
    case 'P':
        pOutput->MessageType = ZELNOR_START_PRESENSE;
        ok = true;
        break;
    case 'Q':
        ok = DecodeQueue(*this, c, pOutput);
        break;
    case 'R':
    case 'W':
        ok = DecodeName(*this, c, pOutput, pMsg[1] == 'W');
        break;
    case 'S':
    case 'U':
        pOutput->MessageType = (pMsg[1] == 'S') ? ZELNOR_SET_XPT : ZELNOR_ROUTE_UPDATE;
        ok = DecodeRouteFields(*this, c, &pOutput->Arguments.Route, false);
        break;
    default:
        ok = false;
        break;
    }
    // The helpers set the type before they have read everything, so a failure has to take it back.
    // Other fields may still hold parts of the refused message.
    if (!ok)
        pOutput->MessageType = ZELNOR_UNKNOWN;
    return ok;
}

// ---------------------------------------------------------------------------
// List grammars

namespace {

// Collects routes up to a maximum; anything beyond is parsed but dropped.
struct SRouteSink {
    // The array belongs to the caller, and count never passes max.
    TZelnorRoute* pRoutes;
    unsigned max;
    unsigned count;

    bool Full() const { return count >= max; }
    void AddDest(unsigned long dest, TLevel levels)
    {
        if (Full())
            return;
        // Lists keep the wire numbers, counted from 1, whereas Decode stores single routes
        // 0-based. The cast loses nothing because ReadListNumber stops at 65535.
        pRoutes[count].Destination = static_cast<TSrcDest>(dest);
        pRoutes[count].Levels = levels;
        ++count;
    }
};

bool ReadListNumber(CZelnorInterpreter& interp, SCursor& c, unsigned long* pValue)
{
    // Unlike ReadNonZero16 this lets 0 through and does not subtract one.
    return ReadNumber(interp, c, kMax16, pValue);
}

// Calls add(n) for a single number or for every number of a range "a-b"
// (a first, then towards b), stopping early once add returns false. Sets
// *pFirst to a. The loop is bounded by what add accepts, not by the range.
template <typename Add>
bool ReadItemNumbers(CZelnorInterpreter& interp, SCursor& c, unsigned long* pFirst, Add add)
{
    unsigned long a;
    if (!ReadListNumber(interp, c, &a))
        return false;
    *pFirst = a;
    // The result is kept so that a full target stops the range below, yet the end of the range is
    // still read and the cursor ends up behind it.
    bool more = add(a);
    if (!c.Accept('-'))
        return true;
    unsigned long b;
    if (!ReadListNumber(interp, c, &b))
        return false;
    // "3-5" delivers 3, 4, 5 and "5-3" delivers 5, 4, 3. With equal ends the number has already
    // been delivered once, and neither branch runs.
    if (b > a) {
        for (unsigned long n = a + 1; more && n <= b; ++n)
            more = add(n);
    } else if (b < a) {
        for (unsigned long n = a - 1; more; --n) {
            more = add(n);
            // Leaving at b before the decrement matters for a range down to 0, where the unsigned
            // counter would wrap and go on.
            if (n == b)
                break;
        }
    }
    return true;
}

void ClearRoutes(TZelnorRoute* pRoutes, unsigned short max)
{
    memset(pRoutes, 0, sizeof(TZelnorRoute) * max);
}

bool StartList(TZelnorRoute* pRoutes, unsigned short max, unsigned char* pMsg, int* pLength,
               const char* prefix, SCursor* pCursor)
{
    if (pRoutes == nullptr || pMsg == nullptr)
        return false;
    // The list decoders return no count, so entries behind the last route stay zero. A list
    // refused halfway may leave routes already written.
    ClearRoutes(pRoutes, max);
    if (*pLength == -1)
        *pLength = static_cast<int>(strlen(reinterpret_cast<char*>(pMsg)));
    int prefixLen = static_cast<int>(strlen(prefix));
    // The length is compared first, so memcmp does not read past a short message.
    if (*pLength < prefixLen || memcmp(pMsg, prefix, static_cast<size_t>(prefixLen)) != 0)
        return false;
    pCursor->p = reinterpret_cast<char*>(pMsg) + prefixLen;
    pCursor->n = *pLength - prefixLen;
    return true;
}

// Items of a destination list: optional level string, number or range. The
// levels carry on to later items; the very first item must name some.
bool ReadDestItem(CZelnorInterpreter& interp, SCursor& c, SRouteSink& sink, TLevel* pLevels,
                  bool* pHaveLevels)
{
    if (IsLevelChar(c.Peek())) {
        *pLevels = interp.DecodeLevelString(&c.p, &c.n);
        *pHaveLevels = true;
    }
    if (!*pHaveLevels)
        return false;
    // Letters replace the levels carried over rather than adding to them: in "V1+A2" destination 1
    // gets V and destination 2 gets A alone.
    TLevel levels = *pLevels;
    unsigned long first;
    // Returning false once the array is full bounds the work for a range such as "1-65535".
    return ReadItemNumbers(interp, c, &first, [&](unsigned long n) {
        sink.AddDest(n, levels);
        return !sink.Full();
    });
}

}  // namespace

bool CZelnorInterpreter::DecodeMultipleTakesCommand(TZelnorRoute* pRoutes, unsigned short maxMTakes,
                                                    unsigned char* pMsg, int length)
{
    if (pMsg != nullptr && length == -1)
        length = static_cast<int>(strlen(reinterpret_cast<char*>(pMsg)));
    // ".m" (multiple route update) has the same grammar as ".M".
    const char* prefix = (pMsg != nullptr && length >= 2 && pMsg[1] == 'm') ? ".m" : ".M";
    SCursor c;
    if (!StartList(pRoutes, maxMTakes, pMsg, &length, prefix, &c))
        return false;

    SRouteSink sink{pRoutes, maxMTakes, 0};
    // Kept outside the group loop, so a later group may leave out its level letters.
    TLevel levels = 0;
    bool haveLevels = false;
    // Each pass reads one group, destinations and then sources. In ".MV1+2,5,A3,6" and a CR,
    // destinations 1 and 2 get source 5 on V, and destination 3 gets source 6 on A.
    for (;;) {
        // Destination list of one group.
        unsigned groupStart = sink.count;
        for (;;) {
            if (!ReadDestItem(*this, c, sink, &levels, &haveLevels))
                return false;
            if (c.Accept('+'))
                continue;
            if (c.Accept(','))
                break;
            return false;  // CR here would leave the group without sources
        }
        // Source list: fills the group's routes in order; the rest take the
        // last single number read.
        unsigned next = groupStart;
        unsigned long lastSource = 0;
        bool groupEnd;
        for (;;) {
            auto fill = [&](unsigned long n) {
                // Sources beyond the group's destinations are dropped without failing: "V1,5+6"
                // routes 5 alone.
                if (next >= sink.count)
                    return false;
                pRoutes[next++].Source = static_cast<TSrcDest>(n);
                return true;
            };
            if (!ReadItemNumbers(*this, c, &lastSource, fill))
                return false;
            if (c.Accept('+'))
                continue;
            // A comma after the sources opens the next group, which must again begin with a
            // destination.
            if (c.Accept(',')) {
                groupEnd = false;
                break;
            }
            if (c.Accept(CR)) {
                groupEnd = true;
                break;
            }
            return false;
        }
        // "V1-3,5" gives all three destinations source 5. After a range lastSource holds its first
        // number, so "V1-3,7-8" gives 7, 8 and 7.
        for (; next < sink.count; ++next)
            pRoutes[next].Source = static_cast<TSrcDest>(lastSource);
        // The check waits for the end because it runs over the routes of all groups.
        if (groupEnd)
            return NoIdleSourceNumber(pRoutes, sink.count);
    }
}

bool CZelnorInterpreter::DecodeMultipleInterrogatesCommand(TZelnorRoute* pRoutes, unsigned short maxInterrogates,
                                                           unsigned char* pMsg, int length)
{
    SCursor c;
    if (!StartList(pRoutes, maxInterrogates, pMsg, &length, ".I", &c))
        return false;
    SRouteSink sink{pRoutes, maxInterrogates, 0};
    TLevel levels = 0;
    bool haveLevels = false;
    for (;;) {
        if (!ReadDestItem(*this, c, sink, &levels, &haveLevels))
            return false;
        // Both separators mean the same here, since no source list follows. ".IV1,3-4" and a CR
        // yields 1, 3 and 4, all on V.
        if (c.Accept('+') || c.Accept(','))
            continue;
        return c.Accept(CR);
    }
}

bool CZelnorInterpreter::DecodeMultipleLockInterrogatesCommand(TZelnorRoute* pRoutes,
                                                               unsigned short maxInterrogates,
                                                               unsigned char* pMsg, int length)
{
    SCursor c;
    if (!StartList(pRoutes, maxInterrogates, pMsg, &length, ".BI", &c))
        return false;
    SRouteSink sink{pRoutes, maxInterrogates, 0};
    for (;;) {
        unsigned long first;
        bool ok = ReadItemNumbers(*this, c, &first, [&](unsigned long n) {
            // Lock queries carry no levels, so the field is 0; a level letter in the text fails as
            // a missing number.
            sink.AddDest(n, 0);
            return !sink.Full();
        });
        if (!ok)
            return false;
        if (c.Accept('+') || c.Accept(','))
            continue;
        // Text that ends without a CR is refused, even if its items were all read.
        return c.Accept(CR);
    }
}

// ---------------------------------------------------------------------------
// Encode

namespace {

void PutLevels(CZelnorInterpreter& interp, CBoundedWriter& w, TLevel levels)
{
    // One letter at most for each level, so this size is enough. The text has no NUL, which is why
    // its length is passed on.
    unsigned char text[SC_MAX_LEVELS];
    int len = interp.BuildLevelString(levels, text, static_cast<int>(sizeof(text)));
    w.Put(reinterpret_cast<const char*>(text), len);
}

// The idle source, and a source whose wire number would read back as the
// idle source's internal number, are both written as 000.
long WireSource(TSrcDest source)
{
    long wire = static_cast<long>(source) + 1;
    return (source == SRCDEST_IDLE || wire == SRCDEST_IDLE) ? 0 : wire;
}

bool NameKindLetter(etNameGetSetArg kind, char* pLetter, bool* pLevelKind)
{
    // Indexed by the enumerator's value, so the letters must follow the order of etNameGetSetArg
    // and agree with the switch in DecodeName.
    static const char kLetters[] = "MTELSD";
    int index = static_cast<int>(kind);
    if (index < 0 || index > ZELNOR_GETSET_DEST)
        return false;
    *pLetter = kLetters[index];
    *pLevelKind = (kind == ZELNOR_GETSET_LEVELDISP || kind == ZELNOR_GETSET_LEVEL);
    return true;
}

// Each encoder writes one kind of message after its head text, or refuses the
// record (false); the writer's bound decides whether the text fits.
typedef bool (*TEncoder)(CZelnorInterpreter& interp, CBoundedWriter& w, const char* pHead, const TZelnorMessage& m);

bool EncodeNumCmd(CZelnorInterpreter&, CBoundedWriter& w, const char* pHead, const TZelnorMessage& m)
{
    // Command 1 is the one number that is sent; every other record of this type is refused.
    if (m.Arguments.NCmd.CommandNumber != 1)
        return false;
    w.Put(pHead);
    w.Put("01\r");
    return true;
}

bool EncodeHeadAlone(CZelnorInterpreter&, CBoundedWriter& w, const char* pHead, const TZelnorMessage&)
{
    w.Put(pHead);
    w.Put(CR);
    return true;
}

bool EncodeRoute(CZelnorInterpreter& interp, CBoundedWriter& w, const char* pHead, const TZelnorMessage& m)
{
    // Level bit 0, destination 4 and source 2 under the head ".U" give ".UV005,003" and a CR.
    // Numbers go back to counting from 1, the reverse of DecodeRouteFields.
    const TZelnorRoute& r = m.Arguments.Route;
    w.Put(pHead);
    PutLevels(interp, w, r.Levels);
    w.Number(static_cast<long>(r.Destination) + 1);
    w.Put(',');
    w.Number(WireSource(r.Source));
    w.Put(CR);
    return true;
}

bool EncodeInterrogate(CZelnorInterpreter& interp, CBoundedWriter& w, const char* pHead, const TZelnorMessage& m)
{
    w.Put(pHead);
    PutLevels(interp, w, m.Arguments.Route.Levels);
    w.Number(static_cast<long>(m.Arguments.Route.Destination) + 1);
    w.Put(CR);
    return true;
}

bool EncodeDestLock(CZelnorInterpreter&, CBoundedWriter& w, const char* pHead, const TZelnorMessage& m)
{
    static const char kLockLetters[] = "ULIA";  // by etLockTypeArg
    const auto& l = m.Arguments.Lock;
    const int index = static_cast<int>(l.LockCommandType);
    // Checked before the value indexes the letter string.
    if (index < ZELNOR_LOCKARG_UNLOCK || index > ZELNOR_LOCKARG_ACK)
        return false;
    w.Put(pHead);
    w.Put(kLockLetters[index]);
    // Written without adding one, because the record already holds the 1-based number. An
    // acknowledge of 5 and 1 becomes ".BA005,001" and a CR.
    w.Number(l.LockNumber1);
    if (l.LockCommandType == ZELNOR_LOCKARG_ACK) {
        w.Put(',');
        w.Number(l.LockNumber2);
    }
    w.Put(CR);
    return true;
}

bool EncodeReadName(CZelnorInterpreter&, CBoundedWriter& w, const char* pHead, const TZelnorMessage& m)
{
    const auto& nm = m.Arguments.Name;
    char letter;
    bool levelKind;
    if (!NameKindLetter(nm.TextType, &letter, &levelKind))
        return false;
    // The index selects a character of kLevelChars below, so it has to be a supported level.
    if (levelKind && nm.TextInput >= SC_MAX_LEVELS)
        return false;
    w.Put(pHead);
    w.Put(letter);
    // Levels go out as a letter and other items as a number, as DecodeName reads them: level 2
    // becomes B, source item 4 becomes 005.
    if (levelKind)
        w.Put(kLevelChars[nm.TextInput]);
    else
        w.Number(static_cast<long>(nm.TextInput) + 1);
    w.Put(',');
    // The length is limited to the field, so a name that fills it without a NUL is not read
    // beyond.
    w.Put(nm.TextString, static_cast<int>(strnlen(nm.TextString, sizeof(nm.TextString))));
    w.Put(CR);
    return true;
}

bool EncodeFireSalvo(CZelnorInterpreter&, CBoundedWriter& w, const char* pHead, const TZelnorMessage& m)
{
    w.Put(pHead);
    // Sent as stored, with no shift: 3 gives ".F003" and a CR.
    w.Number(m.Arguments.qid);
    w.Put(CR);
    return true;
}

bool EncodeMultipleTake(CZelnorInterpreter& interp, CBoundedWriter& w, const char* pHead, const TZelnorMessage& m)
{
    // The record holds ZELNOR_MULTI_ROUTES routes; a count beyond that would
    // read past them.
    const int count = m.MessageLength;
    if (count < 1 || count > ZELNOR_MULTI_ROUTES)
        return false;
    w.Put(pHead);
    TLevel previous = 0;
    for (int i = 0; i < count; ++i) {
        const TZelnorRoute& r = m.Arguments.MultiRoute[i];
        // Levels are written when they change, since the reader carries them on. Two routes on V
        // give ".MV001,005,002,006" and a CR.
        if (r.Levels != previous)
            PutLevels(interp, w, r.Levels);
        previous = r.Levels;
        w.Number(static_cast<long>(r.Destination) + 1);
        w.Put(',');
        w.Number(static_cast<long>(r.Source) + 1);
        w.Put(i + 1 < count ? ',' : CR);
    }
    return true;
}

// The kinds the card sends, with the text each starts with; any other kind
// is refused.
const struct {
    // Encode uses the first line whose type matches, so a type should appear once.
    etZelnorMessageType Type;
    const char* Head;
    TEncoder Encode;
} kEncoders[] = {
    {ZELNOR_NUM_CMD, ".#", EncodeNumCmd},
    {ZELNOR_GENERAL_ACK, ".A", EncodeHeadAlone},
    {ZELNOR_GENERAL_NAK, ".E", EncodeHeadAlone},
    {ZELNOR_ROUTE_ACK, ".A", EncodeRoute},
    {ZELNOR_ROUTE_UPDATE, ".U", EncodeRoute},
    {ZELNOR_SET_XPT, ".S", EncodeRoute},
    {ZELNOR_INTERROGATE, ".I", EncodeInterrogate},
    {ZELNOR_DEST_LOCK, ".B", EncodeDestLock},
    {ZELNOR_READ_NAME, ".RA", EncodeReadName},
    {ZELNOR_FIRE_SALVO, ".F", EncodeFireSalvo},
    {ZELNOR_MULTI_SET_XPT, ".M", EncodeMultipleTake},
};

}  // namespace

int CZelnorInterpreter::Encode(unsigned char* pMsgOutput, int max_length, TZelnorMessage* pInput)
{
    if (pMsgOutput == nullptr || pInput == nullptr || max_length < 1)
        return -1;
    for (const auto& e : kEncoders) {
        if (e.Type != pInput->MessageType)
            continue;
        CBoundedWriter w(pMsgOutput, max_length);
        // A refused record and a text that does not fit both give -1, and the buffer may then hold
        // part of a message. On success the length leaves out the NUL.
        return e.Encode(*this, w, e.Head, *pInput) ? w.Finish() : -1;
    }
    return -1;
}

bool CZelnorLineAssembler::Add(unsigned char c, int* pLength)
{
    if (c == '\r') {
        // There is always room for the CR, because ordinary characters stop at kMax - 1.
        m_data[m_index] = c;
        *pLength = m_overlong ? 0 : m_index + 1;
        Reset();
        return true;
    }
    // The rest of an overlong line is swallowed up to its CR, so its tail cannot pass for a new
    // message. The CR then reports length 0.
    if (m_overlong)
        return false;
    // A backspace takes back the character before it and does nothing at the start of a line: A,
    // B, backspace, C, CR leaves "AC" and the CR, length 3.
    if (c == '\b') {
        if (m_index > 0)
            --m_index;
    } else if (m_index < kMax - 1) {
        m_data[m_index++] = c;
    } else {
        m_overlong = true;
    }
    return false;
}
