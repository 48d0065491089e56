/*
 * Keeps the nodes linked in both directions, with m_head and m_tail both null when the list is
 * empty. Callers pass Node pointers of this list; one is no longer usable once Remove or RemoveAll
 * has freed its node.
 */
#include "client/net/DXList.h"

#include <new>

namespace DraxilUNIT {

void* CDXList::Remove(Node* node) {
    if (!node) return nullptr;
    if (node->prev)
        node->prev->next = node->next;
    else
        m_head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        m_tail = node->prev;
    void* item = node->item;
    delete node;
    --m_count;
    return item;
}

void* CDXList::RemoveAt(int index) {
    if (index < 0 || index >= m_count) return nullptr;
    Node* node = m_head;
    for (int i = 0; i < index; ++i) node = node->next;
    return Remove(node);
}

int CDXList::AddTail(void* item, Node* before) {
    Node* node = new (std::nothrow) Node{nullptr, nullptr, item};
    if (!node) return -1;
    // With A and C in the list and `before` at C, the new node gets prev A and next C; in front of
    // the first node it becomes m_head.
    if (before) {
        node->next = before;
        node->prev = before->prev;
        if (before->prev)
            before->prev->next = node;
        else
            m_head = node;
        before->prev = node;
    } else {
        node->prev = m_tail;
        if (m_tail)
            m_tail->next = node;
        else
            m_head = node;
        m_tail = node;
    }
    return ++m_count;
}

void CDXList::RemoveAll(void (*each)(void* item)) {
    Node* node = m_head;
    while (node) {
        // The successor is read first, as the node is freed below.
        Node* next = node->next;
        if (each && node->item) each(node->item);
        delete node;
        node = next;
    }
    m_head = m_tail = nullptr;
    m_count = 0;
}

}  // namespace DraxilUNIT
