/*
 * Two sentinels bracket the elements, so an insertion at either end works like one in the middle,
 * and an empty list is just head joined to tail. InsertBefore and InsertAfter do all the linking,
 * setting Parent and the kept count. Neither detaches the item from a list it is already in, so it
 * must be removed there first.
 */
#include "common/base/linked_list.h"

CLinkedList::CLinkedList()
{
    Reset();
}

// Dropped elements are not touched: their Parent still names this list, so IsMemberOf holds for
// them until they are removed or another list takes them.
void CLinkedList::Reset()
{
    m_head.Next = &m_tail;
    m_head.Previous = nullptr;
    m_head.Parent = this;
    m_tail.Previous = &m_head;
    m_tail.Next = nullptr;
    m_tail.Parent = this;
    m_quickCount = 0;
}

bool CLinkedList::HasItems() const
{
    return m_head.Next != &m_tail;
}

bool CLinkedList::InsertBefore(CLinkItem* lastItem, CLinkItem* item)
{
    if (lastItem == nullptr || item == nullptr)
        return false;
    CLinkItem* prev = lastItem->Previous;
    item->Next = lastItem;
    item->Previous = prev;
    if (prev != nullptr)
        prev->Next = item;
    lastItem->Previous = item;
    item->Parent = this;
    ++m_quickCount;
    return true;
}

bool CLinkedList::InsertAfter(CLinkItem* lastItem, CLinkItem* item)
{
    if (lastItem == nullptr || item == nullptr)
        return false;
    CLinkItem* next = lastItem->Next;
    item->Previous = lastItem;
    item->Next = next;
    if (next != nullptr)
        next->Previous = item;
    lastItem->Next = item;
    item->Parent = this;
    ++m_quickCount;
    return true;
}

bool CLinkedList::InsertLast(CLinkItem* newItem)
{
    return InsertBefore(&m_tail, newItem);
}

bool CLinkedList::InsertFirst(CLinkItem* newItem)
{
    return InsertAfter(&m_head, newItem);
}

bool CLinkedList::Remove(CLinkItem* removeItem)
{
    if (removeItem == nullptr)
        return false;
    if (removeItem->Previous != nullptr)
        removeItem->Previous->Next = removeItem->Next;
    if (removeItem->Next != nullptr)
        removeItem->Next->Previous = removeItem->Previous;
    removeItem->Next = nullptr;
    removeItem->Previous = nullptr;
    // CPoolCore::Return asserts a null Parent, so a lent record must pass through here before it
    // is given back.
    removeItem->Parent = nullptr;
    if (m_quickCount > 0)
        --m_quickCount;
    return true;
}

CLinkItem* CLinkedList::GetAt(int itemIndex) const
{
    if (itemIndex < 0)
        return nullptr;
    CLinkItem* item = m_head.Next;
    for (int i = 0; item != &m_tail && item != nullptr; ++i, item = item->Next) {
        if (i == itemIndex)
            return item;
    }
    return nullptr;
}

// Walks the links, where GetQuickCount returns the kept counter.
int CLinkedList::GetCount() const
{
    int count = 0;
    for (CLinkItem* item = m_head.Next; item != &m_tail && item != nullptr; item = item->Next)
        ++count;
    return count;
}

CLinkItem* CLinkedList::GetFirst() const
{
    return HasItems() ? m_head.Next : nullptr;
}

CLinkItem* CLinkedList::GetLast() const
{
    return HasItems() ? m_tail.Previous : nullptr;
}

CLinkItem* CLinkedList::GetNext(CLinkItem* startItem, bool loop) const
{
    if (!HasItems())
        return nullptr;
    // A null start means the first element. In a list A, B, the next after B is A with loop set,
    // otherwise null. A removed item has a null Next and counts as the end, so fetch the successor
    // before removing.
    CLinkItem* next = startItem == nullptr ? m_head.Next : startItem->Next;
    if (next == &m_tail || next == nullptr)
        return loop ? m_head.Next : nullptr;
    return next;
}

CLinkItem* CLinkedList::GetPrevious(CLinkItem* startItem, bool loop) const
{
    if (!HasItems())
        return nullptr;
    // Mirrors GetNext: a null start gives the last element.
    CLinkItem* prev = startItem == nullptr ? m_tail.Previous : startItem->Previous;
    if (prev == &m_head || prev == nullptr)
        return loop ? m_tail.Previous : nullptr;
    return prev;
}

bool CLinkedList::IsMemberOf(const CLinkItem* pItem) const
{
    // Compares Parent alone, so the cost does not grow with the list.
    return pItem != nullptr && pItem->Parent == this;
}
