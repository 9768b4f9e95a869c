// Minimal reference-counted object for the reference host's services. The host does not use the
// library's object templates: it is a separate party that only shares the interface declarations.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "zel/rtl/comptr.h"
#include "zel/rtl/iobject.h"

namespace vq::host {

// Implements the IObject part for a class deriving from one or more interfaces. The first
// interface is the primary one and answers id 0. The count starts at 0: MakeObject takes the
// first reference.
template <class Primary, class... Others>
class HostObject : public Primary, public Others... {
public:
    std::int32_t ZEL_CALL AddRef() override { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }

    std::int32_t ZEL_CALL Release() override {
        const std::int32_t left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

    zel::result_t ZEL_CALL QueryInterface(zel::iid_t iid, void** object) override {
        if (!object) return zel::eInvalidArgument;
        *object = nullptr;
        if (iid == zel::IObject::IID || iid == Primary::IID) *object = static_cast<Primary*>(this);
        auto match = [&](auto* iface, zel::iid_t id) {
            if (!*object && iid == id) *object = iface;
        };
        (match(static_cast<Others*>(this), Others::IID), ...);
        (void)match; // a single interface has nothing to match
        if (!*object) return zel::eNoInterface;
        AddRef();
        return zel::sOk;
    }

protected:
    HostObject() = default;
    virtual ~HostObject() = default;
    HostObject(const HostObject&) = delete;
    HostObject& operator=(const HostObject&) = delete;

private:
    std::atomic<std::int32_t> m_refs{0};
};

template <class T, class... Args>
zel::ComPtr<T> MakeObject(Args&&... args) {
    return zel::ComPtr<T>(new T(std::forward<Args>(args)...));
}

} // namespace vq::host
