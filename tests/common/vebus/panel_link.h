// A recording Vebus link with scripted hosted panels behind it: every frame
// the protocol sends is kept as its wire bytes, and each panel answers the
// way a panel does (ACK to off-polls, DUMB_SETUP and DUMB_CLEAR; a
// GENERAL_REPLY to on-polls and update packets, carrying a queued key event
// or NAK when one is waiting). Replies come back at once, in order.
#pragma once

#include <deque>
#include <map>
#include <string>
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
        BYTE joystick = 0;
        std::deque<std::vector<BYTE>> events;  // queued general-reply bodies
    };

    void ResetReceive() override {}
    void Wake() override { ++wakes; }
    int wakes = 0;  // receive waits ended from another thread
    bool SendShort(BYTE type, BYTE addr, int) override
    {
        BYTE f[VEBUS_STX1_LEN];
        Keep(f, CVebusUart::FillMessage_STX1(f, sizeof f, type, addr));
        Answer(type, addr);
        return true;
    }
    bool SendXpt(BYTE type, BYTE addr, BYTE function, int level, int dest, int srce, int) override
    {
        BYTE f[VEBUS_STX2_LEN];
        Keep(f, CVebusUart::FillMessage_STX2(f, sizeof f, type, addr, function, level, dest, srce));
        return true;
    }
    bool SendData(BYTE type, BYTE addr, const BYTE* data, int length, int) override
    {
        BYTE f[VEBUS_STX4_MAX_LEN];
        const int n = CVebusUart::FillMessage_STX4(f, sizeof f, type, addr, data, static_cast<BYTE>(length));
        if (n <= 0)
            return false;
        Keep(f, n);
        Answer(type, addr);
        return true;
    }
    const BYTE* Receive(int, int& length) override
    {
        length = 0;
        if (m_replies.empty())
            return nullptr;
        m_current = m_replies.front();
        m_replies.pop_front();
        length = static_cast<int>(m_current.size());
        return m_current.data();
    }

    SPanel& Panel(int addr) { return m_panels[addr]; }
    void Remove(int addr) { m_panels.erase(addr); }
    void Press(int addr, int key) { m_panels[addr].events.push_back({VB_GENERAL_REPLY, BYTE(addr), 1, BYTE(key), 0, 0}); }
    void Release(int addr, int key)
    {
        m_panels[addr].events.push_back({VB_GENERAL_REPLY, BYTE(addr), 2, BYTE(key), 0, 0});
    }
    // A reply that arrives unasked (noise on the bus).
    void Inject(std::vector<BYTE> body) { m_replies.push_back(body); }

    std::vector<std::string> Take()
    {
        std::vector<std::string> out;
        out.swap(m_sent);
        return out;
    }

private:
    void Keep(const BYTE* f, int n)
    {
        if (n > 0)
            m_sent.push_back(Hex(Bytes(f, f + n)));
    }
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

    std::map<int, SPanel> m_panels;
    std::deque<std::vector<BYTE>> m_replies;
    std::vector<BYTE> m_current;
    std::vector<std::string> m_sent;
};

}  // namespace vebus_test
