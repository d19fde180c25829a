// webpanel's parsers of outside input: the first byte picks one, the rest is
// its input. Request bodies come from browsers and scripts, cookies from
// their headers; whole requests go through the HTTP layer itself, to a
// server of the program's own running in this process (with a card link
// that does not run). Whatever they hold, a request that is accepted must
// yield values in range and a Zelnor line of exactly one command, and an
// answer is an HTTP answer.
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "web/api.h"
#include "web/auth.h"
#include "web/server.h"
#include "platform_linux/card_root.h"
#include "cardlink/zelnor_lines.h"

namespace {

void Check(bool cond)
{
    if (!cond)
        abort();
}

// One line, one CR, at its end, and nothing but printable text before it.
void OneCommand(const std::string& line)
{
    Check(!line.empty() && line.back() == '\r' && line[0] == '.');
    for (size_t i = 0; i + 1 < line.size(); ++i)
        Check(line[i] >= 32 && line[i] <= 126);
}

webpanel::WebServer* g_server = nullptr;

// Sends one connection's bytes, ends its writing side and reads what comes
// back until the server closes (or a short bound passes).
void ThroughServer(const std::string& bytes)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Check(fd >= 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(g_server->Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[4096];
    // An answer comes at once; a kept-alive connection then waits for more,
    // so a short quiet after the first bytes ends the exchange.
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, answer.empty() ? 500 : 20) == 1) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        answer.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    Check(answer.empty() || answer.compare(0, 9, "HTTP/1.1 ") == 0 || answer.compare(0, 9, "HTTP/1.0 ") == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static char root[] = "/tmp/webpanel-fuzz-XXXXXX";
    Check(mkdtemp(root) != nullptr && CardRootSet(root));
    atexit([] { rmdir(root); });  // an empty card root: no account can log in
    static cardlink::CardLink link{cardlink::CardLink::Options{}};
    webpanel::WebServer::Options o;
    o.listenPort = 0;
    g_server = new webpanel::WebServer(
        o, &link, [](const std::string&, const std::string&) { return false; },
        [](const std::string&) { return uint64_t(0); }, "127.0.0.1:3740");
    std::string why;
    Check(g_server->Bind(&why));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string why;
    switch (data[0] % 6) {
    case 0: {
        webpanel::TakeRequest t;
        if (webpanel::ParseTake(in, &t, &why)) {
            Check(t.dest >= 1 && t.dest <= webpanel::kDests && t.source >= 1 && t.source <= webpanel::kSources &&
                  t.levels != 0);
            OneCommand(cardlink::TakeLine(t.dest, t.source, t.levels));
        }
        break;
    }
    case 1: {
        webpanel::NameRequest n;
        if (webpanel::ParseName(in, &n, &why))
            OneCommand(cardlink::WriteNameLine(n.kind, n.item, n.name));
        break;
    }
    case 2: {
        webpanel::SalvoRequest v;
        if (webpanel::ParseSalvo(in, &v, &why)) {
            Check(v.salvo >= 1 && v.salvo <= webpanel::kSalvos);
            OneCommand(cardlink::FireSalvoLine(v.salvo));
        }
        break;
    }
    case 3: {
        webpanel::LoginRequest l;
        webpanel::ParseLogin(in, &l, &why);
        break;
    }
    case 4:
        webpanel::CookieValue(in, "webpanel_session");
        break;
    default:
        ThroughServer(in);
        break;
    }
    return 0;
}
