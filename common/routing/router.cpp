/*
 * Sets up a router without a protocol; Init leaves RouterId as it was.
 */
#include "common/routing/router.h"

CRouter::CRouter() : Protocol(nullptr), RouterId(-1) {}

void CRouter::Init()
{
    RouterIoMap.Init();
    Protocol = nullptr;
}
