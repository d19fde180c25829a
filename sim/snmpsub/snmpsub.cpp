// snmpsub: a stand-in for the card's SNMP subagent. It listens on
// 127.0.0.1:2001 (--port N), serves one netmibd connection at a time, answers
// the community request, GETs and SETs from a table, and registers objects
// and asks for traps when told to. Commands come from a table file (--table
// FILE, read at start) and, one per line, from standard input; what happens
// is printed on standard output, one "snmpsub: " line per event, so a test
// can wait for it (--quiet leaves out the line per GET and SET answered, for
// benchmarks). The command language is described in sim/snmpsub/README.md.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lib/util/usage.h"
#include "snmp/comm/snmp_ipc_msgs.h"

namespace {

// A nonzero error is answered in place of the bytes, to a GET and a SET alike, and a SET then
// leaves the bytes as they were.
struct SValue {
    int error = 0;
    std::string bytes;
};

typedef std::pair<int32_t, uint32_t> TKey;  // object, instance

std::map<TKey, SValue> g_Table;
// What Register sends, together with g_Columns. The base and column commands only append; sending
// does not empty the lists, so a second register sends them again.
std::vector<SNMPBaseObject_t> g_Bases;
std::vector<SNMPColumn_t> g_Columns;
std::string g_Ro = "public1";
std::string g_Rw = "private1";
int g_Conn = -1;
bool g_Quit = false;
// A register given while no netmibd is connected (a table file's, for one):
// sent once netmibd has taken its community strings.
bool g_RegisterQueued = false;
// No line per GET or SET: each is a write to a pipe and a wake-up of whoever
// reads it, on the path of every answer.
bool g_Quiet = false;

// Splits a dotted OID: ".1.3.6" and "1.3.6" both give 1, 3, 6 and a length of 3. An empty part, as
// in "1..3", or more than IPC_MAX_OID arcs gives false; pLen is then not written, though arcs may
// already hold the first numbers.
bool ParseOid(const std::string& text, uint32_t* arcs, uint32_t* pLen)
{
    uint32_t n = 0;
    std::stringstream ss(text[0] == '.' ? text.substr(1) : text);
    std::string part;
    while (std::getline(ss, part, '.')) {
        if (part.empty() || n >= IPC_MAX_OID)
            return false;
        arcs[n++] = static_cast<uint32_t>(strtoul(part.c_str(), nullptr, 10));
    }
    *pLen = n;
    return n > 0;
}

std::string Hex(const std::string& b)
{
    std::string out;
    char tmp[4];
    // The unsigned type matters: where char is signed, a byte ff would widen to ffffffff and come
    // out of tmp as "fff".
    for (unsigned char c : b) {
        snprintf(tmp, sizeof tmp, "%02x", c);
        out += tmp;
    }
    return out;
}

bool FromHex(const std::string& h, std::string* out)
{
    out->clear();
    if (h.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < h.size(); i += 2)
        out->push_back(static_cast<char>(strtoul(h.substr(i, 2).c_str(), nullptr, 16)));
    return true;
}

// Base 0 takes decimal, 0x hex and, after a leading 0, octal. The cast makes -1 and 4294967295 the
// same key, 0xffffffff.
uint32_t Instance(const std::string& t)
{
    return static_cast<uint32_t>(strtoll(t.c_str(), nullptr, 0));
}

// Loops because send may take only part of a record. A failure returns false but does not close
// the connection; ReadConn does that when its recv reports the end or an error.
bool SendAll(const uint8_t* p, size_t n)
{
    if (g_Conn < 0)
        return false;
    size_t done = 0;
    while (done < n) {
        ssize_t k = send(g_Conn, p + done, n - done, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        done += static_cast<size_t>(k);
    }
    return true;
}

// fmt may hold one %s, filled from a. The flush is needed because stdout is block-buffered on a
// pipe, and a test waiting for the line would not see it.
void Say(const char* fmt, const std::string& a = "")
{
    printf("snmpsub: ");
    printf(fmt, a.c_str());
    printf("\n");
    fflush(stdout);
}

// Does and prints nothing when there is no connection. Bytes already received stay in main's
// pending buffer, which ReadConn or the next accept has to clear.
void CloseConn()
{
    if (g_Conn >= 0) {
        close(g_Conn);
        g_Conn = -1;
        Say("disconnected");
    }
}

void Register()
{
    static SNMPAddBaseObjectsReqToAgent_t req;
    // req is static and still holds the last call's objects; without the clearing, a shorter list
    // could go out with old entries behind it.
    memset(&req, 0, sizeof req);
    req.msgType = ADDBASE;
    req.numBaseObjects = static_cast<uint32_t>(g_Bases.size());
    for (size_t i = 0; i < g_Bases.size() && i < IPC_MAX_BASE_OBJECTS; ++i)
        req.baseObjects[i] = g_Bases[i];
    static uint8_t rec[IPC_SIZE_ADDBASE_REQ];
    IpcEncode(req, rec);
    SendAll(rec, sizeof rec);
    for (const SNMPColumn_t& c : g_Columns) {
        SNMPAddColumnReqToAgent_t col;
        col.msgType = ADDCOLUMN;
        col.column = c;
        uint8_t out[IPC_SIZE_ADDCOL_REQ];
        IpcEncode(col, out);
        SendAll(out, sizeof out);
    }
}

void Command(const std::string& line)
{
    std::istringstream in(line);
    std::string cmd;
    if (!(in >> cmd) || cmd[0] == '#')
        return;
    if (cmd == "value") {
        // value OBJECT INSTANCE int N | str TEXT | hex HEX
        std::string obj, inst, kind;
        in >> obj >> inst >> kind;
        std::string rest;
        std::getline(in, rest);
        if (!rest.empty() && rest[0] == ' ')
            rest.erase(0, 1);
        SValue v;
        if (kind == "int") {
            uint8_t b[4];
            IpcPut32(b, static_cast<uint32_t>(strtol(rest.c_str(), nullptr, 0)));
            v.bytes.assign(reinterpret_cast<char*>(b), 4);
        } else if (kind == "str") {
            v.bytes = rest;
        } else if (kind == "hex") {
            FromHex(rest, &v.bytes);
        } else {
            Say("bad command: %s", line);
            return;
        }
        // Replaces the whole entry, with v.error 0, so a value command also lifts an error set
        // earlier for the same key.
        g_Table[TKey(atoi(obj.c_str()), Instance(inst))] = v;
    } else if (cmd == "error") {
        std::string obj, inst;
        int code = 0;
        in >> obj >> inst >> code;
        // Only the error changes: the bytes are kept and served again once the code is set back to
        // 0. A new key starts with no bytes.
        g_Table[TKey(atoi(obj.c_str()), Instance(inst))].error = code;
    } else if (cmd == "base") {
        // base OID MIN MAX NUMCOLS
        std::string oid;
        SNMPBaseObject_t b;
        memset(&b, 0, sizeof b);
        in >> oid >> b.minVal >> b.maxVal >> b.numCols;
        if (!ParseOid(oid, b.OID, &b.OIDLen)) {
            Say("bad command: %s", line);
            return;
        }
        g_Bases.push_back(b);
    } else if (cmd == "column") {
        // column OID VARID int|str MIN MAX std|index ro|rw
        std::string oid, type, kind, access;
        SNMPColumn_t c;
        memset(&c, 0, sizeof c);
        in >> oid >> c.varId >> type >> c.minVal >> c.maxVal >> kind >> access;
        if (!ParseOid(oid, c.OID, &c.OIDLen)) {
            Say("bad command: %s", line);
            return;
        }
        // A type or kind that is none of the words is read as a number and passed on, so type 7
        // gives dataType 7.
        c.dataType = type == "int" ? 2 : type == "str" ? 4 : atoi(type.c_str());
        c.objectType = kind == "std" ? STANDARD : kind == "index" ? TABLE_INDEX : atoi(kind.c_str());
        c.accessType = access == "rw" ? readWrite : readOnly;
        g_Columns.push_back(c);
    } else if (cmd == "clear-registrations") {
        g_Bases.clear();
        g_Columns.clear();
    } else if (cmd == "register") {
        if (g_Conn < 0) {
            // A flag, not a copy: however many registers were given, AnswerCommStr calls Register
            // once, with the lists as they are by then, so later base and column lines count too.
            g_RegisterQueued = true;
            Say("register queued until netmibd connects");
            return;
        }
        Register();
    } else if (cmd == "trap") {
        // trap ENTERPRISE SPECIFIC ADDR...
        std::string oid, addr;
        SNMPSendTrapReqToAgent_t t;
        memset(&t, 0, sizeof t);
        t.msgType = TRAP;
        in >> oid >> t.specific;
        ParseOid(oid, t.OID, &t.OIDLen);
        while (in >> addr) {
            // Addresses past the last slot are counted but not copied, which keeps the copy inside
            // ipAddrList.
            if (t.numIPAddr < IPC_MAX_TRAP_ADDRS)
                memcpy(t.ipAddrList[t.numIPAddr], addr.data(),
                       addr.size() < IPC_TRAP_ADDR_LEN ? addr.size() : IPC_TRAP_ADDR_LEN);
            ++t.numIPAddr;  // counts beyond 10 too, so a test can send too many
        }
        uint8_t out[IPC_SIZE_TRAP_REQ];
        IpcEncode(t, out);
        SendAll(out, sizeof out);
    } else if (cmd == "commstr") {
        in >> g_Ro >> g_Rw;
        // A lone "-" stands for the empty string, which >> cannot read as a word.
        if (g_Ro == "-")
            g_Ro.clear();
        if (g_Rw == "-")
            g_Rw.clear();
    } else if (cmd == "raw") {
        std::string hex, bytes;
        in >> hex;
        if (FromHex(hex, &bytes))
            SendAll(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    } else if (cmd == "close") {
        CloseConn();
    } else if (cmd == "quit") {
        g_Quit = true;
    } else {
        Say("bad command: %s", line);
        return;
    }
    Say("ok %s", cmd);
}

// A key not in the table is answered with error -1, an entry with an error set with that error,
// and any other with its bytes, cut to IPC_VALUE_LEN. With an error, len and buffer stay zero.
void AnswerGet(const uint8_t* rec)
{
    SNMPGetReqFromAgent_t req;
    IpcDecode(rec, &req);
    if (!g_Quiet) {
        printf("snmpsub: GET object=%d instance=%u\n", req.object, req.instance);
        fflush(stdout);
    }
    SNMPGetRespToAgent_t resp;
    memset(&resp, 0, sizeof resp);
    resp.msgType = GET;
    auto it = g_Table.find(TKey(req.object, req.instance));
    if (it == g_Table.end()) {
        resp.error = -1;
    } else if (it->second.error != 0) {
        resp.error = it->second.error;
    } else {
        size_t n = it->second.bytes.size() < IPC_VALUE_LEN ? it->second.bytes.size() : IPC_VALUE_LEN;
        memcpy(resp.buffer, it->second.bytes.data(), n);
        resp.len = static_cast<uint32_t>(n);
    }
    uint8_t out[IPC_SIZE_GET_RESP];
    IpcEncode(resp, out);
    SendAll(out, sizeof out);
}

void AnswerSet(const uint8_t* rec)
{
    SNMPSetReqFromAgent_t req;
    IpcDecode(rec, &req);
    // The length is netmibd's own figure, so it is capped before the buffer is read by it; the
    // printed len is the one received.
    unsigned n = req.len < IPC_VALUE_LEN ? req.len : IPC_VALUE_LEN;
    std::string value(reinterpret_cast<const char*>(req.buffer), n);
    if (!g_Quiet) {
        printf("snmpsub: SET object=%d instance=%u len=%u hex=%s", req.object, req.instance, req.len,
               Hex(value).c_str());
        // The hex shows every byte kept, while str stops at the first zero: 41 00 42 prints as
        // hex=410042 and str=A.
        if (n == 4)
            printf(" int=%d", static_cast<int32_t>(IpcGet32(req.buffer)));
        printf(" str=%s\n", value.c_str());
        fflush(stdout);
    }
    SNMPSetRespToAgent_t resp = {SET, 0};
    // The lookup adds a missing key with error 0, so a SET to an object the table never named
    // succeeds and a later GET finds it.
    SValue& v = g_Table[TKey(req.object, req.instance)];
    if (v.error != 0)
        resp.error = v.error;
    else
        v.bytes = value;
    uint8_t out[IPC_SIZE_SET_RESP];
    IpcEncode(resp, out);
    SendAll(out, sizeof out);
}

void AnswerCommStr()
{
    SNMPGetCommStrRespToAgent_t resp;
    memset(&resp, 0, sizeof resp);
    resp.msgType = GET_COMM_STR;
    memcpy(resp.roCommStr, g_Ro.data(), g_Ro.size() < IPC_COMM_LEN ? g_Ro.size() : IPC_COMM_LEN);
    memcpy(resp.rwCommStr, g_Rw.data(), g_Rw.size() < IPC_COMM_LEN ? g_Rw.size() : IPC_COMM_LEN);
    uint8_t out[IPC_SIZE_COMM_RESP];
    IpcEncode(resp, out);
    SendAll(out, sizeof out);
    printf("snmpsub: COMMSTR ro=%s rw=%s\n", g_Ro.c_str(), g_Rw.c_str());
    fflush(stdout);
    // Has to follow the send above, so that the community strings go out before the ADDBASE
    // record. Clearing the flag keeps the next connection from registering again unasked.
    if (g_RegisterQueued) {
        g_RegisterQueued = false;
        Register();
        Say("ok register");
    }
}

// Reads what netmibd sent; records arrive whole or in pieces.
void ReadConn(std::string* pending)
{
    char buf[4096];
    ssize_t n = recv(g_Conn, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR)
        return;
    // A result of 0 is the peer's orderly close. Half a record left in pending must not be joined
    // to the next connection's bytes.
    if (n <= 0) {
        CloseConn();
        pending->clear();
        return;
    }
    pending->append(buf, static_cast<size_t>(n));
    // One recv may bring several records, or part of one. The first byte gives the type and so the
    // size; with 10 bytes of a 12-byte record buffered, the function returns and the next call
    // adds the rest.
    while (pending->size() >= 4) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(pending->data());
        unsigned size = IpcSizeFromAgent(p[0]);
        // An unknown type has no known length, so the start of the next record cannot be found and
        // the connection is given up.
        if (size == 0) {
            printf("snmpsub: unknown record type %u\n", p[0]);
            CloseConn();
            pending->clear();
            return;
        }
        if (pending->size() < size)
            return;
        switch (p[0]) {
        case GET: AnswerGet(p); break;
        case SET: AnswerSet(p); break;
        case GET_COMM_STR: AnswerCommStr(); break;
        default: {
            SNMPAddRespFromAgent_t a;
            IpcDecode(p, &a);
            printf("snmpsub: %s answer %d\n", a.msgType == ADDBASE ? "ADDBASE" : "ADDCOLUMN", a.error);
            fflush(stdout);
        }
        }
        // Comes last because p points into pending and the handlers read the record through it.
        pending->erase(0, size);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    static const char kUsage[] = "usage: snmpsub [--port N] [--table FILE] [--quiet]\n";
    if (AsksForUsage(argc, argv))
        return ShowUsage(kUsage, 0);
    signal(SIGPIPE, SIG_IGN);
    uint16_t port = 2001;
    // Options take effect as they are read, so --table runs its commands here, before the socket
    // exists: a register is queued, and a quit keeps the main loop from starting.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quiet") {
            g_Quiet = true;
        } else if (a == "--port" && i + 1 < argc) {
            port = static_cast<uint16_t>(atoi(argv[++i]));
        } else if (a == "--table" && i + 1 < argc) {
            FILE* f = fopen(argv[++i], "re");
            if (f == nullptr) {
                fprintf(stderr, "snmpsub: cannot read the table %s: %s\n", argv[i], strerror(errno));
                return 1;
            }
            char line[1024];
            while (fgets(line, sizeof line, f) != nullptr) {
                std::string l = line;
                while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
                    l.pop_back();
                Command(l);
            }
            fclose(f);
        } else {
            return ShowUsage(kUsage, 1);
        }
    }

    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 4) != 0) {
        perror("snmpsub: listen");
        return 1;
    }
    printf("snmpsub: listening on 127.0.0.1:%u\n", port);
    fflush(stdout);

    std::string input, pending;
    bool stdinOpen = true;
    while (!g_Quit) {
        pollfd p[3];
        nfds_t n = 0;
        // The set is built anew each pass, as standard input and the connection come and go. The
        // listener is first, so a connection closed later in the pass cannot be replaced until the
        // next poll, and its old entry is not taken for a new one.
        p[n++] = {lfd, POLLIN, 0};
        if (stdinOpen)
            p[n++] = {0, POLLIN, 0};
        if (g_Conn >= 0)
            p[n++] = {g_Conn, POLLIN, 0};
        if (poll(p, n, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            if (p[i].fd == lfd) {
                int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    continue;
                // Accepting and closing takes the caller off the backlog; left there, it would
                // keep the listener readable and wake poll again and again.
                if (g_Conn >= 0) {
                    close(c);  // one agent at a time
                    continue;
                }
                const int one = 1;  // answers are small and awaited
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                g_Conn = c;
                // The close command leaves pending as it was, so part of a record from the last
                // connection may still be in it.
                pending.clear();
                Say("connected");
            } else if (p[i].fd == 0) {
                char buf[4096];
                ssize_t k = read(0, buf, sizeof buf);
                if (k <= 0) {
                    // The end of input does not end the program: the descriptor leaves the poll
                    // set, where it would wake poll without pause, and netmibd is still served.
                    stdinOpen = false;
                    continue;
                }
                input.append(buf, static_cast<size_t>(k));
                size_t nl;
                while ((nl = input.find('\n')) != std::string::npos) {
                    std::string line = input.substr(0, nl);
                    input.erase(0, nl + 1);
                    Command(line);
                }
            } else if (p[i].fd == g_Conn) {
                ReadConn(&pending);
            }
        }
    }
    CloseConn();
    return 0;
}
