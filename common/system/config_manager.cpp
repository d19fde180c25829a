/*
 * Builds the running system from the files in the live configuration folder and takes it down
 * again. Configure parses name tables and settings, then opens ports, starts a protocol on each,
 * attaches devices to the protocols and finally lets connections in. The steps lean on each other:
 * devices are matched to protocols already registered with the protocol manager, and those were
 * registered with their port. A port or device that fails is traced or passed over and the rest
 * carry on. ReconfigureRequired hands a pending request to the main loop, which has to call
 * Shutdown before the next Configure.
 */
#include "common/system/config_manager.h"

#include <stdio.h>

#include "common/system/config_provider.h"
#include "common/routing/device_manager.h"
#include "common/system/dumb_panel_manager.h"
#include "common/system/nametable_manager.h"
#include "common/system/port_manager.h"
#include "common/routing/protocol_manager.h"
#include "common/routing/router_manager.h"
#include "common/base/trace.h"
#include "platform_linux/card_root.h"
#include "platform_linux/platform_services.h"

#define CFG_TRACE(...) SC_TRACE(TRACE_CONFIGURATION, __VA_ARGS__)

namespace {

// The live configuration folder under the card root, ending in '/'.
const char* LiveDir()
{
    // Static, so the returned pointer stays valid after the return; each call writes the same
    // buffer again.
    static char s_dir[CARD_PATH_MAX];
    if (!CardPath(CARD_LIVE_DIR, s_dir, sizeof s_dir))
        s_dir[0] = '\0';
    return s_dir;
}

}  // namespace

bool CConfigurationManager::Init(CProtocolManager* pProtMan, CPortManager* pPortMan, CDumbPanelManager* pDumbManager,
                                 CDeviceManager* pDeviceManager, CNameTableManager* pNametableManager,
                                 CRouterManager* pRtrManager)
{
    _protManager = pProtMan;
    _portManager = pPortMan;
    _dumbPanelManager = pDumbManager;
    _deviceManager = pDeviceManager;
    _nametableManager = pNametableManager;
    _routerManager = pRtrManager;
    _activateRequired = false;
    TraceSetName(TRACE_CONFIGURATION, "Configuration");
    TraceEnable(TRACE_CONFIGURATION);
    return true;
}

// The bus address doubles as the router id: it selects the map file in ConfigureLocalRouter and
// finds the same router again at the end of Configure.
int CConfigurationManager::LocalRouterId() const
{
    return CPlatformServices::GetVebusAddress();
}

void CConfigurationManager::Shutdown()
{
    // Makes a repeated call, or one before a configuration has been built, do nothing.
    if (!_configRunning)
        return;
    StartupPrint("Configuration Manager Shutdown\n");
    ++m_shutdownCount;
    CFG_TRACE("Shutting down protocol manager\n");
    // Protocols go before ports because they were started on those ports and may still be using
    // them.
    if (_protManager != nullptr)
        _protManager->Shutdown();
    CFG_TRACE("Shutting down port manager\n");
    if (_portManager != nullptr)
        _portManager->Shutdown();
    CFG_TRACE("Resetting device manager\n");
    if (_deviceManager != nullptr)
        _deviceManager->Reset();
    CFG_TRACE("Shutting down router manager\n");
    if (_routerManager != nullptr)
        _routerManager->Shutdown();
    CFG_TRACE("Shut down complete\n");
    _configRunning = false;
}

// Returns true once for a pending request. Requests that arrive close together share one flag, so
// they lead to a single rebuild, and one that comes within kRebuildSpacingMs of the last build
// stays pending until a later poll.
bool CConfigurationManager::ReconfigureRequired()
{
    if (!_activateRequired.load())
        return false;
    // Unsigned: a rebuild long ago never looks recent after the counter wraps.
    const uint32_t since = static_cast<uint32_t>(CPlatformServices::GetTimeNow() - m_builtAt);
    // With a 32-bit counter, a build at 4294967290 and a time now of 10 give since = 16, the true
    // distance across the wrap. m_built lets the first request through, when m_builtAt has no
    // build to refer to.
    if (m_built && since < kRebuildSpacingMs)
        return false;
    // Cleared before the rebuild starts, so a request made while Configure runs sets the flag
    // again and gets a rebuild of its own.
    return _activateRequired.exchange(false);
}

// Called as Configure finishes, so the spacing runs from the end of a build and a slow build does
// not use it up.
void CConfigurationManager::NoteBuilt()
{
    m_built = true;
    m_builtAt = CPlatformServices::GetTimeNow();
}

bool CConfigurationManager::Configure()
{
    ++m_configureCount;
    const char* dir = LiveDir();
    _configProvider.Init();
    _configProvider.SetWorkingDirectory(dir);

    CFG_TRACE("Loading system name-tables...\n");
    if (_nametableManager != nullptr) {
        NameConfigParser.Init(dir, "sysnames.kesl", _nametableManager->GetSystemShortNameTable());
        NameConfigParser.Init(dir, "disnames.kesl", _nametableManager->GetSystemLongNameTable());
    }

    CFG_TRACE("Loading config...\n");
    // Fills Config, which the steps below read for the system mode, the ports and the devices.
    ScConfigParser.Init(dir, Config);

    if (_protManager == nullptr || _portManager == nullptr || _routerManager == nullptr) {
        NoteBuilt();
        return true;  // nothing to build on (start-up not complete)
    }

    _protManager->SetRouteTableMode(Config.GetSystemMode());
    if (_dumbPanelManager != nullptr)
        _dumbPanelManager->Init(&_configProvider);
    _routerManager->Init();

    ConfigureFixedZelnorPorts();
    // Comes before ConfigureDevices, which skips loading a map for a router id that is already
    // known.
    ConfigureLocalRouter();
    ConfigureProtocols();
    // Needs the protocols in place, since devices are attached by looking up protocols by port,
    // type or kind.
    ConfigureDevices();

    // Looked up by id after both steps that can add a router, ConfigureLocalRouter and
    // ConfigureDevices.
    _protManager->SetLocalRouter(_routerManager->FindRouterById(LocalRouterId()));
    _protManager->SetUseLocalLockSupport(true);
    // Started after the devices are attached and the local router is set, and before connections
    // are served, so that a client does not meet a half-built system.
    _protManager->Start();
    _portManager->ServeConnections();
    // Set at the end of a full build; until then Shutdown returns at once.
    _configRunning = true;
    NoteBuilt();
    return true;
}

// Opens the Zelnor server port that exists whatever the settings say. Each failure is reported as
// true as well, so a missing fixed port does not count as a failed configuration.
bool CConfigurationManager::ConfigureFixedZelnorPorts()
{
    IPortIO* io = _portManager->AllocatePortIO(PORT_TYPE_TCP_SERVER, kFixedZelnorPort);
    if (io == nullptr) {
        // Its accept server could not listen; the next configuration tries again.
        CFG_TRACE("ERROR: Could not init fixed Zelnor TCP port %d\n", kFixedZelnorPort);
        return true;
    }
    // The cast relies on PORT_TYPE_TCP_SERVER giving a CServerSocket; the type asked for and the
    // cast must be changed together.
    CServerSocket* port = static_cast<CServerSocket*>(io);
    if (!port->Init(kFixedZelnorPort)) {
        CFG_TRACE("ERROR: Could not init fixed Zelnor TCP port %d\n", kFixedZelnorPort);
        _portManager->ReleasePort(io);
        return true;
    }
    CFG_TRACE("Interface - TCP server socket (port %d) initialised\n", kFixedZelnorPort);
    CProtocol* prot = _protManager->AllocateProtocol(PROTOCOL_ZELNOR);
    if (prot == nullptr) {
        CFG_TRACE("Could not allocated fixed Zelnor port\n");
        return true;
    }
    if (!prot->StartOnFixedPort(io, Setup())) {
        _protManager->ReleaseProtocol(prot);
        return true;
    }
    _protManager->AddProtocolOnPort(prot, io);
    CFG_TRACE("Protocol - Zelnor started on fixed port\n");
    return true;
}

// Loads the map of this card's own router and connects a Zelnor Router protocol to it over TCP.
// False means there is no router or no map; a failed connection still gives true, because the
// router has been added by then.
bool CConfigurationManager::ConfigureLocalRouter()
{
    CRouter* rtr = _routerManager->AllocateRouter();
    if (rtr == nullptr)
        return false;
    if (!_routerManager->ParseRouterMap(rtr, LiveDir(), LocalRouterId())) {
        CFG_TRACE("Could not parse local router mapping file\n");
        // Not yet added to the manager's routers, so it is handed back here.
        _routerManager->ReleaseRouter(rtr);
        return false;
    }
    _routerManager->AddRouter(rtr);

    IPortIO* io = _portManager->AllocatePortIO(PORT_TYPE_TCP_CLIENT, 0);
    if (io == nullptr)
        return true;
    unsigned char localhost[4] = {127, 0, 0, 1};
    if (!static_cast<CClientSocket*>(io)->Init(localhost, kLocalRouterPort)) {
        CFG_TRACE("ERROR: TCP client socket (port %d) could not start\n", kLocalRouterPort);
        _portManager->ReleasePort(io);
        return true;
    }
    CProtocol* prot = _protManager->AllocateProtocol(PROTOCOL_ZELNOR_ROUTER);
    if (prot == nullptr) {
        CFG_TRACE("Could not allocated Zelnor Router protocol for virtual serial interface\n");
        return true;
    }
    // The protocol gets the map parsed above, so the router has to be parsed before this start.
    if (!prot->StartAsLocalRouter(io, Setup(), rtr->GetRouterMap())) {
        _protManager->ReleaseProtocol(prot);
        return true;
    }
    _protManager->AddProtocolOnPort(prot, io);
    CFG_TRACE("Protocol - Zelnor Router started on TCP localhost server port\n");
    return true;
}

// Walks the port settings until GetPortSettings returns null. Each branch opens one kind of
// interface and leaves it in io; a port that cannot be opened is skipped with continue, so one bad
// entry does not stop the ones after it.
bool CConfigurationManager::ConfigureProtocols()
{
    for (int i = 0; TPortSettings* s = Config.GetPortSettings(i); ++i) {
        IPortIO* io = nullptr;
        const int iface = s->PortInterface;
        // A line one port has is no other's: two protocols would share one
        // UART's bytes.
        const bool line = (iface >= PORT_COM1 && iface <= PORT_COM10) || (iface >= PORT_VEBUS1 && iface <= PORT_VEBUS4);
        // The interface number alone identifies a line, so no address or id is passed. A port
        // opened earlier in this loop is found here, which means the first entry for a line wins.
        if (line && _portManager->GetPortInterface(s->PortInterface, nullptr, 0) != nullptr) {
            char name[32];
            if (!_portManager->GetInterfaceName(s->PortInterface, name, sizeof name))
                snprintf(name, sizeof name, "interface %d", iface);
            CFG_TRACE("WARNING: Port %d: %s is an earlier port's, skipped\n", i + 1, name);
            continue;
        }
        if (iface >= PORT_COM1 && iface <= PORT_COM10) {
            // The pool index counts from zero: PORT_COM1 gives 0.
            io = _portManager->AllocatePortIO(PORT_TYPE_SERIAL, iface - PORT_COM1);
            if (io == nullptr)
                continue;
            // Packs two settings into one number, stop bits above the low byte and data bits in
            // it: 1 stop bit and 8 data bits give 264, 2 and 7 give 519.
            const int bits = s->Stopbits * 256 + s->Databits;
            if (!static_cast<CSerialPort*>(io)->Init(s->PortInterface, s->BaudRate, bits, s->Parity, s->Rs422 != 0)) {
                CFG_TRACE("ERROR: Serial %d could not start\n", iface);
                _portManager->ReleasePort(io);
                continue;
            }
            CFG_TRACE("Interface - Serial %d initialised\n", iface);
        } else if (iface >= PORT_VEBUS1 && iface <= PORT_VEBUS4) {
            io = _portManager->AllocatePortIO(PORT_TYPE_VEBUS, iface - PORT_VEBUS1);
            if (io == nullptr)
                continue;
            // The line settings are fixed here; the baud rate, bits and parity in the port's entry
            // are not used for a Vebus line.
            if (!static_cast<CSerialPort*>(io)->Init(s->PortInterface, 38400, 8, 'N', false)) {
                CFG_TRACE("ERROR: Vebus %d could not start\n", iface - PORT_VEBUS1 + 1);
                _portManager->ReleasePort(io);
                continue;
            }
            CFG_TRACE("Interface - Vebus %d initialised\n", iface - PORT_VEBUS1 + 1);
        } else if (iface == PORT_TCP && s->IsServer) {
            io = _portManager->AllocatePortIO(PORT_TYPE_TCP_SERVER, s->SocketPortNumber);
            if (io == nullptr) {
                CFG_TRACE("ERROR: TCP server socket (port %d) could not start: %s\n", s->SocketPortNumber,
                          _portManager->WhyNoServerPort(s->SocketPortNumber));
                continue;
            }
            // The peer address is passed on only if one was configured; otherwise the socket gets
            // null.
            if (!static_cast<CServerSocket*>(io)->Init(s->SocketPortNumber,
                                                       s->AcceptFromSet ? s->AcceptFromAddress : nullptr)) {
                CFG_TRACE("ERROR: TCP server socket (port %d) could not start\n", s->SocketPortNumber);
                _portManager->ReleasePort(io);
                continue;
            }
            CFG_TRACE("Interface - TCP server socket (port %d) initialised\n", s->SocketPortNumber);
        } else if (iface == PORT_TCP) {
            io = _portManager->AllocatePortIO(PORT_TYPE_TCP_CLIENT, 0);
            if (io == nullptr)
                continue;
            if (!static_cast<CClientSocket*>(io)->Init(s->ClientIpAddress, s->SocketPortNumber)) {
                CFG_TRACE("ERROR: TCP client socket (port %d) could not start\n", s->SocketPortNumber);
                _portManager->ReleasePort(io);
                continue;
            }
            CFG_TRACE("Interface - TCP client socket (port %d) initialised\n", s->SocketPortNumber);
        } else if (iface == PORT_UDP) {
            io = _portManager->AllocatePortIO(PORT_TYPE_UDP, 0);
            if (io == nullptr)
                continue;
            // The one configured number is used for both port arguments.
            if (!static_cast<CUdpSocket*>(io)->Init(s->SocketPortNumber, s->SocketPortNumber)) {
                CFG_TRACE("ERROR: UDP socket (port %d) could not start\n", s->SocketPortNumber);
                _portManager->ReleasePort(io);
                continue;
            }
            CFG_TRACE("Interface - UDP socket (port %d) initialised\n", s->SocketPortNumber);
        } else {
            // An interface of no known kind is passed over without a trace.
            continue;
        }
        char name[32];
        if (!_portManager->GetInterfaceName(s->PortInterface, name, sizeof name))
            snprintf(name, sizeof name, "port %d", iface);
        StartPortProtocol(i, io, name);
    }
    return true;
}

// Puts the configured protocol on a port that is already open. The protocol is registered only
// after it has started, and each failure after the allocation releases it again.
void CConfigurationManager::StartPortProtocol(int index, IPortIO* io, const char* portName)
{
    TPortSettings* s = Config.GetPortSettings(index);
    CProtocol* prot = _protManager->AllocateProtocol(s->Protocol);
    if (prot == nullptr) {
        CFG_TRACE("WARNING: Failed to allocate protocol type %d\n", s->Protocol);
        return;
    }
    // A stream protocol on the UDP port (or the reverse) would be handed no
    // interface at all.
    const SProtocolKind* kind = _kinds.Find(s->Protocol);
    // A type missing from the table counts as a stream protocol, so it is refused on a port that
    // has no stream side.
    const bool datagram = kind != nullptr && kind->Datagram;
    if ((datagram && io->getDatagram() == nullptr) || (!datagram && io->getStream() == nullptr)) {
        CFG_TRACE("WARNING: Protocol type %d cannot run on %s, skipped\n", s->Protocol, portName);
        _protManager->ReleaseProtocol(prot);
        return;
    }
    if (!prot->StartOnPort(io, portName, s, Setup())) {
        _protManager->ReleaseProtocol(prot);
        return;
    }
    // Registers the pair, so that ConfigureDevices can get from a port to its protocol.
    _protManager->AddProtocolOnPort(prot, io);
}

// Loads maps for router devices, then attaches each device by the most specific setting it has:
// its interface first, then its protocol type, then the kinds that accept its device type.
bool CConfigurationManager::ConfigureDevices()
{
    for (int i = 0; TDeviceSettings* d = Config.GetDeviceSettings(i); ++i) {
        if (d->DeviceType == DEVTYPE_NONE)
            continue;
        if (d->DeviceType == DEVTYPE_ROUTER) {
            CFG_TRACE("Device - Found router device %x\n", d->DeviceVebus);
            // The id may already be known from ConfigureLocalRouter or an earlier entry, and a
            // second router under it would be a duplicate.
            if (_routerManager->FindRouterById(d->DeviceVebus) == nullptr) {
                CRouter* rtr = _routerManager->AllocateRouter();
                if (rtr == nullptr) {
                    CFG_TRACE("Could not allocate router device %x\n", d->DeviceVebus);
                    continue;
                }
                if (!_routerManager->ParseRouterMap(rtr, LiveDir(), d->DeviceVebus)) {
                    _routerManager->ReleaseRouter(rtr);
                    CFG_TRACE("Could not parse router mapping file %x\n", d->DeviceVebus);
                    // Also skips the attach step below: a router without a map is not offered to a
                    // protocol.
                    continue;
                }
                _routerManager->AddRouter(rtr);
            }
        } else {
            CFG_TRACE("Device - Found device %x\n", d->DeviceVebus);
        }

        if (d->DeviceInterface != PORT_NONE) {
            IPortIO* port = _portManager->GetPortInterface(d->DeviceInterface, d->DeviceIpAddress, d->DeviceInterfaceId);
            CProtocol* prot = port != nullptr ? _protManager->GetProtocolByInterface(port) : nullptr;
            if (prot != nullptr) {
                // Made only once a protocol has been found, so a device on an unused interface
                // adds no record.
                void* handle = DeviceRecord(d);
                if (!AttachDeviceToProtocol(d, prot, handle))
                    CFG_TRACE("Failed to AttachDeviceToProtocol %p\n", static_cast<void*>(prot));
            }
        } else if (d->DeviceProtocol != PROTOCOL_NONE) {
            // One record serves all protocols of the type; the loop below raises n until the
            // lookup returns null.
            void* handle = DeviceRecord(d);
            for (int n = 0; CProtocol* prot = _protManager->GetProtocolByType(n, d->DeviceProtocol); ++n)
                AttachDeviceToProtocol(d, prot, handle);
        } else {
            // A device naming neither goes to every kind that takes its type.
            for (unsigned k = 0; k < _kinds.Count(); ++k) {
                const SProtocolKind& kind = _kinds.Line(k);
                if (kind.Devices != d->DeviceType)
                    continue;
                // A kind without device files gets a null handle. The record is made once per
                // matching kind, outside the loop over its protocols.
                void* handle = kind.DeviceFiles ? DeviceRecord(d) : nullptr;
                for (int n = 0; CProtocol* prot = _protManager->GetProtocolByType(n, kind.Type); ++n)
                    AttachDeviceToProtocol(d, prot, handle);
            }
        }
    }
    return true;
}

void* CConfigurationManager::DeviceRecord(const SDeviceSettings* d)
{
    return _configProvider.AddDeviceConfig(d->DeviceVebus, d->DeviceType, d->DeviceCode, d->DeviceConfigFilename,
                                           d->DeviceOptions);
}

// Returns false for a protocol that cannot own devices, without offering it the device.
bool CConfigurationManager::AttachDeviceToProtocol(SDeviceSettings* pDevice, CProtocol* pProtocol, void* configHandle)
{
    if (pDevice == nullptr || pProtocol == nullptr || !pProtocol->CanOwnDevices())
        return false;
    const bool attached = pProtocol->AttachConfiguredDevice(pDevice, configHandle, Setup());
    // The device becomes valid only after the protocol has accepted it. When several protocols
    // attach the same device, this runs for each of them with the same address.
    if (attached && _deviceManager != nullptr)
        _deviceManager->SetDeviceValid(pDevice->DeviceVebus, pProtocol);
    return attached;
}

// Built afresh on each call from the current manager pointers. It carries a pointer to
// _configProvider, a member, so the result must not outlive this object.
SProtocolSetup CConfigurationManager::Setup() const
{
    return SProtocolSetup{_protManager, _routerManager, _dumbPanelManager, &_configProvider};
}

int CConfigurationManager::PoolCensus(SPoolFigures* pOut, int max)
{
    // The leading :: selects the free function; without it the name would find this method and
    // recurse without end.
    return ::PoolCensus(pOut, max);
}
