/*
 * Hands out ports by type from one shared pool and ties TCP server ports to the accept servers
 * that listen for them. AllocatePortIO moves a port from the pool to _activePorts and registers a
 * TCP server port with the accept server of its number. Giving a port back undoes this: it leaves
 * the accept server, then the active list, and then returns to the pool. Shutdown does so for
 * every active port after holding the accept servers, and ServeConnections releases those again.
 */
#include "common/system/port_manager.h"

#include <stdio.h>
#include <string.h>

#include "common/base/sc_assert.h"

// Entry i belongs to _acceptServer[i]; Init and ListeningAcceptServer both rely on this pairing.
const int CPortManager::kAcceptPortNumbers[CPortManager::kAcceptServers] = {2500, 3737, 3738, 3739, 3740};

bool CPortManager::Init()
{
    // Runs once per object; a second call asserts.
    FATAL_ASSERT(!_initd);
    IPortIO::debug_init();
    _activePorts.Reset();
    for (auto& p : _socketServer)
        _ports.Put(&p);
    // Serial and Vebus ports are told their type here, because AllocatePortIO picks from the
    // shared pool by type alone.
    for (auto& p : _serial) {
        p.SetInterfaceType(PORT_TYPE_SERIAL);
        _ports.Put(&p);
    }
    for (auto& p : _vebus) {
        p.SetInterfaceType(PORT_TYPE_VEBUS);
        _ports.Put(&p);
    }
    for (auto& p : _udpSocket)
        _ports.Put(&p);
    for (auto& p : _socketClient)
        _ports.Put(&p);
    // One pass over the pool reaches the ports of every array put in above.
    for (unsigned i = 0; i < _ports.Size(); ++i)
        _ports.At(i)->InitResources();

    for (auto& a : _acceptServer)
        a.InitResources();
    // One that cannot listen now (its number taken by another program) is
    // tried again when a configuration asks for it.
    for (int i = 0; i < kAcceptServers; ++i)
        if (_acceptServer[i].SetServerPort(kAcceptPortNumbers[i]))
            _acceptServer[i].Start();
    _initd = true;
    return true;
}

CAcceptServer* CPortManager::GetSocketAcceptServer(int port)
{
    for (auto& a : _acceptServer) {
        if (a.GetPortNumber() == port)
            return &a;
    }
    return nullptr;
}

// Returns the server already on this number, or else tries again to listen with the one paired to
// it. For 3738 that is _acceptServer[2], and only while it has no number (-1). If listening fails
// again the result is null, and a later call makes a new attempt.
CAcceptServer* CPortManager::ListeningAcceptServer(int port)
{
    if (CAcceptServer* a = GetSocketAcceptServer(port))
        return a;
    for (int i = 0; i < kAcceptServers; ++i) {
        if (kAcceptPortNumbers[i] != port || _acceptServer[i].GetPortNumber() != -1)
            continue;
        if (!_acceptServer[i].SetServerPort(port))
            return nullptr;
        _acceptServer[i].Start();
        return &_acceptServer[i];
    }
    return nullptr;
}

// Explains a failed allocation by ruling out causes in turn: a number not in the table, then no
// server listening on it, and what remains is a lack of ports or slots. It only looks at the
// present state and does not try to listen.
const char* CPortManager::WhyNoServerPort(int port)
{
    bool served = false;
    for (int n : kAcceptPortNumbers)
        served = served || n == port;
    // The numbers in this text are written out by hand and must be kept in step with
    // kAcceptPortNumbers.
    if (!served)
        return "the card serves TCP only on 2500 and 3737-3740";
    if (GetSocketAcceptServer(port) == nullptr)
        return "the card could not listen on it (used by another program?)";
    return "no TCP server port or connection slot of the card is left for it";
}

IPortIO* CPortManager::AllocatePortIO(ePortInterfaceType type, int id)
{
    CAcceptServer* server = nullptr;
    // The server is found before a port is taken, so a number that cannot be served leaves the
    // pool untouched. For the other types id plays no part here: the first free port of the type
    // is lent.
    if (type == PORT_TYPE_TCP_SERVER) {
        server = ListeningAcceptServer(id);
        if (server == nullptr)
            return nullptr;
    }
    IPortIO* port = _ports.TakeIf([type](IPortIO& p) { return p.GetInterfaceType() == type; });
    if (port == nullptr)
        return nullptr;
    _activePorts.InsertLast(port);

    if (server != nullptr) {
        CServerSocket* srv = static_cast<CServerSocket*>(port);
        // A fifth port on one TCP number would never see a connection.
        if (PoolTakeFails() || !server->RegisterServerSocket(srv)) {
            // Nothing is registered at this point: PoolTakeFails is tested first and skips the
            // registration when true. Only the active list and the pool need undoing.
            _slotUse.Missed();
            printf("PortManager: TCP port %d has no free connection slot, server port released\n", id);
            _activePorts.Remove(port);
            _ports.Give(port);
            return nullptr;
        }
        _slotUse.Took();
    }
    return port;
}

IStreamPortIO* CPortManager::AllocatePort(ePortInterfaceType type, int id)
{
    IPortIO* port = AllocatePortIO(type, id);
    if (port == nullptr)
        return nullptr;
    IStreamPortIO* stream = port->getStream();
    return stream != nullptr ? stream : reinterpret_cast<IStreamPortIO*>(port);
}

void CPortManager::RemoveFromAcceptServer(IPortIO* port)
{
    if (port->GetInterfaceType() != PORT_TYPE_TCP_SERVER)
        return;
    CServerSocket* srv = static_cast<CServerSocket*>(port);
    CAcceptServer* server = GetSocketAcceptServer(port->GetInterfaceId());
    // The slot count goes down only when a server really held this port, which keeps it matched to
    // the Took in AllocatePortIO.
    if (server != nullptr && server->RemoveServerSocket(srv)) {
        _slotUse.Gave();
        return;
    }
    // A port released before its Init has no number yet: find it by sink.
    for (auto& a : _acceptServer) {
        if (a.RemoveServerSocket(srv))
            _slotUse.Gave();
    }
}

void CPortManager::ReleasePort(IPortIO* port)
{
    // A port that is not lent, or is released a second time, changes nothing. Unlike Shutdown
    // below, this does not call the port's own Shutdown.
    if (port == nullptr || !_activePorts.IsMemberOf(port))
        return;
    RemoveFromAcceptServer(port);
    _activePorts.Remove(port);
    _ports.Give(port);
}

void CPortManager::Shutdown()
{
    // The servers are held before their ports are taken away. Those without a number are skipped,
    // here and in ServeConnections.
    for (auto& a : _acceptServer)
        if (a.GetPortNumber() != -1)
            a.Hold();
    while (_activePorts.HasItems()) {
        IPortIO* port = static_cast<IPortIO*>(_activePorts.GetFirst());
        // Before the port's own shutdown, which forgets its TCP number.
        RemoveFromAcceptServer(port);
        port->Shutdown();
        _activePorts.Remove(port);
        _ports.Give(port);
    }
}

void CPortManager::ServeConnections()
{
    for (auto& a : _acceptServer)
        if (a.GetPortNumber() != -1)
            a.Release();
}

// Turns the request into a type and an id, then returns the first match among the active ports in
// the order they were lent. Ids count from 0, so the third COM port is looked up as id 2. A port
// that is configured but not lent is not found.
IPortIO* CPortManager::GetPortInterface(ePortInterface portInterface, unsigned char* pIp, int portId)
{
    ePortInterfaceType wantType;
    int wantId;
    if (portInterface >= PORT_COM1 && portInterface <= PORT_COM10) {
        wantType = PORT_TYPE_SERIAL;
        wantId = portInterface - PORT_COM1;
    } else if (portInterface >= PORT_VEBUS1 && portInterface <= PORT_VEBUS4) {
        wantType = PORT_TYPE_VEBUS;
        wantId = portInterface - PORT_VEBUS1;
    } else if (portInterface == PORT_VIRTUAL1) {
        wantType = PORT_TYPE_VIRTUAL;
        wantId = 0;
    } else if (portInterface == PORT_TCP) {
        wantType = PORT_TYPE_TCP_SERVER;
        wantId = portId;
    } else if (portInterface == PORT_UDP) {
        wantType = PORT_TYPE_UDP;
        wantId = portId;
    } else {
        return nullptr;
    }

    for (CLinkItem* item = _activePorts.GetFirst(); item != nullptr; item = _activePorts.GetNext(item, false)) {
        IPortIO* port = static_cast<IPortIO*>(item);
        const ePortInterfaceType type = port->GetInterfaceType();
        // A TCP request also accepts client ports with that id.
        const bool kindMatches =
            type == wantType || (wantType == PORT_TYPE_TCP_SERVER && type == PORT_TYPE_TCP_CLIENT);
        if (!kindMatches || port->GetInterfaceId() != wantId)
            continue;
        // The address narrows the search for clients only; a server port matches on its number
        // alone. A null pIp or a first byte of 0 means any address, otherwise pIp must point to 4
        // bytes.
        if (portInterface == PORT_TCP && type == PORT_TYPE_TCP_CLIENT && pIp != nullptr && pIp[0] != 0) {
            unsigned char addr[4];
            if (!port->GetInterfaceAddr(addr) || memcmp(addr, pIp, 4) != 0)
                continue;
        }
        return port;
    }
    return nullptr;
}

// Numbers the names from 1, while the ids in GetPortInterface start at 0. An unknown interface
// still writes "Unknown" but returns false; with a null buffer or no room nothing is written. A
// name too long for the buffer is cut and the result stays true.
bool CPortManager::GetInterfaceName(ePortInterface portInterface, char* pName, int max_len)
{
    if (pName == nullptr || max_len < 1)
        return false;
    const char* word = nullptr;
    bool known = true;
    if (portInterface >= PORT_COM1 && portInterface <= PORT_COM10) {
        snprintf(pName, static_cast<size_t>(max_len), "COM%d", portInterface - PORT_COM1 + 1);
        return true;
    }
    if (portInterface >= PORT_VEBUS1 && portInterface <= PORT_VEBUS4) {
        snprintf(pName, static_cast<size_t>(max_len), "VEBUS%d", portInterface - PORT_VEBUS1 + 1);
        return true;
    }
    if (portInterface == PORT_VIRTUAL1) {
        snprintf(pName, static_cast<size_t>(max_len), "VIRTUAL%d", 1);
        return true;
    }
    if (portInterface == PORT_TCP) {
        word = "TCP";
    } else if (portInterface == PORT_UDP) {
        word = "UDP";
    } else {
        word = "Unknown";
        known = false;
    }
    strncpy(pName, word, static_cast<size_t>(max_len));
    // strncpy leaves no terminator when the word fills the buffer: with max_len 4, "Unknown"
    // becomes "Unk".
    pName[max_len - 1] = '\0';
    return known;
}
