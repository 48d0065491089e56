/*
 * The NonDelegating methods work on m_refs, while the three IUnknown methods go to the outer
 * object when there is one, so that callers of an aggregate see one count.
 */
#include "client/net/DXUnknown.h"

namespace DraxilUNIT {

HRESULT CDXUnknown::NonDelegatingQueryInterface(const IID& iid, void** out) {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown) {
        NonDelegatingAddRef();
        *out = static_cast<IUnknown*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG CDXUnknown::NonDelegatingAddRef() {
    return ++m_refs;
}

ULONG CDXUnknown::NonDelegatingRelease() {
    // The new count is kept in a local, since m_refs is gone once the object deletes itself.
    ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
}

HRESULT CDXUnknown::QueryInterface(const IID& iid, void** out) {
    return m_outer ? m_outer->QueryInterface(iid, out) : NonDelegatingQueryInterface(iid, out);
}

ULONG CDXUnknown::AddRef() {
    return m_outer ? m_outer->AddRef() : NonDelegatingAddRef();
}

ULONG CDXUnknown::Release() {
    return m_outer ? m_outer->Release() : NonDelegatingRelease();
}

}  // namespace DraxilUNIT
