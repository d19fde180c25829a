// Number arguments of the register tools.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

// Reads an unsigned number as strtoul with base 0 does (decimal, "0x" hex,
// leading-0 octal), but refuses anything that is not wholly such a number:
// empty text, a sign, trailing characters, or a value beyond 32 bits.
inline bool ParseRegNumber(const char* text, uint32_t* pValue)
{
    if (text == nullptr || text[0] < '0' || text[0] > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v > 0xFFFFFFFFull)
        return false;
    *pValue = static_cast<uint32_t>(v);
    return true;
}
