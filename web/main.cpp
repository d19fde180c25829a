// webpanel --root DIR [--card HOST:PORT] [--listen ADDR:PORT] [--host NAME]...
//          [--name TEXT] [--secure-cookie]
//
// The route table as a live crosspoint grid in a browser, driving the card
// over a Zelnor port of its own (by default the sample card's 3740; a card's
// server port serves one client at a time, so sharing another client's port
// would displace it). Listens on loopback unless told otherwise; logins are
// checked against the card root's account database, which must be named.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform_linux/card_root.h"
#include "platform_linux/platform_services.h"
#include "web/accounts.h"
#include "web/server.h"

namespace {

const char kUsage[] =
    "usage: webpanel --root DIR [--card HOST:PORT] [--listen ADDR:PORT] [--host NAME]... [--name TEXT] "
    "[--secure-cookie]\n";

std::atomic<bool> g_stop{false};

void OnSignal(int)
{
    g_stop = true;
}

// "HOST:PORT", "[V6]:PORT" or ":PORT" (host kept as given).
bool SplitAddress(const std::string& text, std::string* pHost, uint16_t* pPort)
{
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 >= text.size())
        return false;
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    char* end = nullptr;
    const long port = strtol(text.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || port < 0 || port > 65535)
        return false;
    if (!host.empty())
        *pHost = host;
    *pPort = static_cast<uint16_t>(port);
    return true;
}

int Usage(const char* why)
{
    if (why != nullptr)
        fprintf(stderr, "webpanel: %s\n", why);
    fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    cardlink::CardLink::Options link;
    webpanel::WebServer::Options web;
    const char* root = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            return 0;
        } else if (a == "--card" && hasValue) {
            if (!SplitAddress(argv[++i], &link.host, &link.port))
                return Usage("--card wants HOST:PORT");
        } else if (a == "--listen" && hasValue) {
            if (!SplitAddress(argv[++i], &web.listenHost, &web.listenPort))
                return Usage("--listen wants ADDR:PORT");
        } else if (a == "--root" && hasValue) {
            root = argv[++i];
        } else if (a == "--host" && hasValue) {
            web.hosts.push_back(argv[++i]);
        } else if (a == "--name" && hasValue) {
            web.name = argv[++i];
        } else if (a == "--secure-cookie") {
            web.secureCookie = true;
        } else {
            return Usage(nullptr);
        }
    }
    // A web login must name its account database: never the host's own.
    const char* env = getenv("CARD_ROOT");
    if ((root == nullptr || root[0] == '\0') && (env == nullptr || env[0] == '\0')) {
        fprintf(stderr,
                "webpanel: no card root: give --root DIR (or CARD_ROOT), whose etc/passwd and etc/shadow hold the "
                "logins\n");
        return 2;
    }
    if (!(root != nullptr ? CardRootSet(root) : CardRootFromEnvironment())) {
        fprintf(stderr, "webpanel: card root too long\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);

    cardlink::CardLink card(link);
    const std::string cardAddress = link.host + ":" + std::to_string(link.port);
    webpanel::WebServer server(
        web, &card,
        [](const std::string& user, const std::string& password) {
            return CPlatformServices::AuthenticateUser(user.c_str(), password.c_str());
        },
        webpanel::AccountStamp, cardAddress);
    std::string why;
    if (!server.Bind(&why)) {
        fprintf(stderr, "webpanel: %s\n", why.c_str());
        return 1;
    }
    card.Start();
    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::thread stopper([&] {
        while (!g_stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        server.Stop();
    });
    printf("webpanel: listening on http://%s:%u/, card %s, accounts of %s\n", web.listenHost.c_str(),
           static_cast<unsigned>(server.Port()), cardAddress.c_str(), CardRootGet());
    server.Run();
    g_stop = true;
    stopper.join();
    card.Stop();
    printf("webpanel: stopped\n");
    return 0;
}
