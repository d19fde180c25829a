/*
 * Keeps the enabled items in one atomic bitmap, so that items can be switched while other threads
 * test them. Text for a disabled item is dropped before it is formatted.
 */
#include "common/base/trace.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

std::atomic<uint32_t> __trace_enable_bitmap{0};
char __trace_names[TRACE_ITEM_COUNT][TRACE_NAME_LEN];

void TraceSetName(int item, const char* name)
{
    if (item < 0 || item >= TRACE_ITEM_COUNT || name == nullptr)
        return;
    // strncpy writes no terminator when the name fills the limit, so the last byte is set
    // separately.
    strncpy(__trace_names[item], name, TRACE_NAME_LEN - 1);
    __trace_names[item][TRACE_NAME_LEN - 1] = '\0';
}

void TraceEnable(int item)
{
    // A shift by a negative count or by 32 and more is undefined, hence the range test first.
    if (item >= 0 && item < 32)
        __trace_enable_bitmap.fetch_or(1u << item);
}

void TraceDisable(int item)
{
    if (item >= 0 && item < 32)
        __trace_enable_bitmap.fetch_and(~(1u << item));
}

void TraceClearAll()
{
    __trace_enable_bitmap.store(0);
}

bool TraceEnabled(int item)
{
    return item >= 0 && item < 32 && (__trace_enable_bitmap.load(std::memory_order_relaxed) & (1u << item)) != 0;
}

void TracePrint(int item, const char* fmt, ...)
{
    if (!TraceEnabled(item))
        return;
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fputs("\r", stdout);
    fflush(stdout);
}

void StartupPrint(const char* text)
{
    printf("STARTUP: %s", text);
    fputs("\r", stdout);
    fflush(stdout);
}
