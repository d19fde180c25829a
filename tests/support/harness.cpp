/*
 * Support for tests that run real programs and talk to them over sockets. CardRoot provides a
 * temporary directory tree, Child runs a program and collects its output on a reader thread, and
 * the TCP and UDP classes act as its peers. Child and TcpClient both keep everything received and
 * a cursor into it, so successive waits find successive texts. Waits take a time limit in
 * milliseconds, measured on the steady clock so that changes to the system time do not disturb
 * them. EnterPrivateNetwork gives the process its own loopback, where fixed ports cannot clash
 * with the host's.
 */
#include "tests/support/harness.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#ifndef SC_DEFAULT_BIN_DIR
#define SC_DEFAULT_BIN_DIR "build/bin"
#endif
#ifndef SC_DEFAULT_EXEC_WRAPPER
#define SC_DEFAULT_EXEC_WRAPPER ""
#endif

namespace sc_test {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as "wait for ever".
int MsLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool WriteText(const char* path, const std::string& text)
{
    // No O_CREAT: the file must already exist. The text goes out in a single write, as the kernel
    // requires for the id map files.
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

bool MakeDirs(const std::string& path)
{
    // Makes each prefix that ends before a slash, then the whole path: "/a/b" makes "/a" and then
    // "/a/b". Starting at 1 skips the leading slash, and directories that already exist are no
    // failure.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            std::string part = path.substr(0, pos);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                return false;
        }
    }
    return true;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    // The result is ignored and 0 returned, so one entry that cannot be removed does not stop the
    // rest of the clean-up.
    remove(path);
    return 0;
}

// True for an executable of 32-bit ARM (ELF machine 40).
bool IsArmProgram(const std::string& path)
{
    // Just enough of the ELF header to reach the machine field at octets 18 and 19, lowest octet
    // first. A shorter file, such as a tiny script, does not count as ARM.
    unsigned char hdr[20];
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool whole = read(fd, hdr, sizeof hdr) == static_cast<ssize_t>(sizeof hdr);
    close(fd);
    return whole && memcmp(hdr, "\177ELF", 4) == 0 && hdr[18] == 40 && hdr[19] == 0;
}

// The command line that runs program: ARM programs through the emulator
// where there is one; host programs (the shell, SNMP clients) as they are.
std::vector<std::string> ExecLine(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<std::string> line;
    std::string words = ExecWrapper();
    if (!words.empty() && IsArmProgram(program)) {
        size_t pos = 0;
        // Splits the wrapper at runs of spaces: "emu -L /lib" gives three words before the
        // program. There is no quoting, so a word cannot contain a space. After the last word pos
        // is npos, which ends the loop.
        while ((pos = words.find_first_not_of(' ', pos)) != std::string::npos) {
            size_t end = words.find(' ', pos);
            line.push_back(words.substr(pos, end == std::string::npos ? end : end - pos));
            pos = end;
        }
    }
    line.push_back(program);
    line.insert(line.end(), args.begin(), args.end());
    return line;
}

}  // namespace

std::string ExecWrapper()
{
    // A variable that is set but empty counts, and turns the wrapper off; BinPath, by contrast,
    // treats an empty variable as unset.
    const char* env = getenv("SC_EXEC_WRAPPER");
    return env != nullptr ? env : SC_DEFAULT_EXEC_WRAPPER;
}

// Moves the calling process into a new network namespace that its later threads and children
// inherit. Call it before any thread is started: a new user namespace is refused to a process with
// several threads, and existing threads would stay in the old network. On false, *pWhy says which
// step failed.
bool EnterPrivateNetwork(std::string* pWhy)
{
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNET) != 0) {
            *pWhy = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
            return false;
        }
    } else {
        // Read before unshare, because inside the new user namespace the ids show as the overflow
        // id until the maps are written.
        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            *pWhy = std::string("unshare(CLONE_NEWUSER|CLONE_NEWNET): ") + strerror(errno);
            return false;
        }
        // Without this the kernel refuses the group map of an unprivileged process. The result is
        // not checked here, as the map write below reports whether it worked.
        WriteText("/proc/self/setgroups", "deny");
        // For user 1000 the line is "0 1000 1": one id, with 0 inside standing for 1000 outside.
        if (!WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            *pWhy = "cannot write the user namespace's id maps";
            return false;
        }
    }
    // A new network namespace has only a loopback interface, and that one is down. The socket
    // serves merely as a handle for the ioctl calls that bring it up.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *pWhy = std::string("socket: ") + strerror(errno);
        return false;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    // Built before close, which could overwrite errno.
    if (!ok)
        *pWhy = std::string("bringing lo up: ") + strerror(errno);
    close(fd);
    return ok;
}

std::string BinPath(const std::string& program)
{
    const char* dir = getenv("SC_BIN_DIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : SC_DEFAULT_BIN_DIR) + "/" + program;
}

bool Eventually(const std::function<bool()>& pred, int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Tested before the clock, so the condition is tried at least once even with a timeout of
        // 0. A slow condition is not interrupted and can overrun the limit.
        if (pred())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// ---------------------------------------------------------------- CardRoot

CardRoot::CardRoot()
{
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/cardroot.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr)
        m_path = buf.data();
    MakeDirs(LiveDir());
}

CardRoot::~CardRoot()
{
    // FTW_DEPTH visits the contents before their directory, which must be empty to be removed.
    // FTW_PHYS does not follow symbolic links, so a link's target outside the tree is left alone.
    if (!m_path.empty())
        nftw(m_path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string CardRoot::LiveDir() const
{
    return m_path + "/mnt/flash/home/kivet3g/config.d/live/";
}

void CardRoot::WriteFile(const std::string& rel, const std::string& content) const
{
    std::string full = m_path + "/" + rel;
    // Creates missing parent directories, so tests can name a deep path directly.
    MakeDirs(full.substr(0, full.rfind('/')));
    FILE* f = fopen(full.c_str(), "wb");
    if (f == nullptr)
        return;
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

bool CardRoot::ReadFile(const std::string& rel, std::string* pContent) const
{
    FILE* f = fopen((m_path + "/" + rel).c_str(), "rb");
    if (f == nullptr)
        return false;
    pContent->clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        pContent->append(buf, n);
    fclose(f);
    return true;
}

bool CardRoot::Exists(const std::string& rel) const
{
    struct stat st;
    return stat((m_path + "/" + rel).c_str(), &st) == 0;
}

// ------------------------------------------------------------------- Child

Child::~Child()
{
    // Also needed for the reader thread: destroying a std::thread that is still joinable ends the
    // whole program.
    Stop();
}

bool Child::Start(const std::string& program, const std::vector<std::string>& args)
{
    return Start(program, args, Options());
}

// True means that the process was forked, not that the program runs: if the working directory or
// the exec fails, the child ends with status 127, which WaitExit reports.
bool Child::Start(const std::string& program, const std::vector<std::string>& args, const Options& opts)
{
    Stop();  // a Child can be started again: it forgets the last run
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_output.clear();
        m_cursor = 0;
        m_eof = false;
        m_status = 0;
    }
    int outPipe[2];
    int inPipe[2] = {-1, -1};
    // Close-on-exec keeps these ends out of other children, which would otherwise hold a pipe open
    // and delay its end of file. The copies that dup2 makes below do not carry the flag, so they
    // survive the exec.
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        return false;
    if (opts.pipeStdin && pipe2(inPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return false;
    }
    // argv points into these strings, so argStore must live until execv has been called.
    std::vector<std::string> argStore = ExecLine(program, args);
    std::vector<char*> argv;
    for (auto& a : argStore)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // Its own process group lets Stop kill the program together with any descendants that stay
        // in the group.
        setpgid(0, 0);
        for (const auto& e : opts.env)
            putenv(const_cast<char*>(e.c_str()));
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0)
            _exit(127);
        int in = opts.pipeStdin ? inPipe[0] : open("/dev/null", O_RDONLY);
        dup2(in, 0);
        // Output and errors share one pipe, so the collected text keeps the order in which they
        // were written.
        dup2(outPipe[1], 1);
        dup2(outPipe[1], 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent must give up its copy of the write end, or the reader would never see end of
    // file.
    close(outPipe[1]);
    if (opts.pipeStdin) {
        close(inPipe[0]);
        m_inFd = inPipe[1];
    }
    m_pid = pid;
    m_outFd = outPipe[0];
    m_reaped = false;
    // Started last, because the loop uses m_outFd without taking the lock.
    m_reader = std::thread(&Child::ReaderLoop, this);
    return true;
}

void Child::ReaderLoop()
{
    char buf[4096];
    for (;;) {
        // Reads without holding the lock, so waiting callers can search the output while the pipe
        // is silent. End of file comes only when every process holding the write end has closed
        // it.
        ssize_t n = read(m_outFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (n <= 0) {
            m_eof = true;
            m_cond.notify_all();
            return;
        }
        m_output.append(buf, static_cast<size_t>(n));
        m_cond.notify_all();
    }
}

bool Child::Running()
{
    if (m_pid < 0 || m_reaped)
        return false;
    int status;
    // A successful waitpid frees the process id, so the status is stored and m_reaped set; after
    // that the id may belong to another process and is not used again.
    pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
        m_reaped = true;
        m_status = status;
        return false;
    }
    return r == 0;
}

// A match moves the cursor past itself, so each call looks for the next occurrence: with output
// "up up", two waits for "up" succeed and a third waits on. A failed wait leaves the cursor alone.
bool Child::WaitFor(const std::string& text, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t pos = m_output.find(text, m_cursor);
        if (pos != std::string::npos) {
            m_cursor = pos + text.size();
            return true;
        }
        // Checked only after the search, so text from a program that has already ended is still
        // found.
        if (m_eof)
            return false;
        // Looks once more after a timeout, as output may have arrived just as the time ran out.
        if (m_cond.wait_until(lock, deadline) == std::cv_status::timeout &&
            m_output.find(text, m_cursor) == std::string::npos)
            return false;
    }
}

bool Child::QuietFor(const std::string& text, int windowMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    auto deadline = Clock::now() + std::chrono::milliseconds(windowMs);
    // Output seen before the cursor does not count, and the cursor stays where it is. End of file
    // cuts the window short, since nothing more can come.
    while (Clock::now() < deadline) {
        if (m_output.find(text, m_cursor) != std::string::npos)
            return false;
        if (m_eof)
            break;
        m_cond.wait_until(lock, deadline);
    }
    return m_output.find(text, m_cursor) == std::string::npos;
}

size_t Child::Count(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t count = 0;
    // Searches the whole run, whatever the cursor says, and counts matches that do not overlap:
    // "aa" occurs twice in "aaaa". The text must not be empty, or the search would not advance.
    for (size_t pos = m_output.find(text); pos != std::string::npos; pos = m_output.find(text, pos + text.size()))
        ++count;
    return count;
}

std::string Child::Output()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_output;
}

bool Child::WriteStdin(const std::string& data)
{
    if (m_inFd < 0)
        return false;
    size_t done = 0;
    while (done < data.size()) {
        // A pipe may take only part of the data, so the loop carries on from what was written. It
        // blocks while the pipe is full and the child does not read.
        ssize_t n = write(m_inFd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void Child::CloseStdin()
{
    // Gives the child end of file on its input. Resetting the descriptor makes a second call
    // harmless.
    if (m_inFd >= 0) {
        close(m_inFd);
        m_inFd = -1;
    }
}

bool Child::Signal(int sig)
{
    // Goes to the child alone, not its group. Once reaped, the process id may have been reused, so
    // no signal is sent.
    return m_pid > 0 && !m_reaped && kill(m_pid, sig) == 0;
}

// True also for a child that ended earlier, whose stored status is then returned; false if none
// was started or it is still running at the limit. It does not kill the child.
bool Child::WaitExit(int timeoutMs, int* pStatus)
{
    if (m_pid < 0)
        return false;
    bool ended = Eventually([this] { return !Running(); }, timeoutMs);
    if (ended) {
        // Its last output may still be in the pipe: let the reader drain it
        // (bounded, in case a descendant still holds the pipe open).
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait_for(lock, std::chrono::seconds(2), [this] { return m_eof; });
    }
    if (ended && pStatus != nullptr)
        *pStatus = m_status;
    return ended;
}

// The order matters: the kill closes the child's end of the pipe, which lets the reader reach end
// of file and be joined, and only then is the descriptor it was reading closed. Can be called
// again at any time.
void Child::Stop()
{
    if (m_pid > 0 && !m_reaped) {
        kill(-m_pid, SIGKILL);  // the child's whole process group
        // Covers a child killed so early that it has not yet made its own group, when the group
        // kill finds nothing.
        kill(m_pid, SIGKILL);
        int status;
        if (waitpid(m_pid, &status, 0) == m_pid)
            m_status = status;
        m_reaped = true;
    }
    CloseStdin();
    if (m_reader.joinable())
        m_reader.join();
    if (m_outFd >= 0) {
        close(m_outFd);
        m_outFd = -1;
    }
}

bool RunProgram(const std::string& program, const std::vector<std::string>& args,
                const std::string& stdinData, int timeoutMs, std::string* pOutput,
                int* pExitCode, const std::vector<std::string>& env)
{
    Child child;
    Child::Options opts;
    opts.env = env;
    opts.pipeStdin = true;
    if (!child.Start(program, args, opts))
        return false;
    // Written in one go before waiting. The reader thread empties the output meanwhile, so a
    // program that answers while it is still reading does not get stuck on a full output pipe.
    child.WriteStdin(stdinData);
    child.CloseStdin();
    int status = 0;
    bool ended = child.WaitExit(timeoutMs, &status);
    // Joins the reader, so the output copied next is complete. It is handed over even when the
    // program ran out of time and was killed here.
    child.Stop();
    if (pOutput != nullptr)
        *pOutput = child.Output();
    if (!ended)
        return false;
    // Follows the shell's convention: a program ended by signal 9 gives 137.
    if (pExitCode != nullptr)
        *pExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

// --------------------------------------------------------------- TcpClient

TcpClient::~TcpClient()
{
    Close();
}

bool TcpClient::Connect(const std::string& addr, uint16_t port, int timeoutMs, const char* sourceAddr)
{
    Close();
    // Non-blocking, so that poll can put a limit on the connection attempt.
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd < 0)
        return false;
    if (sourceAddr != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, sourceAddr, &local.sin_addr);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            Close();
            return false;
        }
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &peer.sin_addr);
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        if (errno != EINPROGRESS) {
            Close();
            return false;
        }
        pollfd p{m_fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        // poll reports the socket writable when the attempt fails as well, so SO_ERROR is what
        // tells a connection from a refusal.
        if (poll(&p, 1, timeoutMs) != 1 || getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            Close();
            return false;
        }
    }
    m_closed = false;
    m_received.clear();
    m_cursor = 0;
    return true;
}

bool TcpClient::ConnectWithin(const std::string& addr, uint16_t port, int timeoutMs, const char* sourceAddr)
{
    // For a server that may not be listening yet. Each attempt gets up to 200 ms, so the last one
    // can run past the limit.
    return Eventually([&] { return Connect(addr, port, 200, sourceAddr); }, timeoutMs);
}

bool TcpClient::Send(const std::string& data)
{
    if (m_fd < 0)
        return false;
    size_t done = 0;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test. The five seconds cover the whole call, not each piece.
        ssize_t n = send(m_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{m_fd, POLLOUT, 0};
            if (poll(&p, 1, MsLeft(deadline)) <= 0)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

// One poll and at most one recv. False means that no data came, which may be a timeout or the end;
// m_closed tells the two apart.
bool TcpClient::ReadMore(int timeoutMs)
{
    if (m_fd < 0 || m_closed)
        return false;
    pollfd p{m_fd, POLLIN, 0};
    int r = poll(&p, 1, timeoutMs);
    if (r <= 0)
        return false;
    char buf[4096];
    ssize_t n = recv(m_fd, buf, sizeof buf, 0);
    if (n <= 0) {
        // 0 is the peer's orderly close. Errors such as a reset count as closed too, but "nothing
        // yet" and an interrupted call do not.
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            m_closed = true;
        return false;
    }
    m_received.append(buf, static_cast<size_t>(n));
    return true;
}

bool TcpClient::WaitFor(const std::string& text, int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Searches what is already held before looking at m_closed, so text sent just before the
        // peer closed is still found.
        size_t pos = m_received.find(text, m_cursor);
        if (pos != std::string::npos) {
            m_cursor = pos + text.size();
            return true;
        }
        if (m_closed || Clock::now() >= deadline)
            return false;
        ReadMore(MsLeft(deadline));
    }
}

bool TcpClient::ReadBytes(size_t n, int timeoutMs, std::string* pData)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Shares the cursor with WaitFor, so it can read a body right after waiting for the end of its
    // header. If too few octets arrive, the cursor stays and the data is kept.
    while (m_received.size() - m_cursor < n) {
        if (m_closed || Clock::now() >= deadline)
            return false;
        ReadMore(MsLeft(deadline));
    }
    *pData = m_received.substr(m_cursor, n);
    m_cursor += n;
    return true;
}

bool TcpClient::QuietFor(int windowMs)
{
    // Any new octet breaks the silence, whatever the cursor; the peer closing the connection does
    // not.
    size_t before = m_received.size();
    auto deadline = Clock::now() + std::chrono::milliseconds(windowMs);
    while (!m_closed && Clock::now() < deadline)
        ReadMore(MsLeft(deadline));
    return m_received.size() == before;
}

bool TcpClient::WaitClosed(int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Pending data has to be read first, as the end of the stream only shows after it. The data
    // stays available to WaitFor.
    while (!m_closed && Clock::now() < deadline)
        ReadMore(MsLeft(deadline));
    return m_closed;
}

void TcpClient::Close()
{
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
    // The received text is kept, so it can still be searched after closing; a successful Connect
    // clears it.
    m_closed = true;
}

// Sends as fast as the peer's side takes it and never reads, to see how much a peer will accept.
// When the buffers are full it keeps trying until boundMs is over, so a result below total means
// that the peer stopped taking data or the connection failed. The unit must not be empty.
size_t FloodWithoutReading(int fd, const std::string& unit, size_t total, int boundMs)
{
    std::string chunk;
    while (chunk.size() < 16384)
        chunk += unit;
    size_t sent = 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(boundMs);
    while (sent < total && Clock::now() < deadline) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 50) != 1)
            continue;
        if (p.revents & (POLLERR | POLLHUP))
            break;
        ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            break;
        if (n > 0)
            sent += static_cast<size_t>(n);
    }
    return sent;
}

// --------------------------------------------------------------- TcpListener

namespace {

// A socket of that type bound (address reusable) to addr:port;
// false if it cannot be had. *pFd gets the descriptor either way, for the
// caller to close.
bool BindSocket(int type, const char* addr, uint16_t port, int* pFd)
{
    *pFd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (*pFd < 0)
        return false;
    int one = 1;
    // Lets a test bind a port again while connections of an earlier listener are still in
    // TIME_WAIT.
    setsockopt(*pFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    return bind(*pFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace

bool TcpListener::Listen(uint16_t port, int backlog)
{
    Close();
    return BindSocket(SOCK_STREAM, "127.0.0.1", port, &m_fd) && listen(m_fd, backlog) == 0;
}

int TcpListener::Accept(int timeoutMs)
{
    pollfd p{m_fd, POLLIN, 0};
    if (m_fd < 0 || poll(&p, 1, timeoutMs) != 1)
        return -1;
    // The new descriptor belongs to the caller, who must close it; Close ends only the listening
    // socket.
    return accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

void TcpListener::Close()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

// --------------------------------------------------------------- UdpSocket

UdpSocket::~UdpSocket()
{
    if (m_fd >= 0)
        close(m_fd);
}

bool UdpSocket::Bind(const std::string& addr, uint16_t port)
{
    // Port 0 lets the kernel choose a free port, which LocalPort then reports.
    return BindSocket(SOCK_DGRAM, addr.c_str(), port, &m_fd);
}

uint16_t UdpSocket::LocalPort() const
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

bool UdpSocket::SendTo(const std::string& addr, uint16_t port, const std::string& data)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    return sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(data.size());
}

bool UdpSocket::Receive(std::string* pData, int timeoutMs, uint16_t* pFromPort)
{
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1)
        return false;
    // Larger than the biggest UDP payload, so no datagram is cut short. An empty datagram is a
    // success with empty data, which is why only a negative count fails.
    char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0)
        return false;
    pData->assign(buf, static_cast<size_t>(n));
    if (pFromPort != nullptr)
        *pFromPort = ntohs(from.sin_port);
    return true;
}

}  // namespace sc_test
