// Messages from a device into the Zirodo-Zire server in every state. The
// first input byte picks the state the device is brought to (offline,
// querying, downloading, online) with a valid exchange; the rest is a run of
// messages, each a length byte and that many bytes, with polls and time-out
// checks in between.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/base/sc_assert.h"
#include "common/system/config_provider.h"
#include "common/zire/raziv_protocol.h"
#include "tests/common/zire/zire_fixtures.h"

namespace {

unsigned char kDev[4] = {127, 0, 0, 2};

void Deliver(CRazivProtocol* s, const char* msg, int len)
{
    std::vector<unsigned char> d(msg, msg + len);
    s->ProcessData(kDev, d.data(), len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static zire_test::FakeDatagramPort* port = new zire_test::FakeDatagramPort();
    static CConfigProvider* provider = [] {
        CConfigProvider* p = new CConfigProvider();
        char dir[] = "/tmp/zire_server_fuzz_XXXXXX";
        if (mkdtemp(dir) == nullptr)
            abort();
        const std::string file = std::string(dir) + "/zz.bin";
        FILE* f = fopen(file.c_str(), "wb");
        for (int i = 0; f != nullptr && i < 1200; ++i)
            fputc(i & 0xFF, f);
        if (f != nullptr)
            fclose(f);
        p->Init();
        p->SetWorkingDirectory(dir);
        return p;
    }();
    static void* handle = provider->AddDeviceConfig(0x21, DEVTYPE_PANEL, 1, "zz.bin", "");
    static CRazivProtocol* server = [] {
        CRazivProtocol* s = new CRazivProtocol();
        s->InitResources();
        return s;
    }();
    if (size < 1)
        return 0;
    CPlatformServices::SetCardMaster(true);
    server->Init(port, nullptr, provider);
    server->AddDevice(0x21, handle, kDev);
    const int state = data[0] % 4;
    if (state >= 1) {
        server->SendOffPoll();
        Deliver(server, "y\0\0", 3);
    }
    if (state >= 2)
        Deliver(server, "R\0\3\x37\0\1", 6);
    for (int i = 0; state >= 3 && i < 3; ++i)
        Deliver(server, "y\0\0", 3);
    size_t at = 1;
    while (at < size) {
        const size_t len = data[at++];
        const size_t n = len < size - at ? len : size - at;
        std::vector<unsigned char> m(data + at, data + at + n);
        at += n;
        server->ProcessData(kDev, m.empty() ? nullptr : m.data(), static_cast<int>(m.size()));
        if (len % 13 == 0) {
            server->SendOnPoll();
            server->SendOffPoll();
            server->CheckDeviceTimeouts();
        }
    }
    server->Reset();
    server->RemoveAllClients();  // asserts every channel and item came back
    FATAL_ASSERT(server->GetBlockManager()->BlocksInUse() == 0);
    port->Take();
    return 0;
}
