// The reference TFU host as the storage and stop figures use it: the SQLite store in a scratch
// folder, the statistics services with the library's statistics sender, a tracer at the level a
// product runs with, and helpers to create the state machine through zelCreateObject.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/core/tfu/scripted_activity.h"
#include "host/core/tfu/tfu_host.h"
#include "vq/services/tfu/state_machine.h"
#include "zel/rtl/comptr.h"

namespace vq::bench {

class TfuBenchHost {
public:
    // Throws std::runtime_error when the store cannot be opened or the statistics sender not made.
    TfuBenchHost(const std::string& storePath, const std::string& statisticsPath, std::int32_t traceLevel);
    ~TfuBenchHost();

    vq::host::TfuHost& Host() { return *m_host; }

    // A state machine over what is stored, as at a service start; throws on failure.
    zel::ComPtr<vq::service::tfu::IStateMachine> CreateStateMachine();
    // An activity whose Execute answers `result` every time.
    zel::ComPtr<vq::host::ScriptedActivity> AddActivity(vq::service::tfu::IStateMachine* machine,
                                                        std::uint32_t key, zel::result_t result);

private:
    std::unique_ptr<vq::host::TfuHost> m_host;
    vq::service::tfu::Settings m_settings;
    std::shared_ptr<vq::host::ActivityJournal> m_journal = std::make_shared<vq::host::ActivityJournal>();
};

} // namespace vq::bench
