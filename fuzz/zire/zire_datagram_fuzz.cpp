// Datagrams from a known peer into the Zirodo-Zire data layer, with the
// card queueing messages and handling resend time-outs in between. Each
// input is a run of chunks: a length byte, then that many datagram bytes
// (cut at the input's end); the length byte also picks card-side actions.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "common/base/sc_assert.h"
#include "common/zire/data_layer.h"
#include "tests/common/zire/zire_fixtures.h"

namespace {

class SinkLayer : public CDataLayer {
public:
    bool Receive(unsigned char*, unsigned char* data, int length) override
    {
        // Touch every delivered byte so an overread shows.
        unsigned sum = 0;
        for (int i = 0; i < length; ++i)
            sum += data[i];
        delivered += sum & 1;
        return true;
    }
    unsigned delivered = 0;
};

unsigned char kPeer[4] = {127, 0, 0, 2};
unsigned char kMsg[3] = {'O', 0, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static zire_test::FakeDatagramPort* port = new zire_test::FakeDatagramPort();
    static SinkLayer* layer = [] {
        SinkLayer* l = new SinkLayer();
        l->Init(port);
        return l;
    }();
    layer->AddClient(kPeer);
    size_t at = 0;
    while (at < size) {
        const size_t len = data[at++];
        const size_t n = len < size - at ? len : size - at;
        // An exact-size copy: reading past the datagram is caught.
        std::vector<unsigned char> d(data + at, data + at + n);
        at += n;
        if (len % 5 == 0)
            layer->Send(true, kPeer, kMsg, sizeof kMsg, nullptr);
        if (len % 7 == 0) {
            unsigned char* buf = nullptr;
            void* blk = layer->AllocateDataBlock(&buf, 4);
            memcpy(buf, "QQQQ", 4);
            layer->Send(true, kPeer, buf, 4, blk);
            layer->DeallocateDataBlock(blk);
        }
        if (len % 11 == 0)
            layer->HandleDeviceTimeout();
        layer->HandleDatagram(kPeer, d.empty() ? nullptr : d.data(), static_cast<int>(d.size()));
    }
    layer->RemoveAllClients();  // asserts every channel and item came back
    FATAL_ASSERT(layer->GetBlockManager()->BlocksInUse() == 0);
    port->Take();
    return 0;
}
