// vebussim --root DIR ROLE...: devices on the card's Vebus line, the
// pseudo-terminal fpgasim links as DIR/dev/fpga-uart-vebus1.
//
// Roles (one file each):
//   raw                 sends what it is told, reports what comes back
//   master ADDR         a bus master polling the card at ADDR (hex)
//   krt ADDR...         KRT routers at the addresses (hex)
//   panel ADDR:MODEL... hosted panels (address hex, model decimal)
//
// Every frame sent or received is printed as
//   "vebussim: T rx|tx FRAME"
// T being milliseconds since start when the frame was complete on the line
// (received) or handed to it (sent); with --quiet-polls, off-polls, on-polls
// and the answers that say nothing new are not. Bytes that belong to no
// frame are reported as "noise". Commands come on standard input and on the
// FIFO DIR/vebussim.ctl, one per line ("help" lists them).
//
// Answers go out a settable turnaround after the frame they answer; an answer
// whose turnaround and wire time pass the card's reply window (5 ms after an
// off-poll, 40 ms after an on-poll) is counted as late. As a master, answers
// of the card later than its window (default 10 ms) are counted the same way.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "lib/util/usage.h"
#include "platform_linux/card_root.h"
#include "sim/vebussim/roles.h"

namespace {

const char* const kLine = "/dev/fpga-uart-vebus1";
const char* const kFifo = "/vebussim.ctl";
const char kUsage[] = "usage: vebussim --root DIR [--unpaced] [--quiet-polls] [--turnaround MS] [--period MS]"
                      " raw|master ADDR|krt ADDR...|panel ADDR:MODEL...\n";

const struct {
    const char* name;
    CRole* (*make)(CBus&, const std::vector<std::string>&, const SRoleOptions&, std::string*);
} kRoles[] = {
    {"raw", MakeRawRole},
    {"master", MakeMasterRole},
    {"krt", MakeKrtRole},
    {"panel", MakePanelRole},
};

void OnSignal(int)
{
    g_stop = 1;
}

int OpenLine(const std::string& path)
{
    // fpgasim may still be starting: wait for the link, bounded.
    for (int i = 0; i < 500; ++i) {
        int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            termios tio;
            if (tcgetattr(fd, &tio) == 0) {
                cfmakeraw(&tio);
                tcsetattr(fd, TCSANOW, &tio);
            }
            return fd;
        }
        usleep(10000);
    }
    return -1;
}

// Splits text read from a command source into lines.
struct SCommandSource {
    int fd = -1;
    std::string partial;
    bool ReadLines(CBus& bus)
    {
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return n < 0 && (errno == EAGAIN || errno == EINTR);
        partial.append(buf, static_cast<size_t>(n));
        size_t pos;
        while ((pos = partial.find('\n')) != std::string::npos) {
            std::string l = partial.substr(0, pos);
            partial.erase(0, pos + 1);
            if (!l.empty() && l.back() == '\r')
                l.pop_back();
            bus.Command(l);
        }
        return true;
    }
};

// The role the words name, or null after saying why.
CRole* MakeRole(CBus& bus, const std::vector<std::string>& words, const SRoleOptions& options)
{
    std::string error = "roles are raw, master ADDR, krt ADDR..., panel ADDR:MODEL...";
    for (const auto& r : kRoles)
        if (!words.empty() && words[0] == r.name)
            if (CRole* role = r.make(bus, words, options, &error))
                return role;
    fprintf(stderr, "vebussim: %s\n", error.c_str());
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    if (AsksForUsage(argc, argv))
        return ShowUsage(kUsage, 0);
    static CBus bus;
    SRoleOptions options;
    std::vector<std::string> roleArgs;
    bool rootGiven = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
            if (!CardRootSet(argv[++i])) {
                fprintf(stderr, "vebussim: card root too long\n");
                return 2;
            }
            rootGiven = true;
        } else if (strcmp(argv[i], "--unpaced") == 0) {
            bus.paced = false;
        } else if (strcmp(argv[i], "--quiet-polls") == 0) {
            bus.quietPolls = true;
        } else if (strcmp(argv[i], "--turnaround") == 0 && i + 1 < argc) {
            bus.turnaroundMs = atof(argv[++i]);
        } else if (strcmp(argv[i], "--period") == 0 && i + 1 < argc) {
            options.periodMs = std::max(1.0, atof(argv[++i]));
        } else {
            roleArgs.push_back(argv[i]);
        }
    }
    if (!rootGiven)
        CardRootFromEnvironment();
    if (CardRootIsCard() || roleArgs.empty())
        return ShowUsage(kUsage, 2);
    std::unique_ptr<CRole> role(MakeRole(bus, roleArgs, options));
    if (!role)
        return ShowUsage(kUsage, 2);
    bus.role = role.get();

    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    char path[1024];
    if (!CardPath(kLine, path, sizeof path))
        return 2;
    bus.line = OpenLine(path);
    if (bus.line < 0) {
        fprintf(stderr, "vebussim: cannot open the Vebus line %s\n", path);
        return 1;
    }
    char fifo[1024];
    SCommandSource ctl, input;
    int ctlKeep = -1;
    if (CardPath(kFifo, fifo, sizeof fifo)) {
        unlink(fifo);
        if (mkfifo(fifo, 0600) == 0) {
            ctl.fd = open(fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ctlKeep = open(fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // never an end of file
        }
    }
    input.fd = STDIN_FILENO;
    Say("%s on %s, control %s", roleArgs[0].c_str(), path, fifo);
    Say("ready");

    bool stdinOpen = true;
    while (!g_stop) {
        pollfd pfd[3] = {{bus.line, POLLIN, 0}, {ctl.fd, POLLIN, 0}, {stdinOpen ? input.fd : -1, POLLIN, 0}};
        int r = poll(pfd, 3, bus.NextWaitMs());
        if (r < 0 && errno != EINTR)
            break;
        if (r > 0 && (pfd[0].revents & POLLIN))
            bus.Read();
        if (r > 0 && (pfd[1].revents & POLLIN))
            ctl.ReadLines(bus);
        if (r > 0 && (pfd[2].revents & (POLLIN | POLLHUP)) && !input.ReadLines(bus))
            stdinOpen = false;
        bus.Tick();
    }
    bus.Stats();
    if (ctl.fd >= 0) {
        close(ctl.fd);
        close(ctlKeep);
        unlink(fifo);
    }
    return 0;
}
