// Fatal assertions for lifecycle misuse and broken invariants. The text that
// reaches the console is the violated condition itself, e.g. "!Initd".
#pragma once

[[noreturn]] void ScFatalAssert(const char* condition, const char* file, int line);

#define FATAL_ASSERT(cond) \
    do { \
        if (!(cond)) \
            ScFatalAssert(#cond, __FILE__, __LINE__); \
    } while (0)

// The same, for a condition computed beforehand (a call with an effect never
// goes inside an assertion); text is what the console prints.
#define FATAL_ASSERT_AS(cond, text) \
    do { \
        if (!(cond)) \
            ScFatalAssert(text, __FILE__, __LINE__); \
    } while (0)
