// A KESL text of depth objects, each opening the next ("obj A(){" repeated,
// then the closing braces): the shape that exhausted the parser's stack.
#pragma once

#include <string>

namespace sc_test {

inline std::string DeepNesting(int depth, const std::string& prefix = "")
{
    std::string s = prefix;
    for (int i = 0; i < depth; ++i)
        s += "obj A(){";
    return s + std::string(static_cast<size_t>(depth), '}') + "\n";
}

}  // namespace sc_test
