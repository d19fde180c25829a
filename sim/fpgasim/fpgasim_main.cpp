// fpgasim --root DIR: the card's FPGA and SPI controller for a development
// card root. Serves DIR/dev/fpga-reg as a SOCK_SEQPACKET socket carrying
// register transfers (drivers/fpga_spi/fpga_reg_wire.h) through the spibridge
// driver into the FPGA model; signals interrupts through the FIFO
// DIR/proc/gpio_irq/45 (4 bytes per event); gives each UART's line a
// pseudo-terminal linked as DIR/dev/fpga-uart-vebus1, -serial1, -serial2.
// Each UART runs at its line rate unless --no-pacing is given.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "lib/util/usage.h"
#include "platform_linux/card_root.h"
#include "sim/fpgasim/sim_engine.h"

namespace {

const unsigned kMaxClients = 16;
const char* const kUartLinks[CFpgaModel::kUarts] = {
    "/dev/fpga-uart-vebus1", "/dev/fpga-uart-serial1", "/dev/fpga-uart-serial2"};

const char* const kUartNames[CFpgaModel::kUarts] = {"vebus1", "serial1", "serial2"};

volatile sig_atomic_t s_stop = 0;
volatile sig_atomic_t s_report = 0;
unsigned long s_transfers = 0;            // register transfers served
unsigned long s_lineBytes[2][CFpgaModel::kUarts];  // [0] the card sent, [1] the far end sent

uint64_t NowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void OnReport(int)
{
    s_report = 1;
}

void OnSignal(int)
{
    s_stop = 1;
}

bool MakeDirs(const std::string& path)
{
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            std::string part = path.substr(0, pos);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                return false;
        }
    }
    return true;
}

std::string Under(const char* cardPath)
{
    char buf[1024];
    if (!CardPath(cardPath, buf, sizeof buf))
        return std::string();
    return buf;
}

struct SPty {
    int master = -1;
    int slave = -1;     // held open so the master never sees a hang-up
    std::string link;
};

bool OpenPty(SPty* p, const std::string& link)
{
    p->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p->master < 0 || grantpt(p->master) != 0 || unlockpt(p->master) != 0)
        return false;
    char name[128];
    if (ptsname_r(p->master, name, sizeof name) != 0)
        return false;
    p->slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p->slave < 0)
        return false;
    struct termios tio;
    if (tcgetattr(p->slave, &tio) != 0)
        return false;
    cfmakeraw(&tio);
    if (tcsetattr(p->slave, TCSANOW, &tio) != 0)
        return false;
    fcntl(p->master, F_SETFL, fcntl(p->master, F_GETFL) | O_NONBLOCK);
    struct stat st;
    if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        fprintf(stderr, "fpgasim: %s exists and is not a link\n", link.c_str());
        return false;
    }
    unlink(link.c_str());
    if (symlink(name, link.c_str()) != 0)
        return false;
    p->link = link;
    return true;
}

int OpenServer(const std::string& path)
{
    struct stat st;
    memset(&st, 0, sizeof st);
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            fprintf(stderr, "fpgasim: %s exists and is not a socket\n", path.c_str());
            return -1;
        }
    }
    struct sockaddr_un sa;
    if (path.size() >= sizeof sa.sun_path) {
        fprintf(stderr, "fpgasim: socket path too long: %s\n", path.c_str());
        return -1;
    }
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (S_ISSOCK(st.st_mode) && connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) == 0) {
        fprintf(stderr, "fpgasim: another simulator serves %s\n", path.c_str());
        close(fd);
        return -1;
    }
    close(fd);
    unlink(path.c_str());       // a socket left by a simulator that ended
    fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // Raw register access is root's on the card; here it is the owner's.
    mode_t old = umask(0177);
    bool ok = bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) == 0 &&
              listen(fd, 16) == 0;
    umask(old);
    if (!ok) {
        perror("fpgasim: socket");
        close(fd);
        return -1;
    }
    return fd;
}

int OpenIrqFifo(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode)) {
        fprintf(stderr, "fpgasim: %s exists and is not a FIFO\n", path.c_str());
        return -1;
    }
    if (mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST)
        return -1;
    // Read-write, so that holding it open never waits for a reader.
    return open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

// Shows a serial UART's rate and stop bits on its pseudo-terminal, so that
// the far end sees them with stty. (A pseudo-terminal always reports 8 data
// bits without parity, and the bytes pass whatever the format.)
void ApplyLineFormat(const CFpgaModel& model, unsigned uart, const SPty& pty, uint16_t format)
{
    if (model.Pacing() && (format & 7) == 0) {
        printf("fpgasim: %s has baud code 0: not paced\n", kUartNames[uart]);
        fflush(stdout);
    }
    struct termios tio;
    if (tcgetattr(pty.slave, &tio) != 0)
        return;
    speed_t speed = B0;
    switch (format & 7) {
    case 1: speed = B115200; break;
    case 2: speed = B38400; break;
    case 3: speed = B9600; break;
    case 4: speed = B57600; break;
    default: break;
    }
    if (speed != B0) {
        cfsetispeed(&tio, speed);
        cfsetospeed(&tio, speed);
    }
    if (format & 0x10)
        tio.c_cflag |= CSTOPB;
    else
        tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    tcsetattr(pty.slave, TCSANOW, &tio);
}

void PumpLines(CFpgaModel& model, SPty* ptys, int irqFd)
{
    static unsigned long s_suppressed[CFpgaModel::kUarts];
    model.Advance(NowNs());
    for (unsigned u = 1; u < CFpgaModel::kUarts; ++u) {
        uint16_t format = 0;
        if (model.TakeLineFormat(u, &format))
            ApplyLineFormat(model, u, ptys[u], format);
    }
    for (unsigned u = 0; u < CFpgaModel::kUarts; ++u) {
        if (model.RxSuppressed(u) == s_suppressed[u])
            continue;
        s_suppressed[u] = model.RxSuppressed(u);
        printf("fpgasim: %s: %lu bytes lost to receiver suppression\n", kUartNames[u], s_suppressed[u]);
        fflush(stdout);
    }
    for (unsigned u = 0; u < CFpgaModel::kUarts; ++u) {
        uint8_t buf[512];
        size_t n;
        while ((n = model.LineTakeTx(u, buf, sizeof buf)) > 0) {
            s_lineBytes[0][u] += n;
            // A far end that does not read loses bytes, as a line would.
            if (write(ptys[u].master, buf, n) < 0)
                break;
        }
    }
    for (unsigned events = model.TakeIrqEvents(); events > 0; --events) {
        uint32_t pending = model.PendingEnabled();
        if (write(irqFd, &pending, sizeof pending) != sizeof pending)
            break;              // nobody reads and the FIFO is full
    }
}

// Serves one message of a client; false when the client is gone.
bool ServeClient(int fd, CSimEngine& engine, SPty* ptys, int irqFd)
{
    static uint8_t msg[FPGA_WIRE_MAX_REQUEST + 1];
    ssize_t n = recv(fd, msg, sizeof msg, MSG_DONTWAIT);
    if (n < 0)
        return errno == EAGAIN || errno == EINTR;
    if (n == 0)
        return false;
    uint8_t reply[FPGA_WIRE_REPLY];
    engine.Model().Advance(NowNs());
    size_t len = engine.HandleMessage(msg, static_cast<size_t>(n), reply);
    ++s_transfers;
    // What the transfer did to the lines is there before the caller hears back.
    PumpLines(engine.Model(), ptys, irqFd);
    return send(fd, reply, len, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(len);
}

}  // namespace

int main(int argc, char** argv)
{
    static const char kUsage[] = "usage: fpgasim --root DIR [--no-pacing]   (or CARD_ROOT=DIR; never the root /)\n";
    if (AsksForUsage(argc, argv))
        return ShowUsage(kUsage, 0);
    if (!CardRootFromEnvironment())
        return 2;
    bool pacing = true;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
            if (!CardRootSet(argv[++i]))
                return 2;
        } else if (strcmp(argv[i], "--no-pacing") == 0) {
            pacing = false;
        } else {
            fprintf(stderr, "fpgasim: unknown argument %s\n", argv[i]);
            return ShowUsage(kUsage, 2);
        }
    }
    if (CardRootIsCard()) {
        fprintf(stderr, "fpgasim: needs a development card root (--root DIR or CARD_ROOT)\n");
        return ShowUsage(kUsage, 2);
    }
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = OnReport;
    sigaction(SIGUSR1, &sa, nullptr);

    std::string socketPath = Under(CARD_FPGA_REG_DEV);
    std::string irqPath = Under(CARD_GPIO_IRQ);
    if (socketPath.empty() || irqPath.empty() || !MakeDirs(Under("/dev")) ||
        !MakeDirs(Under("/proc/gpio_irq"))) {
        fprintf(stderr, "fpgasim: cannot prepare the card root %s\n", CardRootGet());
        return 1;
    }

    static CSimEngine engine;
    int error = 0;
    if (!engine.Start(&error)) {
        fprintf(stderr, "fpgasim: the driver did not load (%d)\n", error);
        return 1;
    }
    engine.Model().SetPacing(pacing);
    engine.Model().Advance(NowNs());
    // First, so that a second simulator on this root changes nothing.
    int server = OpenServer(socketPath);
    if (server < 0)
        return 1;
    int irqFd = OpenIrqFifo(irqPath);
    if (irqFd < 0) {
        fprintf(stderr, "fpgasim: cannot create %s\n", irqPath.c_str());
        return 1;
    }
    SPty ptys[CFpgaModel::kUarts];
    for (unsigned u = 0; u < CFpgaModel::kUarts; ++u) {
        if (!OpenPty(&ptys[u], Under(kUartLinks[u]))) {
            fprintf(stderr, "fpgasim: cannot set up the line %s\n", kUartLinks[u]);
            return 1;
        }
    }

    printf("fpgasim: FPGA on %s\n", socketPath.c_str());
    for (unsigned u = 0; u < CFpgaModel::kUarts; ++u)
        printf("fpgasim: line %s\n", ptys[u].link.c_str());
    printf(pacing ? "fpgasim: UARTs at line rate\n" : "fpgasim: UARTs not paced\n");
    printf("fpgasim: ready\n");
    fflush(stdout);

    int clients[kMaxClients];
    unsigned numClients = 0;
    while (!s_stop) {
        if (s_report) {
            s_report = 0;
            printf("fpgasim: %lu transfers; line bytes sent by the card", s_transfers);
            for (unsigned u = 0; u < CFpgaModel::kUarts; ++u)
                printf(" %s %lu", kUartNames[u], s_lineBytes[0][u]);
            printf(", by the far ends");
            for (unsigned u = 0; u < CFpgaModel::kUarts; ++u)
                printf(" %s %lu", kUartNames[u], s_lineBytes[1][u]);
            printf("\n");
            fflush(stdout);
        }
        struct pollfd pfd[1 + CFpgaModel::kUarts + kMaxClients];
        unsigned n = 0;
        pfd[n++] = {server, POLLIN, 0};
        // A line whose bytes are still on their way in is not read further,
        // so the far end's bytes wait in the pseudo-terminal, never lost.
        for (unsigned u = 0; u < CFpgaModel::kUarts; ++u)
            pfd[n++] = {ptys[u].master, static_cast<short>(engine.Model().LineRoom(u) >= 256 ? POLLIN : 0), 0};
        for (unsigned c = 0; c < numClients; ++c)
            pfd[n++] = {clients[c], POLLIN, 0};
        // Woken for the next byte that leaves or arrives.
        struct timespec wait;
        struct timespec* pWait = nullptr;
        const uint64_t due = engine.Model().NextEventNs();
        if (due != 0) {
            const uint64_t now = NowNs();
            const uint64_t ns = due > now ? due - now : 0;
            wait.tv_sec = static_cast<time_t>(ns / 1000000000ull);
            wait.tv_nsec = static_cast<long>(ns % 1000000000ull);
            pWait = &wait;
        }
        if (ppoll(pfd, n, pWait, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            perror("fpgasim: poll");
            break;
        }
        for (unsigned u = 0; u < CFpgaModel::kUarts; ++u) {
            if (!(pfd[1 + u].revents & POLLIN))
                continue;
            uint8_t buf[256];
            ssize_t got = read(ptys[u].master, buf, sizeof buf);
            if (got > 0) {
                s_lineBytes[1][u] += static_cast<unsigned long>(got);
                engine.Model().Advance(NowNs());
                engine.Model().LineReceive(u, buf, static_cast<size_t>(got));
            }
        }
        for (unsigned c = numClients; c-- > 0;) {
            short ev = pfd[1 + CFpgaModel::kUarts + c].revents;
            if (ev == 0)
                continue;
            if (!ServeClient(clients[c], engine, ptys, irqFd) || (ev & (POLLHUP | POLLERR))) {
                close(clients[c]);
                clients[c] = clients[--numClients];
            }
        }
        // Accepted last, so that every client served above was polled.
        if (pfd[0].revents & POLLIN) {
            int fd = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0 && numClients < kMaxClients)
                clients[numClients++] = fd;
            else if (fd >= 0)
                close(fd);      // busy: the client sees its connection closed
        }
        PumpLines(engine.Model(), ptys, irqFd);
    }

    for (unsigned c = 0; c < numClients; ++c)
        close(clients[c]);
    close(server);
    unlink(socketPath.c_str());
    for (unsigned u = 0; u < CFpgaModel::kUarts; ++u)
        unlink(ptys[u].link.c_str());
    engine.Stop();
    return 0;
}
