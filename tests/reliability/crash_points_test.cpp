// A crash at every storage flush of a TFU run, in turn: the run is made once with every flushed
// state kept, then for each flush a new service start begins from that state (the process died
// right after the flush, or right before the next one, its activity call made but its result not
// stored). The activities answer by a script that goes on from the calls already made, so the
// resumed run must make exactly the calls the uncut run made from there on, the cut-off call
// possibly once more, and end the same way.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/core/tfu/tfu_host.h"
#include "reliability/decorators.h"
#include "vq/services/tfu/activity.h"
#include "vq/services/tfu/result_codes.h"
#include "vq/services/tfu/state_machine.h"
#include "zel/module.h"
#include "zel/system/clock.h"

namespace {

using namespace vq::service::tfu;
using zel::ComPtr;
using Calls = std::vector<std::string>;

// Answers by letter, one per call counted over every run ("o" success, "f" failure, "t" try
// later); the last letter repeats.
class ScriptActivity final : public vq::host::HostObject<IActivity> {
public:
    ScriptActivity(std::uint32_t key, std::string script, std::uint32_t callsBefore, Calls& log)
        : m_key(key), m_script(std::move(script)), m_calls(callsBefore), m_log(log) {}

    zel::result_t ZEL_CALL Execute(StateConfiguration&) override {
        m_log.push_back("E" + std::to_string(m_key));
        const char answer = m_script[std::min<std::size_t>(++m_calls, m_script.size()) - 1];
        return answer == 'f' ? zel::eUnexpected : answer == 't' ? eTryLater : zel::sOk;
    }
    zel::result_t ZEL_CALL Rollback(StateConfiguration&) override {
        m_log.push_back("R" + std::to_string(m_key));
        return zel::sOk;
    }
    zel::result_t ZEL_CALL Cancel() override { return zel::sOk; }
    bool ZEL_CALL CanRollback() override { return true; }
    std::uint16_t ZEL_CALL GetId() override { return static_cast<std::uint16_t>(m_key); }

private:
    const std::uint32_t m_key;
    const std::string m_script;
    std::uint32_t m_calls;
    Calls& m_log;
};

struct Scenario {
    const char* name;
    std::map<std::uint32_t, std::string> scripts;
    zel::result_t outcome;
};

struct Snapshot {
    State state;
    std::size_t calls; // calls made when the flush returned
};

class CrashPoints : public ::testing::TestWithParam<Scenario> {
protected:
    CrashPoints() : m_installed(m_clock.Install()) { m_clock.SetAutoAdvance(true); }

    std::unique_ptr<vq::host::TfuHost> NewHost() {
        vq::host::TfuHostOptions options;
        options.standard.traceLevel = 300;
        options.standard.recordInMemory = false;
        options.settings.retryInfo = {3, 60};
        m_settings = options.settings;
        return std::make_unique<vq::host::TfuHost>(options);
    }

    // One service start over the host; `callsBefore` tells each activity how far its script is.
    zel::result_t ServiceStart(vq::host::TfuHost& host, const Calls& callsBefore, Calls& log) {
        zel::ObjectCreationParameters parameters{host.Locator(), &m_settings};
        ComPtr<zel::IObject> object;
        const zel::result_t created = zelCreateObject(ClsidStateMachine, &parameters, object.Ref());
        if (ZEL_FAILED(created)) return created;
        ComPtr<IStateMachine> machine;
        object.QueryInterface(machine.Ref());
        std::vector<ComPtr<ScriptActivity>> activities;
        for (const auto& [key, script] : GetParam().scripts) {
            std::uint32_t made = 0;
            for (const std::string& call : callsBefore) made += call == "E" + std::to_string(key);
            activities.push_back(vq::host::MakeObject<ScriptActivity>(key, script, made, log));
            machine->AddActivity(key, activities.back().Get());
        }
        return machine->Start();
    }

    // A process that has not begun its walk: no attempt bookkeeping yet.
    static bool IsFresh(const State& state) {
        const auto json = nlohmann::json::parse(state.configuration.jsonData.view(), nullptr, false);
        return !state.rollingBack && json.is_object() && !json.contains("retryProcessingInfo");
    }
    static bool Completed(vq::host::TfuHost& host) {
        State state;
        return host.ReadState(state) == zel::sOk && IsFresh(state);
    }

    zel::system::ManualClock m_clock;
    zel::system::ManualClock::Installation m_installed;
    Settings m_settings;
};

TEST_P(CrashPoints, EveryCutResumesWithTheCallsTheUncutRunMadeFromThere) {
    // The uncut run, keeping what every flush made durable.
    Calls uncut;
    std::vector<Snapshot> snapshots;
    {
        auto host = NewHost();
        auto hooks = std::make_shared<reliability::StorageHooks>();
        hooks->onFlush = [&](bool before) {
            State state;
            if (!before && host->ReadState(state) == zel::sOk) snapshots.push_back({state, uncut.size()});
        };
        host->standard.locator->Replace(zel::IPersistentStorage::IID,
                                        reliability::FaultyStorage::Wrap(host->storage.Get(), hooks).Get());
        ASSERT_EQ(ServiceStart(*host, {}, uncut), GetParam().outcome);
        ASSERT_TRUE(Completed(*host));
    }
    ASSERT_GT(snapshots.size(), 3u);
    RecordProperty("flushes", static_cast<int>(snapshots.size()));

    int continued = 0;
    for (std::size_t k = 0; k < snapshots.size(); ++k) {
        // The completion's reset, and the flushes after it, leave nothing to resume.
        if (snapshots[k].calls == uncut.size() && IsFresh(snapshots[k].state)) continue;
        // Died right after flush k, or right before flush k + 1 with the calls made meanwhile.
        const std::size_t next = k + 1 < snapshots.size() ? snapshots[k + 1].calls : snapshots[k].calls;
        for (const std::size_t made : {snapshots[k].calls, next}) {
            SCOPED_TRACE("after flush " + std::to_string(k + 1) + ", " + std::to_string(made) +
                         " calls made");
            auto host = NewHost();
            ASSERT_EQ(host->WriteState(snapshots[k].state), zel::sOk);
            const Calls before(uncut.begin(), uncut.begin() + static_cast<std::ptrdiff_t>(made));
            Calls after;
            EXPECT_EQ(ServiceStart(*host, before, after), GetParam().outcome);
            EXPECT_TRUE(Completed(*host));
            const Calls rest(uncut.begin() + static_cast<std::ptrdiff_t>(made), uncut.end());
            if (after != rest) {
                // The one call under way when the process died may be made again, nothing else.
                ASSERT_GT(made, 0u);
                const Calls again(uncut.begin() + static_cast<std::ptrdiff_t>(made) - 1, uncut.end());
                EXPECT_EQ(after, again);
                ++continued;
            }
        }
    }
    RecordProperty("continued", continued);
    EXPECT_EQ(zelCanUnloadModule(), zel::sOk);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, CrashPoints,
    ::testing::Values(Scenario{"Retried", {{10, "o"}, {20, "fo"}, {30, "to"}}, zel::sOk},
                      Scenario{"RolledBack", {{10, "o"}, {20, "o"}, {30, "f"}}, zel::eUnspecified},
                      Scenario{"FirstRetried", {{10, "ffo"}, {20, "o"}}, zel::sOk},
                      Scenario{"FirstFails", {{10, "f"}, {20, "o"}}, zel::eUnspecified}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
