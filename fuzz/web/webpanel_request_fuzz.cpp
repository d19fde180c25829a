// webpanel's parsers of outside input: the first byte picks one, the rest is
// its input. Request bodies come from browsers and scripts, cookies from
// their headers. Whatever they hold, a request that is accepted must yield
// values in range and a Zelnor line of exactly one command.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "web/api.h"
#include "web/auth.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string why;
    switch (data[0] % 5) {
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
    default:
        webpanel::CookieValue(in, "webpanel_session");
        break;
    }
    return 0;
}
