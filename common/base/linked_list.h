// Intrusive doubly linked list. Elements derive from CLinkItem and are in at
// most one list at a time (their Parent says which). The list neither
// allocates, owns its elements nor locks: its owner serialises every call.
#pragma once

class CLinkItem {
public:
    CLinkItem() : Next(nullptr), Previous(nullptr), Parent(nullptr) {}
    virtual ~CLinkItem() {}

    CLinkItem* Next;      // following element, or the list's tail sentinel
    CLinkItem* Previous;  // preceding element, or the list's head sentinel
    void* Parent;         // the list holding the element, null when in none
};

class CLinkedList {
public:
    CLinkedList();
    CLinkedList(const CLinkedList&) = delete;
    CLinkedList& operator=(const CLinkedList&) = delete;

    void Reset();
    bool HasItems() const;
    bool InsertBefore(CLinkItem* lastItem, CLinkItem* item);
    bool InsertAfter(CLinkItem* lastItem, CLinkItem* item);
    bool InsertLast(CLinkItem* newItem);
    bool InsertFirst(CLinkItem* newItem);
    // Unlinks the item from its neighbours; callers that need to know it is
    // in this list check IsMemberOf first.
    bool Remove(CLinkItem* removeItem);
    CLinkItem* GetAt(int itemIndex) const;
    int GetCount() const;
    int GetQuickCount() const { return m_quickCount; }
    CLinkItem* GetFirst() const;
    CLinkItem* GetLast() const;
    CLinkItem* GetNext(CLinkItem* startItem, bool loop) const;
    CLinkItem* GetPrevious(CLinkItem* startItem, bool loop) const;
    bool IsMemberOf(const CLinkItem* pItem) const;

    // The sentinels, for InsertBefore/InsertAfter at either end.
    CLinkItem* Head() { return &m_head; }
    CLinkItem* Tail() { return &m_tail; }

private:
    CLinkItem m_head;
    CLinkItem m_tail;
    int m_quickCount;
};
