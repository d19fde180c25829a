// krt ADDR...: KRT routers at the addresses (hex). Each ACKs off-polls,
// answers on-polls with ACK or the request queued for it, and keeps what
// the card's broadcasts set.
#include <stdlib.h>

#include <deque>
#include <map>

#include "sim/vebussim/roles.h"

namespace {

struct SRouter {
    bool online = false;
    bool muted = false;
    // On-polls still to be refused. A refusal leaves the request queue alone, so a queued request
    // is delayed and not lost.
    unsigned naks = 0;
    std::deque<Bytes> requests;                        // four data bytes each
    std::map<unsigned, std::map<int, unsigned>> xpts;  // dest -> level -> source
};

class CKrtRole : public CRole {
public:
    explicit CKrtRole(CBus& bus) : m_bus(bus) {}

    void Add(unsigned addr) { m_routers[addr] = SRouter(); }
    void OnFrame(const SFrame& f, double t) override;
    bool Command(SArgs& a) override;
    void Help() const override;

private:
    void Broadcast(const Bytes& b);
    // The router the command's first word names, or null (said so).
    SRouter* Router(SArgs& a, unsigned* pAddr);

    void Take(SArgs& a);
    void Ask(SArgs& a);
    void Nak(SArgs& a);
    void Mute(SArgs& a);
    void Dump(SArgs& a);

    static const TCommand<CKrtRole> kCommands[];
    CBus& m_bus;
    std::map<unsigned, SRouter> m_routers;
};

// mute and unmute share one handler, which tells them apart by a.cmd; renaming a command here
// means changing that test too.
const TCommand<CKrtRole> CKrtRole::kCommands[] = {
    {"take", "ADDR DEST SRC LEVELS", &CKrtRole::Take}, {"ask", "ADDR DEST LEVELS", &CKrtRole::Ask},
    {"nak", "ADDR N", &CKrtRole::Nak},                 {"mute", "ADDR", &CKrtRole::Mute},
    {"unmute", "ADDR", &CKrtRole::Mute},               {"dump", "ADDR", &CKrtRole::Dump},
};

bool CKrtRole::Command(SArgs& a)
{
    return RunCommand(this, kCommands, a);
}

void CKrtRole::Help() const
{
    SayCommands("krt", kCommands);
}

void CKrtRole::OnFrame(const SFrame& f, double t)
{
    if (f.body.size() < 2)
        return;
    const uint8_t type = f.body[0], addr = f.body[1];
    // Six bytes are type, address and the four of a crosspoint entry. This test comes before the
    // address lookup, so muted routers record broadcasts as well.
    if (type == 0x01 && addr == 0xEF && f.body.size() >= 6)
        return Broadcast(f.body);
    auto it = m_routers.find(addr);
    // Only the short FA frames are answered; anything longer to a router's address is dropped
    // here.
    if (it == m_routers.end() || it->second.muted || f.wire[0] != 0xFA)
        return;
    SRouter& r = it->second;
    if (type == 0x06) {
        r.online = true;
        m_bus.Answer(Stx1(0x04, addr), t, 5);
    } else if (type == 0x07) {
        // Refusals come first: with naks at 2 and one request queued, two on-polls get type 05,
        // the third gets the request and the fourth a plain 04.
        if (r.naks > 0) {
            --r.naks;
            m_bus.Answer(Stx1(0x05, addr), t, 40);
        } else if (!r.requests.empty()) {
            // Copied, because pop_front() destroys the element that front() refers to.
            const Bytes q = r.requests.front();
            r.requests.pop_front();
            m_bus.Answer(Stx2(0x08, addr, q[0], q[1], q[2], q[3]), t, 40);
        } else {
            m_bus.Answer(Stx1(0x04, addr), t, 40);
        }
    }
}

void CKrtRole::Broadcast(const Bytes& b)
{
    // The entry starts at b[2], after type and address, so its level mask is b[3]. A mask of 05
    // sets levels 0 and 2 to src and leaves the others as they were.
    const unsigned dest = XptDest(b, 2), src = XptSource(b, 2);
    for (auto& r : m_routers) {
        for (int l = 0; l < 8; ++l)
            if (b[3] & (1 << l))
                r.second.xpts[dest][l] = src;
        Say("krt %02X xpt D%u S%u L%02X", r.first, dest + 1, src + 1, b[3]);
    }
}

SRouter* CKrtRole::Router(SArgs& a, unsigned* pAddr)
{
    return AddressedDevice(m_routers, a, "router", pAddr);
}

void CKrtRole::Take(SArgs& a)
{
    unsigned addr = 0, d = 0, s = 0, l = 0;
    SRouter* r = Router(a, &addr);
    // The words are read in order and the chain stops at the first that fails. DEST and SRC are
    // 1-based here and 0-based on the wire, so 0 has to be refused before the subtraction wraps.
    if (r != nullptr && a.Number(10, &d) && a.Number(10, &s) && a.Number(16, &l) && d >= 1 && s >= 1)
        r->requests.push_back(XptFields(0, l, d - 1, s - 1));
}

void CKrtRole::Ask(SArgs& a)
{
    unsigned addr = 0, d = 0, l = 0;
    SRouter* r = Router(a, &addr);
    // Differs from a take in its code, 5 where a take has 0, and in its source field, which is
    // sent as 0.
    if (r != nullptr && a.Number(10, &d) && a.Number(16, &l) && d >= 1)
        r->requests.push_back(XptFields(5, l, d - 1, 0));
}

void CKrtRole::Nak(SArgs& a)
{
    unsigned addr = 0, n = 0;
    SRouter* r = Router(a, &addr);
    if (r != nullptr && a.Number(10, &n))
        r->naks = n;
}

void CKrtRole::Mute(SArgs& a)
{
    unsigned addr = 0;
    if (SRouter* r = Router(a, &addr))
        r->muted = a.cmd == "mute";
}

void CKrtRole::Dump(SArgs& a)
{
    unsigned addr = 0;
    if (SRouter* r = Router(a, &addr))
        for (auto& d : r->xpts)
            for (auto& l : d.second)
                Say("krt %02X has D%u L%d S%u", addr, d.first + 1, l.first, l.second + 1);
}

}  // namespace

CRole* MakeKrtRole(CBus& bus, const std::vector<std::string>& args, const SRoleOptions&, std::string* pError)
{
    if (args.size() < 2) {
        *pError = "krt takes one address or more";
        return nullptr;
    }
    CKrtRole* role = new CKrtRole(bus);
    // args[0] is the role's name. An address given twice ends as one router, since Add()
    // overwrites the entry.
    for (size_t i = 1; i < args.size(); ++i)
        role->Add(static_cast<unsigned>(strtoul(args[i].c_str(), nullptr, 16)));
    return role;
}
