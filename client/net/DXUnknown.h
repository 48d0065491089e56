#pragma once
// Reference counting in the COM manner for the transfer objects: a non-delegating unknown that owns
// the count, and an IUnknown face that forwards to the outer object (or to itself when it has none).

#include <atomic>
#include <cstdint>
#include <utility>

namespace DraxilUNIT {

using HRESULT = int32_t;
using ULONG = uint32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);

struct IID {
    uint32_t data1;
    uint16_t data2, data3;
    uint8_t data4[8];
    bool operator==(const IID&) const = default;
};
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

class IUnknown {
public:
    virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

class IDXNonDelegatingUnknown {
public:
    virtual HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) = 0;
    virtual ULONG NonDelegatingAddRef() = 0;
    virtual ULONG NonDelegatingRelease() = 0;
    virtual ~IDXNonDelegatingUnknown() = default;
};

// A new object has the count 0; its creator adds the first reference.
class CDXUnknown : public IDXNonDelegatingUnknown, public IUnknown {
public:
    explicit CDXUnknown(IUnknown* outer = nullptr) : m_outer(outer) {}
    CDXUnknown(const CDXUnknown&) = delete;
    CDXUnknown& operator=(const CDXUnknown&) = delete;

    HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override;
    ULONG NonDelegatingAddRef() override;
    ULONG NonDelegatingRelease() override;

    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;

    ULONG GetRefCount() const { return m_refs.load(); }

private:
    IUnknown* m_outer;  // null: the object is its own outer unknown
    std::atomic<ULONG> m_refs{0};
};

// Holds one reference for as long as it lives.
template <class T>
class CDXPtr {
public:
    CDXPtr() = default;
    // Adopts a reference the caller already holds.
    static CDXPtr Adopt(T* p) {
        CDXPtr r;
        r.m_p = p;
        return r;
    }
    explicit CDXPtr(T* p) : m_p(p) {
        if (m_p) m_p->AddRef();
    }
    CDXPtr(const CDXPtr& o) : CDXPtr(o.m_p) {}
    CDXPtr(CDXPtr&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    CDXPtr& operator=(CDXPtr o) noexcept {
        std::swap(m_p, o.m_p);
        return *this;
    }
    ~CDXPtr() {
        if (m_p) m_p->Release();
    }
    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    T& operator*() const { return *m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};

}  // namespace DraxilUNIT
