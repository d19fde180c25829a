// emberd [--card HOST:PORT] [--listen ADDR:PORT] [--name TEXT]
//
// The card's route table, names, locks and salvos as an Ember+ provider,
// driving the card over a Zelnor port of its own (by default the sample
// card's 3739). Ember+ has no login: it listens on loopback unless told
// otherwise.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "cardlink/card_link.h"
#include "ember/card_adapter.h"
#include "ember/provider.h"
#include "ember/server.h"

namespace {

const char kUsage[] = "usage: emberd [--card HOST:PORT] [--listen ADDR:PORT] [--name TEXT]\n";
const char kVersion[] = "1.0";

// A signal handler gets no context argument, so it finds the server here. Null outside the time
// main has a server open.
ember::CEmberServer* g_server = nullptr;

void OnSignal(int)
{
    if (g_server != nullptr)
        g_server->Stop();
}

// "HOST:PORT" or ":PORT" (host kept as given).
bool HostPort(const char* text, std::string* pHost, uint16_t* pPort)
{
    // Splitting at the last colon lets the host contain colons: "[::1]:9000" gives "[::1]" and
    // 9000.
    const char* colon = strrchr(text, ':');
    if (colon == nullptr || colon[1] == '\0')
        return false;
    char* end = nullptr;
    const unsigned long port = strtoul(colon + 1, &end, 10);
    // Trailing characters are refused, so "80x" fails. Neither output has been touched yet, so a
    // failure leaves the caller's values whole.
    if (*end != '\0' || port > 65535)
        return false;
    // With ":9001" the host stays at the caller's default.
    if (colon != text)
        pHost->assign(text, static_cast<size_t>(colon - text));
    *pPort = static_cast<uint16_t>(port);
    return true;
}

// Exit status 2 marks a bad command line; a failed Open gives 1.
int Usage()
{
    fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    cardlink::CardLink::Options link;
    link.port = 3739;
    std::string listenHost = "127.0.0.1";
    uint16_t listenPort = 9000;
    const char* name = "card";
    for (int i = 1; i < argc; ++i) {
        // An option given last, without its value, falls through to the usage error.
        const bool hasValue = i + 1 < argc;
        if (strcmp(argv[i], "--help") == 0) {
            fputs(kUsage, stdout);
            puts("  --card HOST:PORT    the card's Zelnor port (default 127.0.0.1:3739)\n"
                 "  --listen ADDR:PORT  where consumers connect (default 127.0.0.1:9000)\n"
                 "  --name TEXT         the description of the tree's root (default \"card\")");
            return 0;
        }
        if (strcmp(argv[i], "--card") == 0 && hasValue) {
            if (!HostPort(argv[++i], &link.host, &link.port))
                return Usage();
        } else if (strcmp(argv[i], "--listen") == 0 && hasValue) {
            if (!HostPort(argv[++i], &listenHost, &listenPort))
                return Usage();
        } else if (strcmp(argv[i], "--name") == 0 && hasValue && strlen(argv[i + 1]) < 64 && argv[i + 1][0] != '\0') {
            // Points into argv, which lasts as long as the process.
            name = argv[++i];
        } else {
            return Usage();
        }
    }
    // Line buffering makes each message appear at once even when stdout is a pipe or a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Writing to a connection the peer has closed then returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    // Declaration order matters: the adapter points at the link and the server, and locals are
    // destroyed in reverse, so it goes before both.
    cardlink::CardLink card(link);
    ember::CEmberServer server;
    ember::CCardLinkAdapter adapter(&card, &server);
    // Its buffers are large: on the heap, once, for the whole process.
    std::unique_ptr<ember::CEmberProvider> provider(
        new ember::CEmberProvider(&adapter, &server, name, "system controller", kVersion));
    char why[160];
    // The listening port is opened before the card link starts, so a port that can't be had ends
    // the program early.
    if (!server.Open(provider.get(), listenHost.c_str(), listenPort, why, sizeof why)) {
        fprintf(stderr, "emberd: %s\n", why);
        return 1;
    }
    // Both listeners are in place before Start, so the first reports find them.
    card.SetListener([&adapter](const cardlink::CardChange& c) { adapter.OnChange(c); });
    card.SetReadListener([&adapter](bool begins) { adapter.OnRead(begins); });
    // Set before the handlers are installed, so that a signal arriving right after finds the
    // server.
    g_server = &server;
    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    card.Start();
    printf("emberd: listening on %s:%u, card %s:%u\n", listenHost.c_str(), static_cast<unsigned>(server.Port()),
           link.host.c_str(), static_cast<unsigned>(link.port));
    server.Run();
    // The link is stopped while the adapter and server still exist, because its listeners reach
    // both.
    card.Stop();
    g_server = nullptr;
    printf("emberd: stopped\n");
    return 0;
}
