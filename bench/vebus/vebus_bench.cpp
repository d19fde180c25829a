// The Vebus protocols on the card's Vebus line at 38400 baud (fpgasim paced),
// the benchmark itself playing the far end on the line's pseudo-terminal:
//
// - slave turnaround: from the last byte of an ON POLL on the line to the
//   first byte of the card's answer, median and 99th percentile, against the
//   poll's own 1.04 ms of wire;
// - a take on 2500 at a random moment to its KRT crosspoint broadcast
//   complete on the line, median and 99th percentile, against the
//   schedule's own (the wait for the next broadcast slot of 10 ms ticks,
//   plus the broadcast's 2.08 ms of wire) and the goals (median at most 1.15
//   times the schedule's, 99th percentile at most three ticks and the wire);
// - a take on 2500 to a hosted panel's colour packet complete on the line,
//   median and 99th percentile, against the packet's 2.34 ms of wire;
// - a key press on a hosted panel (its GENERAL_REPLY) to the ".U" on 2500,
//   against the press frame's 2.08 ms of wire;
// - a full refresh of a 48-key LCD panel (model 26) and of an 80-lamp XY
//   panel (model 31), every key marked, through the hosted-panel protocol
//   on a recording link that answers at once, against the wire time of the
//   packets it makes (bytes x 10 bits at 38400 baud);
// - KRT broadcasts per second with changes always waiting, against the
//   schedule's 13 broadcast slots per 27 ticks of 10 ms (goal: at least 47).
//
// SC_BENCH_CARD_CPU=N (or N,M) puts switchctl on those CPUs alone
// (bench/README.md).
//
// Each benchmark does a fixed amount of work per iteration, so the CI smoke
// run (one iteration) gives a full figure.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/card_cpu.h"
#include "common/system/config_provider.h"
#include "common/system/dumb_panel_manager.h"
#include "common/vebus/vebus_dumb_protocol.h"
#include "common/vebus/vebus_uart.h"
#include "tests/common/vebus/panel_link.h"
#include "tests/common/vebus/slave_rig.h"
#include "tests/support/harness.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kWaitMs = 10000;
const double kByteMs = 10.0 * 1000.0 / 38400.0;

double Ms(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

struct SFrame {
    std::vector<BYTE> body;
    Clock::time_point first;  // its first byte read from the line
    Clock::time_point last;   // its last byte
};

// The far end of the Vebus line: a reader thread frames what the card sends
// (with the frame layer's own framer) and keeps each frame with its times;
// an optional responder answers from that thread.
class CLine {
public:
    std::function<void(const SFrame&)> respond;

    ~CLine()
    {
        m_stop = true;
        if (m_reader.joinable())
            m_reader.join();
        if (m_fd >= 0)
            close(m_fd);
    }
    bool Open(const std::string& path)
    {
        m_fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0)
            return false;
        termios tio;
        tcgetattr(m_fd, &tio);
        cfmakeraw(&tio);
        tcsetattr(m_fd, TCSANOW, &tio);
        m_framer.Init(nullptr, true);
        m_reader = std::thread([this] { Read(); });
        return true;
    }
    Clock::time_point Write(const std::vector<BYTE>& f)
    {
        const Clock::time_point t = Clock::now();
        if (write(m_fd, f.data(), f.size()) != static_cast<ssize_t>(f.size()))
            return Clock::time_point();
        return t;
    }
    // Waits for the next frame that pred accepts; frames before it are dropped.
    template <class P>
    bool Next(P pred, int timeoutMs, SFrame* out)
    {
        std::unique_lock<std::mutex> l(m_mutex);
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            while (!m_frames.empty()) {
                SFrame f = m_frames.front();
                m_frames.pop_front();
                if (pred(f)) {
                    *out = f;
                    return true;
                }
            }
            if (m_cond.wait_until(l, end) == std::cv_status::timeout && m_frames.empty())
                return false;
        }
    }
    void Clear()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_frames.clear();
    }
    // Every frame kept so far, oldest first (Next and Clear drop them).
    std::vector<SFrame> Kept()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return std::vector<SFrame>(m_frames.begin(), m_frames.end());
    }

private:
    void Read()
    {
        bool inFrame = false;
        Clock::time_point first;
        while (!m_stop) {
            pollfd p = {m_fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            BYTE buf[300];
            ssize_t n = read(m_fd, buf, sizeof buf);
            const Clock::time_point t = Clock::now();
            for (ssize_t i = 0; i < n; ++i) {
                if (!inFrame && buf[i] >= 0xFA && buf[i] != 0xFF) {
                    inFrame = true;
                    first = t;
                }
                if (!m_framer.DecodeInput(&buf[i], 1))
                    continue;
                inFrame = false;
                int len = 0;
                const BYTE* body = m_framer.GetMessageIn(len);
                SFrame f{std::vector<BYTE>(body, body + len), first, t};
                m_framer.ResetReceive();
                if (respond)
                    respond(f);
                std::lock_guard<std::mutex> l(m_mutex);
                m_frames.push_back(f);
                m_cond.notify_all();
            }
        }
    }

    int m_fd = -1;
    CVebusUart m_framer;
    std::thread m_reader;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<SFrame> m_frames;
};

std::vector<BYTE> Short(BYTE type, BYTE addr)
{
    return {0xFA, type, addr, static_cast<BYTE>(type + addr)};
}

// fpgasim at line rate, switchctl on a card with one Vebus port.
struct SCard {
    sc_test::CardRoot root;
    sc_test::Child sim, ctl;
    CLine line;
    sc_test::TcpClient tcp;
    bool ok = false;

    // files: name and text of further files of the live folder.
    SCard(int addr, const std::string& port, const std::string& devices, std::function<void(const SFrame&)> respond,
          const std::vector<std::pair<std::string, std::string>>& files = {})
    {
        const std::string live = root.LiveDir().substr(root.Path().size() + 1);
        for (const auto& f : files)
            root.WriteFile(live + f.first, f.second);
        root.WriteFile(live + "frame_config.txt", std::string("VEBUSADDR=") + static_cast<char>(addr));
        char name[32];
        snprintf(name, sizeof name, "system%02x.kesl", addr);
        root.WriteFile(live + name,
                       "object ConfigSettings() { configName = \"Vebus\" systemMode = sc }\n"
                       "object KnownPorts() { obj Port(1) { Interface = VEBUS1 " + port + " } }\n"
                       "object KnownDevices() { " + devices + " }\n");
        line.respond = respond;
        ok = sim.Start(sc_test::BinPath("fpgasim"), {"--root", root.Path()}) &&
             sim.WaitFor("fpgasim: ready", kWaitMs) && line.Open(root.Path() + "/dev/fpga-uart-vebus1") &&
             sc_bench::StartCard(ctl, sc_test::BinPath("switchctl"), {"--root", root.Path()}) &&
             ctl.WaitFor("Protocol Manager - Start requested", kWaitMs) &&
             tcp.ConnectWithin("127.0.0.1", 2500, kWaitMs);
    }
    ~SCard()
    {
        ctl.Stop();
        sim.Stop();
    }
};

void BM_SlaveTurnaround(benchmark::State& state)
{
    const int kPolls = 200;
    SCard card(0x12, "Protocol = IVEBUS_SLAVE", "", nullptr);
    if (!card.ok) {
        state.SkipWithError("card did not start");
        return;
    }
    const double pollWire = 4 * kByteMs;
    std::vector<double> turn;
    for (auto _ : state) {
        for (int i = 0; i < kPolls; ++i) {
            card.line.Clear();
            const Clock::time_point sent = card.line.Write(Short(0x07, 0x12));
            SFrame f;
            if (!card.line.Next([](const SFrame& x) { return x.body.size() >= 2 && x.body[1] == 0x12; }, 1000, &f)) {
                state.SkipWithError("no answer to an ON POLL");
                return;
            }
            // The first byte shows one byte time after it left the card.
            turn.push_back(Ms(sent, f.first) - pollWire - kByteMs);
        }
    }
    state.counters["turnaround_median_ms"] = Percentile(turn, 0.5);
    state.counters["turnaround_p99_ms"] = Percentile(turn, 0.99);
    state.counters["poll_wire_ms"] = pollWire;
    state.counters["median_per_poll_wire"] = Percentile(turn, 0.5) / pollWire;
}
BENCHMARK(BM_SlaveTurnaround)->Iterations(1)->Unit(benchmark::kMillisecond);

// Router 5 on the line: ACKs every poll addressed to it at once.
void KrtRouter(CLine* line, const SFrame& f)
{
    if (f.body.size() == 2 && f.body[1] == 0x05 && (f.body[0] == 0x06 || f.body[0] == 0x07))
        line->Write(Short(0x04, 0x05));
}

bool IsBroadcast(const SFrame& f, int dest, int src)
{
    return f.body.size() == 6 && f.body[0] == 0x01 && f.body[1] == 0xEF && f.body[4] == dest && f.body[5] == src;
}

const char* const kKrtDevice = "obj Device(1) { deviceType = Krt deviceVebus = 5 }";

bool WaitOnline(SCard& card)
{
    return sc_test::Eventually([&] { return card.tcp.Send(".#45,05\r") && card.tcp.WaitFor(".A05,01\r", 50); },
                               kWaitMs);
}

// The schedule of 10 ms ticks: of each 27, tick 0 off-polls, the odd ones
// on-poll and the even ones from 2 to 26 are broadcast slots. A take at a
// moment spread evenly over the cycle waits for the next slot and then the
// broadcast's wire time; median and longest of that wait.
const double kTickMs = 10.0;
const double kCycleTicks = 27;

void ScheduleWait(double wireMs, double* median, double* longest)
{
    std::vector<double> w;
    const double cycle = kCycleTicks * kTickMs;
    for (double t = 0; t < cycle; t += 0.01) {
        double slot = 2 * kTickMs;
        while (slot < t)
            slot += 2 * kTickMs;
        if (slot > 26 * kTickMs)
            slot = cycle + 2 * kTickMs;
        w.push_back(slot - t + wireMs);
    }
    *median = Percentile(w, 0.5);
    *longest = *std::max_element(w.begin(), w.end());
}

// Takes at random moments: each 35 to 75 ms after the one before, more than
// the longest wait for a slot, so none waits behind another's broadcast and
// their moments spread evenly over the 270 ms cycle. Each take's broadcast
// is found among the frames afterwards.
void BM_TakeToKrtBroadcast(benchmark::State& state)
{
    const int kTakes = 150;
    SCard* pCard = nullptr;
    SCard card(0x01, "Protocol = VEBUS_KRT_ROUTER", kKrtDevice, [&](const SFrame& f) { KrtRouter(&pCard->line, f); });
    pCard = &card;
    if (!card.ok || !WaitOnline(card)) {
        state.SkipWithError("card or router did not come up");
        return;
    }
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> gapUs(35000, 75000);
    // Source 1 to 63 (the fresh table's routes are source 0): each take a change.
    auto srcOf = [](int i) { return (i * 5 + i / 64) % 63 + 1; };
    std::vector<double> lat;
    for (auto _ : state) {
        card.line.Clear();
        std::vector<Clock::time_point> sent(kTakes);
        Clock::time_point at = Clock::now();
        for (int i = 0; i < kTakes; ++i) {
            at += std::chrono::microseconds(gapUs(random));
            std::this_thread::sleep_until(at);
            char take[32];
            snprintf(take, sizeof take, ".SV%03d,%03d\r", i % 64 + 1, srcOf(i) + 1);
            sent[i] = Clock::now();
            card.tcp.Send(take);
        }
        // Each take's broadcast: the first of its crosspoint after it was sent.
        std::vector<double> got;
        auto match = [&] {
            const std::vector<SFrame> frames = card.line.Kept();
            got.clear();
            size_t from = 0;
            for (int i = 0; i < kTakes; ++i) {
                while (from < frames.size() &&
                       !(IsBroadcast(frames[from], i % 64, srcOf(i)) && frames[from].last > sent[i]))
                    ++from;
                if (from == frames.size())
                    return false;
                got.push_back(Ms(sent[i], frames[from].last));
            }
            return true;
        };
        if (!sc_test::Eventually(match, 2000)) {
            state.SkipWithError("a take was never broadcast");
            return;
        }
        lat.insert(lat.end(), got.begin(), got.end());
    }
    const double wire = 8 * kByteMs;
    double schedMedian = 0, schedLongest = 0;
    ScheduleWait(wire, &schedMedian, &schedLongest);
    state.counters["take_to_broadcast_median_ms"] = Percentile(lat, 0.5);
    state.counters["take_to_broadcast_p99_ms"] = Percentile(lat, 0.99);
    state.counters["take_to_broadcast_max_ms"] = *std::max_element(lat.begin(), lat.end());
    state.counters["schedule_median_ms"] = schedMedian;
    state.counters["schedule_longest_ms"] = schedLongest;
    state.counters["median_per_schedule"] = Percentile(lat, 0.5) / schedMedian;  // goal: 1.15 at most
    state.counters["p99_per_three_ticks_and_wire"] = Percentile(lat, 0.99) / (3 * kTickMs + wire);  // goal: 1 at most
    state.counters["broadcast_wire_ms"] = wire;
    state.counters["card_cpus"] = sc_bench::CardCpuCount();
}
BENCHMARK(BM_TakeToKrtBroadcast)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_KrtBroadcastsPerSecond(benchmark::State& state)
{
    SCard* pCard = nullptr;
    SCard card(0x01, "Protocol = VEBUS_KRT_ROUTER", kKrtDevice, [&](const SFrame& f) { KrtRouter(&pCard->line, f); });
    pCard = &card;
    if (!card.ok || !WaitOnline(card)) {
        state.SkipWithError("card or router did not come up");
        return;
    }
    double rate = 0;
    for (auto _ : state) {
        // 64 destinations changed: far more than the slots of two seconds.
        std::string takes;
        for (int d = 0; d < 64; ++d) {
            char t[32];
            snprintf(t, sizeof t, ".SV%03d,%03d\r", d + 1, (d + 7) % 64 + 1);
            takes += t;
        }
        card.line.Clear();
        card.tcp.Send(takes);
        SFrame f;
        auto isAny = [](const SFrame& x) { return x.body.size() == 6 && x.body[0] == 0x01 && x.body[1] == 0xEF; };
        if (!card.line.Next(isAny, 2000, &f)) {
            state.SkipWithError("no broadcast");
            return;
        }
        const Clock::time_point first = f.last;
        Clock::time_point last = first;
        int n = 0;
        while (n < 40 && card.line.Next(isAny, 1000, &f)) {
            last = f.last;
            ++n;
        }
        rate = n > 0 ? n * 1000.0 / Ms(first, last) : 0;
    }
    const double schedule = 13 * 1000.0 / (kCycleTicks * kTickMs);
    state.counters["broadcasts_per_s"] = rate;  // goal: 47 at least
    state.counters["schedule_per_s"] = schedule;
    state.counters["per_schedule"] = rate / schedule;
    state.counters["card_cpus"] = sc_bench::CardCpuCount();
}
BENCHMARK(BM_KrtBroadcastsPerSecond)->Iterations(1)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------ hosted panels

const char* const kPanelDevice =
    "obj Device(1) { deviceType = Panel deviceVebus = 5 deviceCode = 24 deviceConfig = \"p5.kesl\" }";

std::vector<std::pair<std::string, std::string>> PanelFiles()
{
    const std::string names = "######\n"
                              "object KnownSources() { numSources = 4 obj Source(2) { sN = \"VTR 2\" } }\n"
                              "object KnownDestinations() { numDestinations = 4 obj Destination(1) { dN = \"CAM 1\" } }\n"
                              "object KnownLevels() { numLevels = 1 obj Level(1) { lN = VIDEO } }\n";
    return {{"p5.kesl", "#####\n"
                        "object KnownMenus() { obj Menu(1) {\n"
                        " obj Button(1) { bT = \"Destination\" bV = 1 }\n"
                        " obj Button(2) { bT = \"Source\" bV = 2 } } }\n"
                        "object KnownSubpanels() { obj Subpanel(1) { defDest = 1 defLvl = 1 } }\n"
                        "object KnownColours() { obj Clr(19) { } }\n"},
            {"sysnames.kesl", names},
            {"disnames.kesl", names}};
}

// Panel 5 on the line: ACKs off-polls, DUMB_SETUP and DUMB_CLEAR, answers
// on-polls and update packets with a GENERAL_REPLY, a press of key 2 when
// one is asked for.
struct SPanelEnd {
    CLine* line = nullptr;
    std::atomic<bool> press{false};
    std::atomic<int64_t> pressSentNs{0};
    void Respond(const SFrame& f)
    {
        if (f.body.size() < 2 || f.body[1] != 0x05)
            return;
        const BYTE t = f.body[0];
        if (t == 0x06 || t == 0x20 || t == 0x36) {
            line->Write(Short(0x04, 0x05));
        } else if (t == 0x07 || t == 0x30 || t == 0x32) {
            const bool p = t == 0x07 && press.exchange(false);
            std::vector<BYTE> r = {0xFB, 0x34, 0x05, static_cast<BYTE>(p ? 1 : 0), static_cast<BYTE>(p ? 2 : 0), 0, 0};
            int sum = 0;
            for (size_t i = 1; i < r.size(); ++i)
                sum += r[i];
            r.push_back(static_cast<BYTE>(sum));
            const Clock::time_point at = line->Write(r);
            if (p)
                pressSentNs = at.time_since_epoch().count();
        }
    }
};

bool IsColourPacket(const SFrame& f, BYTE colour)
{
    return f.body.size() == 6 && f.body[0] == 0x30 && f.body[1] == 0x05 && f.body[2] == 0x02 &&
           f.body[3] == colour && f.body[4] == 0xFF;
}

// One take per 150 to 170 ms stays within the refresh tickets (ten, one
// back per 250 ms off-poll turn), so every take is refreshed at once; the
// extra 0 to 20 ms puts each at a random moment of the 20 ms poll cycle.
void BM_TakeToPanelColourPacket(benchmark::State& state)
{
    const int kTakes = 20;
    const auto kTakePeriod = std::chrono::milliseconds(150);
    SPanelEnd end;
    SCard card(0x01, "Protocol = VEBUS_DUMB", kPanelDevice, [&](const SFrame& f) { end.Respond(f); }, PanelFiles());
    end.line = &card.line;
    if (!card.ok || !WaitOnline(card)) {
        state.SkipWithError("card or panel did not come up");
        return;
    }
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> jitterUs(0, 20000);
    std::vector<double> lat;
    for (auto _ : state) {
        for (int i = 0; i < kTakes; ++i) {
            // Source 2 lights key 2 (colour 8); source 3 puts it out (4).
            const bool on = i % 2 == 0;
            card.line.Clear();
            const Clock::time_point t0 = Clock::now();
            card.tcp.Send(on ? ".SV001,002\r" : ".SV001,003\r");
            std::this_thread::sleep_until(t0 + kTakePeriod + std::chrono::microseconds(jitterUs(random)));
            SFrame f;
            if (!card.line.Next([&](const SFrame& x) { return IsColourPacket(x, on ? 8 : 4); }, 3000, &f)) {
                state.SkipWithError("no colour packet");
                return;
            }
            lat.push_back(Ms(t0, f.last));
        }
    }
    state.counters["take_to_colour_median_ms"] = Percentile(lat, 0.5);
    state.counters["take_to_colour_p99_ms"] = Percentile(lat, 0.99);
    state.counters["colour_packet_wire_ms"] = 9 * kByteMs;
    state.counters["median_per_packet_wire"] = Percentile(lat, 0.5) / (9 * kByteMs);
}
BENCHMARK(BM_TakeToPanelColourPacket)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PanelPressToUpdate(benchmark::State& state)
{
    const int kPresses = 20;
    SPanelEnd end;
    SCard card(0x01, "Protocol = VEBUS_DUMB", kPanelDevice, [&](const SFrame& f) { end.Respond(f); }, PanelFiles());
    end.line = &card.line;
    if (!card.ok || !WaitOnline(card)) {
        state.SkipWithError("card or panel did not come up");
        return;
    }
    std::vector<double> lat;
    for (auto _ : state) {
        for (int i = 0; i < kPresses; ++i) {
            // Away from source 2 first, so that the press changes the route.
            card.tcp.Send(".SV001,003\r");
            if (!card.tcp.WaitFor(".UV001,003\r", 2000)) {
                state.SkipWithError("no reset update");
                return;
            }
            end.pressSentNs = 0;
            end.press = true;
            if (!card.tcp.WaitFor(".UV001,002\r", 3000) || end.pressSentNs == 0) {
                state.SkipWithError("no update from the press");
                return;
            }
            const Clock::time_point got = Clock::now();
            lat.push_back(Ms(Clock::time_point(Clock::duration(end.pressSentNs.load())), got));
        }
    }
    state.counters["press_to_update_median_ms"] = Percentile(lat, 0.5);
    state.counters["press_to_update_p99_ms"] = Percentile(lat, 0.99);
    state.counters["press_frame_wire_ms"] = 8 * kByteMs;
    state.counters["median_per_press_wire"] = Percentile(lat, 0.5) / (8 * kByteMs);
}
BENCHMARK(BM_PanelPressToUpdate)->Iterations(1)->Unit(benchmark::kMillisecond);

// The hosted-panel protocol in this process on a recording link, one panel
// at address 5 whose file names 64 sources and destinations and fills all
// 80 keys.
struct SRefreshRig {
    vebus_test::SRig rig{0x01};
    CDumbPanelManager dpm;
    CConfigProvider cp;
    vebus_test::CPanelLink link;
    CVebusDumbProtocol* p = nullptr;
    std::string dir;

    SRefreshRig()
    {
        rig.pm.SetRouteTableMode(RT_MODE_SC);
        p = static_cast<CVebusDumbProtocol*>(rig.pm.AllocateProtocol(PROTOCOL_VEBUS_DUMB));
        dir = rig.root.Path() + "/";
        static const char* const kinds[] = {"Source", "Destination", "Level", "Dest Src Take"};
        std::string t = "#####\nobject KnownSources() { numSources = 64\n";
        for (int i = 1; i <= 64; ++i)
            t += " obj Source(" + std::to_string(i) + ") { sN = \"CAMERA " + std::to_string(i) + "\" }\n";
        t += "}\nobject KnownDestinations() { numDestinations = 64\n";
        for (int i = 1; i <= 64; ++i)
            t += " obj Destination(" + std::to_string(i) + ") { dN = \"STUDIO " + std::to_string(i) + " A\" }\n";
        t += "}\nobject KnownLevels() { numLevels = 4 }\n"
             "object KnownSubpanels() { obj Subpanel(1) { defDest = 1 defLvl = 3 } }\n"
             "object KnownColours() { obj Clr(19) { } }\nobject KnownMenus() { obj Menu(1) {\n";
        for (int k = 1; k <= 80; ++k)
            t += " obj Button(" + std::to_string(k) + ") { bT = \"" + kinds[k % 4] + "\" bV = " +
                 std::to_string(k % 64 + 1) + " }\n";
        t += "} }\n";
        FILE* f = fopen((dir + "full.kesl").c_str(), "w");
        if (f != nullptr) {
            fputs(t.c_str(), f);
            fclose(f);
        }
    }
    // The panel of the model online at 5; false when it did not come up.
    bool Online(int model)
    {
        CPlatformServices::SetCardMaster(true);
        p->ClearDevices();
        cp.Init();
        cp.SetWorkingDirectory(dir.c_str());
        dpm.Init(&cp);
        p->Init(nullptr, &rig.pm, &dpm);
        p->SetLink(&link);
        p->SetValidRange(0, 0, 0xFFFF);
        link.Panel(5);
        if (!p->AddDevice(cp.AddDeviceConfig(5, DEVTYPE_PANEL, model, "full.kesl", ""), 5))
            return false;
        p->SendOffPoll();
        while (p->ProcessDataTimeout(0)) {
        }
        link.Take();
        return p->IsDeviceOnline(5);
    }
};

SRefreshRig& RefreshRig()
{
    static SRefreshRig* r = new SRefreshRig;  // the protocol pool lives for the process
    return *r;
}

void BM_FullRefreshPackets(benchmark::State& state)
{
    const int model = static_cast<int>(state.range(0));
    SRefreshRig& r = RefreshRig();
    if (!r.Online(model)) {
        state.SkipWithError("panel did not come online");
        return;
    }
    double seconds = 0, bytes = 0, packets = 0;
    for (auto _ : state) {
        CPanel* panel = r.p->PanelAt(5);
        for (int k = 0; k < BUTTON_BOARD_KEYS && panel != nullptr; ++k)
            panel->ForceUpdate(k);
        const Clock::time_point t0 = Clock::now();
        r.p->CheckForUpdates();
        seconds += Ms(t0, Clock::now()) / 1000.0;
        for (const std::string& f : r.link.Take()) {
            bytes += static_cast<double>(f.size() + 1) / 3;  // "FD 07 ..." hex
            packets += 1;
        }
    }
    const double n = static_cast<double>(state.iterations());
    const double wireMs = bytes / n * kByteMs;
    state.counters["refresh_ms"] = 1000.0 * seconds / n;
    state.counters["packets"] = packets / n;
    state.counters["packet_bytes"] = bytes / n;
    state.counters["packet_wire_ms"] = wireMs;
    state.counters["refresh_per_wire"] = wireMs > 0 ? 1000.0 * seconds / n / wireMs : 0;
    r.p->ClearDevices();
}
BENCHMARK(BM_FullRefreshPackets)->Arg(26)->Arg(31)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
