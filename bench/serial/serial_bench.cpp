// The serial ports against wire time, measured in the same run: fpgasim runs
// its UARTs at line rate, and every figure is a ratio to what the line itself
// takes.
//
// - take to confirmation on COM1 (".SV001,002\r" in, ".UV001,002\r" out) at
//   38400 and 9600 baud 8E1, switchctl in controller mode: ratio to the 22
//   bytes' wire time (6.30 ms, 25.2 ms);
// - register transfers per byte sent and received on COM2 at 115200 8N1,
//   and the time they take per byte as a ratio to the byte time;
// - fpgasim's pacing error over 100 bytes at 9600 8E1 (first to last byte,
//   against 99 byte times);
// - CPU time per second of an idle card: the sample card with its serial
//   ports on fpgasim, beside the same card with its TCP ports only.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform_linux/card_root.h"
#include "platform_linux/serial_port.h"
#include "tests/serial/pty_line.h"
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
             ctl.Start(sc_test::BinPath("switchctl"), {"--root", root.Path()}) &&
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
    std::vector<double> ms;
    int n = 0;
    for (auto _ : state) {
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
// life of the process (its interrupt thread never ends).
struct Fpga {
    sc_test::CardRoot root;
    sc_test::Child sim;
    CSerialPort com1, com2;
    Line line1, line2;
    bool ok = false;

    Fpga()
    {
        ok = StartSim(&sim, root) && CardRootSet(root.Path().c_str());
        if (!ok)
            return;
        CSerialPort::InitSerialPorts();
        com1.InitResources();
        com2.InitResources();
        ok = CFpgaIO::Instance()->IsOpen() && com1.Init(PORT_COM1, 9600, (1 << 8) | 8, 'E', false) &&
             com2.Init(PORT_COM2, 115200, (1 << 8) | 8, 'N', false) &&
             line1.Open(root.Path() + "/dev/fpga-uart-serial1") && line2.Open(root.Path() + "/dev/fpga-uart-serial2");
    }
    static Fpga& Get()
    {
        static Fpga* f = new Fpga;
        return *f;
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
    if ((serial && !StartSim(&sim, root)) || !ctl.Start(sc_test::BinPath("switchctl"), {"--root", root.Path()}) ||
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

}  // namespace

int main(int argc, char** argv)
{
    // The card's ports are fixed numbers: a network of its own.
    std::string why;
    if (!sc_test::EnterPrivateNetwork(&why)) {
        fprintf(stderr, "cannot enter a private network namespace: %s\n", why.c_str());
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
