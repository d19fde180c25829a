// Test harness shared by every test binary.
//
// Every test binary's main() (test_main.cpp) first moves the process into a
// network namespace of its own with only "lo" up; CTest runs each test as its
// own process, so each test has private copies of the card's fixed ports and
// every program a test starts shares that namespace with it.
//
// Waiting rules: a test waits for the event it expects with a bound
// (WaitFor, Eventually); to show that something does not happen it watches a
// short bounded quiet window (QuietFor). Nothing here sleeps a fixed time to
// let something happen.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sc_test {

// Puts the calling (still single-threaded) process into a fresh network
// namespace and brings "lo" up. Root unshares the network alone; anybody else
// first unshares a user namespace mapping itself to root. Returns false with a
// reason in *pWhy when the kernel refuses.
bool EnterPrivateNetwork(std::string* pWhy);

// Path of a program of this build ("switchctl", "fpgasim", ...): the build's
// bin folder, from SC_BIN_DIR (set by CTest) or the folder this harness was
// built for.
std::string BinPath(const std::string& program);

// The emulator command (words separated by spaces) through which this
// build's programs run: a cross build's qemu-arm, from SC_EXEC_WRAPPER or the
// build; empty where they run natively.
std::string ExecWrapper();

// Polls pred every few milliseconds until it holds or timeoutMs passes.
bool Eventually(const std::function<bool()>& pred, int timeoutMs);

// A fresh card root in a temporary folder, removed again by the destructor.
class CardRoot {
public:
    CardRoot();
    ~CardRoot();
    CardRoot(const CardRoot&) = delete;
    CardRoot& operator=(const CardRoot&) = delete;

    const std::string& Path() const { return m_path; }
    // The live configuration folder under this root, ending in '/'.
    std::string LiveDir() const;
    // Writes (creating folders) a file at a path relative to the root.
    void WriteFile(const std::string& rel, const std::string& content) const;
    bool ReadFile(const std::string& rel, std::string* pContent) const;
    bool Exists(const std::string& rel) const;

private:
    std::string m_path;
};

// A program run as a child process. Standard output and standard error are
// merged into one pipe that a reader thread collects, so tests can wait for
// lines as the program prints them.
class Child {
public:
    struct Options {
        std::vector<std::string> env;  // "NAME=value" added to the environment
        std::string cwd;               // empty: the test's own
        bool pipeStdin = false;        // else standard input is /dev/null
    };

    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Start(const std::string& program, const std::vector<std::string>& args);
    bool Start(const std::string& program, const std::vector<std::string>& args, const Options& opts);

    pid_t Pid() const { return m_pid; }
    bool Running();

    // Waits until text appears in the output after the cursor; on success the
    // cursor moves past it, so the next wait looks for a later occurrence.
    bool WaitFor(const std::string& text, int timeoutMs);
    // True if text does not appear after the cursor within windowMs.
    bool QuietFor(const std::string& text, int windowMs);
    // Number of occurrences of text in the whole output so far.
    size_t Count(const std::string& text);
    std::string Output();

    bool WriteStdin(const std::string& data);
    void CloseStdin();

    bool Signal(int sig);
    // Waits for the child to end; *pStatus gets the waitpid status.
    bool WaitExit(int timeoutMs, int* pStatus = nullptr);
    // Kills (SIGKILL) and reaps the child if it still runs.
    void Stop();

private:
    void ReaderLoop();

    pid_t m_pid = -1;
    int m_outFd = -1;
    int m_inFd = -1;
    bool m_reaped = false;
    int m_status = 0;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::string m_output;
    size_t m_cursor = 0;
    bool m_eof = false;
};

// Runs a short-lived program to its end with the given standard input.
// Returns false if it could not start or did not end within timeoutMs.
bool RunProgram(const std::string& program, const std::vector<std::string>& args,
                const std::string& stdinData, int timeoutMs, std::string* pOutput,
                int* pExitCode, const std::vector<std::string>& env = {});

// Sends unit over and over on fd, up to total bytes, without ever reading:
// each write waits at most 50 ms for room and the whole at most boundMs.
// Returns what was written. A peer that answers fills its own send buffer.
size_t FloodWithoutReading(int fd, const std::string& unit, size_t total, int boundMs);

// A listening TCP socket on 127.0.0.1 that the test accepts from with a
// bound: the far end of a port that connects out.
class TcpListener {
public:
    TcpListener() = default;
    ~TcpListener() { Close(); }
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    bool Listen(uint16_t port, int backlog = 16);
    // An accepted connection's descriptor (the caller closes it), or -1
    // when none came within timeoutMs.
    int Accept(int timeoutMs);
    void Close();
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// A TCP client socket with bounded operations.
class TcpClient {
public:
    TcpClient() = default;
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    // Connects once; sourceAddr (e.g. "127.0.0.2") binds the local end first.
    bool Connect(const std::string& addr, uint16_t port, int timeoutMs, const char* sourceAddr = nullptr);
    // Retries Connect until it succeeds or timeoutMs passes (a server starting up).
    bool ConnectWithin(const std::string& addr, uint16_t port, int timeoutMs, const char* sourceAddr = nullptr);
    bool Send(const std::string& data);
    // Reads until text has arrived after the cursor (moving the cursor past it).
    bool WaitFor(const std::string& text, int timeoutMs);
    // Reads until at least n bytes after the cursor have arrived; returns them
    // and moves the cursor past them.
    bool ReadBytes(size_t n, int timeoutMs, std::string* pData);
    // True if nothing at all arrives within windowMs.
    bool QuietFor(int windowMs);
    // True if the peer closes the connection within timeoutMs.
    bool WaitClosed(int timeoutMs);
    std::string Received() const { return m_received; }
    void Close();
    int Fd() const { return m_fd; }

private:
    bool ReadMore(int timeoutMs);

    int m_fd = -1;
    bool m_closed = false;
    std::string m_received;
    size_t m_cursor = 0;
};

// A UDP socket bound on loopback.
class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket();
    bool Bind(const std::string& addr, uint16_t port);  // port 0: any
    uint16_t LocalPort() const;
    bool SendTo(const std::string& addr, uint16_t port, const std::string& data);
    // Receives one datagram within timeoutMs; pFromPort may be null.
    bool Receive(std::string* pData, int timeoutMs, uint16_t* pFromPort = nullptr);
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
};

}  // namespace sc_test
