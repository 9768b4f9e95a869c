// Owning smart pointer over zel interfaces. Ref() releases what is held and hands out the
// address of the raw pointer, so an out parameter can be filled in place.
#pragma once

#include <utility>

#include "zel/rtl/iobject.h"

namespace zel {

template <class T>
class ComPtr {
public:
    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    explicit ComPtr(T* p) noexcept : m_p(p) { AddRefRaw(); }
    ComPtr(const ComPtr& o) noexcept : m_p(o.m_p) { AddRefRaw(); }
    ComPtr(ComPtr&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    template <class U>
    ComPtr(const ComPtr<U>& o) noexcept : m_p(o.Get()) { AddRefRaw(); }
    ~ComPtr() { Reset(); }

    ComPtr& operator=(const ComPtr& o) noexcept {
        ComPtr(o).Swap(*this);
        return *this;
    }
    ComPtr& operator=(ComPtr&& o) noexcept {
        ComPtr(std::move(o)).Swap(*this);
        return *this;
    }
    ComPtr& operator=(std::nullptr_t) noexcept {
        Reset();
        return *this;
    }

    // Takes over a reference the caller already owns.
    static ComPtr Attach(T* p) noexcept {
        ComPtr r;
        r.m_p = p;
        return r;
    }
    T* Detach() noexcept { return std::exchange(m_p, nullptr); }

    void Reset() noexcept {
        if (T* p = std::exchange(m_p, nullptr)) p->Release();
    }
    T** Ref() noexcept {
        Reset();
        return &m_p;
    }
    void** RefVoid() noexcept { return reinterpret_cast<void**>(Ref()); }

    T* Get() const noexcept { return m_p; }
    T* operator->() const noexcept { return m_p; }
    T& operator*() const noexcept { return *m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }
    bool operator!() const noexcept { return m_p == nullptr; }
    void Swap(ComPtr& o) noexcept { std::swap(m_p, o.m_p); }

    // Non-throwing query; the result code is returned and `out` is reset on failure.
    template <class U>
    result_t QueryInterface(U** out) const noexcept {
        if (!m_p || !out) return eInvalidArgument;
        *out = nullptr;
        const result_t r = m_p->QueryInterface(U::IID, reinterpret_cast<void**>(out));
        if (ZEL_FAILED(r)) *out = nullptr;
        return r;
    }

    friend bool operator==(const ComPtr& a, const ComPtr& b) noexcept { return a.m_p == b.m_p; }
    friend bool operator==(const ComPtr& a, std::nullptr_t) noexcept { return a.m_p == nullptr; }

private:
    void AddRefRaw() noexcept {
        if (m_p) m_p->AddRef();
    }
    T* m_p = nullptr;
};

} // namespace zel
