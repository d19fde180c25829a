// A Vebus link for protocol tests: every frame a protocol sends is built by
// the frame layer's own builders and kept as its wire bytes, with the
// clock's time; nothing is ever received (tests hand bodies to the protocol
// themselves).
#pragma once

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/vebus/vebus_link.h"

namespace vebus_test {

typedef std::vector<int> Bytes;

inline std::string Hex(const Bytes& b)
{
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size(); ++i) {
        snprintf(t, sizeof t, i ? " %02X" : "%02X", b[i] & 0xFF);
        s += t;
    }
    return s;
}

// A frame as sent, with the clock's time then.
typedef std::pair<PlatformTime, std::string> TimedFrame;

class CFakeLink : public IVebusLink {
public:
    void ResetReceive() override {}
    bool SendShort(BYTE type, BYTE addr, int) override
    {
        BYTE f[VEBUS_STX1_LEN];
        return Keep(f, CVebusUart::FillMessage_STX1(f, sizeof f, type, addr));
    }
    bool SendXpt(BYTE type, BYTE addr, BYTE function, int level, int dest, int srce, int) override
    {
        BYTE f[VEBUS_STX2_LEN];
        return Keep(f, CVebusUart::FillMessage_STX2(f, sizeof f, type, addr, function, level, dest, srce));
    }
    bool SendData(BYTE type, BYTE addr, const BYTE* data, int length, int) override
    {
        BYTE f[VEBUS_STX4_MAX_LEN];
        return Keep(f, CVebusUart::FillMessage_STX4(f, sizeof f, type, addr, data, static_cast<BYTE>(length)));
    }
    // Nothing comes: the receive waits its time out, on the test clock when
    // that is in use.
    const BYTE* Receive(int timeoutMs, int& length) override
    {
        length = 0;
        CPlatformServices::SleepUntil(CPlatformServices::GetTimeNow() + static_cast<PlatformTime>(timeoutMs));
        return nullptr;
    }

    // Frames sent so far, as hex lines, and forgets them; the same with the
    // time of each.
    std::vector<std::string> Take()
    {
        std::vector<std::string> out;
        for (const TimedFrame& t : TakeTimed())
            out.push_back(t.second);
        return out;
    }
    std::vector<TimedFrame> TakeTimed()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        std::vector<TimedFrame> out;
        out.swap(m_sent);
        return out;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_sent.size();
    }

private:
    bool Keep(const BYTE* f, int n)
    {
        if (n <= 0)
            return false;
        std::lock_guard<std::mutex> l(m_mutex);
        m_sent.push_back(TimedFrame(CPlatformServices::GetTimeNow(), Hex(Bytes(f, f + n))));
        return true;
    }

    std::mutex m_mutex;
    std::vector<TimedFrame> m_sent;
};

// A body as the frame layer hands it over.
inline std::vector<BYTE> Body(std::initializer_list<int> b)
{
    return std::vector<BYTE>(b.begin(), b.end());
}

// Waits (bounded) until pred holds.
template <class F>
bool WaitFor(F pred, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace vebus_test
