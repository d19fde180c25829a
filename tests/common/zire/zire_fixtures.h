// Shared pieces of the Zirodo-Zire tests: a datagram port the test plays the
// peers on, and hex helpers for wire bytes.
#pragma once

#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform_linux/port_io.h"

namespace zire_test {

typedef std::vector<unsigned char> Bytes;

// "01 00 FA" -> bytes
inline Bytes Hex(const std::string& s)
{
    Bytes out;
    unsigned v = 0;
    int digits = 0;
    for (char c : s) {
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        if (d < 0)
            continue;
        v = v * 16 + static_cast<unsigned>(d);
        if (++digits == 2) {
            out.push_back(static_cast<unsigned char>(v));
            v = 0;
            digits = 0;
        }
    }
    return out;
}

inline std::string ToHex(const Bytes& b, size_t max = 64)
{
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size() && i < max; ++i) {
        snprintf(t, sizeof t, "%02X ", b[i]);
        s += t;
    }
    if (b.size() > max)
        s += "...";
    return s;
}

inline Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The receiving side of a peer that follows the data layer's numbering rules
// and nothing more: it keeps its numbering across off polls, as a device may.
struct RulePeer {
    uint8_t last = 255;
    bool first = true;
    // Whether a numbered message is delivered (a repeat or a gap is not).
    bool Take(uint8_t seq)
    {
        if (seq == 0) {
            if (last == 0)
                return false;  // a repeat of the restart message
            first = false;
            last = 0;
            return true;
        }
        if (seq == last || seq != (last == 255 ? 1 : last + 1))
            return false;
        first = false;
        last = seq;
        return true;
    }
    uint8_t Ack() const { return first ? 0 : last; }
};

struct Datagram {
    unsigned char Ip[4];
    Bytes Data;
};

// Records every datagram sent; nothing is ever received through it (tests
// hand datagrams to the data layer directly).
class FakeDatagramPort : public IDatagramPortIO {
public:
    FakeDatagramPort() { m_event = CPlatformServices::SemaphoreAllocate(&m_sEvent, 0); }
    void InitResources() override {}
    void Shutdown() override {}
    void CloseConnection() override {}
    ePortInterfaceType GetInterfaceType() override { return PORT_TYPE_UDP; }
    int GetInterfaceId() override { return 0; }
    PlatformSemaphoreHandle GetEventHandle() override { return m_event; }
    bool SendPacket(unsigned char* ip, unsigned char* data, int length) override
    {
        std::lock_guard<std::mutex> l(m_mutex);
        Datagram d;
        memcpy(d.Ip, ip, 4);
        d.Data.assign(data, data + length);
        m_sent.push_back(d);
        return !m_failSends;
    }
    int ReceivePacket(unsigned char*, int, unsigned char*) override { return -1; }

    std::vector<Datagram> Take()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        std::vector<Datagram> v;
        v.swap(m_sent);
        return v;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_sent.size();
    }
    void FailSends(bool f) { m_failSends = f; }

private:
    std::mutex m_mutex;
    std::vector<Datagram> m_sent;
    bool m_failSends = false;
    PlatformSemaphoreType m_sEvent;
    PlatformSemaphoreHandle m_event;
};

}  // namespace zire_test
