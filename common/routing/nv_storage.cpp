/*
 * Keeps the routed source of each destination and level in word-addressed SRAM, so that routes
 * outlast a restart. Init must run first: it sets the active flag, checks header and reset marker,
 * rebuilds the store when either check fails, and stamps the version. While inactive, valid writes
 * report success without storing and valid reads give "none", so the caller needs no separate
 * path.
 */
#include "common/routing/nv_storage.h"

#include <stdio.h>

#include "platform_linux/platform_services.h"

namespace {
const char kHeader[] = "MX740T";
const unsigned kHeaderLen = 6;
}  // namespace

void CNVStorage::Init(bool bActive)
{
    m_bActive = bActive;
    if (!m_bActive)
        return;

    bool headerOk = true;
    // Only the low byte of each word is compared, as each holds one character.
    for (unsigned i = 0; i < kHeaderLen; ++i)
        headerOk = headerOk && (platform_sramRead(kHeaderWord + i) & 0xFF) == static_cast<unsigned char>(kHeader[i]);
    // A bad header counts as version 0, which forces the reset below; any other stored version
    // keeps the routes.
    const unsigned stored = headerOk ? (platform_sramRead(kFormatWord) & 0xFF) : 0;
    printf("SC NVRAM: NVRAM version %u detected [Current=%u]\n\r", stored, static_cast<unsigned>(kFormatVersion));

    if (stored == 0 || platform_sramRead(kResetMarkerWord) == kResetMarker)
        ResetNv();

    // Printed before StampVersion overwrites these words. After a reset they already hold this
    // program's version.
    printf("SC NVRAM: Written by version %u.%u build %u\n\r", platform_sramRead(kVersionWord),
           platform_sramRead(kVersionWord + 1), platform_sramRead(kVersionWord + 2));
    StampVersion();
    fflush(stdout);
}

void CNVStorage::StampVersion()
{
    int major = 0, minor = 0, build = 0;
    CPlatformServices::GetSystemVersion(&major, &minor, &build);
    platform_sramWrite(kVersionWord, static_cast<unsigned short>(major));
    platform_sramWrite(kVersionWord + 1, static_cast<unsigned short>(minor));
    platform_sramWrite(kVersionWord + 2, static_cast<unsigned short>(build));
}

// The marker is written first and cleared last, so a reset cut short by a
// power failure is found and repeated at the next start.
void CNVStorage::ResetNv()
{
    if (!m_bActive)
        return;
    printf("SC NVRAM: Invalid table detected, resetting\n\r");
    platform_sramWrite(kResetMarkerWord, kResetMarker);
    platform_sramWrite(kDestCountWord, SC_MAX_DESTS);
    platform_sramWrite(kLevelCountWord, SC_MAX_LEVELS);
    // 64 * 16 = 1024 words, from word 34 to word 1057.
    for (unsigned w = 0; w < SC_MAX_DESTS * SC_MAX_LEVELS; ++w)
        platform_sramWrite(kXptBaseWord + w, SRCDEST_NONE);
    for (unsigned i = 0; i < kHeaderLen; ++i)
        platform_sramWrite(kHeaderWord + i, static_cast<unsigned char>(kHeader[i]));
    platform_sramWrite(kFormatWord, kFormatVersion);
    StampVersion();
    platform_sramWrite(kResetMarkerWord, 0);
    printf("SC NVRAM: Reset complete\n\r");
    fflush(stdout);
}

bool CNVStorage::WriteXpt(TSrcDest dest, int levelIdx, TSrcDest src)
{
    if (!m_bActive)
        return true;
    if (dest >= SC_MAX_DESTS || levelIdx < 0 || levelIdx >= static_cast<int>(SC_MAX_LEVELS))
        return false;
    // Destination 2, level 3 lands on word 34 + 2 * 16 + 3 = 69.
    platform_sramWrite(XptWord(dest, static_cast<unsigned>(levelIdx)), src);
    return true;
}

TSrcDest CNVStorage::ReadXpt(TSrcDest dest, int levelIdx)
{
    if (!m_bActive)
        return SRCDEST_NONE;
    if (dest >= SC_MAX_DESTS || levelIdx < 0 || levelIdx >= static_cast<int>(SC_MAX_LEVELS))
        return 0;
    return platform_sramRead(XptWord(dest, static_cast<unsigned>(levelIdx)));
}

bool CNVStorage::WriteXpt(TSrcDest dest, const TSrcDest* srces)
{
    if (dest >= SC_MAX_DESTS || srces == nullptr)
        return false;
    if (!m_bActive)
        return true;
    for (unsigned l = 0; l < SC_MAX_LEVELS; ++l)
        platform_sramWrite(XptWord(dest, l), srces[l]);
    return true;
}

bool CNVStorage::ReadXpt(TSrcDest dest, TSrcDest* srces)
{
    if (dest >= SC_MAX_DESTS || srces == nullptr)
        return false;
    // One destination's levels lie in consecutive words, so a row is read from level 0 up.
    for (unsigned l = 0; l < SC_MAX_LEVELS; ++l)
        srces[l] = m_bActive ? platform_sramRead(XptWord(dest, l)) : SRCDEST_NONE;
    return true;
}
