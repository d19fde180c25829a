// Fatal assertions for lifecycle misuse and broken invariants. The text that
// reaches the console is the violated condition itself, e.g. "!Initd".
#pragma once

[[noreturn]] void ScFatalAssert(const char* condition, const char* file, int line);

#define FATAL_ASSERT(cond) \
    do { \
        if (!(cond)) \
            ScFatalAssert(#cond, __FILE__, __LINE__); \
    } while (0)
