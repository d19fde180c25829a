// The far end of one FPGA UART line: its pseudo-terminal under the card
// root, raw, read with bounds and timestamps.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace serial_test {

// The far end of one UART line.
class Line {
public:
    ~Line()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool Open(const std::string& path)
    {
        m_fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0)
            return false;
        struct termios tio;
        tcgetattr(m_fd, &tio);
        cfmakeraw(&tio);
        tcsetattr(m_fd, TCSANOW, &tio);
        return true;
    }
    bool Write(const std::string& s) { return write(m_fd, s.data(), s.size()) == static_cast<ssize_t>(s.size()); }
    // Reads until text has arrived after the cursor; moves the cursor past it.
    bool WaitFor(const std::string& text, int timeoutMs)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            size_t at = m_got.find(text, m_cursor);
            if (at != std::string::npos) {
                m_cursor = at + text.size();
                return true;
            }
            if (!ReadMore(end))
                return false;
        }
    }
    // Reads until n bytes after the cursor have come; returns them.
    std::string ReadBytes(size_t n, int timeoutMs)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (m_got.size() - m_cursor < n && ReadMore(end)) {
        }
        std::string out = m_got.substr(m_cursor, n);
        m_cursor += out.size();
        return out;
    }
    bool Quiet(int windowMs)
    {
        size_t before = m_got.size();
        ReadMore(std::chrono::steady_clock::now() + std::chrono::milliseconds(windowMs));
        return m_got.size() == before;
    }
    // Everything received so far.
    const std::string& Got() const { return m_got; }
    std::chrono::steady_clock::time_point LastByteAt() const { return m_lastAt; }
    std::chrono::steady_clock::time_point FirstByteAt() const { return m_firstAt; }
    void MarkFirst() { m_markFirst = true; }

private:
    bool ReadMore(std::chrono::steady_clock::time_point end)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        struct pollfd p = {m_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        char buf[512];
        ssize_t n = read(m_fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        m_lastAt = std::chrono::steady_clock::now();
        if (m_markFirst) {
            m_firstAt = m_lastAt;
            m_markFirst = false;
        }
        m_got.append(buf, static_cast<size_t>(n));
        return true;
    }

    int m_fd = -1;
    std::string m_got;
    size_t m_cursor = 0;
    std::chrono::steady_clock::time_point m_lastAt, m_firstAt;
    bool m_markFirst = false;
};

}  // namespace serial_test
