// vebussim --root DIR ROLE...: devices on the card's Vebus line, the
// pseudo-terminal fpgasim links as DIR/dev/fpga-uart-vebus1.
//
// Roles:
//   raw                 sends what it is told, reports what comes back
//   master ADDR         a bus master polling the card at ADDR (hex)
//   krt ADDR...         KRT routers at the addresses (hex)
//   panel ADDR:MODEL... hosted panels (address hex, model decimal)
//
// A hosted panel keeps each key's legend, third row, graphic and colour as
// the update packets set them. An entry's kind is not on the wire: 0xFF
// after the colour is colour-only, ten printable bytes a legend, any other
// byte a graphic number.
//
// Every frame sent or received is printed as
//   "vebussim: T rx|tx FRAME"
// T being milliseconds since start when the frame was complete on the line
// (received) or handed to it (sent). Bytes that belong to no frame are
// reported as "noise". Commands come on standard input and on the FIFO
// DIR/vebussim.ctl, one per line (see Usage()).
//
// Answers go out a settable turnaround after the frame they answer; an answer
// whose turnaround and wire time pass the card's reply window (5 ms after an
// off-poll, 40 ms after an on-poll) is counted as late. As a master, answers
// of the card later than its window (default 10 ms) are counted the same way.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform_linux/card_root.h"

namespace {

typedef std::vector<uint8_t> Bytes;

const char* const kLine = "/dev/fpga-uart-vebus1";
const char* const kFifo = "/vebussim.ctl";
// Ten bits a byte make about 260.4 us, so a four-byte poll takes about 1.04 ms and an eight-byte
// frame about 2.08 ms.
const double kByteUs = 10.0 * 1e6 / 38400.0;  // 8N1 at 38400 baud

// Set by the signal handler and by the quit command; the main loop tests it once per pass. The
// type is one that a handler may write to.
volatile sig_atomic_t s_stop = 0;
void OnSignal(int)
{
    s_stop = 1;
}

double NowMs()
{
    // Set once, on the first call, which therefore returns about 0. The monotonic clock keeps
    // intervals right when the system time is changed.
    static timespec s_start = [] {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return t;
    }();
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    // The nanosecond part may be negative and the sum still holds: from 1.9 s to 3.1 s is 2000 -
    // 800 = 1200 ms.
    return (t.tv_sec - s_start.tv_sec) * 1e3 + (t.tv_nsec - s_start.tv_nsec) / 1e6;
}

void Say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("vebussim: ", stdout);
    vprintf(fmt, ap);
    fputc('\n', stdout);
    va_end(ap);
    // Without the flush a program reading through a pipe would get the lines late and in lumps.
    fflush(stdout);
}

std::string Hex(const Bytes& b)
{
    std::string s;
    // Room for a space, two digits and the closing NUL.
    char t[4];
    for (size_t i = 0; i < b.size(); ++i) {
        snprintf(t, sizeof t, i ? " %02X" : "%02X", b[i]);
        s += t;
    }
    return s;
}

// Adds b[from] up to but not including b[to] and keeps the low eight bits: F0 + 20 = 110 gives 10.
uint8_t Sum(const Bytes& b, size_t from, size_t to)
{
    unsigned s = 0;
    for (size_t i = from; i < to; ++i)
        s += b[i];
    return static_cast<uint8_t>(s);
}

// ------------------------------------------------------------ frames

Bytes Stx1(uint8_t type, uint8_t addr)
{
    // The sum leaves out the start byte: type 07 to address 12 becomes FA 07 12 19.
    Bytes f = {0xFA, type, addr};
    f.push_back(Sum(f, 1, 3));
    return f;
}

Bytes Stx2(uint8_t type, uint8_t addr, uint8_t fn, uint8_t level, uint8_t dest, uint8_t src)
{
    Bytes f = {0xFB, type, addr, fn, level, dest, src};
    f.push_back(Sum(f, 1, 7));
    return f;
}

Bytes Stx4(uint8_t type, uint8_t addr, const Bytes& data)
{
    Bytes f;
    f.reserve(data.size() + 5);
    f.push_back(0xFD);
    // The length counts type, address, data and checksum, so five data bytes give 08. One byte
    // holds at most 255, which limits data to 252 bytes.
    f.push_back(static_cast<uint8_t>(data.size() + 3));
    f.push_back(type);
    f.push_back(addr);
    for (uint8_t b : data)
        f.push_back(b);
    // Runs over the frame as built so far, so the length byte is part of the sum.
    f.push_back(Sum(f, 1, f.size()));
    return f;
}

// A crosspoint entry with 10-bit destination and source.
Bytes XptFields(unsigned code, unsigned level, unsigned dest, unsigned src)
{
    // Destination 259 (103) with source 2 and code 0 gives 10, level, 03, 02. Bits above the tenth
    // are dropped from both numbers.
    return {static_cast<uint8_t>((code & 0x0F) | ((dest >> 8) & 3) << 4 | ((src >> 8) & 3) << 6),
            static_cast<uint8_t>(level), static_cast<uint8_t>(dest & 0xFF), static_cast<uint8_t>(src & 0xFF)};
}

// wire is the frame from start byte to checksum; body leaves out the start byte, the length byte
// of an FD frame and the checksum.
struct SFrame {
    Bytes wire;
    Bytes body;  // type, address, data
};

// Receive framer, independent of the card's.
class CFramer {
public:
    // Returns true with a frame when b completed one.
    bool Feed(uint8_t b, SFrame* out)
    {
        if (m_need == 0) {
            // FA to FE open a frame; any other byte seen between frames is noise.
            if (b < 0xFA || b == 0xFF) {
                m_noise.push_back(b);
                return false;
            }
            // Drops the previous frame, which stays in m_wire until the next one starts.
            m_wire.assign(1, b);
            m_lenByte = b == 0xFD;
            // Fixed frames have a known size: FA is 4 bytes in all, FB 8, FC 14 and FE 256. After
            // FD the single byte awaited is the length.
            m_need = b == 0xFA ? 3 : b == 0xFB ? 7 : b == 0xFC ? 13 : b == 0xFE ? 255 : 1;
            return false;
        }
        m_wire.push_back(b);
        if (m_lenByte) {
            m_lenByte = false;
            if (b < 3) {
                // A length below 3 has no room for type, address and checksum. Both bytes become
                // noise and m_need goes back to 0, or the next byte would be taken as another part
                // of this frame.
                m_noise.insert(m_noise.end(), m_wire.begin(), m_wire.end());
                m_need = 0;
                return false;
            }
            m_need = b;  // type, address, data and the checksum
            return false;
        }
        if (--m_need > 0)
            return false;
        // In an FD frame the length byte sits before the type. The checksum range starts at 1 in
        // either case.
        const size_t bodyFrom = m_wire[0] == 0xFD ? 2 : 1;
        // A failed frame is printed here and is not added to the noise. The framer is already
        // between frames and goes on with the next byte.
        if (Sum(m_wire, 1, m_wire.size() - 1) != m_wire.back()) {
            Say("%.3f bad-checksum %s", NowMs(), Hex(m_wire).c_str());
            return false;
        }
        out->wire = m_wire;
        out->body.assign(m_wire.begin() + static_cast<long>(bodyFrom), m_wire.end() - 1);
        return true;
    }
    // Noise collected since the last call.
    Bytes TakeNoise()
    {
        Bytes n;
        n.swap(m_noise);
        return n;
    }

private:
    Bytes m_wire;
    Bytes m_noise;
    // Bytes still missing from the current frame, 0 between frames. While m_lenByte is set, the
    // one awaited is the length of an FD frame.
    int m_need = 0;
    bool m_lenByte = false;
};

// ------------------------------------------------------------ the simulator

struct SRouter {
    bool online = false;
    bool muted = false;
    // How many coming on-polls get type 05 while the requests wait.
    int naks = 0;
    std::deque<Bytes> requests;  // four data bytes each
    std::map<unsigned, std::map<int, unsigned>> xpts;  // dest -> level -> source
};

struct SKey {
    // Ten characters, the same width as the text in an update entry.
    std::string legend = "          ";
    std::string third = "0         ";
    int graphic = -1;
    int colour = 0;
};

struct SHosted {
    int model = 0;
    bool muted = false;
    int naks = 0;
    uint8_t joystick = 0;
    bool setUp = false;
    std::deque<Bytes> events;  // action, key
    std::map<int, SKey> keys;  // key number 1..80
    // Start of the interval being measured, or -1 when the next on-poll has nothing to be measured
    // against.
    double lastOnPoll = -1;
    std::deque<double> intervals;  // between on-polls, the last 64
};

// An answer held back until its turnaround has passed.
struct SPending {
    double due;
    Bytes frame;
    double window;  // ms the card waits for it from the frame it answers; 0: none
    double asked;   // when that frame was complete
};

// Holds the state of whichever role is played and runs on one thread. Read() turns line bytes into
// frames, OnFrame() hands them to the role, the role queues its replies with Answer(), and Tick()
// sends what has come due. Command() changes the same state between these steps, so no locking is
// needed.
class CSim {
public:
    int line = -1;
    std::string role;
    unsigned masterAddr = 0;
    std::map<unsigned, SRouter> routers;
    std::map<unsigned, SHosted> panels;
    unsigned malformed = 0;
    double lastBusOnPoll = -1;
    std::deque<double> busIntervals;  // between any two on-polls, the last 64
    double turnaroundMs = 1.0;
    bool paced = true;
    bool quietPolls = false;  // polls and their plain answers are not printed

    static bool IsPollTraffic(const Bytes& f)
    {
        // Covers off-polls, on-polls and the plain 04 answer. A 05 refusal is not among them and
        // is still printed when quietPolls is set.
        return f.size() == 4 && f[0] == 0xFA && (f[1] == 0x04 || f[1] == 0x06 || f[1] == 0x07);
    }

    // master
    bool polling = true;
    double periodMs = 50.0;
    // 0 lies in the past, so a master polls on its first tick.
    double nextPoll = 0.0;
    double windowMs = 10.0;
    bool confirm = true;
    std::map<unsigned, std::map<int, unsigned>> masterXpts;  // dest -> level -> source, as broadcast
    // A data file on its way: as on the half-duplex bus, a block goes once
    // the card has answered the frame before it (polls wait meanwhile).
    std::deque<Bytes> fileBlocks;
    static constexpr double kBlockAnswerMs = 1000.0;  // then the next block goes anyway
    // When the last frame went out, or -1 once it has been answered or before anything was sent.
    // It times the answers and also holds back the blocks of a data file.
    double lastTx = -1.0;      // an answer from the card is still expected
    double lastTxWire = 0.0;   // the wire time of that frame
    std::vector<double> turnarounds;
    unsigned answers = 0;
    unsigned late = 0;
    unsigned polls = 0;

    std::deque<SPending> pending;
    CFramer framer;

    // Milliseconds the frame occupies the line, or 0 when unpaced, which takes wire time out of
    // the late checks too.
    double Wire(const Bytes& f) const { return paced ? f.size() * kByteUs / 1000.0 : 0.0; }

    void Send(const Bytes& f)
    {
        // Taken before the write, so it marks the start of the frame; the end on the line is this
        // plus Wire(f).
        const double t = NowMs();
        if (!quietPolls || !IsPollTraffic(f))
            Say("%.3f tx %s", t, Hex(f).c_str());
        size_t off = 0;
        while (off < f.size()) {
            // One write may take part of the frame, and the loop carries on from there. An
            // interrupted write is tried again; any other failure is printed and leaves the
            // function, so a master then expects no answer.
            ssize_t n = write(line, f.data() + off, f.size() - off);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                Say("line write failed: %s", strerror(errno));
                return;
            }
            off += static_cast<size_t>(n);
        }
        if (role == "master") {
            lastTx = t;
            lastTxWire = Wire(f);
        }
    }

    void Answer(const Bytes& f, double asked, double window)
    {
        // Due time counts from the end of the frame being answered and not from now, so time spent
        // handling it does not lengthen the turnaround.
        pending.push_back(SPending{asked + turnaroundMs, f, window, asked});
    }

    void SendDue()
    {
        const double now = NowMs();
        // Looking at the front is enough while answers are queued in the order they were asked for
        // with the same turnaround.
        while (!pending.empty() && pending.front().due <= now) {
            SPending p = pending.front();
            pending.pop_front();
            // The answer must be wholly on the line within the window. With a turnaround of 4 ms a
            // four-byte answer to an off-poll ends at about 5.04 ms, past the window of 5. A
            // window of 0 skips the check.
            if (p.window > 0 && (NowMs() - p.asked) + Wire(p.frame) > p.window) {
                ++late;
                Say("%.3f late answer (%.3f ms, window %.0f ms)", NowMs(), NowMs() - p.asked, p.window);
            }
            Send(p.frame);
        }
    }

    // Milliseconds until the next timed action, for poll(); -1: none.
    int NextWaitMs() const
    {
        double next = -1;
        if (!pending.empty())
            next = pending.front().due;
        if (role == "master" && !fileBlocks.empty()) {
            // A block may go at once when no answer is outstanding, otherwise when the wait for it
            // runs out. Polls are left out here because Tick() sends none while blocks are queued.
            const double blockDue = lastTx < 0 ? NowMs() : lastTx + kBlockAnswerMs;
            if (next < 0 || blockDue < next)
                next = blockDue;
        } else if (role == "master" && polling && (next < 0 || nextPoll < next)) {
            next = nextPoll;
        }
        // With nothing timed the loop still wakes every 200 ms and looks at the stop flag.
        if (next < 0)
            return 200;
        const double d = next - NowMs();
        // Rounded up: 0.6 ms cut down to 0 would make poll() return at once, again and again,
        // until the time came.
        return d <= 0 ? 0 : static_cast<int>(d) + 1;
    }

    void Tick()
    {
        // Queued answers go out ahead of the master's own blocks and polls.
        SendDue();
        if (role == "master" && !fileBlocks.empty()) {
            // The bus is half duplex, so the block waits for the answer. MasterRx() ends the wait
            // by setting lastTx to -1.
            if (lastTx >= 0 && NowMs() - lastTx < kBlockAnswerMs)
                return;
            if (lastTx >= 0)
                Say("%.3f no answer to the last frame", NowMs());
            const Bytes block = fileBlocks.front();
            fileBlocks.pop_front();
            // Send() sets lastTx again, so the following block waits in its turn.
            Send(block);
            return;
        }
        if (role == "master" && polling && NowMs() >= nextPoll) {
            // Counted from now and not from the missed due time, so a delayed tick is not followed
            // by a burst of polls.
            nextPoll = NowMs() + periodMs;
            ++polls;
            Send(Stx1(0x07, static_cast<uint8_t>(masterAddr)));
        }
    }

    void OnFrame(const SFrame& f)
    {
        const double t = NowMs();
        if (!quietPolls || !IsPollTraffic(f.wire))
            Say("%.3f rx %s", t, Hex(f.wire).c_str());
        // The raw role has no branch: its frames are printed above and nothing more.
        if (role == "master")
            MasterRx(f, t);
        else if (role == "krt")
            KrtRx(f, t);
        else if (role == "panel")
            PanelRx(f, t);
    }

    static bool Printable(const Bytes& d, size_t from)
    {
        // Text needs ten bytes from here on; a shorter rest is never text.
        if (from + 10 > d.size())
            return false;
        for (size_t i = from; i < from + 10; ++i)
            if (d[i] < 0x20 || d[i] > 0x7E)
                return false;
        return true;
    }

    static std::string KeyLine(unsigned addr, int key, const SKey& k)
    {
        char line[160];
        snprintf(line, sizeof line, "panel %02X key %d \"%s\" third \"%s\" graphic %d colour %d", addr, key,
                 k.legend.c_str(), k.third.c_str(), k.graphic, k.colour);
        return line;
    }

    // Applies one update packet's entries; false when it is malformed.
    bool ApplyUpdate(unsigned addr, SHosted& p, const Bytes& d)
    {
        // Models whose keys have a third row, addressed by the ids from 65 up.
        const bool lcd = p.model == 24 || p.model == 25 || p.model == 26 || p.model == 35;
        size_t i = 2;
        while (i < d.size() && d[i] != 0) {
            // The byte after the colour decides the kind of entry, so it has to exist before d[i +
            // 2] is read.
            if (i + 2 >= d.size())
                return false;
            const int id = d[i], colour = d[i + 1];
            const bool third = lcd && id >= 65;
            // Id 70 is the third row of key 6 on these models and key 70 on any other.
            const int key = third ? id - 65 + 1 : id;
            if (key < 1 || key > 80)
                return false;
            // Edited apart from the stored key, so that a line is printed only when the entry
            // really changes something.
            SKey k = p.keys[key];
            k.colour = colour;
            if (d[i + 2] == 0xFF) {
                i += 3;
            } else if (Printable(d, i + 2)) {
                const std::string text(d.begin() + static_cast<long>(i) + 2, d.begin() + static_cast<long>(i) + 12);
                (third ? k.third : k.legend) = text;
                if (!third)
                    k.graphic = -1;
                i += 12;
            } else {
                // Undoes the shift of 128 on the wire: byte 80 is graphic 0, byte 7F graphic 255.
                k.graphic = (d[i + 2] + 128) & 0xFF;
                i += 3;
            }
            const SKey& old = p.keys[key];
            if (old.legend != k.legend || old.third != k.third || old.graphic != k.graphic || old.colour != k.colour)
                Say("%s", KeyLine(addr, key, k).c_str());
            p.keys[key] = k;
        }
        // Running out of bytes without a 00 is malformed, though the entries read so far are
        // already stored.
        return i < d.size();  // closed by its 00
    }

    void GeneralReply(unsigned addr, SHosted& p, double t, double window)
    {
        // The four bytes are action, key, joystick and 0. Without a queued event the first two
        // stay 0.
        Bytes data = {0, 0, p.joystick, 0};
        if (!p.events.empty()) {
            data[0] = p.events.front()[0];
            data[1] = p.events.front()[1];
            p.events.pop_front();
        }
        Answer(Stx2(0x34, static_cast<uint8_t>(addr), data[0], data[1], data[2], data[3]), t, window);
    }

    void PanelRx(const SFrame& f, double t)
    {
        if (f.body.size() < 2)
            return;
        const uint8_t type = f.body[0], addr = f.body[1];
        auto it = panels.find(addr);
        // A muted panel is silent and also ignores updates and clears, so its keys stay as they
        // were.
        if (it == panels.end() || it->second.muted)
            return;
        SHosted& p = it->second;
        switch (type) {
        case 0x06:
            p.setUp = false;
            // The time until the next on-poll is not a polling interval, so measuring starts
            // afresh.
            p.lastOnPoll = -1;
            Answer(Stx1(0x04, addr), t, 5);
            return;
        case 0x20:
            Say("panel %02X setup code %d", addr, f.body.size() > 2 ? f.body[2] : -1);
            // A setup packet without a code byte is printed with -1 and answered all the same.
            p.setUp = true;
            Answer(Stx1(0x04, addr), t, 250);
            return;
        case 0x36:
            p.keys.clear();
            Say("panel %02X clear", addr);
            Answer(Stx1(0x04, addr), t, 250);
            return;
        case 0x37:
            // The one known type that gets no answer.
            Say("panel %02X beep", addr);
            return;
        case 0x07:
            // Kept across all unmuted panels hosted here; the panel's own interval follows below.
            // Both lists drop their oldest value beyond 64.
            if (lastBusOnPoll >= 0) {
                busIntervals.push_back(t - lastBusOnPoll);
                if (busIntervals.size() > 64)
                    busIntervals.pop_front();
            }
            lastBusOnPoll = t;
            if (p.lastOnPoll >= 0) {
                p.intervals.push_back(t - p.lastOnPoll);
                if (p.intervals.size() > 64)
                    p.intervals.pop_front();
            }
            p.lastOnPoll = t;
            // Comes before GeneralReply(), which would take an event off the queue.
            if (p.naks > 0) {
                --p.naks;
                Answer(Stx1(0x05, addr), t, 10);
                return;
            }
            GeneralReply(addr, p, t, 10);
            return;
        case 0x30:
        case 0x32:
            if (!ApplyUpdate(addr, p, f.body)) {
                ++malformed;
                Say("%.3f malformed update to panel %02X", t, addr);
            }
            // Sent for good and malformed packets alike; the malformed count is what tells them
            // apart.
            GeneralReply(addr, p, t, 250);
            return;
        default:
            return;
        }
    }

    void Show(unsigned addr, const SHosted& p)
    {
        Say("panel %02X model %d face:", addr, p.model);
        for (const auto& k : p.keys)
            Say("%s", KeyLine(addr, k.first, k.second).c_str());
        Say("panel %02X end", addr);
    }

    static double Median(const std::deque<double>& d)
    {
        std::vector<double> v(d.begin(), d.end());
        std::sort(v.begin(), v.end());
        // Takes the upper middle value when the count is even, and 0 when there is nothing to
        // sort.
        return v.empty() ? 0.0 : v[v.size() / 2];
    }

    // Medians since the last call: between on-polls of the panel, and
    // between any two on-polls on the bus.
    void Intervals(unsigned addr, SHosted& p)
    {
        Say("panel %02X on-poll interval median %.1f ms over %zu; bus on-poll interval median %.1f ms over %zu", addr,
            Median(p.intervals), p.intervals.size(), Median(busIntervals), busIntervals.size());
        p.intervals.clear();
        // The bus intervals belong to no single panel, so this restarts their figure for the other
        // panels as well.
        busIntervals.clear();
    }

    void MasterRx(const SFrame& f, double t)
    {
        if (f.body.size() < 2 || f.body[1] != masterAddr)
            return;
        // Any frame carrying the card's address counts as the answer, once per frame sent. With
        // four-byte frames, a poll sent at 100 ms and an answer complete at 104 ms give a turn of
        // about 2.18 ms when paced.
        if (lastTx >= 0) {
            // From the end of our frame on the line to the first byte of the answer.
            const double turn = (t - Wire(f.wire)) - (lastTx + lastTxWire) + (paced ? kByteUs / 1000.0 : 0.0);
            turnarounds.push_back(turn);
            ++answers;
            // The time since our frame started includes both frames on the line, so both wire
            // times are added to the window: 10 ms and two four-byte frames allow about 12.08 ms.
            if (t - lastTx > windowMs + lastTxWire + Wire(f.wire)) {
                ++late;
                Say("%.3f late answer from the card (%.3f ms)", t, t - lastTx);
            }
            lastTx = -1;
        }
        if (f.body[0] == 0x08 && f.body.size() >= 6) {
            const Bytes& b = f.body;
            // The entry starts at b[2], and bits 4-5 and 6-7 of that byte are the high parts. With
            // b[2] = 10 and b[4] = 03 the destination is 259.
            const unsigned dest = b[4] + ((b[2] >> 4) & 3) * 256u, src = b[5] + ((b[2] >> 6) & 3) * 256u;
            Say("request code %u level %02X D%u S%u", b[2] & 0x0F, b[3], dest + 1, src + 1);
            // As a router would: a change of its crosspoints is broadcast, a
            // request for what it already has is not.
            bool changed = false;
            for (int l = 0; l < 8; ++l) {
                if ((b[3] & (1 << l)) == 0)
                    continue;
                auto& have = masterXpts[dest];
                // The test must run before the store below. find() comes first because have[l]
                // would create a missing level as source 0, and a first request for source 0 would
                // then look like no change.
                changed = changed || have.find(l) == have.end() || have[l] != src;
                have[l] = src;
            }
            // Code 0 alone leads to a broadcast. It passes on the request's four bytes as they
            // came, and its window of 0 means it is never counted late.
            if (confirm && (b[2] & 0x0F) == 0 && changed)
                Answer(Stx2(0x01, 0xEF, b[2], b[3], b[4], b[5]), t, 0);
        }
    }

    void KrtRx(const SFrame& f, double t)
    {
        if (f.body.size() < 2)
            return;
        const uint8_t type = f.body[0], addr = f.body[1];
        // Handled before the routers are looked up by address, so each router takes the crosspoint
        // over, muted or not, and none answers.
        if (type == 0x01 && addr == 0xEF && f.body.size() >= 6) {
            const Bytes& b = f.body;
            const unsigned dest = b[4] + ((b[2] >> 4) & 3) * 256u, src = b[5] + ((b[2] >> 6) & 3) * 256u;
            for (auto& r : routers) {
                for (int l = 0; l < 8; ++l)
                    if (b[3] & (1 << l))
                        r.second.xpts[dest][l] = src;
                Say("krt %02X xpt D%u S%u L%02X", r.first, dest + 1, src + 1, b[3]);
            }
            return;
        }
        auto it = routers.find(addr);
        if (it == routers.end() || it->second.muted || f.wire[0] != 0xFA)
            return;
        SRouter& r = it->second;
        if (type == 0x06) {
            r.online = true;
            Answer(Stx1(0x04, addr), t, 5);
        } else if (type == 0x07) {
            // Three cases in order of rank: a refusal, the oldest request, a plain 04. Each
            // on-poll uses up at most one refusal or one request.
            if (r.naks > 0) {
                --r.naks;
                Answer(Stx1(0x05, addr), t, 40);
            } else if (!r.requests.empty()) {
                const Bytes q = r.requests.front();
                r.requests.pop_front();
                Answer(Stx2(0x08, addr, q[0], q[1], q[2], q[3]), t, 40);
            } else {
                Answer(Stx1(0x04, addr), t, 40);
            }
        }
    }

    void Read()
    {
        uint8_t buf[512];
        // Reads at most 512 bytes; the rest keeps the descriptor ready for the next pass. An error
        // or end of file makes n zero or less and the loop does nothing.
        ssize_t n = read(line, buf, sizeof buf);
        for (ssize_t i = 0; i < n; ++i) {
            SFrame f;
            if (framer.Feed(buf[i], &f)) {
                // Printed ahead of the frame so that the output keeps the order of arrival.
                ReportNoise();
                OnFrame(f);
            }
        }
        ReportNoise();
    }

    void ReportNoise()
    {
        Bytes noise = framer.TakeNoise();
        if (!noise.empty())
            Say("%.3f noise %s", NowMs(), Hex(noise).c_str());
    }

    void Stats()
    {
        // Sorted as a copy, so the samples stay in the order they were measured.
        std::vector<double> t = turnarounds;
        std::sort(t.begin(), t.end());
        const double med = t.empty() ? 0 : t[t.size() / 2];
        // For 200 samples this picks index 198, the second largest.
        const double p99 = t.empty() ? 0 : t[std::min(t.size() - 1, t.size() * 99 / 100)];
        Say("stats polls=%u answers=%u late=%u malformed=%u turnaround-median=%.3f turnaround-p99=%.3f", polls, answers,
            late, malformed, med, p99);
    }

    void Command(const std::string& text);
};

// Reads words to the end of the line and fails on the first that is not wholly a number. No words
// at all is a success with nothing added, so callers check the count themselves.
bool ParseNumbers(std::istringstream& in, std::vector<unsigned>* out, int base)
{
    std::string w;
    while (in >> w) {
        char* end = nullptr;
        unsigned long v = strtoul(w.c_str(), &end, base);
        if (end == w.c_str() || *end != '\0')
            return false;
        out->push_back(static_cast<unsigned>(v));
    }
    return true;
}

void Usage()
{
    Say("commands: send HEX.. | frame fa|fb|fd TYPE ADDR DATA.. (hex, checksum added) | turnaround MS | stats | quit");
    Say("master: poll on|off | stop | period MS | window MS | confirm on|off | offpoll | update DEST SRC LEVELS");
    Say("master: datafile INPUT [LEVEL] | setup OUTS INS MONOUT MONIN | combo OUT IN LEVEL... | xpts FIRST COUNT LEVEL");
    Say("krt: take ADDR DEST SRC LEVELS | ask ADDR DEST LEVELS | nak ADDR N | mute ADDR | unmute ADDR | dump ADDR");
    Say("panel: press ADDR KEY | release ADDR KEY | joy ADDR VAL | nak ADDR N | mute ADDR | unmute ADDR | show ADDR |"
        " intervals ADDR");
    Say("numbers: DEST, SRC, OUT, IN, FIRST are 1-based decimal; LEVELS a hex mask; LEVEL a 0-based index");
}

// Runs one command line: first the commands common to the roles, then those of the role being
// played. Lines without a word are ignored, and what no branch takes ends in the message at the
// bottom.
void CSim::Command(const std::string& text)
{
    std::istringstream in(text);
    std::string cmd;
    if (!(in >> cmd))
        return;
    std::vector<unsigned> n;
    const uint8_t me = static_cast<uint8_t>(masterAddr);
    if (cmd == "send" || cmd == "frame") {
        if (!ParseNumbers(in, &n, 16) || n.empty())
            return Say("bad bytes");
        // Keeps the low eight bits of each number, so 1FF becomes FF.
        Bytes b(n.begin(), n.end());
        // The bytes go out just as given, without an added checksum, which makes it possible to
        // send broken frames on purpose.
        if (cmd == "send")
            return Send(b);
        // The builders below read the start byte, type and address.
        if (b.size() < 3)
            return Say("bad frame");
        if (b[0] == 0xFA)
            return Send(Stx1(b[1], b[2]));
        if (b[0] == 0xFB && b.size() == 7)
            return Send(Stx2(b[1], b[2], b[3], b[4], b[5], b[6]));
        // The words after the address become the data, which may be empty; length and checksum are
        // worked out.
        if (b[0] == 0xFD)
            return Send(Stx4(b[1], b[2], Bytes(b.begin() + 3, b.end())));
        return Say("bad frame");
    }
    if (cmd == "turnaround" && ParseNumbers(in, &n, 10) && n.size() == 1) {
        turnaroundMs = n[0];
        return;
    }
    if (cmd == "stats")
        return Stats();
    if (cmd == "quit") {
        s_stop = 1;
        return;
    }
    if (cmd == "help")
        return Usage();
    if (role == "master") {
        std::string word;
        if (cmd == "poll" && in >> word) {
            polling = word == "on";
            // Makes the first poll go out at once after polling is switched on.
            nextPoll = NowMs();
            return;
        }
        if (cmd == "stop") {
            polling = false;
            return;
        }
        if (cmd == "confirm" && in >> word) {
            confirm = word == "on";
            return;
        }
        // For combo and update this pass only checks and counts the words. Base 16 lets a level
        // mask such as FF through, and the values used are read again from the text below.
        if (!ParseNumbers(in, &n, cmd == "combo" || cmd == "update" ? 16 : 10))
            return Say("bad numbers");
        if (cmd == "period" && n.size() == 1) {
            // At least 1 ms, so that a period of 0 does not mean a poll on every pass of the loop.
            periodMs = std::max(1u, n[0]);
            return;
        }
        if (cmd == "window" && n.size() == 1) {
            windowMs = n[0];
            return;
        }
        if (cmd == "offpoll")
            return Send(Stx1(0x06, me));
        if (cmd == "update" && n.size() == 3) {
            // DEST and SRC as decimal: reparse the words read as hex.
            std::istringstream again(text);
            std::string c;
            unsigned d, s, l;
            // In update 12 3 0A the first two are decimal and the mask is hex: destination 12,
            // source 3, levels 1 and 3.
            again >> c >> std::dec >> d >> s >> std::hex >> l;
            if (d < 1 || s < 1)
                return Say("bad numbers");
            const Bytes x = XptFields(0, l, d - 1, s - 1);
            // Notes the crosspoints as broadcast, so a later request for the same ones causes no
            // second broadcast.
            for (int b = 0; b < 8; ++b)
                if (l & (1u << b))
                    masterXpts[d - 1][b] = s - 1;
            return Send(Stx2(0x01, 0xEF, x[0], x[1], x[2], x[3]));
        }
        if (cmd == "datafile" && (n.size() == 1 || n.size() == 2) && n[0] >= 1) {
            // 16 blocks of 250 bytes, block 0 last: every output of every
            // level (or of one level) from router input n[0].
            Bytes file(4096, static_cast<uint8_t>(n[0] - 1));
            // A level takes 256 bytes of the file: level 1 keeps bytes 256 to 511 and the others
            // are set to 0.
            if (n.size() == 2)
                for (unsigned i = 0; i < 4096; ++i)
                    if (i / 256 != n[1])
                        file[i] = 0;
            for (int b = 15; b >= 0; --b) {
                Bytes data = {0x02, static_cast<uint8_t>(b)};
                // Block b carries the file from b * 250 on, so block 15 starts at 3750. With the
                // two bytes ahead of it the data is 252 long, the most a frame's length byte can
                // count.
                data.insert(data.end(), file.begin() + b * 250, file.begin() + b * 250 + 250);
                // Queued and not sent here; Tick() lets the blocks out one at a time.
                fileBlocks.push_back(Stx4(0x09, me, data));
            }
            return;
        }
        if (cmd == "setup" && n.size() == 4)
            return Send(Stx4(0x21, me, {0, static_cast<uint8_t>(n[0]), static_cast<uint8_t>(n[1]),
                                        static_cast<uint8_t>(n[2] - 1), static_cast<uint8_t>(n[3] - 1)}));
        // The words come in groups of three, one group per crosspoint of the combo.
        if (cmd == "combo" && !n.empty() && n.size() % 3 == 0) {
            // OUT and IN as decimal, LEVEL as a number.
            std::istringstream again(text);
            std::string c;
            again >> c;
            Bytes data;
            unsigned o, i, l;
            while (again >> std::dec >> o >> i >> l)
                data.insert(data.end(), {static_cast<uint8_t>(o - 1), static_cast<uint8_t>(i - 1),
                                         static_cast<uint8_t>(l)});
            return Send(Stx4(0x31, me, data));
        }
        // The 0-based start goes out low byte first, followed by its next four bits: FIRST 300 is
        // 299 (12B) and is sent as 2B 01.
        if (cmd == "xpts" && n.size() == 3 && n[0] >= 1)
            return Send(Stx4(0x46, me, {static_cast<uint8_t>((n[0] - 1) & 0xFF),
                                        static_cast<uint8_t>(((n[0] - 1) >> 8) & 0x0F), static_cast<uint8_t>(n[1]),
                                        static_cast<uint8_t>(n[2])}));
        return Say("unknown command: %s", text.c_str());
    }
    if (role == "krt") {
        std::string a;
        if (!(in >> a))
            return Say("unknown command: %s", text.c_str());
        auto it = routers.find(static_cast<unsigned>(strtoul(a.c_str(), nullptr, 16)));
        if (it == routers.end())
            return Say("no router %s", a.c_str());
        SRouter& r = it->second;
        if (cmd == "mute" || cmd == "unmute") {
            r.muted = cmd == "mute";
            return;
        }
        if (cmd == "dump") {
            for (auto& d : r.xpts)
                for (auto& l : d.second)
                    Say("krt %02X has D%u L%d S%u", it->first, d.first + 1, l.first, l.second + 1);
            return;
        }
        std::string rest;
        std::getline(in, rest);
        // The numbers get a stream of their own, since take and ask mix decimal crosspoints with a
        // hex level mask.
        std::istringstream nums(rest);
        if (cmd == "nak" && (nums >> r.naks))
            return;
        unsigned d, s, l;
        if (cmd == "take" && (nums >> std::dec >> d >> s >> std::hex >> l) && d >= 1 && s >= 1) {
            r.requests.push_back(XptFields(0, l, d - 1, s - 1));
            return;
        }
        if (cmd == "ask" && (nums >> std::dec >> d >> std::hex >> l) && d >= 1) {
            // The source field is 0 because an ask names none; code 5 sets it apart from a take.
            r.requests.push_back(XptFields(5, l, d - 1, 0));
            return;
        }
    }
    if (role == "panel") {
        std::string a;
        if (!(in >> a))
            return Say("unknown command: %s", text.c_str());
        const unsigned addr = static_cast<unsigned>(strtoul(a.c_str(), nullptr, 16));
        auto it = panels.find(addr);
        if (it == panels.end())
            return Say("no panel %s", a.c_str());
        SHosted& p = it->second;
        if (cmd == "mute" || cmd == "unmute") {
            p.muted = cmd == "mute";
            return;
        }
        if (cmd == "show")
            return Show(addr, p);
        if (cmd == "intervals")
            return Intervals(addr, p);
        int v = 0;
        // One number serves the four commands below. Key and joystick each travel in a single
        // byte, hence the limit of 255.
        if (!(in >> v) || v < 0 || v > 255)
            return Say("bad numbers");
        if (cmd == "press" || cmd == "release") {
            p.events.push_back({static_cast<uint8_t>(cmd == "press" ? 1 : 2), static_cast<uint8_t>(v)});
            return;
        }
        if (cmd == "joy") {
            p.joystick = static_cast<uint8_t>(v);
            return;
        }
        if (cmd == "nak") {
            p.naks = v;
            return;
        }
    }
    Say("unknown command: %s", text.c_str());
}

// Tries 500 times with 10 ms between, so about five seconds pass before it gives up with -1.
int OpenLine(const std::string& path)
{
    // fpgasim may still be starting: wait for the link, bounded.
    for (int i = 0; i < 500; ++i) {
        // O_NOCTTY keeps the line from becoming the controlling terminal; O_NONBLOCK keeps reads
        // and writes from holding up the one loop that also does the timing.
        int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            termios tio;
            if (tcgetattr(fd, &tio) == 0) {
                // Raw mode turns off echo, line buffering and the translation of control
                // characters, which would otherwise alter the binary frames.
                cfmakeraw(&tio);
                tcsetattr(fd, TCSANOW, &tio);
            }
            return fd;
        }
        usleep(10000);
    }
    return -1;
}

// Splits text read from a command source into lines.
struct SCommandSource {
    int fd = -1;
    // Holds the start of a line until a later read brings its end.
    std::string partial;
    bool ReadLines(CSim& sim)
    {
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        // False tells the caller to stop using the source. No data yet and an interrupted read
        // keep it open; end of file and other errors do not.
        if (n <= 0)
            return n < 0 && (errno == EAGAIN || errno == EINTR);
        partial.append(buf, static_cast<size_t>(n));
        size_t pos;
        while ((pos = partial.find('\n')) != std::string::npos) {
            std::string l = partial.substr(0, pos);
            partial.erase(0, pos + 1);
            // Accepts lines that end in CR LF.
            if (!l.empty() && l.back() == '\r')
                l.pop_back();
            sim.Command(l);
        }
        return true;
    }
};

}  // namespace

// Parses the options and role, opens the line and the control FIFO, then loops until s_stop is
// set: wait for input or the next due time, read the line, run commands, tick. Returns 2 for bad
// arguments or paths, 1 when the line cannot be opened or set up in time, and 0 after the loop.
int main(int argc, char** argv)
{
    static CSim sim;
    std::vector<std::string> roleArgs;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
            if (!CardRootSet(argv[++i])) {
                fprintf(stderr, "vebussim: card root too long\n");
                return 2;
            }
        } else if (strcmp(argv[i], "--unpaced") == 0) {
            sim.paced = false;
        } else if (strcmp(argv[i], "--quiet-polls") == 0) {
            sim.quietPolls = true;
        } else if (strcmp(argv[i], "--turnaround") == 0 && i + 1 < argc) {
            sim.turnaroundMs = atof(argv[++i]);
        } else if (strcmp(argv[i], "--period") == 0 && i + 1 < argc) {
            sim.periodMs = std::max(1.0, atof(argv[++i]));
        } else {
            roleArgs.push_back(argv[i]);
        }
    }
    if (roleArgs.empty() && !CardRootFromEnvironment())
        return 2;
    if (CardRootIsCard() || roleArgs.empty()) {
        fprintf(stderr, "usage: vebussim --root DIR [--unpaced] [--quiet-polls] [--turnaround MS] [--period MS] raw|master ADDR|krt ADDR...|panel ADDR:MODEL...\n");
        return 2;
    }
    sim.role = roleArgs[0];
    // A branch is taken only with a fitting number of words, so a known role with too few or too
    // many falls through to the message at the end.
    if (sim.role == "master" && roleArgs.size() == 2) {
        sim.masterAddr = static_cast<unsigned>(strtoul(roleArgs[1].c_str(), nullptr, 16));
    } else if (sim.role == "krt" && roleArgs.size() >= 2) {
        for (size_t i = 1; i < roleArgs.size(); ++i)
            sim.routers[static_cast<unsigned>(strtoul(roleArgs[i].c_str(), nullptr, 16))] = SRouter();
    } else if (sim.role == "panel" && roleArgs.size() >= 2) {
        for (size_t i = 1; i < roleArgs.size(); ++i) {
            unsigned addr = 0;
            int model = 0;
            if (sscanf(roleArgs[i].c_str(), "%x:%d", &addr, &model) != 2 || addr > 63) {
                fprintf(stderr, "vebussim: a panel is ADDR:MODEL (hex address 0..3F, decimal model)\n");
                return 2;
            }
            sim.panels[addr].model = model;
        }
    } else if (sim.role != "raw" || roleArgs.size() != 1) {
        fprintf(stderr, "vebussim: roles are raw, master ADDR, krt ADDR..., panel ADDR:MODEL...\n");
        return 2;
    }

    // A write to a closed pipe then fails with an error and does not kill the process.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    // The flags stay 0. A signal makes the waiting poll() return early, so the loop sees s_stop
    // without delay.
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    char path[1024];
    if (!CardPath(kLine, path, sizeof path))
        return 2;
    sim.line = OpenLine(path);
    if (sim.line < 0) {
        fprintf(stderr, "vebussim: cannot open the Vebus line %s\n", path);
        return 1;
    }
    char fifo[1024];
    SCommandSource ctl, input;
    int ctlKeep = -1;
    if (CardPath(kFifo, fifo, sizeof fifo)) {
        // A FIFO left behind by an earlier run would make mkfifo() fail. If it fails all the same,
        // ctl.fd stays -1 and commands still come on standard input.
        unlink(fifo);
        if (mkfifo(fifo, 0600) == 0) {
            // The reading end has to be opened first: a non-blocking open for writing fails while
            // there is no reader.
            ctl.fd = open(fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ctlKeep = open(fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // never an end of file
        }
    }
    input.fd = STDIN_FILENO;
    Say("%s on %s, control %s", sim.role.c_str(), path, fifo);
    Say("ready");

    bool stdinOpen = true;
    while (!s_stop) {
        // poll() skips entries with a negative descriptor, so a missing FIFO or a closed standard
        // input needs no special case.
        pollfd pfd[3] = {{sim.line, POLLIN, 0}, {ctl.fd, POLLIN, 0}, {stdinOpen ? input.fd : -1, POLLIN, 0}};
        int r = poll(pfd, 3, sim.NextWaitMs());
        // An interrupted wait is no error: the pass goes on to Tick() and then to the test of
        // s_stop.
        if (r < 0 && errno != EINTR)
            break;
        if (r > 0 && (pfd[0].revents & POLLIN))
            sim.Read();
        if (r > 0 && (pfd[1].revents & POLLIN))
            ctl.ReadLines(sim);
        // A closed pipe may report POLLHUP without POLLIN. Reading then returns end of file, and
        // dropping the descriptor keeps poll() from returning at once for ever.
        if (r > 0 && (pfd[2].revents & (POLLIN | POLLHUP)) && !input.ReadLines(sim))
            stdinOpen = false;
        // Runs on each pass after the input, so answers queued just now are sent if already due
        // and timed work continues while nothing arrives.
        sim.Tick();
    }
    // Reached by quit, by a signal and by a failed poll(), so the totals are printed in each of
    // these cases.
    sim.Stats();
    if (ctl.fd >= 0) {
        close(ctl.fd);
        close(ctlKeep);
        unlink(fifo);
    }
    return 0;
}
