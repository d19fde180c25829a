// master ADDR: a bus master polling the card at ADDR (hex) every period.
// It prints each request the card delivers and, as a router would,
// broadcasts the ones that change its crosspoints; its commands send the
// master's messages (broadcasts, data files, SC set-up and combos).
#include <stdlib.h>

#include <algorithm>
#include <deque>
#include <map>

#include "sim/vebussim/roles.h"

namespace {

class CMasterRole : public CRole {
public:
    CMasterRole(CBus& bus, unsigned addr, double periodMs) : m_bus(bus), m_addr(addr), m_periodMs(periodMs) {}

    void OnFrame(const SFrame& f, double t) override;
    void OnSent(const Bytes& f, double t) override
    {
        m_lastTx = t;
        m_lastTxWire = m_bus.Wire(f);
    }
    void Tick() override
    {
        if (!m_fileBlocks.empty()) {
            SendNextBlock();
            return;
        }
        if (m_polling && NowMs() >= m_nextPoll) {
            m_nextPoll = NowMs() + m_periodMs;
            ++m_bus.polls;
            m_bus.Send(Stx1(0x07, Me()));
        }
    }
    double NextDue() const override
    {
        if (!m_fileBlocks.empty())
            return m_lastTx < 0 ? NowMs() : m_lastTx + kBlockAnswerMs;
        return m_polling ? m_nextPoll : -1;
    }
    bool Command(SArgs& a) override;
    void Help() const override;

private:
    uint8_t Me() const { return static_cast<uint8_t>(m_addr); }
    void Request(const Bytes& b, double t);
    void SendNextBlock();

    void Poll(SArgs& a);
    void Stop(SArgs&) { m_polling = false; }
    void Confirm(SArgs& a);
    void Period(SArgs& a);
    void Window(SArgs& a);
    void OffPoll(SArgs&) { m_bus.Send(Stx1(0x06, Me())); }
    void Update(SArgs& a);
    void DataFile(SArgs& a);
    void Setup(SArgs& a);
    void Combo(SArgs& a);
    void Xpts(SArgs& a);

    static const TCommand<CMasterRole> kCommands[];

    CBus& m_bus;
    const unsigned m_addr;
    double m_periodMs;
    bool m_polling = true;
    double m_nextPoll = 0.0;
    double m_windowMs = 10.0;
    bool m_confirm = true;
    std::map<unsigned, std::map<int, unsigned>> m_xpts;  // dest -> level -> source, as broadcast
    double m_lastTx = -1.0;     // an answer from the card is still expected
    double m_lastTxWire = 0.0;  // the wire time of that frame
    // A data file on its way: as on the half-duplex bus, a block goes once
    // the card has answered the frame before it (polls wait meanwhile).
    std::deque<Bytes> m_fileBlocks;
    static constexpr double kBlockAnswerMs = 1000.0;  // then the next block goes anyway
};

const TCommand<CMasterRole> CMasterRole::kCommands[] = {
    {"poll", "on|off", &CMasterRole::Poll},
    {"stop", "", &CMasterRole::Stop},
    {"period", "MS", &CMasterRole::Period},
    {"window", "MS", &CMasterRole::Window},
    {"confirm", "on|off", &CMasterRole::Confirm},
    {"offpoll", "", &CMasterRole::OffPoll},
    {"update", "DEST SRC LEVELS", &CMasterRole::Update},
    {"datafile", "INPUT [LEVEL]", &CMasterRole::DataFile},
    {"setup", "OUTS INS MONOUT MONIN", &CMasterRole::Setup},
    {"combo", "OUT IN LEVEL...", &CMasterRole::Combo},
    {"xpts", "FIRST COUNT LEVEL", &CMasterRole::Xpts},
};

bool CMasterRole::Command(SArgs& a)
{
    return RunCommand(this, kCommands, a);
}

void CMasterRole::Help() const
{
    SayCommands("master", kCommands);
}

void CMasterRole::OnFrame(const SFrame& f, double t)
{
    if (f.body.size() < 2 || f.body[1] != m_addr)
        return;
    if (m_lastTx >= 0) {
        // From the end of our frame on the line to the first byte of the answer.
        const double turn =
            (t - m_bus.Wire(f.wire)) - (m_lastTx + m_lastTxWire) + (m_bus.paced ? kByteUs / 1000.0 : 0.0);
        m_bus.turnarounds.push_back(turn);
        ++m_bus.answers;
        if (t - m_lastTx > m_windowMs + m_lastTxWire + m_bus.Wire(f.wire)) {
            ++m_bus.late;
            Say("%.3f late answer from the card (%.3f ms)", t, t - m_lastTx);
        }
        m_lastTx = -1;
    }
    if (f.body[0] == 0x08 && f.body.size() >= 6)
        Request(f.body, t);
}

void CMasterRole::Request(const Bytes& b, double t)
{
    const unsigned dest = XptDest(b, 2), src = XptSource(b, 2);
    Say("request code %u level %02X D%u S%u", b[2] & 0x0F, b[3], dest + 1, src + 1);
    // As a router would: a change of its crosspoints is broadcast, a
    // request for what it already has is not.
    bool changed = false;
    for (int l = 0; l < 8; ++l) {
        if ((b[3] & (1 << l)) == 0)
            continue;
        auto& have = m_xpts[dest];
        changed = changed || have.find(l) == have.end() || have[l] != src;
        have[l] = src;
    }
    if (m_confirm && (b[2] & 0x0F) == 0 && changed)
        m_bus.Answer(Stx2(0x01, 0xEF, b[2], b[3], b[4], b[5]), t, 0);
}

void CMasterRole::SendNextBlock()
{
    if (m_lastTx >= 0 && NowMs() - m_lastTx < kBlockAnswerMs)
        return;
    if (m_lastTx >= 0)
        Say("%.3f no answer to the last frame", NowMs());
    const Bytes block = m_fileBlocks.front();
    m_fileBlocks.pop_front();
    m_bus.Send(block);
}

void CMasterRole::Poll(SArgs& a)
{
    std::string word;
    if (!a.Word(&word))
        return Say("bad numbers");
    m_polling = word == "on";
    m_nextPoll = NowMs();
}

void CMasterRole::Confirm(SArgs& a)
{
    std::string word;
    if (!a.Word(&word))
        return Say("bad numbers");
    m_confirm = word == "on";
}

void CMasterRole::Period(SArgs& a)
{
    unsigned ms = 0;
    if (a.Number(10, &ms))
        m_periodMs = std::max(1u, ms);
}

void CMasterRole::Window(SArgs& a)
{
    unsigned ms = 0;
    if (a.Number(10, &ms))
        m_windowMs = ms;
}

void CMasterRole::Update(SArgs& a)
{
    unsigned d = 0, s = 0, l = 0;
    if (!a.Number(10, &d) || !a.Number(10, &s) || !a.Number(16, &l))
        return;
    if (d < 1 || s < 1)
        return Say("bad numbers");
    const Bytes x = XptFields(0, l, d - 1, s - 1);
    for (int b = 0; b < 8; ++b)
        if (l & (1u << b))
            m_xpts[d - 1][b] = s - 1;
    m_bus.Send(Stx2(0x01, 0xEF, x[0], x[1], x[2], x[3]));
}

void CMasterRole::DataFile(SArgs& a)
{
    std::vector<unsigned> n;
    if (!a.Numbers(10, &n) || n.empty() || n.size() > 2 || n[0] < 1)
        return Say("bad numbers");
    // 16 blocks of 250 bytes, block 0 last: every output of every level (or
    // of one level) from router input n[0].
    Bytes file(4096, static_cast<uint8_t>(n[0] - 1));
    if (n.size() == 2)
        for (unsigned i = 0; i < 4096; ++i)
            if (i / 256 != n[1])
                file[i] = 0;
    for (int b = 15; b >= 0; --b) {
        Bytes data(252);
        data[0] = 0x02;
        data[1] = static_cast<uint8_t>(b);
        std::copy(file.begin() + b * 250, file.begin() + b * 250 + 250, data.begin() + 2);
        m_fileBlocks.push_back(Stx4(0x09, Me(), data));
    }
}

void CMasterRole::Setup(SArgs& a)
{
    std::vector<unsigned> n;
    if (!a.Numbers(10, &n) || n.size() != 4)
        return Say("bad numbers");
    m_bus.Send(Stx4(0x21, Me(), {0, static_cast<uint8_t>(n[0]), static_cast<uint8_t>(n[1]),
                                 static_cast<uint8_t>(n[2] - 1), static_cast<uint8_t>(n[3] - 1)}));
}

void CMasterRole::Combo(SArgs& a)
{
    std::vector<unsigned> n;
    if (!a.Numbers(10, &n) || n.empty() || n.size() % 3 != 0)
        return Say("bad numbers");
    Bytes data;
    for (size_t i = 0; i < n.size(); i += 3)
        data.insert(data.end(), {static_cast<uint8_t>(n[i] - 1), static_cast<uint8_t>(n[i + 1] - 1),
                                 static_cast<uint8_t>(n[i + 2])});
    m_bus.Send(Stx4(0x31, Me(), data));
}

void CMasterRole::Xpts(SArgs& a)
{
    std::vector<unsigned> n;
    if (!a.Numbers(10, &n) || n.size() != 3 || n[0] < 1)
        return Say("bad numbers");
    m_bus.Send(Stx4(0x46, Me(), {static_cast<uint8_t>((n[0] - 1) & 0xFF), static_cast<uint8_t>(((n[0] - 1) >> 8) & 0x0F),
                                 static_cast<uint8_t>(n[1]), static_cast<uint8_t>(n[2])}));
}

}  // namespace

CRole* MakeMasterRole(CBus& bus, const std::vector<std::string>& args, const SRoleOptions& o, std::string* pError)
{
    if (args.size() != 2) {
        *pError = "master takes one address";
        return nullptr;
    }
    return new CMasterRole(bus, static_cast<unsigned>(strtoul(args[1].c_str(), nullptr, 16)), o.periodMs);
}
