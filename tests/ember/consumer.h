// A consumer of emberd that speaks S101 and Glow through the codec (its own
// reader of answers is the tests' dump), for the tests and the benchmark.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "ember/s101.h"
#include "tests/ember/glow_util.h"

namespace ember_test {

const int kWaitMs = 10000;
const uint16_t kEmberPort = 9000;

// One consumer connection. Received messages are dumped to lines; every byte
// both ways is kept (for a capture file).
class CConsumer final : public ember::IS101Sink {
public:
    struct SChunk {
        bool FromConsumer;
        std::vector<uint8_t> Bytes;
    };

    ~CConsumer() { Close(); }

    // receiveBuffer: SO_RCVBUF before connecting (0: the system's).
    bool Connect(uint16_t port = kEmberPort, int timeoutMs = kWaitMs, int receiveBuffer = 0)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        do {
            m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (receiveBuffer > 0)
                setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(port);
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
                const int one = 1;
                setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                return true;
            }
            close(m_fd);
            m_fd = -1;
            poll(nullptr, 0, 20);
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }
    void Close()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }
    int Fd() const { return m_fd; }

    bool SendRaw(const std::vector<uint8_t>& bytes)
    {
        m_chunks.push_back({true, bytes});
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    bool Send(const std::vector<uint8_t>& glow)
    {
        std::vector<uint8_t> wire(ember::S101MessageBound(glow.size()));
        wire.resize(ember::S101WriteMessage(glow.data(), glow.size(), wire.data(), wire.size()));
        return SendRaw(wire);
    }

    // Reads until a line starting with prefix has arrived (the cursor moves past it).
    bool WaitFor(const std::string& prefix, int timeoutMs = kWaitMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            for (; m_cursor < m_lines.size(); ++m_cursor) {
                if (m_lines[m_cursor].rfind(prefix, 0) == 0) {
                    ++m_cursor;
                    return true;
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0 || !ReadSome(static_cast<int>(left)))
                return false;
        }
    }
    // Reads what has arrived (not waiting) and moves past a line starting
    // with prefix if there is one.
    bool Seen(const std::string& prefix)
    {
        ReadSome(0);
        for (; m_cursor < m_lines.size(); ++m_cursor) {
            if (m_lines[m_cursor].rfind(prefix, 0) == 0) {
                ++m_cursor;
                return true;
            }
        }
        return false;
    }
    // No line starting with prefix arrives within windowMs.
    bool QuietFor(const std::string& prefix, int windowMs)
    {
        const size_t at = m_cursor;
        const bool seen = WaitFor(prefix, windowMs);
        m_cursor = at;
        return !seen;
    }
    // The peer closes within timeoutMs.
    bool WaitClosed(int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!m_closed) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0 || (!ReadSome(static_cast<int>(left)) && !m_closed))
                return false;
        }
        return true;
    }
    // When the last read returned bytes (a benchmark's time of arrival).
    std::chrono::steady_clock::time_point ReadAt() const { return m_readAt; }
    const std::vector<std::string>& Lines() const { return m_lines; }
    unsigned KeepAliveResponses() const { return m_reader.Counts().KeepAliveResponses; }
    const std::vector<SChunk>& Chunks() const { return m_chunks; }

    void OnS101Message(const uint8_t* glow, size_t len) override
    {
        CGlowDump d;
        if (!d.Read(glow, len))
            m_lines.push_back("undecodable");
        m_lines.insert(m_lines.end(), d.Lines.begin(), d.Lines.end());
    }
    void OnS101KeepAliveRequest() override {}

private:
    bool ReadSome(int timeoutMs)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return false;
        uint8_t buf[65536];
        const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0) {
            m_closed = true;
            return false;
        }
        m_readAt = std::chrono::steady_clock::now();
        m_chunks.push_back({false, std::vector<uint8_t>(buf, buf + n)});
        return m_reader.Feed(buf, static_cast<size_t>(n), this);
    }

    int m_fd = -1;
    bool m_closed = false;
    uint8_t m_frame[8192];
    uint8_t m_message[256 * 1024];
    ember::CS101Reader m_reader{m_frame, sizeof m_frame, m_message, sizeof m_message};
    std::vector<std::string> m_lines;
    size_t m_cursor = 0;
    std::chrono::steady_clock::time_point m_readAt;
    std::vector<SChunk> m_chunks;
};

// Requests as a consumer sends them, qualified.
inline std::vector<uint8_t> GetDirectory(const std::vector<uint32_t>& path, ember::EGlowApp app = ember::kGlowNode)
{
    return GetDirectoryRequest(path, app, true);
}

inline std::vector<uint8_t> Connect(uint32_t matrix, int64_t target, const std::vector<uint32_t>& sources,
                                    int64_t operation = ember::kGlowConnect)
{
    return ConnectRequest(matrix, target, sources, operation, true);
}

}  // namespace ember_test
