// Any bytes as a configuration file, through the scanner, the parser and the
// semantic stacks of the base reader, fed in small uneven refills.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "kesl/parser.h"
#include "kesl/semantics.h"
#include "tests/kesl/string_stream.h"

namespace {
class Sink : public Semantics {
public:
    void x_assign(const char* n, const char* o, const char* v) override
    {
        // Every text handed out is terminated within its buffer.
        volatile size_t len = (n ? std::string(n).size() : 0) + (o ? std::string(o).size() : 0) +
                              (v ? std::string(v).size() : 0);
        (void)len;
        (void)currentContext();
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    std::string text(reinterpret_cast<const char*>(data), size);
    StringStream s(text, 1 + size % 13);
    Sink sink;
    Parser p;
    p.init(&s, &sink);
    p.parse(0, nullptr);
    return 0;
}
