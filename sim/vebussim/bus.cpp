/*
 * Moves frames between the line and the role, and runs the commands typed for either. Read feeds
 * bytes to the framer and hands each finished frame to the role, which can queue a reply with
 * Answer; Tick sends the queued ones that are due through Send, which tells the role what went
 * out. NextWaitMs gives the caller the time to sleep, so Tick has to be called after each wait for
 * answers to leave on time.
 */
#include "sim/vebussim/bus.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

volatile sig_atomic_t g_stop = 0;

// The whole word must be a number, so "12x" fails, and out is then left alone. The word is used up
// either way.
bool SArgs::Number(int base, unsigned* out)
{
    std::string w;
    char* end = nullptr;
    if (in >> w) {
        const unsigned long v = strtoul(w.c_str(), &end, base);
        if (end != w.c_str() && *end == '\0') {
            *out = static_cast<unsigned>(v);
            return true;
        }
    }
    Say("bad numbers");
    return false;
}

// Having no words left is a success that adds nothing, which is why callers also test for an empty
// list.
bool SArgs::Numbers(int base, std::vector<unsigned>* out)
{
    std::string w;
    while (in >> w) {
        char* end = nullptr;
        const unsigned long v = strtoul(w.c_str(), &end, base);
        if (end == w.c_str() || *end != '\0')
            return false;
        out->push_back(static_cast<unsigned>(v));
    }
    return true;
}

bool SArgs::AtEnd()
{
    std::string w;
    return !(in >> w);
}

bool CBus::IsPollTraffic(const Bytes& f)
{
    return f.size() == 4 && f[0] == 0xFA && (f[1] == 0x04 || f[1] == 0x06 || f[1] == 0x07);
}

void CBus::Send(const Bytes& f, bool pollAnswer)
{
    const double t = NowMs();
    if (!quietPolls || !(pollAnswer || IsPollTraffic(f)))
        Say("%.3f tx %s", t, Hex(f).c_str());
    size_t off = 0;
    while (off < f.size()) {
        ssize_t n = write(line, f.data() + off, f.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            Say("line write failed: %s", strerror(errno));
            return;
        }
        off += static_cast<size_t>(n);
    }
    // Reached only when the whole frame was written; t was taken before the first write.
    if (role != nullptr)
        role->OnSent(f, t);
}

void CBus::Answer(const Bytes& f, double asked, double window, bool pollAnswer)
{
    // The due time is fixed here, so a changed turnaround affects later answers only. SendDue
    // looks just at the front, so answers leave in the order they were queued.
    m_pending.push_back(SPending{asked + turnaroundMs, f, window, asked, pollAnswer});
}

void CBus::SendDue()
{
    while (!m_pending.empty() && m_pending.front().due <= NowMs()) {
        // Copied and removed before Send, because the role's OnSent may queue another answer.
        SPending p = m_pending.front();
        m_pending.pop_front();
        // The time on the wire counts: asked at 100, sent at 103 and 1.5 ms long makes 4.5 ms,
        // late for a window of 4. A late answer is still sent.
        if (p.window > 0 && (NowMs() - p.asked) + Wire(p.frame) > p.window) {
            ++late;
            Say("%.3f late answer (%.3f ms, window %.0f ms)", NowMs(), NowMs() - p.asked, p.window);
        }
        Send(p.frame, p.pollAnswer);
    }
}

int CBus::NextWaitMs() const
{
    double next = m_pending.empty() ? -1 : m_pending.front().due;
    const double own = role != nullptr ? role->NextDue() : -1;
    if (own >= 0 && (next < 0 || own < next))
        next = own;
    if (next < 0)
        return 200;
    const double d = next - NowMs();
    // Rounded up, so 0.4 ms waits 1; cut to 0, the caller would spin until the time came.
    return d <= 0 ? 0 : static_cast<int>(d) + 1;
}

void CBus::Tick()
{
    SendDue();
    if (role != nullptr)
        role->Tick();
}

void CBus::Read()
{
    uint8_t buf[512];
    ssize_t n = read(line, buf, sizeof buf);
    for (ssize_t i = 0; i < n; ++i) {
        SFrame f;
        if (!m_framer.Feed(buf[i], &f))
            continue;
        // Noise came before the frame, so it is printed first to keep the order of the line.
        ReportNoise();
        const double t = NowMs();
        if (!quietPolls || !IsPollTraffic(f.wire))
            Say("%.3f rx %s", t, Hex(f.wire).c_str());
        if (role != nullptr)
            role->OnFrame(f, t);
    }
    ReportNoise();
}

void CBus::ReportNoise()
{
    Bytes noise = m_framer.TakeNoise();
    if (!noise.empty())
        Say("%.3f noise %s", NowMs(), Hex(noise).c_str());
}

void CBus::Stats()
{
    // A copy is sorted, so turnarounds keeps its order. With 200 samples the median is index 100
    // and p99 index 198.
    std::vector<double> t = turnarounds;
    std::sort(t.begin(), t.end());
    const double med = t.empty() ? 0 : t[t.size() / 2];
    const double p99 = t.empty() ? 0 : t[std::min(t.size() - 1, t.size() * 99 / 100)];
    Say("stats polls=%u answers=%u late=%u malformed=%u turnaround-median=%.3f turnaround-p99=%.3f", polls, answers,
        late, malformed, med, p99);
}

// ------------------------------------------------------------ commands

const TCommand<CBus> CBus::kCommands[] = {
    {"send", "HEX..", &CBus::SendBytes},
    {"frame", "fa|fb|fd TYPE ADDR DATA.. (hex, checksum added)", &CBus::SendFrame},
    {"turnaround", "MS", &CBus::Turnaround},
    {"stats", "", &CBus::StatsCommand},
    {"help", "", &CBus::HelpCommand},
    {"quit", "", &CBus::Quit},
};

void CBus::Command(const std::string& text)
{
    SArgs a(text);
    if (a.cmd.empty())
        return;
    // The shared table is tried first, so a role's command with one of its names would not be
    // reached.
    if (!RunCommand(this, kCommands, a) && (role == nullptr || !role->Command(a)))
        Say("unknown command: %s", text.c_str());
}

void CBus::SendBytes(SArgs& a)
{
    std::vector<unsigned> n;
    if (!a.Numbers(16, &n) || n.empty())
        return Say("bad bytes");
    Send(Bytes(n.begin(), n.end()));
}

void CBus::SendFrame(SArgs& a)
{
    std::vector<unsigned> n;
    if (!a.Numbers(16, &n) || n.empty())
        return Say("bad bytes");
    const Bytes b(n.begin(), n.end());
    if (b.size() >= 3 && b[0] == 0xFA)
        return Send(Stx1(b[1], b[2]));
    if (b.size() == 7 && b[0] == 0xFB)
        return Send(Stx2(b[1], b[2], b[3], b[4], b[5], b[6]));
    if (b.size() >= 3 && b[0] == 0xFD)
        return Send(Stx4(b[1], b[2], Bytes(b.begin() + 3, b.end())));
    Say("bad frame");
}

void CBus::Turnaround(SArgs& a)
{
    unsigned ms = 0;
    if (a.Number(10, &ms) && a.AtEnd())
        turnaroundMs = ms;
}

void CBus::Quit(SArgs&)
{
    g_stop = 1;
}

void CBus::HelpCommand(SArgs&)
{
    SayCommands("commands", kCommands);
    if (role != nullptr)
        role->Help();
    Say("numbers: DEST, SRC, OUT, IN, FIRST are 1-based decimal; LEVELS a hex mask; LEVEL a 0-based index");
}
