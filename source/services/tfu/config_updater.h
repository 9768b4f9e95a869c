// Downloads the upgrade configuration of one updater component through the host updater and tells
// whether the file of interest was actually updated. Created for one Update and released after it.
#pragma once

#include <mutex>

#include "updater/updater.h"
#include "zel/rtl/comptr.h"
#include "zel/rtl/object.h"
#include "zel/rtl/types.h"
#include "zel/services/tracer.h"

namespace vq::service::tfu {

class ConfigUpdater : public updater::IUpdateProcessEvents,
                      private zel::TracerProvider,
                      private zel::ServiceLocatorProvider {
public:
    using Interfaces = zel::object::Ifaces<updater::IUpdateProcessEvents>;

    ConfigUpdater(zel::IServiceLocator* locator, zel::ITracer* tracer);
    ~ConfigUpdater();
    ConfigUpdater(const ConfigUpdater&) = delete;
    ConfigUpdater& operator=(const ConfigUpdater&) = delete;

    // The task's result when the target file was updated; sFalse when it was not (whatever the task
    // returned); eInvalidArgument for an empty component id.
    zel::result_t Update(const zel::types::wstring_t& componentId, const zel::types::wstring_t& fileName,
                         const zel::types::wstring_t& overlapSourceUrl);

    // updater::IUpdateProcessEvents
    zel::result_t ZEL_CALL OnUpdateStarted() override;
    zel::result_t ZEL_CALL OnComponentUpdated(const updater::UpdateInfo& updateInfo) override;
    zel::result_t ZEL_CALL OnUpdateFinished() override;

private:
    friend class UpdateTarget;

    zel::ITracer* GetTracer() const noexcept { return zel::TracerProvider::GetTracer(); }
    zel::IServiceLocator* GetServiceLocator() const noexcept {
        return zel::ServiceLocatorProvider::GetServiceLocator();
    }

    // "ComponentID=<id>:App=<name> <a.b.c.d>:Arch=..:Lang=..:Target=..:SysArch=..:OS=..". Throws
    // CheckResultFailedException when the product information or the target cannot be had.
    zel::types::wstring_t GetFilter(const zel::types::wstring_t& componentId);
    zel::ComPtr<updater::IUpdateTask> CreateTask(const zel::types::wstring_t& filter);
    zel::result_t OverlapSourceUrl(const zel::types::wstring_t& url,
                                   const zel::ComPtr<updater::IUpdateTask>& task);

    // Guards the three target members; never held across the task's Run.
    std::mutex m_lock;
    zel::types::wstring_t m_targetComponentId;
    zel::types::wstring_t m_targetFileName;
    bool m_updated = false;
};

} // namespace vq::service::tfu
