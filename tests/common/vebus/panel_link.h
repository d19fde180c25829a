// A recording Vebus link with scripted hosted panels (or KRT routers)
// behind it: every frame
// the protocol sends is kept as its wire bytes with the clock's time, and
// each panel answers the way a panel does (ACK to off-polls, DUMB_SETUP and
// DUMB_CLEAR; a GENERAL_REPLY to on-polls and update packets, carrying a
// queued key event or NAK when one is waiting). Replies come back at once,
// in order. With none waiting a receive ends at once, or, under the test
// clock, when its time is up on that clock or the protocol wakes it, as the
// port's receive would for the protocol's own thread.
//
// Threads: the protocol's thread sends and receives; the test scripts the
// panels and reads what was sent. One mutex guards it all.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/vebus/vebus_dumb_driver.h"
#include "tests/common/vebus/fake_link.h"

namespace vebus_test {

class CPanelLink : public IVebusLink {
public:
    struct SPanel {
        bool muted = false;
        bool dropUpdates = false;  // no reply to update packets
        int naks = 0;              // on-polls still to be NAKed
        bool ackPolls = false;     // an ACK to on-polls (a router with nothing to ask)
        BYTE joystick = 0;
        std::deque<std::vector<BYTE>> events;  // queued general-reply bodies
    };

    CPanelLink() { sem_init(&m_changed, 0, 0); }
    ~CPanelLink() override { sem_destroy(&m_changed); }

    void ResetReceive() override {}
    void Wake() override
    {
        ++wakes;
        CPlatformServices::SemaphorePost(&m_changed);
    }
    std::atomic<int> wakes{0};       // receive waits ended from another thread
    std::atomic<int> lastWaitMs{0};  // the time-out the last receive was given
    bool SendShort(BYTE type, BYTE addr, int) override
    {
        BYTE f[VEBUS_STX1_LEN];
        std::lock_guard<std::mutex> l(m_mutex);
        Keep(f, CVebusUart::FillMessage_STX1(f, sizeof f, type, addr));
        Answer(type, addr);
        return true;
    }
    bool SendXpt(BYTE type, BYTE addr, BYTE function, int level, int dest, int srce, int) override
    {
        BYTE f[VEBUS_STX2_LEN];
        std::lock_guard<std::mutex> l(m_mutex);
        Keep(f, CVebusUart::FillMessage_STX2(f, sizeof f, type, addr, function, level, dest, srce));
        return true;
    }
    bool SendData(BYTE type, BYTE addr, const BYTE* data, int length, int) override
    {
        BYTE f[VEBUS_STX4_MAX_LEN];
        const int n = CVebusUart::FillMessage_STX4(f, sizeof f, type, addr, data, static_cast<BYTE>(length));
        if (n <= 0)
            return false;
        std::lock_guard<std::mutex> l(m_mutex);
        Keep(f, n);
        Answer(type, addr);
        return true;
    }
    const BYTE* Receive(int timeoutMs, int& length) override { return Await(timeoutMs, length, nullptr); }
    const BYTE* ReceiveUnless(int timeoutMs, int& length, const std::atomic<bool>& stop) override
    {
        return Await(timeoutMs, length, &stop);
    }

    // The test's side. Panel(addr) creates the panel; change it only while
    // the protocol's thread is not running or has settled on the clock.
    SPanel& Panel(int addr)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_panels[addr];
    }
    void Remove(int addr)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_panels.erase(addr);
    }
    void Press(int addr, int key) { Event(addr, {VB_GENERAL_REPLY, BYTE(addr), 1, BYTE(key), 0, 0}); }
    void Release(int addr, int key) { Event(addr, {VB_GENERAL_REPLY, BYTE(addr), 2, BYTE(key), 0, 0}); }
    // A reply that arrives unasked (noise on the bus).
    void Inject(std::vector<BYTE> body)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_replies.push_back(body);
        CPlatformServices::SemaphorePost(&m_changed);
    }

    // Frames sent so far, and forgets them; the same with the time of each.
    std::vector<std::string> Take()
    {
        std::vector<std::string> out;
        for (TimedFrame& t : TakeTimed())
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

private:
    const BYTE* Await(int timeoutMs, int& length, const std::atomic<bool>* stop)
    {
        length = 0;
        lastWaitMs = timeoutMs;
        const PlatformTime end = CPlatformServices::GetTimeNow() + static_cast<PlatformTime>(timeoutMs);
        for (;;) {
            {
                std::lock_guard<std::mutex> l(m_mutex);
                if (!m_replies.empty()) {
                    m_current = m_replies.front();
                    m_replies.pop_front();
                    length = static_cast<int>(m_current.size());
                    return m_current.data();
                }
            }
            // A stop ends the wait, not the taking of what has come.
            const int32_t left = CPlatformServices::GetDifferenceMs(end, CPlatformServices::GetTimeNow());
            if (!CPlatformServices::TestClockInUse() || left <= 0 || (stop != nullptr && stop->load()))
                return nullptr;
            CPlatformServices::SemaphorePend(&m_changed, left);
        }
    }
    void Event(int addr, std::vector<BYTE> body)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_panels[addr].events.push_back(body);
    }
    // m_mutex held.
    void Keep(const BYTE* f, int n)
    {
        if (n > 0)
            m_sent.push_back(TimedFrame(CPlatformServices::GetTimeNow(), Hex(Bytes(f, f + n))));
    }
    // m_mutex held.
    void Answer(BYTE type, BYTE addr)
    {
        auto it = m_panels.find(addr);
        if (it == m_panels.end() || it->second.muted)
            return;
        SPanel& p = it->second;
        switch (type) {
        case VB_OFF_POLL:
        case VB_DUMB_SETUP:
        case VB_DUMB_CLEAR:
            m_replies.push_back({VB_ACK, addr});
            break;
        case VB_ON_POLL:
            if (p.naks > 0) {
                --p.naks;
                m_replies.push_back({VB_NAK, addr});
                break;
            }
            // fall through
        case VB_DUMB_UPDATE_LAST:
        case VB_DUMB_UPDATE_MORE:
            if (type != VB_ON_POLL && p.dropUpdates)
                break;
            if (type == VB_ON_POLL && p.ackPolls) {
                m_replies.push_back({VB_ACK, addr});
                break;
            }
            if (!p.events.empty()) {
                m_replies.push_back(p.events.front());
                p.events.pop_front();
            } else {
                m_replies.push_back({VB_GENERAL_REPLY, addr, 0, 0, p.joystick, 0});
            }
            break;
        default:
            break;
        }
    }

    std::mutex m_mutex;
    sem_t m_changed;  // posted when a receive may have something new
    std::map<int, SPanel> m_panels;
    std::deque<std::vector<BYTE>> m_replies;
    std::vector<BYTE> m_current;
    std::vector<TimedFrame> m_sent;
};

}  // namespace vebus_test
