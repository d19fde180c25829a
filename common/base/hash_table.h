// Fixed-size chained hash table (1009 buckets) over items that embed their
// key. It neither allocates, owns its items nor locks.
#pragma once

class CHashKey {
public:
    CHashKey();
    CHashKey(const unsigned char* data, int len);  // keeps at most 4 bytes
    CHashKey(const CHashKey& src) { Copy(src); }
    CHashKey& operator=(const CHashKey& src);
    void Copy(const CHashKey& src);
    bool operator==(const CHashKey& other) const;

    unsigned char Data[4];
    int Length;  // bytes of Data in use, 0..4
};

class CHashItem {
public:
    CHashItem() : NextHashItem(nullptr) {}
    virtual ~CHashItem() {}

    CHashKey Key;
    CHashItem* NextHashItem;  // next item in the same bucket
};

class CHashTable {
public:
    static const int kBuckets = 1009;

    explicit CHashTable(int unused = 0);
    virtual ~CHashTable() {}
    CHashTable(const CHashTable&) = delete;
    CHashTable& operator=(const CHashTable&) = delete;

    // 32-bit ELF hash of len bytes; 0 for null data.
    virtual unsigned Hash(const unsigned char* data, int len);

    bool AddItem(const CHashKey* key, CHashItem* item);
    bool AddItem(const CHashKey& key, CHashItem* item) { return AddItem(&key, item); }
    CHashItem* GetItem(const CHashKey& key);
    CHashItem* GetFirstItem();
    bool RemoveItem(const CHashKey& key);

private:
    unsigned Bucket(const CHashKey& key);

    int m_prime;
    CHashItem* m_table[kBuckets];
};
