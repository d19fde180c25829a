// zzsim: Zirodo-Zire panels and controllers for a development card. Each of
// K panels has its own address (127.0.0.2 up) and binds the card's UDP port
// there, so the card (bound on every address) reaches each one apart. Each
// panel keeps its own numbering, answers off polls, on polls and blocks with
// "y" and the query with "R" (type and version settable), keeps the file it
// is sent, interrogates a settable list of destinations once online and
// prints every update it is sent.
//
//   zzsim --port N [--panels K] [--first A] [--card A] [--type T]
//         [--version V] [--watch D,D,...] [--files DIR] [--fifo PATH]
//         [--quiet]
//
// --files DIR: each panel's file is kept as DIR/<address>.bin.
// --quiet: updates are only recorded (see "dump"), not printed.
// Commands, one per line on standard input or the FIFO (P is a panel's
// 1-based number or its address):
//   take P LEVELS DEST SRC   ".S" take (LEVELS as letters, 1-based numbers)
//   lock P DEST / unlock P DEST / salvo P N
//   raw P TEXT               any text as a command (a CR is added)
//   mute P / unmute P        the panel ignores everything / answers again
//   restart P                the panel starts over: new numbering, silent
//                            until the card polls it offline
//   dump                     per panel and destination: the sources of the
//                            updates received, and the source last told
//   quit
// Every event is one "zzsim: " line on standard output.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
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
};

Options g_opt;
sockaddr_in g_card;

void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("zzsim: ", stdout);
    vprintf(fmt, ap);
    fputs("\n", stdout);
    fflush(stdout);
    va_end(ap);
}

uint64_t NowMs()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

bool AtOrBefore(uint8_t number, uint8_t ack)
{
    return static_cast<uint8_t>(ack - number) <= 127;
}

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
    bool rebooted = false;  // after "restart": silent until an off poll
    bool downloaded = false;
    bool online = false;
    bool polled = false;    // has had an off poll
    bool watching = false;  // every watched destination answered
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

void RecordText(Panel& p, const unsigned char* text, int len)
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
        Log("%s got %s", p.ip.c_str(), t.c_str());
}

// One message from the card; returns whether the answer carried the
// acknowledgement.
bool HandleMessage(Panel& p, const unsigned char* m, int len, bool numbered)
{
    if (len < 1)
        return false;
    const int dataLen = len - 3;
    switch (m[0]) {
    case 'N':
        // Polled offline: the card has reset its side of the channel, so
        // its next message is number 0 again and must not pass for a repeat.
        p.ResetChannel();
        p.online = p.downloaded = false;
        if (p.rebooted)
            p.rebooted = false;
        if (!p.polled) {
            p.polled = true;
            Log("%s polled", p.ip.c_str());
        }
        p.Plain({'y', 0, 0});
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
        Log("%s query", p.ip.c_str());
        const Bytes r = {'R', 0, 3, static_cast<unsigned char>(g_opt.type),
                         static_cast<unsigned char>(g_opt.version >> 8), static_cast<unsigned char>(g_opt.version)};
        return p.Queue(r);
    }
    case 'B': {
        if (dataLen < 6)
            return p.Queue({'n', 0, 0});
        const unsigned char flags = m[3 + 5];
        if (flags & 0x80)
            p.file.clear();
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
            RecordText(p, m + 3, dataLen);
        return numbered && p.Queue({'y', 0, 0});
    default:
        return false;
    }
}

void OnDatagram(Panel& p, unsigned char* d, int n, const sockaddr_in& from)
{
    if (from.sin_addr.s_addr != g_card.sin_addr.s_addr || n < 5)
        return;
    const int start = 5 + d[3];
    if (start > n || p.muted)
        return;
    if (p.rebooted && !(n > start && d[start] == 'N'))
        return;
    unsigned char* payload = d + start;
    const int len = n - start;
    if ((d[0] & 1) == 0) {
        HandleMessage(p, payload, len, false);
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
                if (!p.first)
                    p.ResetChannel();  // the card restarted its side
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
            acked = HandleMessage(p, payload, len, true);
    }
    if (p.Kick())
        acked = true;
    if (len > 0 && !acked)
        p.Raw({1, 0, p.Ack(), 0, 0});
}

void Resends()
{
    const uint64_t now = NowMs();
    for (Panel& p : g_panels) {
        if (p.muted || p.queue.empty() || p.sends == 0 || now - p.lastSend < kResendMs)
            continue;
        if (p.sends > kResends) {
            p.ResetChannel();
            continue;
        }
        p.SendHead();
    }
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
    } else if (k == "mute") {
        p->muted = true;
        Log("%s muted", p->ip.c_str());
    } else if (k == "unmute") {
        p->muted = false;
        Log("%s unmuted", p->ip.c_str());
    } else if (k == "restart") {
        p->ResetChannel();
        p->online = p->downloaded = false;
        p->rebooted = true;
        Log("%s restarted", p->ip.c_str());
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

}  // namespace

int main(int argc, char** argv)
{
    static const char kUsage[] =
        "usage: zzsim --port N [--panels K] [--first A] [--card A] [--type T] [--version V] [--watch D,D,...]"
        " [--files DIR] [--fifo PATH] [--quiet]   (K: 1-250)\n";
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
            return 1;
        }
    }
    int fifo = -1;
    if (!g_opt.fifo.empty()) {
        mkfifo(g_opt.fifo.c_str(), 0600);
        // Read and write, so the FIFO never reports an end when a writer leaves.
        fifo = open(g_opt.fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    Log("ready %d panels from %s on port %d", g_opt.panels, g_opt.first.c_str(), g_opt.port);
    std::string inLine[2];
    bool stdinOpen = true;
    for (;;) {
        std::vector<pollfd> fds;
        for (Panel& p : g_panels)
            fds.push_back({p.fd, POLLIN, 0});
        fds.push_back({stdinOpen ? 0 : -1, POLLIN, 0});
        fds.push_back({fifo, POLLIN, 0});
        poll(fds.data(), fds.size(), 10);
        for (size_t i = 0; i < g_panels.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0)
                continue;
            for (int burst = 0; burst < 64; ++burst) {
                unsigned char buf[2048];
                sockaddr_in from;
                socklen_t fl = sizeof from;
                const ssize_t n = recvfrom(g_panels[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
                if (n < 0)
                    break;
                OnDatagram(g_panels[i], buf, static_cast<int>(n), from);
            }
        }
        for (int s = 0; s < 2; ++s) {
            pollfd& f = fds[g_panels.size() + static_cast<size_t>(s)];
            if (f.fd < 0 || (f.revents & (POLLIN | POLLHUP)) == 0)
                continue;
            char buf[4096];
            const ssize_t n = read(f.fd, buf, sizeof buf);
            if (n <= 0) {
                if (s == 0)
                    stdinOpen = false;
                continue;
            }
            inLine[s].append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = inLine[s].find('\n')) != std::string::npos) {
                const std::string line = inLine[s].substr(0, nl);
                inLine[s].erase(0, nl + 1);
                if (!Command(line))
                    return 0;
            }
        }
        Resends();
    }
}
