/*
 * Searches a table line by line, where the first match wins and an absent number or null name
 * falls back to a default. MenuName() and FileName() go through Find(); FromFileName() searches
 * the other way, by exact, case-sensitive word.
 */
#include "common/base/protocol_kind.h"

#include <string.h>

const SProtocolKind* CProtocolTable::Find(int type) const
{
    for (unsigned i = 0; i < m_count; ++i) {
        if (m_pLines[i].Type == type)
            return &m_pLines[i];
    }
    return nullptr;
}

const char* CProtocolTable::MenuName(int type) const
{
    const SProtocolKind* pKind = Find(type);
    return pKind != nullptr && pKind->MenuName != nullptr ? pKind->MenuName : "Unknown";
}

unsigned CProtocolTable::PoolTotal() const
{
    unsigned n = 0;
    // A line without a Make function adds nothing, whatever its PoolCount says: 4 with a class and
    // 2 without total 4.
    for (unsigned i = 0; i < m_count; ++i)
        n += m_pLines[i].Make != nullptr ? m_pLines[i].PoolCount : 0;
    return n;
}

eProtocols CProtocolTable::FromFileName(const char* text) const
{
    for (unsigned i = 0; text != nullptr && i < m_count; ++i) {
        if (m_pLines[i].FileName != nullptr && strcmp(m_pLines[i].FileName, text) == 0)
            return m_pLines[i].Type;
    }
    return PROTOCOL_NONE;
}

const char* CProtocolTable::FileName(int type) const
{
    const SProtocolKind* pKind = Find(type);
    return pKind != nullptr ? pKind->FileName : nullptr;
}
