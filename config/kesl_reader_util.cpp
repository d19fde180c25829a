/*
 * Small text helpers that report failure in the return value: 0, 0xFFFFFFFF or false.
 */
#include "config/kesl_reader_util.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int KeslLookup(const char* text, const SKeslName* table, int count)
{
    if (text == nullptr)
        return 0;
    for (int i = 0; i < count; ++i) {
        if (strcmp(table[i].text, text) == 0)
            return table[i].kind;
    }
    return 0;
}

long KeslNumber(const char* text)
{
    return text != nullptr ? atol(text) : 0;
}

uint32_t KeslIndex(const char* text)
{
    const long n = KeslNumber(text);
    // "65536" gives 65535, while "65537" and "0" both give 0xFFFFFFFF.
    return n >= 1 && n <= 65536 ? static_cast<uint32_t>(n - 1) : 0xFFFFFFFFu;
}

bool KeslJoinPath(const char* dir, const char* file, char* out, size_t outSize)
{
    if (dir == nullptr || file == nullptr || outSize == 0)
        return false;
    int n = snprintf(out, outSize, "%s%s", dir, file);
    // snprintf returns the untruncated length, so n equal to outSize already means the last
    // character was cut.
    if (n < 0 || static_cast<size_t>(n) >= outSize) {
        out[0] = '\0';
        return false;
    }
    return true;
}
