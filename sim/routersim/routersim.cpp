// routersim: stands in for the frame's router service on 127.0.0.1:2003.
// It is the router side of the Zelnor router protocol: it keeps a crosspoint
// state, carries out takes (".S", ".M") and reports them back as updates
// (".U") to every connected controller, answers interrogates (".I") with
// route acknowledges (".A"), polls (".#01") and presence (".P") with ".A",
// keeps destination locks (".BL", ".BU" answered by ".BA"), and can report
// its monitor outputs (".&OPMONVALS,v,a") when a controller connects.
//
//   routersim [--addr A] [--port N] [--outputs N] [--inputs N]
//             [--monitors V,A] [--state FILE] [--silent]
//
// Every output starts on input 1 unless --state FILE holds what the router
// had before; the file is rewritten after every change (one line per output:
// the 16 inputs of its levels, 1-based, 0 for idle).
// --silent: answer nothing (a router that does not reply to polls).
// Commands on standard input, one per line, for tests and engineers:
//   take LEVELS OUT IN   set a crosspoint here (levels in hex, 1-based
//                        numbers; IN 0 is the idle input) and report it
//   drop                 close every controller connection
//   dump OUT             print "OUT LEVEL=IN ..." for one output
// Every event is printed on standard output as one "routersim: " line.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/protocols/zelnor/zelnor_interpreter.h"
#include "lib/util/usage.h"

namespace {

const int kMaxClients = 8;
const int kMaxLine = 256;

struct Options {
    std::string addr = "127.0.0.1";
    int port = 2003;
    int outputs = 64;
    int inputs = 64;
    int monVideo = 0;  // 1-based, 0 = not reported
    int monAudio = 0;
    bool silent = false;
    std::string state;  // state file, empty for none
};

Options g_opt;
std::mutex g_mutex;                 // guards everything below
std::vector<std::vector<TSrcDest>> g_xpt;  // [output][level] -> input (0-based, 9999 idle)
std::vector<bool> g_locked;
int g_clients[kMaxClients];

void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* fmt, ...)
{
    static std::mutex logMutex;
    std::lock_guard<std::mutex> lock(logMutex);
    va_list ap;
    va_start(ap, fmt);
    fputs("routersim: ", stdout);
    vprintf(fmt, ap);
    fputs("\n", stdout);
    fflush(stdout);
    va_end(ap);
}

bool SendAll(int fd, const char* data, size_t len)
{
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

void Reply(int fd, const std::string& text)
{
    if (!g_opt.silent)
        SendAll(fd, text.data(), text.size());
}

// Caller holds g_mutex.
void BroadcastLocked(const std::string& text)
{
    if (g_opt.silent)
        return;
    for (int fd : g_clients)
        if (fd >= 0)
            SendAll(fd, text.data(), text.size());
}

std::string EncodeRoute(etZelnorMessageType type, TSrcDest output, TSrcDest input, TLevel levels)
{
    TZelnorMessage m;
    memset(&m, 0, sizeof m);
    m.MessageType = type;
    m.Arguments.Route.Destination = output;
    m.Arguments.Route.Source = input;
    m.Arguments.Route.Levels = levels;
    unsigned char buf[128];
    CZelnorInterpreter zi;
    int n = zi.Encode(buf, sizeof buf, &m);
    return n > 0 ? std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)) : std::string();
}

bool ValidInput(TSrcDest input)
{
    return input == SRCDEST_IDLE || input < g_opt.inputs;
}

// Caller holds g_mutex. Written beside and renamed, so a crash never leaves
// half a file.
void SaveStateLocked()
{
    if (g_opt.state.empty())
        return;
    const std::string tmp = g_opt.state + ".new";
    FILE* f = fopen(tmp.c_str(), "we");
    if (f == nullptr)
        return;
    for (int o = 0; o < g_opt.outputs; ++o) {
        for (int l = 0; l < 16; ++l) {
            const TSrcDest in = g_xpt[static_cast<size_t>(o)][l];
            fprintf(f, "%s%u", l == 0 ? "" : " ", in == SRCDEST_IDLE ? 0u : in + 1u);
        }
        fputc('\n', f);
    }
    if (fclose(f) == 0)
        rename(tmp.c_str(), g_opt.state.c_str());
}

// A missing or unreadable file leaves every output on input 1; a line or
// number that does not fit is skipped.
void LoadState()
{
    FILE* f = g_opt.state.empty() ? nullptr : fopen(g_opt.state.c_str(), "re");
    if (f == nullptr)
        return;
    char line[512];
    for (int o = 0; o < g_opt.outputs && fgets(line, sizeof line, f) != nullptr; ++o) {
        char* p = line;
        for (int l = 0; l < 16; ++l) {
            char* end = nullptr;
            long v = strtol(p, &end, 10);
            if (end == p)
                break;
            p = end;
            if (v == 0)
                g_xpt[static_cast<size_t>(o)][l] = SRCDEST_IDLE;
            else if (v >= 1 && v <= g_opt.inputs)
                g_xpt[static_cast<size_t>(o)][l] = static_cast<TSrcDest>(v - 1);
        }
    }
    fclose(f);
    Log("state loaded from %s", g_opt.state.c_str());
}

// Sets a crosspoint and reports it to every controller; caller holds g_mutex.
void TakeLocked(TSrcDest output, TSrcDest input, TLevel levels, const char* how)
{
    if (output >= g_opt.outputs || !ValidInput(input) || levels == 0) {
        Log("refused %s L%04X O%u I%u", how, levels, output + 1u, input == SRCDEST_IDLE ? 0u : input + 1u);
        return;
    }
    if (g_locked[output]) {
        Log("locked %s L%04X O%u", how, levels, output + 1u);
        return;
    }
    for (int l = 0; l < 16; ++l)
        if (levels & (1u << l))
            g_xpt[output][l] = input;
    Log("%s L%04X O%u I%u", how, levels, output + 1u, input == SRCDEST_IDLE ? 0u : input + 1u);
    SaveStateLocked();
    BroadcastLocked(EncodeRoute(ZELNOR_ROUTE_UPDATE, output, input, levels));
}

// Route acknowledges for an interrogate, one per group of levels with the
// same input; caller holds g_mutex.
std::string InterrogateLocked(TSrcDest output, TLevel levels)
{
    std::string out;
    if (output >= g_opt.outputs)
        return out;
    TLevel done = 0;
    for (int l = 0; l < 16; ++l) {
        if (!(levels & (1u << l)) || (done & (1u << l)))
            continue;
        TSrcDest input = g_xpt[output][l];
        TLevel group = 0;
        for (int k = l; k < 16; ++k)
            if ((levels & (1u << k)) && g_xpt[output][k] == input)
                group = static_cast<TLevel>(group | (1u << k));
        done = static_cast<TLevel>(done | group);
        out += EncodeRoute(ZELNOR_ROUTE_ACK, output, input, group);
    }
    return out;
}

void HandleLine(int fd, unsigned char* line, int len)
{
    CZelnorInterpreter zi;
    TZelnorMessage m;
    if (!zi.Decode(&m, line, len)) {
        Log("bad line %.*s", len > 0 && line[len - 1] == '\r' ? len - 1 : len, line);
        Reply(fd, ".E\r");
        return;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    switch (m.MessageType) {
    case ZELNOR_NUM_CMD:
        Log("poll %02X", m.Arguments.NCmd.CommandNumber);
        Reply(fd, m.Arguments.NCmd.CommandNumber == 1 ? ".A\r" : ".E\r");
        break;
    case ZELNOR_START_PRESENSE:
        Log("presence");
        Reply(fd, ".A\r");
        break;
    case ZELNOR_GENERAL_ACK:
    case ZELNOR_GENERAL_NAK:
        break;
    case ZELNOR_SET_XPT:
        TakeLocked(m.Arguments.Route.Destination, m.Arguments.Route.Source, m.Arguments.Route.Levels, "take");
        break;
    case ZELNOR_ROUTE_UPDATE:
        // A controller telling the router what it believes: follow it quietly.
        if (m.Arguments.Route.Destination < g_opt.outputs && ValidInput(m.Arguments.Route.Source))
            for (int l = 0; l < 16; ++l)
                if (m.Arguments.Route.Levels & (1u << l))
                    g_xpt[m.Arguments.Route.Destination][l] = m.Arguments.Route.Source;
        SaveStateLocked();
        Log("update L%04X O%u", m.Arguments.Route.Levels, m.Arguments.Route.Destination + 1u);
        break;
    case ZELNOR_MULTI_SET_XPT: {
        TZelnorRoute routes[64];
        if (!zi.DecodeMultipleTakesCommand(routes, 64, line, len)) {
            Reply(fd, ".E\r");
            break;
        }
        for (const auto& r : routes) {
            if (r.Levels == 0 || r.Destination == 0 || r.Source == 0)
                break;
            TakeLocked(static_cast<TSrcDest>(r.Destination - 1), static_cast<TSrcDest>(r.Source - 1), r.Levels,
                       "take");
        }
        break;
    }
    case ZELNOR_INTERROGATE:
        Log("interrogate L%04X O%u", m.Arguments.Route.Levels, m.Arguments.Route.Destination + 1u);
        Reply(fd, InterrogateLocked(m.Arguments.Route.Destination, m.Arguments.Route.Levels));
        break;
    case ZELNOR_DEST_LOCK: {
        const int out = m.Arguments.Lock.LockNumber1 - 1;
        if (out < 0 || out >= g_opt.outputs) {
            Reply(fd, ".E\r");
            break;
        }
        char buf[32];
        switch (m.Arguments.Lock.LockCommandType) {
        case ZELNOR_LOCKARG_LOCK:
        case ZELNOR_LOCKARG_UNLOCK:
            g_locked[static_cast<size_t>(out)] = m.Arguments.Lock.LockCommandType == ZELNOR_LOCKARG_LOCK;
            Log("lock O%d %s", out + 1, g_locked[static_cast<size_t>(out)] ? "on" : "off");
            snprintf(buf, sizeof buf, ".BA%03d,%03d\r", out + 1, g_locked[static_cast<size_t>(out)] ? 255 : 0);
            BroadcastLocked(buf);
            break;
        case ZELNOR_LOCKARG_INTERROGATE:
            snprintf(buf, sizeof buf, ".BA%03d,%03d\r", out + 1, g_locked[static_cast<size_t>(out)] ? 255 : 0);
            Reply(fd, buf);
            break;
        case ZELNOR_LOCKARG_ACK:
            g_locked[static_cast<size_t>(out)] = m.Arguments.Lock.LockNumber2 == 255;
            break;
        }
        break;
    }
    default:
        Log("refused message type %d", static_cast<int>(m.MessageType));
        Reply(fd, ".E\r");
        break;
    }
}

void ServeClient(int fd, int slot)
{
    if (g_opt.monVideo > 0 || g_opt.monAudio > 0) {
        char buf[64];
        snprintf(buf, sizeof buf, ".&OPMONVALS,%d,%d\r", g_opt.monVideo, g_opt.monAudio);
        Reply(fd, buf);
    }
    unsigned char line[kMaxLine + 1];
    int len = 0;
    bool overflow = false;
    char buf[512];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            const unsigned char c = static_cast<unsigned char>(buf[i]);
            if (c == '\n' && len == 0)
                continue;
            if (len < kMaxLine)
                line[len++] = c;
            else
                overflow = true;
            if (c == '\r') {
                if (overflow) {
                    Log("line too long");
                    Reply(fd, ".E\r");
                } else {
                    HandleLine(fd, line, len);
                }
                len = 0;
                overflow = false;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_clients[slot] == fd)
            g_clients[slot] = -1;
    }
    close(fd);
    Log("connection closed");
}

void StdinCommands()
{
    char line[256];
    while (fgets(line, sizeof line, stdin) != nullptr) {
        unsigned levels = 0;
        int out = 0, in = 0;
        if (sscanf(line, "take %x %d %d", &levels, &out, &in) == 3) {
            std::lock_guard<std::mutex> lock(g_mutex);
            TakeLocked(static_cast<TSrcDest>(out - 1), in == 0 ? SRCDEST_IDLE : static_cast<TSrcDest>(in - 1),
                       static_cast<TLevel>(levels), "local take");
        } else if (strncmp(line, "drop", 4) == 0) {
            std::lock_guard<std::mutex> lock(g_mutex);
            for (int& fd : g_clients) {
                if (fd >= 0)
                    shutdown(fd, SHUT_RDWR);
            }
            Log("dropped connections");
        } else if (sscanf(line, "dump %d", &out) == 1 && out >= 1 && out <= g_opt.outputs) {
            std::lock_guard<std::mutex> lock(g_mutex);
            std::string s;
            for (int l = 0; l < 16; ++l) {
                TSrcDest i = g_xpt[static_cast<size_t>(out - 1)][l];
                s += " " + std::to_string(l + 1) + "=" + std::to_string(i == SRCDEST_IDLE ? 0 : i + 1);
            }
            Log("dump O%d%s", out, s.c_str());
        }
    }
    // Its operator has gone: end, as a filter does (the state file is
    // already up to date after every change).
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Log("end of standard input");
        _exit(0);
    }
}

bool ParseArgs(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](long lo, long hi, int* out) {
            if (i + 1 >= argc)
                return false;
            char* end = nullptr;
            long v = strtol(argv[++i], &end, 10);
            if (*end != '\0' || v < lo || v > hi)
                return false;
            *out = static_cast<int>(v);
            return true;
        };
        if (a == "--addr" && i + 1 < argc) {
            g_opt.addr = argv[++i];
        } else if (a == "--port") {
            if (!value(1, 65535, &g_opt.port))
                return false;
        } else if (a == "--outputs") {
            if (!value(1, 1024, &g_opt.outputs))
                return false;
        } else if (a == "--inputs") {
            if (!value(1, 1024, &g_opt.inputs))
                return false;
        } else if (a == "--monitors" && i + 1 < argc) {
            if (sscanf(argv[++i], "%d,%d", &g_opt.monVideo, &g_opt.monAudio) != 2)
                return false;
        } else if (a == "--state" && i + 1 < argc) {
            g_opt.state = argv[++i];
        } else if (a == "--silent") {
            g_opt.silent = true;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    static const char kUsage[] =
        "usage: routersim [--addr A] [--port N] [--outputs N] [--inputs N] [--monitors V,A] [--state FILE] [--silent]\n";
    if (AsksForUsage(argc, argv))
        return ShowUsage(kUsage, 0);
    signal(SIGPIPE, SIG_IGN);
    if (!ParseArgs(argc, argv))
        return ShowUsage(kUsage, 2);
    g_xpt.assign(static_cast<size_t>(g_opt.outputs), std::vector<TSrcDest>(16, 0));
    g_locked.assign(static_cast<size_t>(g_opt.outputs), false);
    for (int& fd : g_clients)
        fd = -1;
    LoadState();

    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(g_opt.port));
    if (inet_pton(AF_INET, g_opt.addr.c_str(), &a.sin_addr) != 1 ||
        bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 4) != 0) {
        fprintf(stderr, "routersim: cannot listen on %s:%d: %s\n", g_opt.addr.c_str(), g_opt.port, strerror(errno));
        return 1;
    }
    Log("listening on %s:%d", g_opt.addr.c_str(), g_opt.port);
    std::thread(StdinCommands).detach();

    for (;;) {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        int slot = -1;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            for (int i = 0; i < kMaxClients && slot < 0; ++i)
                if (g_clients[i] < 0)
                    slot = i;
            if (slot >= 0)
                g_clients[slot] = fd;
        }
        if (slot < 0) {
            close(fd);
            continue;
        }
        Log("connection");
        std::thread(ServeClient, fd, slot).detach();
    }
}
