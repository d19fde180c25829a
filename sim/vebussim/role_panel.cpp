// panel ADDR:MODEL...: hosted panels (address hex, model decimal). Each ACKs
// off-polls, DUMB_SETUP and DUMB_CLEAR, answers on-polls and update packets
// with a GENERAL_REPLY (a queued key event, else action 0, with the joystick
// byte), and keeps each key's legend, third row, graphic and colour as the
// packets set them. An entry's kind is not on the wire: 0xFF after the
// colour is colour-only, ten printable bytes a legend, any other byte a
// graphic number.
#include <stdio.h>

#include <algorithm>
#include <deque>
#include <map>

#include "sim/vebussim/roles.h"

namespace {

struct SKey {
    std::string legend = "          ";
    std::string third = "0         ";
    // -1 while the key shows no graphic; a legend sets it back to that.
    int graphic = -1;
    int colour = 0;
};

struct SHosted {
    int model = 0;
    bool muted = false;
    // On-polls still to be answered with type 05 in place of a GENERAL_REPLY.
    unsigned naks = 0;
    uint8_t joystick = 0;
    int joystickSent = -1;  // in the last GENERAL_REPLY, -1 before the first
    std::deque<Bytes> events;  // action, key
    std::map<int, SKey> keys;  // key number 1..80
    // Time of the previous on-poll, or -1 when there is none to measure from: at the start and
    // after an off-poll.
    double lastOnPoll = -1;
    std::deque<double> intervals;  // between on-polls, the last 64
};

class CPanelRole : public CRole {
public:
    explicit CPanelRole(CBus& bus) : m_bus(bus) {}

    // Naming an address again changes its model and keeps the rest of its state.
    void Add(unsigned addr, int model) { m_panels[addr].model = model; }
    void OnFrame(const SFrame& f, double t) override;
    bool Command(SArgs& a) override;
    void Help() const override;

private:
    static bool Printable(const Bytes& d, size_t from);
    static std::string KeyLine(unsigned addr, int key, const SKey& k);
    bool ApplyUpdate(unsigned addr, SHosted& p, const Bytes& d);
    // The GENERAL_REPLY; toPoll: it answers an on-poll, which with no key
    // event and no joystick change says nothing new.
    void GeneralReply(unsigned addr, SHosted& p, double t, double window, bool toPoll);
    void OnPoll(unsigned addr, SHosted& p, double t);
    static void Remember(std::deque<double>* d, double v);
    static double Median(const std::deque<double>& d);
    // The panel the command's first word names, or null (said so).
    SHosted* Panel(SArgs& a, unsigned* pAddr);

    void Event(SArgs& a);
    void Joystick(SArgs& a);
    void Nak(SArgs& a);
    void Mute(SArgs& a);
    void Show(SArgs& a);
    void Intervals(SArgs& a);

    static const TCommand<CPanelRole> kCommands[];
    CBus& m_bus;
    std::map<unsigned, SHosted> m_panels;
    double m_lastBusOnPoll = -1;
    std::deque<double> m_busIntervals;  // between any two on-polls, the last 64
};

const TCommand<CPanelRole> CPanelRole::kCommands[] = {
    {"press", "ADDR KEY", &CPanelRole::Event},      {"release", "ADDR KEY", &CPanelRole::Event},
    {"joy", "ADDR VAL", &CPanelRole::Joystick},     {"nak", "ADDR N", &CPanelRole::Nak},
    {"mute", "ADDR", &CPanelRole::Mute},            {"unmute", "ADDR", &CPanelRole::Mute},
    {"show", "ADDR", &CPanelRole::Show},            {"intervals", "ADDR", &CPanelRole::Intervals},
};

bool CPanelRole::Command(SArgs& a)
{
    return RunCommand(this, kCommands, a);
}

void CPanelRole::Help() const
{
    SayCommands("panel", kCommands);
}

bool CPanelRole::Printable(const Bytes& d, size_t from)
{
    // With fewer than ten bytes left the entry cannot be text, and the caller goes on to read a
    // graphic number.
    if (from + 10 > d.size())
        return false;
    for (size_t i = from; i < from + 10; ++i)
        if (d[i] < 0x20 || d[i] > 0x7E)
            return false;
    return true;
}

std::string CPanelRole::KeyLine(unsigned addr, int key, const SKey& k)
{
    char line[160];
    snprintf(line, sizeof line, "panel %02X key %d \"%s\" third \"%s\" graphic %d colour %d", addr, key,
             k.legend.c_str(), k.third.c_str(), k.graphic, k.colour);
    return line;
}

// Applies one update packet's entries; false when it is malformed.
bool CPanelRole::ApplyUpdate(unsigned addr, SHosted& p, const Bytes& d)
{
    // On these models the ids from 65 up address the third row: id 65 is key 1, id 66 key 2. On
    // the others 65 to 80 are ordinary key numbers.
    const bool lcd = p.model == 24 || p.model == 25 || p.model == 26 || p.model == 35;
    // Entries begin after type and address.
    size_t i = 2;
    while (i < d.size() && d[i] != 0) {
        // An entry is at least three bytes long: id, colour and one byte that decides its kind.
        if (i + 2 >= d.size())
            return false;
        const int id = d[i], colour = d[i + 1];
        const bool third = lcd && id >= 65;
        const int key = third ? id - 65 + 1 : id;
        if (key < 1 || key > 80)
            return false;
        // Changes go into a copy so that the stored key can be compared with it below. A key not
        // met before is created with the blank defaults, and these are what its first update is
        // compared with.
        SKey k = p.keys[key];
        k.colour = colour;
        if (d[i + 2] == 0xFF) {
            i += 3;
        } else if (Printable(d, i + 2)) {
            const std::string text(d.begin() + static_cast<long>(i) + 2, d.begin() + static_cast<long>(i) + 12);
            (third ? k.third : k.legend) = text;
            // A legend replaces the graphic on the key's face; text for the third row leaves the
            // graphic in place.
            if (!third)
                k.graphic = -1;
            // Id, colour and ten characters.
            i += 12;
        } else {
            // The number travels shifted by 128, modulo 256: byte 85 (133) is graphic 5, byte 03
            // is graphic 131.
            k.graphic = (d[i + 2] + 128) & 0xFF;
            i += 3;
        }
        const SKey& old = p.keys[key];
        if (old.legend != k.legend || old.third != k.third || old.graphic != k.graphic || old.colour != k.colour)
            Say("%s", KeyLine(addr, key, k).c_str());
        p.keys[key] = k;
    }
    // The loop ends at a 00 or by running out of bytes, and only the first is well formed. The
    // body 30 05 01 02 FF 00 stops at i = 5 of 6 and passes; without its last byte i equals the
    // size and it fails.
    return i < d.size();  // closed by its 00
}

void CPanelRole::GeneralReply(unsigned addr, SHosted& p, double t, double window, bool toPoll)
{
    Bytes data = {0, 0, p.joystick, 0};
    // One event goes out per reply, oldest first; the rest wait for later replies.
    if (!p.events.empty()) {
        data[0] = p.events.front()[0];
        data[1] = p.events.front()[1];
        p.events.pop_front();
    }
    // Has to be worked out before joystickSent is updated on the next line. The first reply always
    // counts as news, as -1 equals no joystick byte.
    const bool news = data[0] != 0 || p.joystick != p.joystickSent;
    p.joystickSent = p.joystick;
    m_bus.Answer(Stx2(0x34, static_cast<uint8_t>(addr), data[0], data[1], data[2], data[3]), t, window,
                 toPoll && !news);
}

void CPanelRole::Remember(std::deque<double>* d, double v)
{
    d->push_back(v);
    if (d->size() > 64)
        d->pop_front();
}

// Both gaps are taken before the stored times move on. The bus gap runs between on-polls to any
// unmuted panel hosted here, the other between those to this panel alone.
void CPanelRole::OnPoll(unsigned addr, SHosted& p, double t)
{
    if (m_lastBusOnPoll >= 0)
        Remember(&m_busIntervals, t - m_lastBusOnPoll);
    m_lastBusOnPoll = t;
    if (p.lastOnPoll >= 0)
        Remember(&p.intervals, t - p.lastOnPoll);
    p.lastOnPoll = t;
    // A refused poll leaves the event queue untouched, so a key press survives it. It still counts
    // for the intervals above.
    if (p.naks > 0) {
        --p.naks;
        m_bus.Answer(Stx1(0x05, static_cast<uint8_t>(addr)), t, 10);
        return;
    }
    GeneralReply(addr, p, t, 10, true);
}

void CPanelRole::OnFrame(const SFrame& f, double t)
{
    if (f.body.size() < 2)
        return;
    const uint8_t type = f.body[0], addr = f.body[1];
    auto it = m_panels.find(addr);
    if (it == m_panels.end() || it->second.muted)
        return;
    SHosted& p = it->second;
    switch (type) {
    case 0x06:
        // Keeps the time spent off line out of the panel's on-poll intervals.
        p.lastOnPoll = -1;
        m_bus.Answer(Stx1(0x04, addr), t, 5);
        return;
    case 0x20:
        Say("panel %02X setup code %d", addr, f.body.size() > 2 ? f.body[2] : -1);
        m_bus.Answer(Stx1(0x04, addr), t, 250);
        return;
    case 0x36:
        // Dropped keys come back with their defaults when an update next names them, and until
        // then they are missing from the show listing.
        p.keys.clear();
        Say("panel %02X clear", addr);
        m_bus.Answer(Stx1(0x04, addr), t, 250);
        return;
    case 0x37:
        Say("panel %02X beep", addr);
        return;
    case 0x07:
        return OnPoll(addr, p, t);
    case 0x30:
    case 0x32:
        // The reply goes out even after a malformed packet, and entries ahead of the bad one stay
        // applied.
        if (!ApplyUpdate(addr, p, f.body)) {
            ++m_bus.malformed;
            Say("%.3f malformed update to panel %02X", t, addr);
        }
        GeneralReply(addr, p, t, 250, false);
        return;
    default:
        return;
    }
}

SHosted* CPanelRole::Panel(SArgs& a, unsigned* pAddr)
{
    return AddressedDevice(m_panels, a, "panel", pAddr);
}

void CPanelRole::Event(SArgs& a)
{
    unsigned addr = 0, key = 0;
    SHosted* p = Panel(a, &addr);
    if (p == nullptr || !a.Number(10, &key))
        return;
    // The key number travels in one byte.
    if (key > 255)
        return Say("bad numbers");
    // Action 1 is a press and 2 a release; 0 is what a reply carries when no event is queued.
    p->events.push_back({static_cast<uint8_t>(a.cmd == "press" ? 1 : 2), static_cast<uint8_t>(key)});
}

void CPanelRole::Joystick(SArgs& a)
{
    unsigned addr = 0, v = 0;
    SHosted* p = Panel(a, &addr);
    if (p == nullptr || !a.Number(10, &v))
        return;
    if (v > 255)
        return Say("bad numbers");
    p->joystick = static_cast<uint8_t>(v);
}

void CPanelRole::Nak(SArgs& a)
{
    unsigned addr = 0, n = 0;
    SHosted* p = Panel(a, &addr);
    if (p != nullptr && a.Number(10, &n))
        p->naks = n;
}

void CPanelRole::Mute(SArgs& a)
{
    unsigned addr = 0;
    if (SHosted* p = Panel(a, &addr))
        p->muted = a.cmd == "mute";
}

void CPanelRole::Show(SArgs& a)
{
    unsigned addr = 0;
    SHosted* p = Panel(a, &addr);
    if (p == nullptr)
        return;
    Say("panel %02X model %d face:", addr, p->model);
    // Lists the keys that updates have named since the last clear, in key order.
    for (const auto& k : p->keys)
        Say("%s", KeyLine(addr, k.first, k.second).c_str());
    Say("panel %02X end", addr);
}

double CPanelRole::Median(const std::deque<double>& d)
{
    std::vector<double> v(d.begin(), d.end());
    std::sort(v.begin(), v.end());
    // For an even count this is the upper of the two middle values: 10, 20, 30, 40 give 30.
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Medians since the last call: between on-polls of the panel, and between
// any two on-polls on the bus.
void CPanelRole::Intervals(SArgs& a)
{
    unsigned addr = 0;
    SHosted* p = Panel(a, &addr);
    if (p == nullptr)
        return;
    Say("panel %02X on-poll interval median %.1f ms over %zu; bus on-poll interval median %.1f ms over %zu", addr,
        Median(p->intervals), p->intervals.size(), Median(m_busIntervals), m_busIntervals.size());
    p->intervals.clear();
    // The bus list is shared by the panels, so asking about one panel also restarts the bus figure
    // for the next.
    m_busIntervals.clear();
}

}  // namespace

CRole* MakePanelRole(CBus& bus, const std::vector<std::string>& args, const SRoleOptions&, std::string* pError)
{
    if (args.size() < 2) {
        *pError = "panel takes one ADDR:MODEL or more";
        return nullptr;
    }
    CPanelRole* role = new CPanelRole(bus);
    for (size_t i = 1; i < args.size(); ++i) {
        unsigned addr = 0;
        int model = 0;
        // Both parts must convert, so an address without a model is refused. The role made so far
        // is deleted before returning, as the caller gets null.
        if (sscanf(args[i].c_str(), "%x:%d", &addr, &model) != 2 || addr > 63) {
            delete role;
            *pError = "a panel is ADDR:MODEL (hex address 0..3F, decimal model)";
            return nullptr;
        }
        role->Add(addr, model);
    }
    return role;
}
