// Shared by the shutdown controller and status notifier tests: a host with the controller
// services whose trace can be awaited (actions and notifications run on other threads).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/core/controllers/controller_services.h"
#include "tests/module_settle.h"
#include "host/core/standard_host.h"
#include "vq/common/controllers/shutdown_controller.h"
#include "vq/common/helpers/service_status_notifier.h"
#include "zel/module.h"
#include "zel/rtl/module_lock.h"

namespace shutdown_test {

using namespace std::chrono_literals;

// Bound for waits that only a fault makes long.
inline constexpr auto kPatience = 10s;

inline std::string Hex(zel::result_t code) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x", static_cast<unsigned>(code));
    return text;
}

class RecordWaiter final : public vq::host::TraceSink {
public:
    void Write(std::int32_t level, std::string_view text) override {
        {
            std::lock_guard lock(m_lock);
            m_records.push_back({level, std::string(text)});
        }
        m_added.notify_all();
    }

    std::vector<vq::host::TraceRecord> Find(std::string_view part) const {
        std::lock_guard lock(m_lock);
        return FindLocked(part);
    }

    // True once `count` records contain `part`; false when kPatience passes first.
    bool WaitFor(std::string_view part, std::size_t count = 1) const {
        std::unique_lock lock(m_lock);
        return m_added.wait_for(lock, kPatience, [&] { return FindLocked(part).size() >= count; });
    }

private:
    std::vector<vq::host::TraceRecord> FindLocked(std::string_view part) const {
        std::vector<vq::host::TraceRecord> found;
        for (const auto& record : m_records)
            if (record.text.find(part) != std::string::npos) found.push_back(record);
        return found;
    }

    mutable std::mutex m_lock;
    mutable std::condition_variable m_added;
    std::vector<vq::host::TraceRecord> m_records;
};

// Records the statuses it is told, and in which order listeners were called.
class Listener final : public vq::common::helpers::IServiceStatusListener {
public:
    explicit Listener(char name = '?', std::shared_ptr<std::string> order = nullptr)
        : m_name(name), m_order(std::move(order)) {}

    void OnStatusChanged(std::uint32_t status) override {
        {
            std::lock_guard lock(m_lock);
            m_statuses.push_back(status);
            if (m_order) *m_order += m_name;
        }
        m_called.notify_all();
    }

    bool WaitForCalls(std::size_t count) const {
        std::unique_lock lock(m_lock);
        return m_called.wait_for(lock, kPatience, [&] { return m_statuses.size() >= count; });
    }

    std::vector<std::uint32_t> Statuses() const {
        std::lock_guard lock(m_lock);
        return m_statuses;
    }

private:
    char m_name;
    std::shared_ptr<std::string> m_order; // written by the one notifier thread that calls them
    mutable std::mutex m_lock;
    mutable std::condition_variable m_called;
    std::vector<std::uint32_t> m_statuses;
};

inline std::u16string UniqueServiceName() {
    static std::atomic<int> next{0};
    const std::string name = "vq-service-" + std::to_string(next++);
    return std::u16string(name.begin(), name.end());
}

using module_settle::SettledModuleLockCount;
using module_settle::WaitForModuleLockCount;

// A standard host with the controller services, its trace recorded.
struct Rig {
    explicit Rig(const vq::host::ControllerHostOptions& options = {}) {
        host.tracer->AddSink(records);
        services = vq::host::RegisterControllerServices(*host.locator, options);
    }

    // A controller from the library's factory; null with *result on failure.
    zel::ComPtr<vq::common::controllers::IShutdownController> CreateController(
        zel::result_t* result = nullptr) {
        zel::ComPtr<zel::IObjectFactory> factory;
        zel::result_t r = zelGetObjectFactory(
            host.Locator(), vq::common::controllers::kShutdownControllerClassId, factory.Ref());
        zel::ComPtr<vq::common::controllers::IShutdownController> controller;
        if (ZEL_SUCCEEDED(r))
            r = factory->CreateInstance(host.Locator(), vq::common::controllers::IShutdownController::IID,
                                        controller.RefVoid());
        if (result) *result = r;
        return controller;
    }

    // Releases `controller` and waits until its logic is gone, so every queued action has run and
    // the library objects made since the rig are freed.
    bool ReleaseAndWait(zel::ComPtr<vq::common::controllers::IShutdownController>& controller) {
        controller = nullptr;
        return records->WaitFor(
                   "vq::common::controllers::ShutdownControllerLogic::~ShutdownControllerLogic") &&
               WaitForModuleLockCount(moduleLocks);
    }

    std::vector<std::string> Calls() const { return services.log->Entries(); }

    const std::int32_t moduleLocks = SettledModuleLockCount();
    vq::host::StandardHost host = vq::host::MakeStandardHost();
    std::shared_ptr<RecordWaiter> records = std::make_shared<RecordWaiter>();
    vq::host::ControllerHost services;
};

} // namespace shutdown_test
