// The reference host's service locator: a registry of interface id -> host object.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "host/core/host_object.h"
#include "zel/rtl/iobject.h"

namespace vq::host {

class ServiceLocator final : public HostObject<zel::IServiceLocator> {
public:
    // A new reference to the object registered for `iid`, queried for `iid` so one object can
    // serve several ids. A missing id gives eNoInterface and a null out pointer.
    zel::result_t ZEL_CALL GetInterface(zel::iid_t iid, std::uint32_t reserved, void** object) override;

    // eFound (and nothing changes) when the id is already registered; eInvalidArgument for null.
    zel::result_t Add(zel::iid_t iid, zel::IObject* object);
    // eNotFound when the id is not registered.
    zel::result_t Remove(zel::iid_t iid);
    // Registers or replaces; a null object removes the entry.
    void Replace(zel::iid_t iid, zel::IObject* object);
    bool Contains(zel::iid_t iid) const;

    // Fault injection: every lookup of `iid` fails with `code` until cleared.
    void FailInterface(zel::iid_t iid, zel::result_t code);
    void ClearFailure(zel::iid_t iid);

    // Number of GetInterface calls for `iid`, answered or not.
    std::uint32_t LookupCount(zel::iid_t iid) const;

private:
    mutable std::mutex m_lock;
    std::unordered_map<zel::iid_t, zel::ComPtr<zel::IObject>> m_services;
    std::unordered_map<zel::iid_t, zel::result_t> m_failures;
    std::unordered_map<zel::iid_t, std::uint32_t> m_lookups;
};

} // namespace vq::host
