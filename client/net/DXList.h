#pragma once
// A doubly linked list of borrowed pointers; it frees its nodes, never its items.

namespace DraxilUNIT {

class CDXList {
public:
    struct Node {
        Node* prev;
        Node* next;
        void* item;
    };

    CDXList() = default;
    CDXList(const CDXList&) = delete;
    CDXList& operator=(const CDXList&) = delete;
    // Frees no nodes: owners empty the list with RemoveAll first.
    virtual ~CDXList() = default;

    int GetCount() const { return m_count; }
    Node* GetHead() const { return m_head; }
    Node* GetNext(Node* node) const { return node ? node->next : nullptr; }
    void* GetAt(Node* node) const { return node ? node->item : nullptr; }
    // Unlinks and frees the node; returns its item.
    void* Remove(Node* node);
    // Removes the node that many steps from the head; null when out of range.
    void* RemoveAt(int index);
    // A new node at the tail, or in front of `before`; the new count, or -1 without memory.
    int AddTail(void* item, Node* before = nullptr);
    void RemoveAll(void (*each)(void* item));

private:
    int m_count = 0;
    Node* m_head = nullptr;
    Node* m_tail = nullptr;
};

}  // namespace DraxilUNIT
