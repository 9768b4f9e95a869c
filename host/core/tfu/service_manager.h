// The reference host's service manager: one settings record per service class id, read with
// GetServiceSettings2 and changed through a settings modifier with UpdateServiceSettings.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "app_core/facade/service_manager.h"
#include "host/core/host_object.h"

namespace vq::host {

class ServiceManager final : public HostObject<app_core::facade::IServiceManager> {
public:
    // eNotFound for a service without settings; eSettingsTypeMismatch when the record is tagged
    // with another type.
    zel::result_t ZEL_CALL GetServiceSettings2(zel::clsid_t service, zel::anyptr_t<void> settings,
                                               std::uint32_t* revision) override;
    // The modifier works on a copy, kept only when it succeeds; the revision counts the changes.
    zel::result_t ZEL_CALL UpdateServiceSettings(zel::clsid_t service, std::uint32_t initiator,
                                                 app_core::facade::ISettingsModifier* modifier,
                                                 std::uint32_t* revision) override;

    // The settings of a service, of a record type that has a zel::TypeId.
    template <class T>
    void SetSettings(zel::clsid_t service, const T& settings) {
        Entry entry;
        entry.typeId = zel::TypeId<T>::value;
        entry.record = std::make_shared<T>(settings);
        entry.copy = [](const void* from) -> std::shared_ptr<void> {
            return std::make_shared<T>(*static_cast<const T*>(from));
        };
        entry.assign = [](void* to, const void* from) {
            *static_cast<T*>(to) = *static_cast<const T*>(from);
        };
        std::lock_guard guard(m_lock);
        m_entries[service] = std::move(entry);
    }

    template <class T>
    T Settings(zel::clsid_t service) const {
        std::lock_guard guard(m_lock);
        return *static_cast<const T*>(m_entries.at(service).record.get());
    }

    // Every UpdateServiceSettings fails with `code` (0 clears it).
    void FailUpdates(zel::result_t code) { m_updateFailure = code; }
    std::uint32_t UpdateCalls() const { return m_updateCalls; }
    std::uint32_t LastInitiator() const { return m_lastInitiator; }

private:
    struct Entry {
        std::uint32_t typeId = 0;
        std::shared_ptr<void> record;
        std::function<std::shared_ptr<void>(const void*)> copy;
        std::function<void(void*, const void*)> assign;
        std::uint32_t revision = 0;
    };

    mutable std::mutex m_lock;
    std::map<zel::clsid_t, Entry> m_entries;
    std::atomic<zel::result_t> m_updateFailure{zel::sOk};
    std::atomic<std::uint32_t> m_updateCalls{0};
    std::atomic<std::uint32_t> m_lastInitiator{0};
};

} // namespace vq::host
