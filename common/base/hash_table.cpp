/*
 * Keys of up to four bytes hash to a bucket, and items sharing one are chained through their own
 * NextHashItem. Adding copies the key into the item, and lookup and removal compare against that
 * copy, so a linked item's Key must not change.
 */
#include "common/base/hash_table.h"

#include <string.h>

CHashKey::CHashKey() : Data{0, 0, 0, 0}, Length(0) {}

CHashKey::CHashKey(const unsigned char* data, int len) : Data{0, 0, 0, 0}, Length(0)
{
    if (data == nullptr || len <= 0)
        return;
    Length = len < 4 ? len : 4;
    memcpy(Data, data, static_cast<size_t>(Length));
}

CHashKey& CHashKey::operator=(const CHashKey& src)
{
    Copy(src);
    return *this;
}

void CHashKey::Copy(const CHashKey& src)
{
    // Length is a public field, so it is clamped before it sizes the copy. Bytes past it stay as
    // they were, which equality ignores.
    int len = src.Length < 0 ? 0 : (src.Length > 4 ? 4 : src.Length);
    memcpy(Data, src.Data, static_cast<size_t>(len));
    Length = len;
}

bool CHashKey::operator==(const CHashKey& other) const
{
    return Length == other.Length && memcmp(Data, other.Data, static_cast<size_t>(Length)) == 0;
}

CHashTable::CHashTable(int) : m_prime(kBuckets)
{
    for (auto& bucket : m_table)
        bucket = nullptr;
}

unsigned CHashTable::Hash(const unsigned char* data, int len)
{
    if (data == nullptr)
        return 0;
    unsigned h = 0;
    for (int i = 0; i < len; ++i) {
        // Bytes 1, 2 give 1, then 16 + 2 = 18, hence bucket 18.
        h = (h << 4) + data[i];
        unsigned g = h & 0xF0000000u;
        if (g != 0)
            h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

unsigned CHashTable::Bucket(const CHashKey& key)
{
    return Hash(key.Data, key.Length) % static_cast<unsigned>(m_prime);
}

bool CHashTable::AddItem(const CHashKey* key, CHashItem* item)
{
    if (key == nullptr || item == nullptr)
        return false;
    item->Key = *key;
    unsigned b = Bucket(item->Key);
    // The newest item heads its chain, so a duplicate key hides the older item until the newer is
    // removed.
    item->NextHashItem = m_table[b];
    m_table[b] = item;
    return true;
}

CHashItem* CHashTable::GetItem(const CHashKey& key)
{
    for (CHashItem* item = m_table[Bucket(key)]; item != nullptr; item = item->NextHashItem) {
        if (item->Key == key)
            return item;
    }
    return nullptr;
}

CHashItem* CHashTable::GetFirstItem()
{
    for (auto* bucket : m_table) {
        if (bucket != nullptr)
            return bucket;
    }
    return nullptr;
}

bool CHashTable::RemoveItem(const CHashKey& key)
{
    CHashItem** link = &m_table[Bucket(key)];
    // link addresses the pointer that leads to item, so unlinking a chain's head needs no special
    // case.
    for (CHashItem* item = *link; item != nullptr; link = &item->NextHashItem, item = *link) {
        if (item->Key == key) {
            *link = item->NextHashItem;
            return true;
        }
    }
    return false;
}
