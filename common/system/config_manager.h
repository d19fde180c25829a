// Turns the configuration files into a running system and tears it down
// again: at every reconfiguration it stops every protocol and port, reloads
// the name tables and the system file, builds one port and one protocol per
// configured port, attaches the devices, sets up the frame's own router and
// the fixed Zelnor port 2500, and starts all protocols together.
//
// Owned by: sc_main (one static instance, _configManager).
// Threads:  Shutdown and Configure run on the main task while no protocol
//           runs; ActivateNewConfiguration may come from any thread.
#pragma once

#include <atomic>

#include "common/base/fixed_pool.h"
#include "config/nametable_config.h"
#include "config/sc_config.h"
#include "config/sc_config_parser.h"
#include "platform_linux/platform_services.h"

class CProtocolManager;
class CPortManager;
class CDumbPanelManager;
class CDeviceManager;
class CNameTableManager;
class CRouterManager;
class CProtocol;
class IPortIO;
class IStreamPortIO;
class CRouter;
struct SPortSettings;
struct SDeviceSettings;
struct SProtocolSetup;

class CConfigurationManager {
public:
    CScConfig Config;  // first member: the system configuration record

    // The program hands in the card's protocol table (BuiltInProtocolTable),
    // a test its own: the system file's protocol words, the port a kind runs
    // on and the devices it takes by type come from it.
    explicit CConfigurationManager(const CProtocolTable& kinds) : _kinds(kinds), ScConfigParser(kinds) {}

    bool Init(CProtocolManager* pProtMan, CPortManager* pPortMan, CDumbPanelManager* pDumbManager,
              CDeviceManager* pDeviceManager, CNameTableManager* pNametableManager, CRouterManager* pRtrManager);

    // Raises the activate-required flag; any thread.
    void ActivateNewConfiguration() { _activateRequired.store(true); }
    // Reads and clears the flag in one exchange, so a request raised between
    // a read and a clear is never lost. Requests are merged: one raised while
    // another is pending, or within kRebuildSpacingMs of the last rebuild, is
    // served once, that long after the rebuild, so a peer that keeps asking
    // gets at most one rebuild (and one disconnect) a second.
    static const uint32_t kRebuildSpacingMs = 1000;
    bool ReconfigureRequired();

    void Shutdown();
    bool Configure();

    bool ConfigureFixedZelnorPorts();
    bool ConfigureLocalRouter();
    bool ConfigureProtocols();
    bool ConfigureDevices();
    bool AttachDeviceToProtocol(SDeviceSettings* pDevice, CProtocol* pProtocol, void* configHandle);

    int LocalRouterId() const;

    // The census of every fixed pool of the controller, as the pools
    // registered themselves (common/base/fixed_pool.h), in this order:
    // protocols, ports, accept slots, update records, routers, name tables,
    // devices, LCD panels, XY panels; then the own pools of each protocol
    // object in the order they were built. Writes at most max entries and
    // returns how many it wrote. kCensusPools leaves room beyond what the
    // built-in protocols have.
    static constexpr int kCensusSharedPools = kCensusSharedLines;
    static constexpr int kCensusPools = 32;
    int PoolCensus(SPoolFigures* pOut, int max);

    CScConfig* GetScConfig() { return &Config; }
    bool IsRunning() const { return _configRunning; }
    unsigned ConfigureCount() const { return m_configureCount; }
    unsigned ShutdownCount() const { return m_shutdownCount; }

    // The fixed Zelnor TCP port present in every configuration.
    static const int kFixedZelnorPort = 2500;
    // The frame's own router service.
    static const int kLocalRouterPort = 2003;

private:
    // Builds the protocol of one port setting on its opened port.
    void StartPortProtocol(int index, IPortIO* port, const char* portName);
    // What every protocol started or given a device is handed.
    SProtocolSetup Setup() const;
    void NoteBuilt();  // the end of a Configure: the spacing of the next starts here
    // The configuration provider's record of a device's file and options.
    void* DeviceRecord(const SDeviceSettings* d);

    CProtocolManager* _protManager = nullptr;
    CPortManager* _portManager = nullptr;
    CDumbPanelManager* _dumbPanelManager = nullptr;
    CDeviceManager* _deviceManager = nullptr;
    CNameTableManager* _nametableManager = nullptr;
    CRouterManager* _routerManager = nullptr;
    std::atomic<bool> _activateRequired{false};
    bool _configRunning = false;
    const CProtocolTable& _kinds;
    CScConfigParser ScConfigParser;
    CNametableConfig NameConfigParser;
    unsigned m_configureCount = 0;
    unsigned m_shutdownCount = 0;
    bool m_built = false;          // a Configure has run
    PlatformTime m_builtAt = 0;    // when the last one ended
};
