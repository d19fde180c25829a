// zzsim: Zirodo-Zire panels and controllers for a development card. Each of
// K panels has its own address (127.0.0.2 up) and binds the card's UDP port
// there, so the card (bound on every address) reaches each one apart. Each
// panel keeps its own numbering, answers off polls, on polls and blocks with
// "y" and the query with "R" (type and version settable), keeps the file it
// is sent, interrogates a settable list of destinations once online and
// prints every update it is sent with the time the kernel received it.
//
//   zzsim --port N [--panels K] [--first A] [--card A] [--type T]
//         [--version V] [--watch D,D,...] [--files DIR] [--fifo PATH]
//         [--quiet] [--keep-numbering] [--all-got N]
//
// --files DIR: each panel's file is kept as DIR/<address>.bin.
// --quiet: updates are only recorded (see "dump"), not printed.
// --all-got N: once N panels have received the same text, one line "all N
//   got TEXT first S.US last S.US" with the first and last receive times
//   (also when --quiet), for benchmarks.
// --keep-numbering: an off poll leaves the panel's numbering alone; only the
//   data layer's own rules (the card's number 0, resends given up) restart
//   it, as they let a device do.
// Commands, one per line on standard input or the FIFO (P is a panel's
// 1-based number or its address):
//   take P LEVELS DEST SRC   ".S" take (LEVELS as letters, 1-based numbers)
//   lock P DEST / unlock P DEST / salvo P N
//   raw P TEXT               any text as a command (a CR is added)
//   mute P / unmute P        the panel ignores everything / answers again
//   mute P until-restart     ignores everything until the card restarts its
//                            numbering (a numbered 0), which it takes
//   forge-ack P N            while muted: at the card's next numbered
//                            message, acknowledges its number plus N, one
//                            the card has not sent yet
//   restart P [refuse]       the panel starts over: new numbering, silent
//                            until the card polls it offline (refuse: it
//                            answers every message but an off poll with a
//                            plain "n")
//   query P none|wrong|refuse  the next query is taken but not answered,
//                            answered with a short plain "R", or refused
//                            with a plain "n"
//   dupy P                   the next off poll is answered twice
//   refuse-block P N         block N (1 the first) of every download is
//                            refused; 0 ends it
//   dump                     per panel and destination: the sources of the
//                            updates received, and the source last told
//   quit
// Every event is one "zzsim: " line on standard output; an update or answer
// line ends " at S.US", the kernel's receive time (SO_TIMESTAMP, the system
// clock). The panels' sockets are served from one epoll set, and the lines
// of one wake-up are written at once.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "common/protocols/zelnor/zelnor_interpreter.h"
#include "lib/util/usage.h"

namespace {

typedef std::vector<unsigned char> Bytes;

const int kResendMs = 320;
const int kResends = 10;

struct Options {
    int port = 0;
    int panels = 1;
    std::string first = "127.0.0.2";
    std::string card = "127.0.0.1";
    int type = 0x37;
    int version = 1;
    std::vector<int> watch;  // 1-based destinations
    std::string files;
    std::string fifo;
    bool quiet = false;
    bool keepNumbering = false;
    int allGot = 0;
};

// A text on its way to --all-got panels: how many have it, and when the
// first and the last received it.
struct STextArrival {
    int Count = 0;
    timeval First = {0, 0};
    timeval Last = {0, 0};
};
std::map<std::string, STextArrival> g_arrivals;

bool Later(const timeval& a, const timeval& b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec > b.tv_usec);
}

Options g_opt;
sockaddr_in g_card;
std::string g_out;  // the lines of this wake-up

void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    g_out += "zzsim: ";
    g_out += line;
    g_out += "\n";
}

void Flush()
{
    size_t at = 0;
    while (at < g_out.size()) {
        const ssize_t n = write(1, g_out.data() + at, g_out.size() - at);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
        at += static_cast<size_t>(n);
    }
    g_out.clear();
}

uint64_t NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

bool AtOrBefore(uint8_t number, uint8_t ack)
{
    return static_cast<uint8_t>(ack - number) <= 127;
}

enum QueryFault { QUERY_ANSWER, QUERY_NONE, QUERY_WRONG, QUERY_REFUSE };

struct Panel {
    int fd = -1;
    std::string ip;
    // transport
    uint8_t nextSeq = 0;
    uint8_t lastRecv = 255;
    bool first = true;
    std::deque<Bytes> queue;  // numbered payloads; the head is in flight once sent
    uint8_t headSeq = 0;
    int sends = 0;
    uint64_t lastSend = 0;
    // device
    bool muted = false;
    bool untilRestart = false;  // muted until the card's next numbered 0
    int forgeAhead = 0;         // > 0: forge an acknowledgement this far ahead
    bool rebooted = false;  // after "restart": silent until an off poll
    bool refusing = false;  // after "restart refuse": "n" to all but an off poll
    bool downloaded = false;
    bool online = false;
    bool polled = false;    // has had an off poll
    bool watching = false;  // every watched destination answered
    QueryFault queryFault = QUERY_ANSWER;  // for the next query only
    bool dupY = false;                     // for the next off poll only
    int refuseBlock = 0;                   // 1-based block of each download, 0 none
    int blocks = 0;                        // of this download
    Bytes file;
    std::map<int, std::vector<int>> seen;  // destination -> updated sources, 1-based
    std::map<int, int> last;               // destination -> source last told (update or answer)

    uint8_t Ack() const { return first ? 0 : lastRecv; }

    void Raw(const Bytes& d)
    {
        sendto(fd, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&g_card), sizeof g_card);
    }
    void SendHead()
    {
        Bytes d = {1, headSeq, Ack(), 0, 0};
        d.insert(d.end(), queue.front().begin(), queue.front().end());
        Raw(d);
        ++sends;
        lastSend = NowMs();
    }
    // Returns whether a datagram went out (carrying the acknowledgement).
    bool Kick()
    {
        if (queue.empty() || sends > 0)
            return false;
        headSeq = nextSeq;
        nextSeq = nextSeq == 255 ? 1 : static_cast<uint8_t>(nextSeq + 1);
        SendHead();
        return true;
    }
    bool Queue(const Bytes& payload)
    {
        queue.push_back(payload);
        return Kick();
    }
    void ResetChannel()
    {
        queue.clear();
        sends = 0;
        nextSeq = 0;
        lastRecv = 255;
        first = true;
    }
    void Plain(const Bytes& payload)
    {
        Bytes d = {0, 0, 0, 0, 0};
        d.insert(d.end(), payload.begin(), payload.end());
        Raw(d);
    }
    bool Text(const std::string& t)
    {
        Bytes m = {'Q', static_cast<unsigned char>(t.size() >> 8), static_cast<unsigned char>(t.size() & 0xFF)};
        m.insert(m.end(), t.begin(), t.end());
        return Queue(m);
    }
};

std::vector<Panel> g_panels;

void SaveFile(Panel& p)
{
    if (g_opt.files.empty())
        return;
    std::string path = g_opt.files + "/" + p.ip + ".bin";
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return;
    if (!p.file.empty())
        fwrite(p.file.data(), 1, p.file.size(), f);
    fclose(f);
}

void RecordText(Panel& p, const unsigned char* text, int len, const timeval& at)
{
    std::string t(reinterpret_cast<const char*>(text), static_cast<size_t>(len));
    while (!t.empty() && (t.back() == '\r' || t.back() == '\n'))
        t.pop_back();
    CZelnorInterpreter zi;
    TZelnorMessage m;
    memset(&m, 0, sizeof m);
    Bytes copy(text, text + len);
    copy.push_back(0);
    if (zi.Decode(&m, copy.data(), len) &&
        (m.MessageType == ZELNOR_ROUTE_UPDATE || m.MessageType == ZELNOR_ROUTE_ACK)) {
        const int src = m.Arguments.Route.Source == 9999 ? 0 : m.Arguments.Route.Source + 1;
        const int dest = m.Arguments.Route.Destination + 1;
        if (m.MessageType == ZELNOR_ROUTE_UPDATE)
            p.seen[dest].push_back(src);
        else
            p.seen[dest];  // an interrogate answer: known, no update
        p.last[dest] = src;
        if (!p.watching && !g_opt.watch.empty()) {
            bool all = true;
            for (int d : g_opt.watch)
                all = all && p.seen.count(d) > 0;
            if (all) {
                p.watching = true;
                Log("%s watching all", p.ip.c_str());
            }
        }
    }
    if (!g_opt.quiet)
        Log("%s got %s at %ld.%06ld", p.ip.c_str(), t.c_str(), static_cast<long>(at.tv_sec),
            static_cast<long>(at.tv_usec));
    if (g_opt.allGot > 0) {
        STextArrival& a = g_arrivals[t];
        if (a.Count++ == 0 || Later(a.First, at))
            a.First = at;
        if (a.Count == 1 || Later(at, a.Last))
            a.Last = at;
        if (a.Count == g_opt.allGot) {
            Log("all %d got %s first %ld.%06ld last %ld.%06ld", a.Count, t.c_str(), static_cast<long>(a.First.tv_sec),
                static_cast<long>(a.First.tv_usec), static_cast<long>(a.Last.tv_sec),
                static_cast<long>(a.Last.tv_usec));
            g_arrivals.erase(t);
        }
    }
}

void AnswerQuery(Panel& p, bool* sent)
{
    const QueryFault fault = p.queryFault;
    p.queryFault = QUERY_ANSWER;
    switch (fault) {
    case QUERY_NONE:
        Log("%s query unanswered", p.ip.c_str());
        return;
    case QUERY_WRONG:
        Log("%s query answered wrongly", p.ip.c_str());
        p.Plain({'R', 0, 2, static_cast<unsigned char>(g_opt.type), 0});
        return;
    case QUERY_REFUSE:
        Log("%s query refused", p.ip.c_str());
        p.Plain({'n', 0, 0});
        return;
    case QUERY_ANSWER:
        break;
    }
    const Bytes r = {'R', 0, 3, static_cast<unsigned char>(g_opt.type),
                     static_cast<unsigned char>(g_opt.version >> 8), static_cast<unsigned char>(g_opt.version)};
    *sent = p.Queue(r);
}

// One message from the card; returns whether the answer carried the
// acknowledgement.
bool HandleMessage(Panel& p, const unsigned char* m, int len, bool numbered, const timeval& at)
{
    if (len < 1)
        return false;
    const int dataLen = len - 3;
    if (p.refusing && m[0] != 'N') {
        Log("%s refused %c", p.ip.c_str(), m[0]);
        p.Plain({'n', 0, 0});
        return false;
    }
    switch (m[0]) {
    case 'N':
        // Polled offline. Unless told to keep its numbering, the panel
        // restarts it here, as the card has reset its side.
        if (!g_opt.keepNumbering)
            p.ResetChannel();
        p.online = p.downloaded = false;
        p.rebooted = p.refusing = false;
        if (!p.polled) {
            p.polled = true;
            Log("%s polled", p.ip.c_str());
        }
        p.Plain({'y', 0, 0});
        if (p.dupY) {
            p.dupY = false;
            p.Plain({'y', 0, 0});
            Log("%s answered the off poll twice", p.ip.c_str());
        }
        return false;
    case 'O':
        if (!numbered)
            return false;
    {
        const bool sent = p.Queue({'y', 0, 0});
        if (p.downloaded && !p.online) {
            p.online = true;
            Log("%s online", p.ip.c_str());
            for (int d : g_opt.watch) {
                char t[16];
                snprintf(t, sizeof t, ".IV%03d\r", d);
                p.Text(t);
            }
        }
        return sent;
    }
    case 'P': {
        p.downloaded = false;
        p.online = false;
        p.file.clear();
        p.blocks = 0;
        Log("%s query", p.ip.c_str());
        bool sent = false;
        AnswerQuery(p, &sent);
        return sent;
    }
    case 'B': {
        if (dataLen < 6)
            return p.Queue({'n', 0, 0});
        const unsigned char flags = m[3 + 5];
        if (flags & 0x80) {
            p.file.clear();
            p.blocks = 0;
        }
        if (++p.blocks == p.refuseBlock) {
            Log("%s block %d refused", p.ip.c_str(), p.blocks);
            return p.Queue({'n', 0, 0});
        }
        p.file.insert(p.file.end(), m + 3 + 6, m + len);
        Log("%s block %02X %d bytes", p.ip.c_str(), flags, dataLen - 6);
        SaveFile(p);
        p.downloaded = true;
        if (flags & 0x40 || ((flags & 0x80) && dataLen - 6 < 500))
            Log("%s file %zu bytes", p.ip.c_str(), p.file.size());
        return p.Queue({'y', 0, 0});
    }
    case 'Q':
        if (dataLen > 0)
            RecordText(p, m + 3, dataLen, at);
        return numbered && p.Queue({'y', 0, 0});
    default:
        return false;
    }
}

void OnDatagram(Panel& p, unsigned char* d, int n, const sockaddr_in& from, const timeval& at)
{
    if (from.sin_addr.s_addr != g_card.sin_addr.s_addr || n < 5)
        return;
    const int start = 5 + d[3];
    if (start > n)
        return;
    if (p.muted) {
        const bool numbered = (d[0] & 1) != 0 && n > start;
        if (numbered && p.forgeAhead > 0) {
            const uint8_t ahead = static_cast<uint8_t>(d[1] + p.forgeAhead);
            p.forgeAhead = 0;
            p.Raw({1, 0, ahead, 0, 0});
            Log("%s forged ack %d for %d", p.ip.c_str(), ahead, d[1]);
        }
        if (!(p.untilRestart && numbered && d[1] == 0))
            return;
        p.muted = p.untilRestart = false;
        Log("%s unmuted by %c 0", p.ip.c_str(), d[start]);
    }
    if (p.rebooted && !(n > start && d[start] == 'N'))
        return;
    unsigned char* payload = d + start;
    const int len = n - start;
    if ((d[0] & 1) == 0) {
        HandleMessage(p, payload, len, false, at);
        return;
    }
    // A repeat of the card's first message still carries the acknowledgement
    // 0 of "nothing received yet", which would pass for one of our number 0.
    const bool repeatOfFirst = len > 0 && d[1] == 0 && p.lastRecv == 0;
    if (!repeatOfFirst && !p.queue.empty() && p.sends > 0 && AtOrBefore(p.headSeq, d[2])) {
        p.queue.pop_front();
        p.sends = 0;
    }
    bool acked = false;
    if (len > 0) {
        const uint8_t seq = d[1];
        bool deliver = false;
        if (seq == 0) {
            if (p.lastRecv != 0) {
                if (!p.first) {
                    p.ResetChannel();  // the card restarted its side
                    Log("%s restarted by the card", p.ip.c_str());
                }
                p.first = false;
                p.lastRecv = 0;
                deliver = true;
            }
        } else if (seq != p.lastRecv && seq == (p.lastRecv == 255 ? 1 : p.lastRecv + 1)) {
            p.first = false;
            p.lastRecv = seq;
            deliver = true;
        }
        if (deliver)
            acked = HandleMessage(p, payload, len, true, at);
    }
    if (p.Kick())
        acked = true;
    if (len > 0 && !acked)
        p.Raw({1, 0, p.Ack(), 0, 0});
}

// Resends that fell due; the ms until the next one (-1: none queued).
int Resends()
{
    const uint64_t now = NowMs();
    int next = -1;
    for (Panel& p : g_panels) {
        if (p.muted || p.queue.empty() || p.sends == 0)
            continue;
        if (now - p.lastSend >= static_cast<uint64_t>(kResendMs)) {
            if (p.sends > kResends) {
                p.ResetChannel();
                continue;
            }
            p.SendHead();
        }
        const int due = static_cast<int>(p.lastSend + kResendMs - now);
        if (next < 0 || due < next)
            next = due < 0 ? 0 : due;
    }
    return next;
}

Panel* FindPanel(const std::string& which)
{
    for (Panel& p : g_panels)
        if (p.ip == which)
            return &p;
    const int n = atoi(which.c_str());
    return n >= 1 && n <= static_cast<int>(g_panels.size()) ? &g_panels[static_cast<size_t>(n - 1)] : nullptr;
}

bool Command(const std::string& line)
{
    char cmd[32] = {}, who[64] = {}, a[64] = {}, b[64] = {}, c[64] = {};
    const int n = sscanf(line.c_str(), "%31s %63s %63s %63s %63s", cmd, who, a, b, c);
    if (n < 1)
        return true;
    const std::string k = cmd;
    if (k == "quit")
        return false;
    if (k == "dump") {
        for (Panel& p : g_panels) {
            for (auto& e : p.seen) {
                std::string s;
                for (int v : e.second)
                    s += (s.empty() ? "" : ",") + std::to_string(v);
                Log("%s dest %d: %s; last %d", p.ip.c_str(), e.first, s.c_str(), p.last[e.first]);
            }
        }
        Log("dump end");
        return true;
    }
    Panel* p = n >= 2 ? FindPanel(who) : nullptr;
    if (p == nullptr) {
        Log("no panel %s", who);
        return true;
    }
    char t[128];
    const std::string arg = n >= 3 ? a : "";
    if (k == "take" && n == 5) {
        snprintf(t, sizeof t, ".S%s%03d,%03d\r", a, atoi(b), atoi(c));
        p->Text(t);
    } else if ((k == "lock" || k == "unlock") && n >= 3) {
        snprintf(t, sizeof t, ".B%c%03d\r", k == "lock" ? 'L' : 'U', atoi(a));
        p->Text(t);
    } else if (k == "salvo" && n >= 3) {
        snprintf(t, sizeof t, ".F%03d\r", atoi(a));
        p->Text(t);
    } else if (k == "raw" && n >= 3) {
        const size_t at = line.find(a, line.find(who) + strlen(who));
        p->Text(line.substr(at) + "\r");
    } else if (k == "mute" && (n == 2 || arg == "until-restart")) {
        p->muted = true;
        p->untilRestart = arg == "until-restart";
        Log("%s muted", p->ip.c_str());
    } else if (k == "unmute") {
        p->muted = p->untilRestart = false;
        Log("%s unmuted", p->ip.c_str());
    } else if (k == "forge-ack" && n >= 3 && atoi(a) > 0) {
        p->forgeAhead = atoi(a);
        Log("%s will forge an ack %d ahead", p->ip.c_str(), p->forgeAhead);
    } else if (k == "restart" && (n == 2 || arg == "refuse")) {
        p->ResetChannel();
        p->online = p->downloaded = false;
        p->rebooted = arg != "refuse";
        p->refusing = arg == "refuse";
        Log("%s restarted", p->ip.c_str());
    } else if (k == "query" && (arg == "none" || arg == "wrong" || arg == "refuse")) {
        p->queryFault = arg == "none" ? QUERY_NONE : arg == "wrong" ? QUERY_WRONG : QUERY_REFUSE;
        Log("%s next query %s", p->ip.c_str(), a);
    } else if (k == "dupy") {
        p->dupY = true;
        Log("%s next off poll answered twice", p->ip.c_str());
    } else if (k == "refuse-block" && n >= 3) {
        p->refuseBlock = atoi(a);
        Log("%s refuses block %d", p->ip.c_str(), p->refuseBlock);
    } else {
        Log("unknown command %s", cmd);
    }
    return true;
}

bool ParseArgs(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--quiet") {
            g_opt.quiet = true;
            continue;
        }
        if (a == "--keep-numbering") {
            g_opt.keepNumbering = true;
            continue;
        }
        if (v == nullptr)
            return false;
        ++i;
        if (a == "--port")
            g_opt.port = atoi(v);
        else if (a == "--panels")
            g_opt.panels = atoi(v);
        else if (a == "--first")
            g_opt.first = v;
        else if (a == "--card")
            g_opt.card = v;
        else if (a == "--type")
            g_opt.type = static_cast<int>(strtol(v, nullptr, 0));
        else if (a == "--version")
            g_opt.version = static_cast<int>(strtol(v, nullptr, 0));
        else if (a == "--files")
            g_opt.files = v;
        else if (a == "--fifo")
            g_opt.fifo = v;
        else if (a == "--all-got")
            g_opt.allGot = atoi(v);
        else if (a == "--watch") {
            for (const char* s = v; *s != '\0';) {
                g_opt.watch.push_back(atoi(s));
                const char* comma = strchr(s, ',');
                if (comma == nullptr)
                    break;
                s = comma + 1;
            }
        } else
            return false;
    }
    return g_opt.port > 0 && g_opt.port < 65536 && g_opt.panels >= 1 && g_opt.panels <= 250;
}

int OpenPanel(in_addr_t addr)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // The card binds the same port on every address.
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &one, sizeof one);
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = htons(static_cast<uint16_t>(g_opt.port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Every datagram waiting on the panel's socket.
void ServePanel(Panel& p)
{
    for (;;) {
        unsigned char buf[2048];
        sockaddr_in from;
        char control[CMSG_SPACE(sizeof(timeval))];
        iovec iov = {buf, sizeof buf};
        msghdr mh;
        memset(&mh, 0, sizeof mh);
        mh.msg_name = &from;
        mh.msg_namelen = sizeof from;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(p.fd, &mh, 0);
        if (n < 0)
            return;
        timeval at = {0, 0};
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP)
                memcpy(&at, CMSG_DATA(c), sizeof at);
        if (at.tv_sec == 0)
            gettimeofday(&at, nullptr);
        OnDatagram(p, buf, static_cast<int>(n), from, at);
    }
}

const uint32_t kStdin = 0xFFFFFFFEu;
const uint32_t kFifo = 0xFFFFFFFFu;

// Lines from standard input or the FIFO; false on "quit".
bool ServeCommands(int fd, std::string* pending, bool* open)
{
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            *open = false;
        return true;
    }
    pending->append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending->find('\n')) != std::string::npos) {
        const std::string line = pending->substr(0, nl);
        pending->erase(0, nl + 1);
        if (!Command(line))
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    static const char kUsage[] =
        "usage: zzsim --port N [--panels K] [--first A] [--card A] [--type T] [--version V] [--watch D,D,...]"
        " [--files DIR] [--fifo PATH] [--quiet] [--keep-numbering] [--all-got N]   (K: 1-250)\n";
    if (AsksForUsage(argc, argv))
        return ShowUsage(kUsage, 0);
    if (!ParseArgs(argc, argv))
        return ShowUsage(kUsage, 2);
    memset(&g_card, 0, sizeof g_card);
    g_card.sin_family = AF_INET;
    g_card.sin_port = htons(static_cast<uint16_t>(g_opt.port));
    in_addr first;
    if (inet_pton(AF_INET, g_opt.card.c_str(), &g_card.sin_addr) != 1 || inet_pton(AF_INET, g_opt.first.c_str(), &first) != 1)
        return ShowUsage(kUsage, 2);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0)
        return 1;
    g_panels.resize(static_cast<size_t>(g_opt.panels));
    for (int i = 0; i < g_opt.panels; ++i) {
        const in_addr_t a = htonl(ntohl(first.s_addr) + static_cast<uint32_t>(i));
        Panel& p = g_panels[static_cast<size_t>(i)];
        p.fd = OpenPanel(a);
        char text[INET_ADDRSTRLEN];
        in_addr ia;
        ia.s_addr = a;
        inet_ntop(AF_INET, &ia, text, sizeof text);
        p.ip = text;
        if (p.fd < 0) {
            Log("cannot bind %s:%d: %s", text, g_opt.port, strerror(errno));
            Flush();
            return 1;
        }
        epoll_event e = {};
        e.events = EPOLLIN;
        e.data.u32 = static_cast<uint32_t>(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, p.fd, &e);
    }
    int fifo = -1;
    if (!g_opt.fifo.empty()) {
        mkfifo(g_opt.fifo.c_str(), 0600);
        // Read and write, so the FIFO never reports an end when a writer leaves.
        fifo = open(g_opt.fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    bool stdinOpen = true, fifoOpen = fifo >= 0;
    epoll_event e = {};
    e.events = EPOLLIN;
    e.data.u32 = kStdin;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, 0, &e) != 0)
        stdinOpen = false;  // (a file or /dev/null: nothing to wait for)
    if (fifoOpen) {
        e.data.u32 = kFifo;
        epoll_ctl(ep, EPOLL_CTL_ADD, fifo, &e);
    }
    Log("ready %d panels from %s on port %d", g_opt.panels, g_opt.first.c_str(), g_opt.port);
    Flush();
    std::string inLine[2];
    int wait = -1;
    for (;;) {
        epoll_event ev[256];
        const int n = epoll_wait(ep, ev, 256, wait);
        for (int i = 0; i < n; ++i) {
            const uint32_t id = ev[i].data.u32;
            if (id == kStdin || id == kFifo) {
                bool& open = id == kStdin ? stdinOpen : fifoOpen;
                const int fd = id == kStdin ? 0 : fifo;
                if (!ServeCommands(fd, &inLine[id == kStdin ? 0 : 1], &open)) {
                    Flush();
                    return 0;
                }
                if (!open)
                    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
            } else if (id < g_panels.size()) {
                ServePanel(g_panels[id]);
            }
        }
        wait = Resends();
        Flush();
    }
}
