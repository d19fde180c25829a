// Holds a platform mutex for the life of a block: taken when built, given
// back on every way out of it. A null handle is a fatal assertion, as the
// mutex of an object used before its InitResources() would be.
#pragma once

#include "common/base/sc_assert.h"
#include "platform_linux/platform_services.h"

class CScopedLock {
public:
    explicit CScopedLock(PlatformMutexHandle h) : m_h(h)
    {
        FATAL_ASSERT(m_h != nullptr);
        CPlatformServices::MutexLock(m_h);
    }
    ~CScopedLock() { CPlatformServices::MutexUnlock(m_h); }
    CScopedLock(const CScopedLock&) = delete;
    CScopedLock& operator=(const CScopedLock&) = delete;

private:
    PlatformMutexHandle m_h;
};
