/*
 * Registers the TAKE trace name and leaves that trace switched off.
 */
#include "common/route_table.h"

#include "common/trace.h"

bool CRouteTable::Init()
{
    TraceSetName(TRACE_TAKE, "TAKE");
    TraceDisable(TRACE_TAKE);
    return true;
}
