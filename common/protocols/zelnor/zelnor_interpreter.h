// Zelnor ASCII wire syntax: one received line into a message record and back,
// plus the three list forms (multiple take, multiple interrogate, multiple lock
// interrogate) that do not fit in the record.
//
// Owned by: nobody; the interpreter has no state, callers make one on the stack.
// Threads:  any; every operation works only on its arguments.
// Input:    every decoder reads at most `length` characters of its text; a line
//           need not be NUL-terminated, nor end with a CR.
// Output:   every encoder writes at most `max_length` characters including the
//           NUL it always ends with; a text that does not fit is not written
//           (-1), it is never cut short.
#pragma once

#include "common/base/sc_types.h"

// The kinds below are int-based so that any value a caller leaves in a record
// is well defined and merely refused by the encoder.
enum etZelnorMessageType : int {
    ZELNOR_UNKNOWN = 0,
    ZELNOR_NUM_CMD = 1,
    ZELNOR_GENERAL_ACK = 2,
    ZELNOR_GENERAL_NAK = 3,
    ZELNOR_ROUTE_ACK = 4,
    ZELNOR_ROUTE_UPDATE = 5,
    ZELNOR_MULTI_ROUTE_UPDATE = 6,
    ZELNOR_INTERROGATE = 7,
    ZELNOR_DEST_LOCK = 8,
    ZELNOR_READ_NAME = 9,
    ZELNOR_WRITE_NAME = 10,
    ZELNOR_SET_XPT = 11,
    ZELNOR_FIRE_SALVO = 12,
    ZELNOR_MULTI_SET_XPT = 13,
    ZELNOR_TEXTCMD = 14,
    ZELNOR_START_PRESENSE = 15,
    ZELNOR_QUEUE_CMD = 16,
    ZELNOR_INTERROGATE_MULTI = 17,
    ZELNOR_DEST_LOCK_INT_MULTI = 18,
    ZELNOR_LIST_CMD_1 = 19,
    ZELNOR_LIST_CMD_2 = 20,
    ZELNOR_TIMED_COMMAND_ADD = 21,
    ZELNOR_TIMED_COMMAND_REMOVE = 22,
};

// Name kinds, the letter after "R" or "W".
enum etNameGetSetArg : int {
    ZELNOR_GETSET_LEVELDISP = 0,  // "M", item is a level letter
    ZELNOR_GETSET_SRCEDISP = 1,   // "T"
    ZELNOR_GETSET_DESTDISP = 2,   // "E"
    ZELNOR_GETSET_LEVEL = 3,      // "L", item is a level letter
    ZELNOR_GETSET_SRCE = 4,       // "S"
    ZELNOR_GETSET_DEST = 5,       // "D"
};

// Lock commands, the letter after "B".
enum etLockTypeArg : int {
    ZELNOR_LOCKARG_UNLOCK = 0,       // "U"
    ZELNOR_LOCKARG_LOCK = 1,         // "L"
    ZELNOR_LOCKARG_INTERROGATE = 2,  // "I"
    ZELNOR_LOCKARG_ACK = 3,          // "A"
};

// Queue (salvo) commands, the letter after "Q".
enum etQueueTypeArg : int {
    ZELNOR_QUEUE_CREATE = 0,  // "C"
    ZELNOR_QUEUE_RESET = 1,   // "R"
    ZELNOR_QUEUE_XPT = 2,     // "S"
    ZELNOR_QUEUE_REMOVE = 3,  // "D"
    ZELNOR_QUEUE_FIRE = 4,    // "F"
    ZELNOR_QUEUE_LIST = 5,    // "L"
};

struct sZelnorRoute {
    TSrcDest Source;
    TSrcDest Destination;
    TLevel Levels;
};
typedef sZelnorRoute TZelnorRoute;

const int ZELNOR_MULTI_ROUTES = 16;      // routes an encoded multiple take holds
const int ZELNOR_NAME_TEXT_LEN = 20;     // TextString, terminator included
const int ZELNOR_TEXT_CMD_LEN = 64;      // Command, terminator included
const int ZELNOR_TEXT_MAX_ARGS = 10;     // ArgumentStr entries
const int ZELNOR_TIMESTAMP_FIELDS = 4;
const int ZELNOR_MAX_NUMBER_DIGITS = 5;  // decimal digits one number takes

struct sZelnorMessage {
    etZelnorMessageType MessageType;
    unsigned char* MessageBuffer;  // the decoded text, not copied
    int MessageLength;             // its length; routes of an encoded multiple take
    union {
        TZelnorRoute Route;
        TZelnorRoute MultiRoute[ZELNOR_MULTI_ROUTES];
        struct {
            etNameGetSetArg TextType;
            TSrcDest TextInput;                    // 0-based item, or level index
            char TextString[ZELNOR_NAME_TEXT_LEN];  // always NUL-terminated inside
        } Name;
        struct {
            int CommandNumber;
            int DeviceAddress;
        } NCmd;
        struct {
            etLockTypeArg LockCommandType;
            int LockNumber1;  // 1-based destination as on the wire, never 0
            int LockNumber2;
        } Lock;
        struct {
            char Command[ZELNOR_TEXT_CMD_LEN];  // text without its CR, NUL-terminated
            int CommandLength;                  // length of the command word
            int Arguments;
            // Each points into Command (so runs to the end of the text); they
            // are only valid in the record Decode filled, not in a copy of it.
            char* ArgumentStr[ZELNOR_TEXT_MAX_ARGS];
        } Text;
        struct {
            etQueueTypeArg QueueCommandType;
            int QueueNumber;  // as on the wire, -1 when absent
            TZelnorRoute QueueRoute;
        } Queue;
        struct {
            int ts[ZELNOR_TIMESTAMP_FIELDS];
            char* cmd;  // into MessageBuffer: the text after the timestamp
            int cmd_len;
        } TStamp;
        int qid;
    } Arguments;
};
typedef sZelnorMessage TZelnorMessage;

class CZelnorInterpreter {
public:
    // True when the text is a valid message; pOutput is then filled. A length
    // of -1 takes the length of the NUL-terminated text. A number that does not
    // fit the field it goes into, or that has more digits than a number takes,
    // makes the message invalid.
    bool Decode(TZelnorMessage* pOutput, unsigned char* pMsg, int length);

    // Characters written (the NUL after them not counted), or -1.
    int Encode(unsigned char* pMsgOutput, int max_length, TZelnorMessage* pInput);

    // List grammars. Every one of the max entries is cleared first; the routes
    // keep the wire's 1-based numbers, and the first route with a zero field
    // ends the list for the caller. Production stops silently at the maximum,
    // but the whole line must still be well formed.
    bool DecodeMultipleTakesCommand(TZelnorRoute* pRoutes, unsigned short maxMTakes,
                                    unsigned char* pMsg, int length);
    bool DecodeMultipleInterrogatesCommand(TZelnorRoute* pRoutes, unsigned short maxInterrogates,
                                           unsigned char* pMsg, int length);
    bool DecodeMultipleLockInterrogatesCommand(TZelnorRoute* pRoutes, unsigned short maxInterrogates,
                                               unsigned char* pMsg, int length);

    // Level letters of the set bits in ascending order, at most maxLength of
    // them, no terminator. Returns the letters written.
    int BuildLevelString(TLevel nLevels, unsigned char* strLevels, int maxLength);

    // Consumes level letters; advances *ppStr and lowers *pLength by them.
    TLevel DecodeLevelString(char** ppStr, int* pLength);

    // At most 5 decimal digits. True when at least one digit was read.
    bool StringToInt(char** ppStr, unsigned long* result, int* remainingLength);
    // Any number of hexadecimal digits; a value too big for the result
    // saturates at its maximum rather than wrapping.
    bool HexStringToInt(char** ppStr, unsigned long* result, int* remainingLength);

    // Up to four decimal fields with any one-character separators, ending
    // before a CR, NUL or "." (left in place). Fields saturate at INT_MAX.
    bool DecodeTimestamp(int* ts, char** ppStr, int* length);
};

// Assembles received bytes into lines. A CR completes a line (the CR kept as
// its last character), a backspace removes the last character, and a line
// holds at most kMax characters, its CR included. A longer line is refused
// whole at its CR, so that no part of it is ever acted on.
class CZelnorLineAssembler {
public:
    static const int kMax = 256;

    void Reset()
    {
        m_index = 0;
        m_overlong = false;
    }
    // True when c completed a line: *pLength characters at Data(), valid
    // until the next Add; *pLength 0 for a line longer than kMax.
    bool Add(unsigned char c, int* pLength);
    unsigned char* Data() { return m_data; }

private:
    unsigned char m_data[kMax] = {};
    int m_index = 0;          // characters stored before the CR, 0..kMax - 1
    bool m_overlong = false;  // the line being received has passed kMax
};
