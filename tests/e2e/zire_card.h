// A card with a Zirodo-Zire port on UDP 4040 in controller mode, for the
// end-to-end tests: its system file, its devices' file, and zzsim's command
// line.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace zire_test {

const int kWaitMs = 10000;
const uint16_t kUdpPort = 4040;
const std::string kLive = "mnt/flash/home/kivet3g/config.d/live/";

// Devices firstId on at 127.0.0.2 on, all with the file "zz.bin".
inline std::string SystemFile(int devices, const std::string& extra = "", int firstId = 0x21)
{
    std::ostringstream s;
    s << "object ConfigSettings() { systemMode = sc }\n"
         "object KnownPorts() { obj Port(1) { Interface = UDP Protocol = ZIRODOZIRE UdpPort = "
      << kUdpPort << " } }\nobject KnownDevices() {\n";
    for (int i = 0; i < devices; ++i)
        s << "  obj Device(" << i + 1 << ") { deviceType = Panel deviceVebus = " << firstId + i
          << " deviceProtocol = ZIRODOZIRE deviceIp = \"127.0.0." << 2 + i << "\" deviceConfig = \"zz.bin\" }\n";
    s << "}\n" << extra;
    return s.str();
}

inline std::string FileOf(int n)
{
    std::string s(static_cast<size_t>(n), '\0');
    for (int i = 0; i < n; ++i)
        s[static_cast<size_t>(i)] = static_cast<char>(i * 7 + 3);
    return s;
}

// Writes the system file and the devices' file and starts switchctl with
// the extra switches; true once its Zirodo-Zire protocol runs.
inline bool StartCard(sc_test::CardRoot& root, sc_test::Child& sc, const std::string& system,
                      const std::string& file, const std::vector<std::string>& extra = {})
{
    root.WriteFile(kLive + "system00.kesl", system);
    root.WriteFile(kLive + "zz.bin", file);
    std::vector<std::string> args = {"--root", root.Path()};
    args.insert(args.end(), extra.begin(), extra.end());
    return sc.Start(sc_test::BinPath("switchctl"), args) &&
           sc.WaitFor("Protocol - Zirodozire protocol started", kWaitMs);
}

// zzsim's arguments for panels from first on, watching watch ("" none).
inline std::vector<std::string> ZzsimArgs(const std::string& first, int panels, const std::string& watch,
                                          const std::string& files, const std::vector<std::string>& extra = {})
{
    std::vector<std::string> a = {"--port", std::to_string(kUdpPort), "--first", first, "--panels",
                                  std::to_string(panels)};
    if (!files.empty()) {
        a.push_back("--files");
        a.push_back(files);
    }
    if (!watch.empty()) {
        a.push_back("--watch");
        a.push_back(watch);
    }
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

}  // namespace zire_test
