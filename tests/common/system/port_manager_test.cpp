// The port pool: lending by kind, lookups by identity, names, and whole
// configuration cycles over real sockets. The accept servers listen for the
// life of the process, so all tests share one manager; every test ends with
// the whole pool free again and no server port left registered.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "common/system/port_manager.h"
#include "tests/platform_linux/port_test_util.h"
#include "tests/support/harness.h"

using namespace port_test;
using sc_test::Eventually;
using sc_test::TcpClient;

namespace {

// The initialiser of the local static runs once, on the first call, so Init is called a single
// time per process and the accept servers start only once.
CPortManager& Manager()
{
    static CPortManager* pm = [] {
        CPortManager* m = new CPortManager();  // its threads outlive every test
        m->Init();
        return m;
    }();
    return *pm;
}

// There is no SetUp: each test relies on the TearDown before it having returned the whole pool.
class PortManagerTest : public ::testing::Test {
protected:
    CPortManager& pm = Manager();

    void TearDown() override
    {
        // Takes back everything still lent, so tests need not release their ports. The accept
        // servers must lose their registered ports but go on listening for the next test.
        pm.Shutdown();
        EXPECT_EQ(CPortManager::kPoolSize, pm.GetFreeCount());
        EXPECT_EQ(0, pm.GetActiveCount());
        for (int i = 0; i < CPortManager::kAcceptServers; ++i) {
            EXPECT_EQ(0, pm.GetAcceptServer(i)->RegisteredCount()) << "accept server " << i;
            EXPECT_TRUE(pm.GetAcceptServer(i)->IsListening()) << "accept server " << i;
        }
    }

    // Borrows a server port for a TCP number. The result is null when that number has no accept
    // server, when its accept server is full or when no server port is left, so tests check it
    // before use.
    CServerSocket* Server(int tcp)
    {
        return static_cast<CServerSocket*>(pm.AllocatePort(PORT_TYPE_TCP_SERVER, tcp));
    }
};

}  // namespace

TEST_F(PortManagerTest, InitBuildsThePoolAndTheAcceptServersListen)
{
    // The 14 are 2 serial, 1 Vebus, 1 UDP, 5 TCP client and 5 TCP server ports.
    EXPECT_EQ(14, pm.GetFreeCount());
    // The order matters, since other tests address the accept servers by index: 0 is 2500, 1 is
    // 3737, 2 is 3738, 3 is 3739 and 4 is 3740.
    const int numbers[] = {2500, 3737, 3738, 3739, 3740};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(numbers[i], pm.GetAcceptServer(i)->GetPortNumber());
        EXPECT_EQ(pm.GetAcceptServer(i), pm.GetSocketAcceptServer(numbers[i]));
        // Nothing configured: accepted and closed at once, without data.
        TcpClient c;
        ASSERT_TRUE(c.Connect("127.0.0.1", static_cast<uint16_t>(numbers[i]), 1000)) << numbers[i];
        EXPECT_TRUE(c.WaitClosed(2000)) << numbers[i];
        EXPECT_EQ("", c.Received());
    }
    EXPECT_EQ(nullptr, pm.GetSocketAcceptServer(4000));
    EXPECT_EQ(nullptr, pm.GetSocketAcceptServer(2005));
}

TEST_F(PortManagerTest, EachKindLendsExactlyItsShareOfThePool)
{
    struct Case {
        ePortInterfaceType type;
        int count;
    } cases[] = {
        {PORT_TYPE_SERIAL, 2},     {PORT_TYPE_VEBUS, 1},   {PORT_TYPE_UDP, 1},  {PORT_TYPE_TCP_CLIENT, 5},
        {PORT_TYPE_VIRTUAL, 0},    {PORT_TYPE_NONE, 0},
    };
    for (const Case& c : cases) {
        std::set<IPortIO*> got;
        for (int i = 0; i < c.count; ++i) {
            // These kinds have no accept server to match, so -1 is passed where a server port
            // needs its TCP number.
            IPortIO* p = pm.AllocatePortIO(c.type, -1);
            ASSERT_NE(nullptr, p) << c.type << " #" << i;
            EXPECT_EQ(c.type, p->GetInterfaceType());
            got.insert(p);
        }
        // The set shows that no port was lent twice.
        EXPECT_EQ(static_cast<size_t>(c.count), got.size());
        // For the two kinds with a count of 0 this is the first request, and it must already fail.
        EXPECT_EQ(nullptr, pm.AllocatePort(c.type, -1)) << "one more of kind " << c.type;
        EXPECT_EQ(c.count, pm.GetActiveCount());
        // Empties the active list, so the count in the next case covers its own kind only.
        pm.Shutdown();
    }

    // Server ports: one per accept server, then none is left.
    const int numbers[] = {2500, 3737, 3738, 3739, 3740};
    for (int n : numbers)
        EXPECT_NE(nullptr, Server(n)) << n;
    // The accept server on 2500 has just one port registered and could take more; the request
    // fails because all five server ports are lent.
    EXPECT_EQ(nullptr, Server(2500));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(1, pm.GetAcceptServer(i)->RegisteredCount());
}

TEST_F(PortManagerTest, AServerPortNeedsAnAcceptServerOnItsNumber)
{
    EXPECT_EQ(nullptr, Server(4000));
    // The refused request must not keep a port out of the pool.
    EXPECT_EQ(14, pm.GetFreeCount());

    CServerSocket* p = Server(3737);
    ASSERT_NE(nullptr, p);
    // AllocatePort has already registered the port with its accept server, before Init opens it.
    EXPECT_TRUE(pm.GetAcceptServer(1)->IsRegistered(p));
    ASSERT_TRUE(p->Init(3737));
    TcpClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", 3737, 1000));
    // The connection reaches the port some time after the client's connect returns, so the state
    // is polled for up to two seconds.
    ASSERT_TRUE(Eventually([&] { return p->IsConnected(); }, 2000));
    EXPECT_TRUE(p->HasNewConnection());
}

// A fifth port on one TCP number was lent out but could never receive a
// connection; now it goes straight back with an error line.
TEST_F(PortManagerTest, AFifthServerPortOnOneNumberIsReleased)
{
    // An accept server holds four ports. The fifth request is refused although one server port is
    // still free, and that port must not stay active.
    for (int i = 0; i < 4; ++i)
        ASSERT_NE(nullptr, Server(2500)) << i;
    EXPECT_EQ(nullptr, Server(2500));
    EXPECT_EQ(4, pm.GetActiveCount());
    EXPECT_EQ(4, pm.GetAcceptServer(0)->RegisteredCount());

    // Only one server port is left, the one that was turned away on 2500, so this shows that it
    // still works on another number.
    CServerSocket* fifth = Server(3740);
    ASSERT_NE(nullptr, fifth);
    ASSERT_TRUE(fifth->Init(3740));
    TcpClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", 3740, 1000));
    EXPECT_TRUE(Eventually([&] { return fifth->IsConnected(); }, 2000));
}

TEST_F(PortManagerTest, ReleasePortUnregistersAndJoinsTheBackOfTheFreeList)
{
    CServerSocket* p = Server(3738);
    ASSERT_NE(nullptr, p);
    ASSERT_TRUE(p->Init(3738));
    pm.ReleasePort(p);
    EXPECT_EQ(0, pm.GetAcceptServer(2)->RegisteredCount());
    EXPECT_EQ(14, pm.GetFreeCount());
    TcpClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", 3738, 1000));
    // With its only port unregistered, the accept server has nobody to give the connection to and
    // closes it.
    EXPECT_TRUE(c.WaitClosed(2000));
    p->Shutdown();

    // Returned ports are handed out last: the four others come first.
    std::set<CServerSocket*> seen;
    for (int i = 0; i < 4; ++i) {
        CServerSocket* q = Server(2500);
        ASSERT_NE(nullptr, q);
        // The free list works as a queue, so the four server ports that were not used come out
        // before the one just released.
        EXPECT_NE(p, q);
        seen.insert(q);
    }
    // It has to be another number, because 2500 already holds its four ports.
    EXPECT_EQ(p, Server(3739));

    // Releasing a port that is not lent changes nothing.
    pm.ReleasePort(p);
    // Five ports were lent, leaving 9 free. The first release makes it 10; the repeated one and
    // the null one leave it there.
    EXPECT_EQ(10, pm.GetFreeCount());
    pm.ReleasePort(p);
    EXPECT_EQ(10, pm.GetFreeCount());
    pm.ReleasePort(nullptr);
    EXPECT_EQ(10, pm.GetFreeCount());
}

TEST_F(PortManagerTest, GetPortInterfaceFindsTheActivePortForAnIdentity)
{
    unsigned char ip[4];
    // Allocated before the server port on purpose of order: a lookup for 3737 without an address
    // returns the first active match, which has to be this client.
    CClientSocket* other = static_cast<CClientSocket*>(pm.AllocatePort(PORT_TYPE_TCP_CLIENT, -1));
    ASSERT_NE(nullptr, other);
    ASSERT_TRUE(other->Init(Ip(ip, 10, 0, 0, 9), 3737));
    CServerSocket* server = Server(3737);
    ASSERT_NE(nullptr, server);
    ASSERT_TRUE(server->Init(3737));
    CClientSocket* router = static_cast<CClientSocket*>(pm.AllocatePort(PORT_TYPE_TCP_CLIENT, -1));
    ASSERT_NE(nullptr, router);
    ASSERT_TRUE(router->Init(Ip(ip, 10, 0, 0, 5), 2003));
    IPortIO* udp = pm.AllocatePortIO(PORT_TYPE_UDP, -1);
    ASSERT_NE(nullptr, udp);
    ASSERT_TRUE(static_cast<CUdpSocket*>(udp)->Init(4650, 4650));
    // Neither this port nor the Vebus one is opened; the lookup has to find them by kind and slot
    // alone.
    IPortIO* com = pm.AllocatePortIO(PORT_TYPE_SERIAL, -1);
    IPortIO* vebus = pm.AllocatePortIO(PORT_TYPE_VEBUS, -1);

    // An address of all zeros matches any peer, just as a null pointer does.
    unsigned char any[4] = {0, 0, 0, 0};
    unsigned char ten5[4] = {10, 0, 0, 5};
    unsigned char ten9[4] = {10, 0, 0, 9};
    struct Case {
        const char* name;
        ePortInterface identity;
        unsigned char* ip;
        int id;
        IPortIO* want;
    } cases[] = {
        {"TCP 3737, any address: the first active, a client", PORT_TCP, any, 3737, other},
        {"TCP 3737, null address", PORT_TCP, nullptr, 3737, other},
        {"TCP 3737 at 10.0.0.9: that client", PORT_TCP, ten9, 3737, other},
        {"TCP 3737 at 10.0.0.5: skips the client, takes the server", PORT_TCP, ten5, 3737, server},
        {"TCP 2003 at 10.0.0.5: the router link", PORT_TCP, ten5, 2003, router},
        {"TCP 2003 at 10.0.0.9: none", PORT_TCP, ten9, 2003, nullptr},
        {"TCP 4000: none", PORT_TCP, any, 4000, nullptr},
        {"UDP 4650", PORT_UDP, nullptr, 4650, udp},
        {"UDP 4651: none", PORT_UDP, nullptr, 4651, nullptr},
        {"COM1: the unopened serial slot (id 0)", PORT_COM1, nullptr, -1, com},
        {"COM2: none", PORT_COM2, nullptr, -1, nullptr},
        {"VEBUS1", PORT_VEBUS1, nullptr, -1, vebus},
        {"VIRTUAL1: never", PORT_VIRTUAL1, nullptr, 0, nullptr},
        {"NONE", PORT_NONE, nullptr, 0, nullptr},
        {"COM_MAX", PORT_COM_MAX, nullptr, 0, nullptr},
        {"MAX", PORT_MAX, nullptr, 0, nullptr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, pm.GetPortInterface(c.identity, c.ip, c.id)) << c.name;
}

TEST_F(PortManagerTest, InterfaceNames)
{
    struct Case {
        ePortInterface identity;
        const char* name;
        bool known;
    } cases[] = {
        {PORT_COM1, "COM1", true},        {PORT_COM10, "COM10", true},       {PORT_VEBUS1, "VEBUS1", true},
        {PORT_VEBUS2, "VEBUS2", true},    {PORT_VEBUS4, "VEBUS4", true},     {PORT_VIRTUAL1, "VIRTUAL1", true},
        {PORT_TCP, "TCP", true},          {PORT_UDP, "UDP", true},           {PORT_NONE, "Unknown", false},
        {PORT_COM_MAX, "Unknown", false}, {PORT_VEBUS_MAX, "Unknown", false}, {PORT_VIRTUAL_MAX, "Unknown", false},
        {PORT_MAX, "Unknown", false},
    };
    for (const Case& c : cases) {
        // Filled beforehand to show that the name is written even when the call returns false.
        char name[128] = "junk";
        EXPECT_EQ(c.known, pm.GetInterfaceName(c.identity, name, sizeof name)) << c.name;
        EXPECT_STREQ(c.name, name);
    }
    char small[4];
    EXPECT_FALSE(pm.GetInterfaceName(PORT_NONE, small, sizeof small));
    // A size of 4 leaves room for three characters and the terminator.
    EXPECT_STREQ("Unk", small);
    // A numbered name never runs past the buffer either.
    char guarded[8];
    memset(guarded, '#', sizeof guarded);
    // The call is told 4 although the array has 8, so the byte at index 4 must keep its mark. A
    // cut name still counts as known and returns true.
    EXPECT_TRUE(pm.GetInterfaceName(PORT_VIRTUAL1, guarded, 4));
    EXPECT_STREQ("VIR", guarded);
    EXPECT_EQ('#', guarded[4]);
}

// Three whole configurations: every kind lent, opened and used, then shut
// down; each time the pool is full again and the same numbers bind again.
TEST_F(PortManagerTest, ReconfigurationReturnsEveryPortAndTheSameNumbersServeAgain)
{
    // Plays the far end of the client link. It stays open across the cycles, so each new link can
    // connect to the same number.
    Listener remote;
    ASSERT_TRUE(remote.Listen(4660));
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        CServerSocket* zelnor = Server(2500);
        CServerSocket* extra = Server(3739);
        ASSERT_NE(nullptr, zelnor);
        ASSERT_NE(nullptr, extra);
        ASSERT_TRUE(zelnor->Init(2500));
        ASSERT_TRUE(extra->Init(3739));
        CClientSocket* link = static_cast<CClientSocket*>(pm.AllocatePort(PORT_TYPE_TCP_CLIENT, -1));
        ASSERT_NE(nullptr, link);
        unsigned char ip[4];
        ASSERT_TRUE(link->Init(Ip(ip, 127, 0, 0, 1), 4660));
        CUdpSocket* udp = static_cast<CUdpSocket*>(pm.AllocatePortIO(PORT_TYPE_UDP, -1));
        ASSERT_NE(nullptr, udp);
        ASSERT_TRUE(udp->Init(4661, 4662));
        EXPECT_NE(nullptr, pm.AllocatePortIO(PORT_TYPE_SERIAL, -1));
        // Two server ports, one client, one UDP and one serial port are lent: 14 - 5 = 9.
        EXPECT_EQ(9, pm.GetFreeCount());

        // One client per port number, so the same-address rule never mixes them.
        TcpClient a, b;
        ASSERT_TRUE(a.Connect("127.0.0.1", 2500, 1000));
        ASSERT_TRUE(b.Connect("127.0.0.1", 3739, 1000));
        ASSERT_TRUE(Eventually([&] { return zelnor->IsConnected() && extra->IsConnected(); }, 2000));
        // Accept returns a plain descriptor that the test owns and has to close itself.
        int linkConn = remote.Accept(3000);
        ASSERT_GE(linkConn, 0);
        ASSERT_TRUE(Eventually([&] { return link->IsConnected(); }, 2000));

        pm.Shutdown();
        EXPECT_EQ(14, pm.GetFreeCount());
        EXPECT_EQ(0, pm.GetActiveCount());
        // The closing is checked from the far ends, which shows that Shutdown really closed the
        // connections and did not just return the ports to the list.
        EXPECT_TRUE(a.WaitClosed(2000));
        EXPECT_TRUE(b.WaitClosed(2000));
        EXPECT_TRUE(RawWaitClosed(linkConn, 2000));
        close(linkConn);
        EXPECT_EQ(0, pm.GetAcceptServer(0)->RegisteredCount());
        EXPECT_EQ(0, pm.GetAcceptServer(3)->RegisteredCount());
        // The port object belongs to the pool and stays valid after Shutdown; only its number is
        // reset to -1.
        EXPECT_EQ(-1, zelnor->GetInterfaceId());

        // Between configurations a connection waits for the next one, and
        // is closed once that has no port for it.
        TcpClient late;
        ASSERT_TRUE(late.Connect("127.0.0.1", 2500, 1000));
        // Staying open for 300 ms shows that the connection is being held. ServeConnections then
        // ends the wait, and as no port was allocated for 2500 the connection is closed.
        EXPECT_FALSE(late.WaitClosed(300));
        pm.ServeConnections();
        EXPECT_TRUE(late.WaitClosed(2000));
    }
}

// A program the card starts (the reboot restarts in place) must inherit none
// of the port sockets.
TEST_F(PortManagerTest, EverySocketThePortsOpenIsCloseOnExec)
{
    Listener remote;
    ASSERT_TRUE(remote.Listen(4670));
    CServerSocket* server = Server(3737);
    ASSERT_NE(nullptr, server);
    ASSERT_TRUE(server->Init(3737));
    CClientSocket* link = static_cast<CClientSocket*>(pm.AllocatePort(PORT_TYPE_TCP_CLIENT, -1));
    unsigned char ip[4];
    ASSERT_TRUE(link->Init(Ip(ip, 127, 0, 0, 1), 4670));
    CUdpSocket* udp = static_cast<CUdpSocket*>(pm.AllocatePortIO(PORT_TYPE_UDP, -1));
    ASSERT_TRUE(udp->Init(4671, 4671));
    TcpClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", 3737, 1000));
    // Both connections have to be up before the descriptors are read, or the accepted socket and
    // the link's would be missing from the scan.
    ASSERT_TRUE(Eventually([&] { return server->IsConnected(); }, 2000));
    int conn = remote.Accept(3000);
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(Eventually([&] { return link->IsConnected(); }, 2000));

    // Counted so that a scan that finds no sockets cannot pass unnoticed.
    int sockets = 0;
    // Lists every descriptor this process has open, so the sockets of the test's own helpers are
    // checked along with those of the ports.
    DIR* d = opendir("/proc/self/fd");
    ASSERT_NE(nullptr, d);
    while (dirent* e = readdir(d)) {
        int fd = atoi(e->d_name);
        struct stat st;
        // Skips the dot entries, the descriptor of this directory scan and everything that is not
        // a socket. The dot test comes first because atoi would turn "." and ".." into descriptor
        // 0.
        if (e->d_name[0] == '.' || fd == dirfd(d) || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        ++sockets;
        EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC) << "socket descriptor " << fd;
    }
    closedir(d);
    // Five listeners, the two ends of two connections, the link's, the UDP one.
    EXPECT_GE(sockets, 5 + 2 + 2 + 1);
    close(conn);
}
