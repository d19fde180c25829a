// The pool of port objects, built once at start-up and lent out by kind to
// each configuration, plus the five accept servers the TCP server ports
// listen on.
//
// Owned by: sc_main (one static instance); nothing is allocated after Init.
// Threads:  the main thread only, at start-up and while a reconfiguration
//           shuts down and rebuilds (the protocols are stopped then). No lock.
#pragma once

#include "common/base/fixed_pool.h"
#include "common/base/immortal.h"
#include "common/base/linked_list.h"
#include "platform_linux/accept_server.h"
#include "platform_linux/client_socket.h"
#include "platform_linux/port_io.h"
#include "platform_linux/serial_port.h"
#include "platform_linux/server_socket.h"
#include "platform_linux/udp_socket.h"

class CPortManager {
public:
    static constexpr int kAcceptServers = 5;
    static constexpr int kServerPorts = 5;
    static constexpr int kSerialPorts = 2;
    static constexpr int kVebusPorts = 1;
    static constexpr int kUdpPorts = 1;
    static constexpr int kClientPorts = 5;
    static constexpr int kPoolSize = kServerPorts + kSerialPorts + kVebusPorts + kUdpPorts + kClientPorts;
    // TCP port numbers of accept servers 0 to 4.
    static const int kAcceptPortNumbers[kAcceptServers];

    CPortManager() = default;

    // Builds the pool and starts the accept servers; once.
    bool Init();
    // A free port of that kind, moved to the active list; null if none. For
    // PORT_TYPE_TCP_SERVER `id` is the TCP port number, and a port that its
    // accept server has no room for is released again with an error line.
    // The UDP port is no stream: its result is only a handle, to be turned
    // back with reinterpret_cast<IPortIO*>; AllocatePortIO gives it typed.
    IStreamPortIO* AllocatePort(ePortInterfaceType type, int id);
    IPortIO* AllocatePortIO(ePortInterfaceType type, int id);
    // Back to the free list, not shut down.
    void ReleasePort(IPortIO* port);
    // Shuts down every active port and returns it. Connections accepted
    // from then on wait for ServeConnections (see CAcceptServer::Hold).
    void Shutdown();
    // The new configuration's ports are ready: held connections go to them.
    void ServeConnections();
    IPortIO* GetPortInterface(ePortInterface portInterface, unsigned char* pIp, int portId);
    // Names are at most 9 characters; a shorter buffer gets them cut, never
    // overrun.
    bool GetInterfaceName(ePortInterface portInterface, char* pName, int max_len);
    CAcceptServer* GetSocketAcceptServer(int port);
    // Why AllocatePortIO gave no TCP server port for that number (a text for
    // the configuration's error line).
    const char* WhyNoServerPort(int port);

    int GetFreeCount() const { return static_cast<int>(_ports.FreeCount()); }
    int GetActiveCount() const { return _activePorts.GetCount(); }
    CAcceptServer* GetAcceptServer(int index)
    {
        return index >= 0 && index < kAcceptServers ? &_acceptServer[index] : nullptr;
    }

private:
    CPortManager(const CPortManager&) = delete;
    // The accept server of that number, listening: one that could not bind
    // before tries again now. Null when the number has none or it still fails.
    CAcceptServer* ListeningAcceptServer(int port);
    CPortManager& operator=(const CPortManager&) = delete;

    void RemoveFromAcceptServer(IPortIO* port);

    bool _initd = false;
    // The connection slots of the accept servers (each holds
    // CAcceptServer::kMaxSinks server ports), lent with a TCP server port.
    static constexpr int kAcceptSlots = kAcceptServers * CAcceptServer::kMaxSinks;
    CPoolCount _slotUse{"accept slots", kAcceptSlots, CENSUS_ACCEPT_SLOTS};
    // The pool outlives static destruction: its threads never end.
    CImmortalArray<CAcceptServer, kAcceptServers> _acceptServerStore;
    CImmortalArray<CServerSocket, kServerPorts> _socketServerStore;
    CImmortalArray<CSerialPort, kSerialPorts> _serialStore;
    CImmortalArray<CSerialPort, kVebusPorts> _vebusStore;
    CImmortalArray<CUdpSocket, kUdpPorts> _udpSocketStore;
    CImmortalArray<CClientSocket, kClientPorts> _socketClientStore;
    CImmortal<CFixedPool<IPortIO*, kPoolSize>> _portsStore{"ports", CENSUS_PORTS, POOL_FAULT_HOOK};
    CImmortal<CLinkedList> _activePortsStore;

    CAcceptServer (&_acceptServer)[kAcceptServers] = _acceptServerStore.Get();
    CServerSocket (&_socketServer)[kServerPorts] = _socketServerStore.Get();
    CSerialPort (&_serial)[kSerialPorts] = _serialStore.Get();
    CSerialPort (&_vebus)[kVebusPorts] = _vebusStore.Get();
    CUdpSocket (&_udpSocket)[kUdpPorts] = _udpSocketStore.Get();
    CClientSocket (&_socketClient)[kClientPorts] = _socketClientStore.Get();
    CFixedPool<IPortIO*, kPoolSize>& _ports = _portsStore.Get();  // in Init's order, lent by type
    CLinkedList& _activePorts = _activePortsStore.Get();
};
