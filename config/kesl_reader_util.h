// Helpers shared by the configuration readers.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct SKeslName {
    int kind;
    const char* text;
};

// Kind of text in a reader's table (case-sensitive), 0 when not there.
int KeslLookup(const char* text, const SKeslName* table, int count);

// Decimal value of a text as the readers take it: a leading "-" allowed,
// conversion stops at the first non-digit, no number gives 0, null gives 0.
long KeslNumber(const char* text);

// 0-based index of a 1-based number text; 0xFFFFFFFF (out of every range)
// for 0, negatives and numbers too large for any table, so a huge number
// can never wrap around into range.
uint32_t KeslIndex(const char* text);

// dir + file into out; false (nothing usable in out) when it does not fit,
// so an over-long name never turns into a different, shorter path.
bool KeslJoinPath(const char* dir, const char* file, char* out, size_t outSize);
