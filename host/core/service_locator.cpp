/*
 * Maps interface ids to host objects and can be told to fail chosen ids. GetInterface counts the
 * lookup, then lets an injected failure win over a registered service, and only then queries the
 * object found. The three maps share one mutex, held for the map work but not for the query.
 */
#include "host/core/service_locator.h"

namespace vq::host {

zel::result_t ServiceLocator::GetInterface(zel::iid_t iid, std::uint32_t, void** object) {
    if (!object) return zel::eInvalidArgument;
    *object = nullptr;
    zel::ComPtr<zel::IObject> service;
    {
        std::lock_guard lock(m_lock);
        // operator[] starts a new id at 0, so its first lookup gives 1; a call with a null
        // `object` has returned before this.
        ++m_lookups[iid];
        if (auto failure = m_failures.find(iid); failure != m_failures.end()) return failure->second;
        auto found = m_services.find(iid);
        // A service this host does not offer answers like an interface it does not support.
        if (found == m_services.end()) return zel::eNoInterface;
        service = found->second;
    }
    // Queried outside the lock: a service may itself use the locator.
    const zel::result_t result = service->QueryInterface(iid, object);
    if (ZEL_FAILED(result)) *object = nullptr;
    return result;
}

zel::result_t ServiceLocator::Add(zel::iid_t iid, zel::IObject* object) {
    if (!object) return zel::eInvalidArgument;
    std::lock_guard lock(m_lock);
    // try_emplace leaves an existing entry alone, so a duplicate id is reported without touching
    // the registered object.
    auto [it, added] = m_services.try_emplace(iid, object);
    return added ? zel::sOk : zel::eFound;
}

zel::result_t ServiceLocator::Remove(zel::iid_t iid) {
    // Declared before the lock, so it is destroyed after it: the last release may run the object's
    // destructor, which could call this locator and would deadlock on the held mutex.
    zel::ComPtr<zel::IObject> removed;
    std::lock_guard lock(m_lock);
    auto found = m_services.find(iid);
    if (found == m_services.end()) return zel::eNotFound;
    removed = std::move(found->second);
    m_services.erase(found);
    return zel::sOk;
}

void ServiceLocator::Replace(zel::iid_t iid, zel::IObject* object) {
    // Outlives the lock for the same reason as in Remove.
    zel::ComPtr<zel::IObject> old;
    std::lock_guard lock(m_lock);
    auto found = m_services.find(iid);
    if (found != m_services.end()) {
        old = std::move(found->second);
        if (object) {
            found->second = zel::ComPtr<zel::IObject>(object);
        } else {
            m_services.erase(found);
        }
    } else if (object) {
        m_services.emplace(iid, zel::ComPtr<zel::IObject>(object));
    }
}

bool ServiceLocator::Contains(zel::iid_t iid) const {
    std::lock_guard lock(m_lock);
    return m_services.count(iid) != 0;
}

void ServiceLocator::FailInterface(zel::iid_t iid, zel::result_t code) {
    std::lock_guard lock(m_lock);
    m_failures[iid] = code;
}

void ServiceLocator::ClearFailure(zel::iid_t iid) {
    std::lock_guard lock(m_lock);
    m_failures.erase(iid);
}

std::uint32_t ServiceLocator::LookupCount(zel::iid_t iid) const {
    std::lock_guard lock(m_lock);
    auto found = m_lookups.find(iid);
    return found == m_lookups.end() ? 0 : found->second;
}

} // namespace vq::host
