/*
 * Reports a failed condition on both output streams, flushing stdout because abort() need not
 * write out buffered text.
 */
#include "common/base/sc_assert.h"

#include <stdio.h>
#include <stdlib.h>

void ScFatalAssert(const char* condition, const char* file, int line)
{
    fprintf(stdout, "FATAL ASSERT: %s (%s:%d)\n\r", condition, file, line);
    fflush(stdout);
    fprintf(stderr, "FATAL ASSERT: %s (%s:%d)\n", condition, file, line);
    abort();
}
