// Trace facility: nine numbered log items, each with a display name and a bit
// in one enable mask. Any thread may trace; the menu switches items.
#pragma once

#include <stdint.h>

#include <atomic>

const int TRACE_ITEM_COUNT = 9;
const int TRACE_NAME_LEN = 128;

enum eTraceItem {
    TRACE_CONFIGURATION = 0,
    TRACE_TAKE = 1,
    TRACE_UPDATE = 2,
    TRACE_VEBUS_DUMB = 3,
    TRACE_VEBUS_SLAVE = 4,
    TRACE_RAZIV = 5,
    TRACE_VEBUS_POLLS = 6,  // hosted panels' polls and their answers, shown with item 3
    TRACE_KRT_ROUTER = 7,
    TRACE_ITEM8 = 8,
};

extern std::atomic<uint32_t> __trace_enable_bitmap;
extern char __trace_names[TRACE_ITEM_COUNT][TRACE_NAME_LEN];

// Bounded copy (at most 127 characters) of an item's display name.
void TraceSetName(int item, const char* name);
void TraceEnable(int item);    // numbers of 32 and above change nothing
void TraceDisable(int item);
void TraceClearAll();
bool TraceEnabled(int item);

// Prints the formatted text if the item is enabled, then "\r" as a write of
// its own; trace texts end in "\n".
void TracePrint(int item, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Startup progress: "STARTUP: " + text, then a separate "\r".
void StartupPrint(const char* text);

#define SC_TRACE(item, ...) \
    do { \
        if (TraceEnabled(item)) \
            TracePrint(item, __VA_ARGS__); \
    } while (0)
