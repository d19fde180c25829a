// A consumer's byte stream through S101 framing into the provider, on a card
// that takes every request; the same bytes read as one Glow message too.
// Whatever arrives, nothing reads past its input or outgrows its buffers.
#include <stddef.h>
#include <stdint.h>

#include "ember/provider.h"

namespace {

struct SCard : ember::ICard {
    bool Take(unsigned, unsigned, unsigned, uint32_t) override { return true; }
    bool Lock(unsigned, bool, uint32_t) override { return true; }
    bool Rename(char, unsigned, const char*, uint32_t) override { return true; }
    bool FireSalvo(unsigned, uint32_t) override { return true; }
};

struct SOut : ember::IConsumerOutput {
    size_t Bytes = 0;
    void SendToConsumer(unsigned, const uint8_t*, size_t len) override { Bytes += len; }
};

struct SSink : ember::IS101Sink {
    ember::CEmberProvider* Provider = nullptr;
    uint64_t Now = 0;
    void OnS101Message(const uint8_t* glow, size_t len) override { Provider->OnMessage(0, glow, len, Now); }
    void OnS101KeepAliveRequest() override {}
};

SCard g_card;
SOut g_out;
ember::CEmberProvider g_provider(&g_card, &g_out, "card", "system controller", "1.0");
uint8_t g_frame[4096];
uint8_t g_message[64 * 1024];
ember::SGlowRequests g_requests;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool s_started = false;
    if (!s_started) {
        ember::SCardEvent up;
        up.Kind = ember::SCardEvent::kReachable;
        up.Reachable = true;
        g_provider.OnCardEvent(up, 0);
        up.Kind = ember::SCardEvent::kTableRead;
        g_provider.OnCardEvent(up, 0);
        s_started = true;
    }
    g_provider.ConsumerConnected(0);
    SSink sink;
    sink.Provider = &g_provider;
    ember::CS101Reader reader(g_frame, sizeof g_frame, g_message, sizeof g_message);
    reader.Feed(data, size, &sink);
    ember::GlowReadRequests(data, size, &g_requests);
    g_provider.Tick(10000);
    g_provider.ConsumerGone(0);
    return 0;
}
