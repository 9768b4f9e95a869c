/*
 * Keeps a type-erased settings record for each service, together with the copy and assign
 * functions that SetSettings made for its type. A read assigns the record to the caller's; an
 * update lets the modifier change a copy and then puts that copy in place under a higher revision.
 */
#include "host/core/tfu/service_manager.h"

namespace vq::host {

zel::result_t ZEL_CALL ServiceManager::GetServiceSettings2(zel::clsid_t service, zel::anyptr_t<void> settings,
                                                           std::uint32_t* revision) {
    std::lock_guard guard(m_lock);
    const auto found = m_entries.find(service);
    if (found == m_entries.end()) return zel::eNotFound;
    if (!settings.Get()) return zel::eInvalidArgument;
    // Must come before the assign, which casts both pointers to the stored type without a check.
    if (settings.Type() != found->second.typeId) return app_core::facade::eSettingsTypeMismatch;
    found->second.assign(settings.Get(), found->second.record.get());
    if (revision) *revision = found->second.revision;
    return zel::sOk;
}

zel::result_t ZEL_CALL ServiceManager::UpdateServiceSettings(zel::clsid_t service, std::uint32_t initiator,
                                                             app_core::facade::ISettingsModifier* modifier,
                                                             std::uint32_t* revision) {
    // Noted before the checks, so refused updates show in UpdateCalls and LastInitiator too.
    ++m_updateCalls;
    m_lastInitiator = initiator;
    if (!modifier) return zel::eInvalidArgument;
    const zel::result_t failure = m_updateFailure;
    if (ZEL_FAILED(failure)) return failure;

    std::shared_ptr<void> copy;
    std::uint32_t typeId = 0;
    {
        std::lock_guard guard(m_lock);
        const auto found = m_entries.find(service);
        if (found == m_entries.end()) return zel::eNotFound;
        copy = found->second.copy(found->second.record.get());
        typeId = found->second.typeId;
    }
    // Outside the lock: the modifier is the caller's code.
    const zel::result_t result = modifier->Modify(zel::anyptr_t<void>(copy.get(), typeId));
    if (ZEL_FAILED(result)) return result;
    std::lock_guard guard(m_lock);
    // Looked up again because the lock was released meanwhile; entries are never erased, so `at`
    // finds it.
    Entry& entry = m_entries.at(service);
    entry.record = std::move(copy);
    // SetSettings starts at 0, so the first successful update reports 1.
    ++entry.revision;
    if (revision) *revision = entry.revision;
    return zel::sOk;
}

} // namespace vq::host
