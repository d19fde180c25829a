// The card link's reader of the card's lines: whatever a line holds, what
// it yields indexes within the table, and a name read from it is valid
// UTF-8 text without control characters.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "cardlink/zelnor_lines.h"

namespace {

void Check(bool cond)
{
    if (!cond)
        abort();
}

void CheckText(const std::string& s)
{
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        Check(c >= 0x20 && c != 0x7F);
        size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        Check(c < 0x80 || (c >= 0xC2 && c <= 0xF4));
        Check(i + n <= s.size());
        for (size_t k = 1; k < n; ++k)
            Check((static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80);
        i += n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string in(reinterpret_cast<const char*>(data), size);
    const cardlink::CardLine l = cardlink::ParseCardLine(in);
    if (l.kind == cardlink::CardLine::kRoute || l.kind == cardlink::CardLine::kLock)
        Check(l.dest >= 1 && l.dest <= cardlink::kDests && l.source >= 0 && l.source <= cardlink::kSources);
    if (l.kind == cardlink::CardLine::kRoute)
        Check(l.levels != 0);
    if (l.kind == cardlink::CardLine::kName) {
        Check(l.item >= 1 && l.item <= cardlink::kDests);
        CheckText(cardlink::NameText(l.text));
    }
    if (l.kind == cardlink::CardLine::kQueueCount)
        Check(l.queue >= 1 && l.queue <= cardlink::kSalvos && l.count >= 0 && l.count <= 64);
    CheckText(cardlink::NameText(in));
    return 0;
}
