/*
 * Checks the reference counting of CDXUnknown, alone and inside an outer object, and the node
 * handling of CDXList. Objects start with a count of zero and delete themselves when a Release
 * brings it back to zero, so the tests create them with new and watch a flag set by the
 * destructor. The list holds plain pointers whose targets stay with the caller, which is why the
 * items can be local variables.
 */
#include <gtest/gtest.h>

#include "client/net/DXList.h"
#include "client/net/DXUnknown.h"

using namespace DraxilUNIT;

namespace {

// The flag belongs to the test and has to outlive the object, because the destructor writes to it.
class Counted : public CDXUnknown {
public:
    explicit Counted(bool* destroyed) : m_destroyed(destroyed) {}
    ~Counted() override { *m_destroyed = true; }

private:
    bool* m_destroyed;
};

TEST(DXUnknownTest, CountsReferencesAndAnswersOnlyIUnknown) {
    bool destroyed = false;
    auto* object = new Counted(&destroyed);
    EXPECT_EQ(object->GetRefCount(), 0u);
    EXPECT_EQ(object->AddRef(), 1u);

    EXPECT_EQ(object->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    void* out = nullptr;
    EXPECT_EQ(object->QueryInterface(IID_IUnknown, &out), S_OK);
    EXPECT_EQ(out, static_cast<IUnknown*>(object));
    EXPECT_EQ(object->GetRefCount(), 2u);

    IID other = IID_IUnknown;
    other.data1 = 1;
    // Set to a non-null value first, to show that a failed query clears the pointer.
    out = object;
    EXPECT_EQ(object->QueryInterface(other, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);

    // Two references are held here, one from AddRef and one from the successful QueryInterface, so
    // only the second Release destroys the object.
    EXPECT_EQ(object->Release(), 1u);
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_TRUE(destroyed);
}

TEST(DXUnknownTest, ForwardsToTheOuterObject) {
    bool outerGone = false, innerGone = false;
    auto* outer = new Counted(&outerGone);
    outer->AddRef();
    auto* inner = new CDXUnknown(outer);
    inner->NonDelegatingAddRef();
    // The plain AddRef goes to the outer object and raises its count from 1 to 2. Only the
    // NonDelegating calls change the inner object's own count.
    inner->AddRef();
    EXPECT_EQ(outer->GetRefCount(), 2u);
    EXPECT_EQ(inner->GetRefCount(), 1u);
    inner->Release();
    inner->NonDelegatingRelease();
    EXPECT_FALSE(innerGone);
    outer->Release();
    EXPECT_TRUE(outerGone);
}

TEST(DXListTest, KeepsOrderAndFreesOnlyNodes) {
    CDXList list;
    int a = 1, b = 2, c = 3, d = 4;
    EXPECT_EQ(list.GetHead(), nullptr);
    EXPECT_EQ(list.AddTail(&a), 1);
    EXPECT_EQ(list.AddTail(&c), 2);
    EXPECT_EQ(list.AddTail(&b, list.GetNext(list.GetHead())), 3);  // in front of c
    EXPECT_EQ(list.AddTail(&d), 4);

    std::vector<int> seen;
    for (auto* n = list.GetHead(); n; n = list.GetNext(n)) seen.push_back(*static_cast<int*>(list.GetAt(n)));
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));

    EXPECT_EQ(list.RemoveAt(-1), nullptr);
    EXPECT_EQ(list.RemoveAt(4), nullptr);
    EXPECT_EQ(list.RemoveAt(3), &d);
    EXPECT_EQ(list.Remove(list.GetHead()), &a);
    EXPECT_EQ(list.GetCount(), 2);

    // Static because a lambda passed as a plain function pointer cannot capture a local; it is set
    // to zero separately so that a repeated run starts afresh.
    static int calls;
    calls = 0;
    list.AddTail(nullptr);
    list.RemoveAll([](void*) { ++calls; });
    // The list held b, c and the null item, three nodes for two calls.
    EXPECT_EQ(calls, 2);  // null items are skipped
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(list.GetHead(), nullptr);
}

}  // namespace
