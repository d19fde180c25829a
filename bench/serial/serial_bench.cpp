// The serial ports against wire time, measured in the same run: fpgasim runs
// its UARTs at line rate, and every figure is a ratio to what the line itself
// takes.
//
// - take to confirmation on COM1 (".SV001,002\r" in, ".UV001,002\r" out) at
//   38400 and 9600 baud 8E1, switchctl in controller mode: ratio to the 22
//   bytes' wire time (6.30 ms, 25.2 ms);
// - register transfers per byte sent and received on COM2 at 115200 8N1,
//   and the time they take per byte as a ratio to the byte time;
// - register transfers of one Vebus poll with its 8-byte reply, and of one
//   hosted panel's colour packet with its reply, against what the FPGA's
//   access pattern needs for them (every byte sent one FIFO write and the
//   two control writes around a load, every byte received one status and
//   one data read; goal: at most 20 a poll), with the receiving thread's
//   and the interrupt thread's wake-ups apart;
// - the sample card as make run starts it, idle, its three hosted panels
//   (vebussim) and four Ethernet panels (zzsim) online: CPU time and
//   wake-ups per second (goals: at most 25 ms and 2,000), register
//   transfers and Vebus polls per second;
// - fpgasim's pacing error over 100 bytes at 9600 8E1 (first to last byte,
//   against 99 byte times);
// - CPU time per second of an idle card: the sample card with its serial
//   ports on fpgasim, beside the same card with its TCP ports only.
//
// SC_BENCH_CARD_CPU=N (or N,M) puts switchctl on those CPUs alone
// (bench/README.md). The
// fpgasim of this process's own FPGA is stopped at exit.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/card_cpu.h"
#include "bench/support/proc_figures.h"
#include "common/vebus/vebus_uart.h"
#include "platform_linux/card_root.h"
#include "platform_linux/serial_port.h"
#include "tests/e2e/pty_line.h"
#include "tests/support/harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using serial_test::Line;

const int kWaitMs = 10000;
const char* const kSampleLive = SC_SOURCE_DIR "/examples/card/mnt/flash/home/kivet3g/config.d/live/";
const char* const kSampleFiles[] = {"frame_config.txt", "sysnames.kesl", "disnames.kesl", "router01.kesl"};

double Ms(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double ByteMs(int baud, int bits)
{
    return bits * 1000.0 / baud;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool StartSim(sc_test::Child* sim, const sc_test::CardRoot& root)
{
    return sim->Start(sc_test::BinPath("fpgasim"), {"--root", root.Path()}) && sim->WaitFor("fpgasim: ready", kWaitMs);
}

// fpgasim and switchctl with Zelnor on COM1 at the given rate, 8E1.
struct SerialCard {
    sc_test::CardRoot root;
    sc_test::Child sim, ctl;
    Line com1;
    bool ok = false;

    explicit SerialCard(int baud)
    {
        const std::string rel = root.LiveDir().substr(root.Path().size() + 1);
        for (const char* f : kSampleFiles)
            root.WriteFile(rel + f, ReadFile(std::string(kSampleLive) + f));
        root.WriteFile(rel + "system01.kesl",
                       "object ConfigSettings() { systemMode = sc }\n"
                       "object KnownPorts() { obj Port(1) { Interface = COM1 Protocol = ZELNOR Baudrate = " +
                           std::to_string(baud) + " DataBits = 8 Parity = Even StopBits = 1 } }\n");
        ok = StartSim(&sim, root) && com1.Open(root.Path() + "/dev/fpga-uart-serial1") &&
             sc_bench::StartCard(ctl, sc_test::BinPath("switchctl"), {"--root", root.Path()}) &&
             ctl.WaitFor("Protocol Manager - Start requested", kWaitMs) && com1.Write(".#01\r") &&
             com1.WaitFor(".A\r", kWaitMs);
    }
};

void BM_TakeToConfirmation(benchmark::State& state)
{
    const int baud = static_cast<int>(state.range(0));
    SerialCard card(baud);
    if (!card.ok) {
        state.SkipWithError("card did not start");
        return;
    }
    const double wireMs = 22 * ByteMs(baud, 11);
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pauseUs(0, 10000);
    std::vector<double> ms;
    int n = 0;
    for (auto _ : state) {
        // A take at a random moment, not right after the last confirmation.
        std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
        char take[32];
        snprintf(take, sizeof take, ".SV001,%03d\r", 2 + n++ % 60);
        std::string update = take;
        update[1] = 'U';
        auto t0 = Clock::now();
        if (!card.com1.Write(take) || !card.com1.WaitFor(update, kWaitMs)) {
            state.SkipWithError("no confirmation");
            return;
        }
        ms.push_back(Ms(t0, Clock::now()));
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    state.counters["median_ms"] = median;
    state.counters["wire_ms"] = wireMs;
    state.counters["ratio_to_wire"] = median / wireMs;
}
BENCHMARK(BM_TakeToConfirmation)->Arg(38400)->Arg(9600)->Iterations(20)->Unit(benchmark::kMillisecond);

// This process as the card side on a fpgasim of its own: one FPGA for the
// life of the process (its interrupt thread never ends); Stop ends its
// fpgasim before the process does.
struct Fpga {
    sc_test::CardRoot root;
    sc_test::Child sim;
    CSerialPort com1, com2, vebus;
    Line line1, line2, line0;
    bool ok = false;

    Fpga()
    {
        ok = StartSim(&sim, root) && CardRootSet(root.Path().c_str());
        if (!ok)
            return;
        CSerialPort::InitSerialPorts();
        com1.InitResources();
        com2.InitResources();
        vebus.InitResources();
        ok = CFpgaIO::Instance()->IsOpen() && com1.Init(PORT_COM1, 9600, (1 << 8) | 8, 'E', false) &&
             com2.Init(PORT_COM2, 115200, (1 << 8) | 8, 'N', false) && vebus.Init(PORT_VEBUS1, 38400, 8, 'N', false) &&
             line1.Open(root.Path() + "/dev/fpga-uart-serial1") && line2.Open(root.Path() + "/dev/fpga-uart-serial2") &&
             line0.Open(root.Path() + "/dev/fpga-uart-vebus1");
    }
    static Fpga*& Instance()
    {
        static Fpga* f = nullptr;
        return f;
    }
    static Fpga& Get()
    {
        if (Instance() == nullptr) {
            Instance() = new Fpga;  // lives on: the process's FPGA keeps its thread
            atexit(Stop);           // but the simulator goes with the benchmark
        }
        return *Instance();
    }
    static void Stop()
    {
        if (Instance() != nullptr)
            Instance()->sim.Stop();
    }
};

void BM_RegisterTransfersPerByte(benchmark::State& state)
{
    Fpga& f = Fpga::Get();
    if (!f.ok) {
        state.SkipWithError("fpgasim did not start");
        return;
    }
    const int kBytes = 100;
    unsigned char data[kBytes];
    for (int i = 0; i < kBytes; ++i)
        data[i] = static_cast<unsigned char>('0' + i % 64);
    double txTransfers = 0, rxTransfers = 0, txMs = 0, rxMs = 0;
    int rounds = 0;
    for (auto _ : state) {
        unsigned long t0 = CFpgaIO::Instance()->Transfers();
        auto c0 = Clock::now();
        if (!f.com2.Send(data, kBytes) || f.line2.ReadBytes(kBytes, kWaitMs).size() != kBytes) {
            state.SkipWithError("send failed");
            return;
        }
        txMs += Ms(c0, Clock::now());
        txTransfers += static_cast<double>(CFpgaIO::Instance()->Transfers() - t0);

        f.line2.Write(std::string(reinterpret_cast<char*>(data), kBytes));
        t0 = CFpgaIO::Instance()->Transfers();
        c0 = Clock::now();
        unsigned char buf[kBytes];
        int got = 0;
        const auto end = c0 + std::chrono::milliseconds(kWaitMs);
        while (got < kBytes && Clock::now() < end)
            got += f.com2.ReceiveTimeout(buf + got, kBytes - got, 100);
        if (got != kBytes) {
            state.SkipWithError("receive failed");
            return;
        }
        rxMs += Ms(c0, Clock::now());
        rxTransfers += static_cast<double>(CFpgaIO::Instance()->Transfers() - t0);
        ++rounds;
    }
    const double bytes = static_cast<double>(rounds) * kBytes;
    const double wire = bytes * ByteMs(115200, 10);
    state.counters["tx_transfers_per_byte"] = txTransfers / bytes;
    state.counters["rx_transfers_per_byte"] = rxTransfers / bytes;
    state.counters["tx_ratio_to_wire"] = txMs / wire;
    state.counters["rx_ratio_to_wire"] = rxMs / wire;
}
BENCHMARK(BM_RegisterTransfersPerByte)->Iterations(5)->Unit(benchmark::kMillisecond);

std::string Wire(const BYTE* f, int n)
{
    return std::string(reinterpret_cast<const char*>(f), static_cast<size_t>(n > 0 ? n : 0));
}

// The far end of the Vebus line on a thread of its own: reads each frame the
// card sends (of the length it is told) and answers with a hosted panel's
// GENERAL_REPLY, so that this process's main thread is the card's receiver
// alone.
class CPanelEnd {
public:
    explicit CPanelEnd(Line* line) : m_line(line), m_thread([this] { Run(); })
    {
        pthread_setname_np(m_thread.native_handle(), "panel_end");  // not counted as the receiver
    }
    ~CPanelEnd()
    {
        m_stop = true;
        m_thread.join();
    }
    void Expect(int bytes) { m_expect = bytes; }

private:
    void Run()
    {
        BYTE reply[VEBUS_STX2_LEN];
        const int n = CVebusUart::FillMessage_STX2(reply, sizeof reply, 0x34, 0x10, 0, 0, 0, 0);
        while (!m_stop) {
            const int want = m_expect.exchange(0);
            if (want == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                continue;
            }
            if (m_line->ReadBytes(static_cast<size_t>(want), kWaitMs).size() == static_cast<size_t>(want))
                m_line->Write(Wire(reply, n));
        }
    }

    Line* m_line;
    std::atomic<int> m_expect{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The frames a hosted-panel master sends most: an ON POLL, and a colour
// packet (one key's colour in a DUMB_UPDATE_LAST); each answered by an
// 8-byte GENERAL_REPLY.
void BM_VebusTransfersPerPoll(benchmark::State& state)
{
    Fpga& f = Fpga::Get();
    if (!f.ok) {
        state.SkipWithError("fpgasim did not start");
        return;
    }
    CVebusUart master;
    master.Init(&f.vebus, false);
    BYTE poll[VEBUS_STX1_LEN], packet[VEBUS_STX4_MAX_LEN];
    const int pollLen = CVebusUart::FillMessage_STX1(poll, sizeof poll, 0x07, 0x10);
    const BYTE colour[] = {0x02, 0x08, 0xFF, 0x00};
    const int packetLen = CVebusUart::FillMessage_STX4(packet, sizeof packet, 0x30, 0x10, colour, sizeof colour);
    const int replyLen = VEBUS_STX2_LEN;
    CPanelEnd end(&f.line0);
    const int kRounds = 50;
    double transfers[2] = {}, mainWakes[2] = {}, irqWakes[2] = {};
    int rounds = 0;
    for (auto _ : state) {
        for (int r = 0; r < kRounds; ++r) {
            for (int k = 0; k < 2; ++k) {
                BYTE* frame = k == 0 ? poll : packet;
                const int len = k == 0 ? pollLen : packetLen;
                const auto w0 = sc_bench::FiguresByKind(getpid());
                const unsigned long t0 = CFpgaIO::Instance()->Transfers();
                end.Expect(len);
                int got = 0;
                if (!master.SendMessage(frame, len, 50) || !master.RecvMessageTimeout(200) ||
                    master.GetMessageIn(got) == nullptr || got != replyLen - 2) {
                    state.SkipWithError("no reply");
                    return;
                }
                transfers[k] += static_cast<double>(CFpgaIO::Instance()->Transfers() - t0);
                const auto w = sc_bench::FiguresSince(w0, sc_bench::FiguresByKind(getpid()));
                auto at = [&](const char* name) { return w.count(name) ? w.at(name).Switches : 0.0; };
                mainWakes[k] += at("serial_bench");
                irqWakes[k] += at("FPGA_IRQ");
            }
            ++rounds;
        }
    }
    // The access pattern: a send loads each byte with one write between two
    // control writes; a reply is one status and one data read a byte.
    const double pattern[2] = {pollLen + 2.0 + 2.0 * replyLen, packetLen + 2.0 + 2.0 * replyLen};
    const char* const names[2] = {"poll", "packet"};
    for (int k = 0; k < 2; ++k) {
        const std::string n = names[k];
        state.counters[n + "_transfers"] = transfers[k] / rounds;
        state.counters[n + "_pattern_transfers"] = pattern[k];
        state.counters[n + "_per_pattern"] = transfers[k] / rounds / pattern[k];
        state.counters[n + "_receiver_wakeups"] = mainWakes[k] / rounds;
        // Here each transfer blocks on its round trip to fpgasim; the card's driver does not.
        state.counters[n + "_receiver_wakeups_apart"] = (mainWakes[k] - transfers[k]) / rounds;
        state.counters[n + "_irq_wakeups"] = irqWakes[k] / rounds;
    }
}
BENCHMARK(BM_VebusTransfersPerPoll)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PacingError(benchmark::State& state)
{
    Fpga& f = Fpga::Get();
    if (!f.ok) {
        state.SkipWithError("fpgasim did not start");
        return;
    }
    const int kBytes = 100;
    unsigned char data[kBytes];
    for (int i = 0; i < kBytes; ++i)
        data[i] = static_cast<unsigned char>('a' + i % 26);
    const double expectMs = (kBytes - 1) * ByteMs(9600, 11);
    double worst = 0, sum = 0;
    int rounds = 0;
    for (auto _ : state) {
        f.line1.MarkFirst();
        // The send returns with the FIFO still full: the line is read meanwhile.
        bool sent = false;
        std::thread sender([&] { sent = f.com1.Send(data, kBytes); });
        const size_t got = f.line1.ReadBytes(kBytes, kWaitMs).size();
        sender.join();
        if (!sent || got != kBytes) {
            state.SkipWithError("send failed");
            return;
        }
        const double err = Ms(f.line1.FirstByteAt(), f.line1.LastByteAt()) / expectMs - 1;
        worst = std::max(worst, err < 0 ? -err : err);
        sum += err;
        ++rounds;
    }
    state.counters["wire_ms"] = expectMs;
    state.counters["mean_error_pct"] = 100 * sum / rounds;
    state.counters["worst_error_pct"] = 100 * worst;
}
BENCHMARK(BM_PacingError)->Iterations(5)->Unit(benchmark::kMillisecond);

// On-CPU time of all of a process's threads, in nanoseconds.
double CpuNs(pid_t pid)
{
    const std::string task = "/proc/" + std::to_string(pid) + "/task/";
    double ns = 0;
    DIR* d = opendir(task.c_str());
    if (d == nullptr)
        return 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            ns += atof(ReadFile(task + e->d_name + "/schedstat").c_str());
    closedir(d);
    return ns;
}

// Arg 1: the sample card as it is, on fpgasim; arg 0: its serial ports taken
// out (Port(5) and Port(6)) and no FPGA.
void BM_IdleCard(benchmark::State& state)
{
    const bool serial = state.range(0) != 0;
    sc_test::CardRoot root;
    sc_test::Child sim, ctl;
    const std::string rel = root.LiveDir().substr(root.Path().size() + 1);
    for (const char* f : kSampleFiles)
        root.WriteFile(rel + f, ReadFile(std::string(kSampleLive) + f));
    std::string system = ReadFile(std::string(kSampleLive) + "system01.kesl");
    if (!serial) {
        const size_t from = system.find("  # A Zelnor automation line");
        const size_t to = system.find("}\n}", system.find("obj Port(6)"));
        if (from == std::string::npos || to == std::string::npos) {
            state.SkipWithError("sample card has no serial ports");
            return;
        }
        system.erase(from, to + 2 - from);
    }
    root.WriteFile(rel + "system01.kesl", system);
    if ((serial && !StartSim(&sim, root)) ||
        !sc_bench::StartCard(ctl, sc_test::BinPath("switchctl"), {"--root", root.Path()}) ||
        !ctl.WaitFor("Protocol Manager - Start requested", kWaitMs)) {
        state.SkipWithError("card did not start");
        return;
    }
    if ((ctl.Count("Protocol - Zelnor on COM1 started") == 1) != serial) {
        state.SkipWithError("serial ports not as asked");
        return;
    }
    double cpuS = 0, wallS = 0;
    for (auto _ : state) {
        const double c0 = CpuNs(ctl.Pid());
        auto t0 = Clock::now();
        usleep(1000000);  // the idle window measured
        cpuS += (CpuNs(ctl.Pid()) - c0) / 1e9;
        wallS += Ms(t0, Clock::now()) / 1e3;
    }
    state.counters["cpu_ms_per_s"] = wallS > 0 ? 1000.0 * cpuS / wallS : 0;
}
BENCHMARK(BM_IdleCard)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);

// fpgasim's own count of register transfers and line bytes, on SIGUSR1.
struct SSimCounts {
    double Transfers = 0, VebusOut = 0, VebusIn = 0;
};

bool SimCounts(sc_test::Child* sim, SSimCounts* out)
{
    const size_t mark = sim->Output().size();
    if (!sim->Signal(SIGUSR1) || !sim->WaitFor("by the far ends", kWaitMs))
        return false;
    const std::string text = sim->Output();
    const size_t end = text.find(" transfers;", mark);
    const size_t at = end == std::string::npos ? end : text.rfind("fpgasim: ", end);
    unsigned long transfers = 0, out0 = 0, out1 = 0, out2 = 0, in0 = 0;
    if (at == std::string::npos ||
        sscanf(text.c_str() + at,
               "fpgasim: %lu transfers; line bytes sent by the card vebus1 %lu serial1 %lu serial2 %lu, by the far "
               "ends vebus1 %lu",
               &transfers, &out0, &out1, &out2, &in0) != 5)
        return false;
    out->Transfers = static_cast<double>(transfers);
    out->VebusOut = static_cast<double>(out0);
    out->VebusIn = static_cast<double>(in0);
    return true;
}

// The sample card as make run starts it: fpgasim, vebussim as its three
// hosted panels, zzsim as its four Ethernet panels, switchctl; idle once
// every panel is online.
void BM_IdleSampleOnTheLine(benchmark::State& state)
{
    sc_test::CardRoot root;
    sc_test::Child sim, panels, zz, ctl;
    const std::string rel = root.LiveDir().substr(root.Path().size() + 1);
    for (const char* f : {"frame_config.txt", "system01.kesl", "router01.kesl", "sysnames.kesl", "disnames.kesl",
                          "panel10.kesl", "panel11.pak", "panel12.kesl", "zzpanel.cfg"})
        root.WriteFile(rel + f, ReadFile(std::string(kSampleLive) + f));
    const std::string zzFiles = root.Path() + "/var/lib/zzsim";
    root.WriteFile("var/lib/zzsim/.keep", "");
    if (!StartSim(&sim, root) ||
        !panels.Start(sc_test::BinPath("vebussim"),
                      {"--root", root.Path(), "--quiet-polls", "panel", "10:26", "11:24", "12:32"}) ||
        !zz.Start(sc_test::BinPath("zzsim"),
                  {"--port", "4040", "--panels", "4", "--watch", "1,2,3,4", "--files", zzFiles}) ||
        !sc_bench::StartCard(ctl, sc_test::BinPath("switchctl"), {"--root", root.Path()}) ||
        !ctl.WaitFor("Protocol Manager - Start requested", kWaitMs)) {
        state.SkipWithError("card or stand-ins did not start");
        return;
    }
    sc_test::TcpClient c;
    const bool online = c.ConnectWithin("127.0.0.1", 2500, kWaitMs) &&
                        sc_test::Eventually(
                            [&] {
                                for (int dev : {0x10, 0x11, 0x12, 0x21, 0x22, 0x23, 0x24}) {
                                    char ask[16], want[16];
                                    snprintf(ask, sizeof ask, ".#45,%02X\r", dev);
                                    snprintf(want, sizeof want, ".A%02X,01\r", dev);
                                    if (!c.Send(ask) || !c.WaitFor(want, 100))
                                        return false;
                                }
                                return true;
                            },
                            4 * kWaitMs);
    if (!online) {
        state.SkipWithError("panels did not come online");
        return;
    }
    c.Close();
    usleep(500000);  // the last panel's set-up and first refresh are not idle
    double wallS = 0, transfers = 0, polls = 0, replyBytes = 0;
    std::map<std::string, sc_bench::SThreadFigures> idle;
    for (auto _ : state) {
        SSimCounts s0, s1;
        const auto f0 = sc_bench::FiguresByKind(ctl.Pid());
        auto t0 = Clock::now();
        if (!SimCounts(&sim, &s0)) {
            state.SkipWithError("no counts from fpgasim");
            return;
        }
        usleep(2000000);  // the idle window measured
        if (!SimCounts(&sim, &s1)) {
            state.SkipWithError("no counts from fpgasim");
            return;
        }
        wallS += Ms(t0, Clock::now()) / 1e3;
        for (const auto& k : sc_bench::FiguresSince(f0, sc_bench::FiguresByKind(ctl.Pid()))) {
            idle[k.first].Switches += k.second.Switches;
            idle[k.first].CpuNs += k.second.CpuNs;
        }
        transfers += s1.Transfers - s0.Transfers;
        polls += (s1.VebusOut - s0.VebusOut) / VEBUS_STX1_LEN;  // idle: polls only
        replyBytes += s1.VebusIn - s0.VebusIn;
    }
    double switches = 0, cpuNs = 0;
    for (const auto& k : idle) {
        switches += k.second.Switches;
        cpuNs += k.second.CpuNs;
        printf("idle sample on the line: %-16s %8.1f wake-ups %7.3f ms CPU per second\n", k.first.c_str(),
               k.second.Switches / wallS, k.second.CpuNs / 1e6 / wallS);
    }
    state.counters["cpu_ms_per_s"] = cpuNs / 1e6 / wallS;    // goal: 25 at most
    state.counters["wakeups_per_s"] = switches / wallS;      // goal: 2,000 at most
    state.counters["wakeups_apart_per_s"] = (switches - transfers) / wallS;  // less the transfers' round trips
    state.counters["transfers_per_s"] = transfers / wallS;
    state.counters["vebus_polls_per_s"] = polls / wallS;
    state.counters["vebus_reply_bytes_per_s"] = replyBytes / wallS;
    state.counters["transfers_per_poll"] = polls > 0 ? transfers / polls : 0;
    state.counters["card_cpus"] = sc_bench::CardCpuCount();
}
BENCHMARK(BM_IdleSampleOnTheLine)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
