// Every host call of a whole TFU run is made to fail, one at a time: the run is counted once
// without faults, then repeated with the 1st, 2nd, ... call of one kind failing. Each faulted run
// must end with a result code, leave no library object alive and no host block allocated, and
// leave a stored state that reads back; a service start after it, without faults, must complete
// the process from what is stored.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/core/storage/store.h"
#include "host/core/tfu/scripted_activity.h"
#include "host/core/tfu/tfu_host.h"
#include "host/store_test_support.h"
#include "reliability/decorators.h"
#include "vq/services/tfu/result_codes.h"
#include "vq/services/tfu/state_machine.h"
#include "vq/services/tfu/statistics_sender.h"
#include "zel/module.h"
#include "zel/system/clock.h"

namespace {

using namespace vq::service::tfu;
using reliability::MakePlan;
using reliability::PlanPtr;
using zel::ComPtr;

// The class id with which ServiceStart creates the object that it registers as IStatisticsSender.
constexpr zel::clsid_t kStatisticsSenderClass = 0x743F8BCB;

// The faults of one run; plans that stay null are not counted.
struct Faults {
    PlanPtr locator;
    PlanPtr storageReads;
    PlanPtr storageWrites;
    PlanPtr flushes;
    PlanPtr records;
    PlanPtr json;
};

// A host whose services the library reaches only through the wrappers.
class Rig {
public:
    // The manual clock is installed in the initializer list, before the host is built, so the host
    // and the library run on it from the start.
    explicit Rig(const Faults& faults) : m_faults(faults), m_installed(m_clock.Install()) {
        m_clock.SetAutoAdvance(true);
        vq::host::TfuHostOptions options;
        options.standard.traceLevel = 800;
        options.statisticsFile = m_dir.File("statistics.jsonl");
        m_settings = options.settings;
        m_host = std::make_unique<vq::host::TfuHost>(options);

        // Reads, writes and flushes are three plans behind one storage wrapper, so each can fail
        // on its own while the other two work.
        auto hooks = std::make_shared<reliability::StorageHooks>();
        hooks->reads = faults.storageReads;
        hooks->writes = faults.storageWrites;
        hooks->flushes = faults.flushes;
        auto& locator = *m_host->standard.locator;
        // Each wrapper takes the place of the real service in the locator and forwards to it. The
        // host object keeps the real ones, so ReadState can inspect the storage without using up
        // or triggering a fault.
        locator.Replace(zel::IPersistentStorage::IID,
                        reliability::FaultyStorage::Wrap(m_host->storage.Get(), hooks).Get());
        locator.Replace(zel::ISerializableDataStorageFactory::IID,
                        vq::host::MakeObject<reliability::FaultyDataStorageFactory>(
                            m_host->storageServices.dataStorageFactory.Get(), faults.records)
                            .Get());
        locator.Replace(zel::IJsonStorageFactory::IID,
                        vq::host::MakeObject<reliability::FaultyJsonFactory>(
                            m_host->storageServices.jsonStorageFactory.Get(), faults.json)
                            .Get());
        m_locator = vq::host::MakeObject<reliability::FaultyLocator>(m_host->Locator(), faults.locator);
    }

    // The registered sender is a library object, so it is taken out of the locator before the host
    // is destroyed.
    ~Rig() { m_host->standard.locator->Replace(IStatisticsSender::IID, nullptr); }

    // One service start: the statistics sender and the state machine are created, the process
    // runs, and everything is released again. Activity 20 fails its first call.
    zel::result_t ServiceStart() {
        zel::result_t result = zel::sOk;
        {
            zel::ObjectCreationParameters senderParameters{m_locator.Get(), nullptr};
            ComPtr<zel::IObject> sender;
            // A sender that cannot be created does not end the run: null is registered and the
            // state machine is started without it. The code stored here is replaced by that of the
            // later steps.
            result = zelCreateObject(kStatisticsSenderClass, &senderParameters, sender.Ref());
            m_host->standard.locator->Replace(IStatisticsSender::IID, sender.Get());

            zel::ObjectCreationParameters parameters{m_locator.Get(), &m_settings};
            ComPtr<zel::IObject> object;
            const zel::result_t created = zelCreateObject(ClsidStateMachine, &parameters, object.Ref());
            // Each early return goes through Done, so the locator does not keep the sender alive
            // after a failed start.
            if (ZEL_FAILED(created)) return Done(created);
            ComPtr<IStateMachine> machine;
            EXPECT_EQ(object.QueryInterface(machine.Ref()), zel::sOk);
            std::vector<ComPtr<vq::host::ScriptedActivity>> activities;
            for (std::uint32_t key : {10u, 20u, 30u}) {
                activities.push_back(vq::host::MakeObject<vq::host::ScriptedActivity>(
                    key, static_cast<std::uint16_t>(key), m_journal));
                result = machine->AddActivity(key, activities.back().Get());
                if (ZEL_FAILED(result)) return Done(result);
            }
            // Index 1 is the activity with key 20. Its scripted failure takes even the run without
            // injected faults through the handling of a failed activity, so the host calls made
            // there are counted and failed too.
            activities[1]->PushExecute(zel::eUnexpected);
            result = machine->Start();
        }
        // The block has released the machine, the activities and the local sender reference. Done
        // then removes the registered one, so the unload check after the run finds no reference
        // held by the test.
        return Done(result);
    }

    // What the next start reads, through the host's own services.
    bool StoredStateReadsBack(std::string* why) const {
        vq::service::tfu::State state;
        const zel::result_t read = m_host->ReadState(state);
        // An absent state is a valid outcome: the fault may have struck before anything was
        // stored, and the next start then begins anew.
        if (read == zel::eNotFound) return true;
        if (read != zel::sOk) {
            *why = "GetData answers " + std::to_string(read);
            return false;
        }
        // With exceptions turned off, the parser returns a discarded value for broken text, and
        // is_object() is false for it. A cut-off {"a": is refused this way, and so is a valid
        // array such as [1].
        if (!nlohmann::json::parse(state.configuration.jsonData.view(), nullptr, false).is_object()) {
            *why = "configuration is not a JSON object: " + std::string(state.configuration.jsonData.view());
            return false;
        }
        return true;
    }

    // A completed process leaves a fresh state: the first activity and no attempt bookkeeping.
    bool Completed() const {
        vq::service::tfu::State state;
        // Stricter than StoredStateReadsBack: a state must exist here, must not be rolling back
        // and must point to key 10, the first activity added.
        if (m_host->ReadState(state) != zel::sOk || state.rollingBack || state.index != 10) return false;
        const auto document = nlohmann::json::parse(state.configuration.jsonData.view(), nullptr, false);
        return document.is_object() && !document.contains("retryProcessingInfo");
    }

    std::uint64_t LiveHostBlocks() const { return m_host->standard.allocator->GetCounters().liveBlocks; }
    // Works on a living Rig because the wrappers hold the same plans. Plans that the current kind
    // does not use are null and are skipped.
    void StopFaults() {
        for (const PlanPtr& plan : {m_faults.locator, m_faults.storageReads, m_faults.storageWrites,
                                    m_faults.flushes, m_faults.records, m_faults.json})
            if (plan) plan->FailAt(0);
    }

private:
    // Unregisters the sender and passes the result through, so it can wrap each return of
    // ServiceStart.
    zel::result_t Done(zel::result_t result) {
        m_host->standard.locator->Replace(IStatisticsSender::IID, nullptr);
        return result;
    }

    Faults m_faults;
    store_test::ScratchDir m_dir;
    // The order of these members matters. The installation is made from the clock above it, and
    // the host below is destroyed before the clock is uninstalled and before the scratch directory
    // goes.
    zel::system::ManualClock m_clock;
    zel::system::ManualClock::Installation m_installed;
    std::unique_ptr<vq::host::TfuHost> m_host;
    Settings m_settings;
    ComPtr<reliability::FaultyLocator> m_locator;
    std::shared_ptr<vq::host::ActivityJournal> m_journal = std::make_shared<vq::host::ActivityJournal>();
};

// The pointer to member selects which plan of Faults a kind creates and arms; the others stay
// null.
struct Kind {
    const char* name;
    PlanPtr Faults::*plan;
    zel::result_t code;
};

class TfuFaults : public ::testing::TestWithParam<Kind> {};

TEST_P(TfuFaults, EachFailingCallEndsTheRunCleanlyAndTheNextStartCompletes) {
    const Kind& kind = GetParam();
    // Exactly one plan exists per run. Position 0 only counts, and any other position makes that
    // one call answer kind.code.
    auto make = [&](std::uint64_t failAt) {
        Faults faults;
        faults.*kind.plan = MakePlan(kind.code);
        (faults.*kind.plan)->FailAt(failAt);
        return faults;
    };

    // The counting rig lives in its own block, so its host and its clock installation are gone
    // before the first faulted rig sets up its own.
    std::uint64_t calls = 0;
    {
        const Faults faults = make(0);
        Rig rig(faults);
        ASSERT_EQ(rig.ServiceStart(), zel::sOk);
        ASSERT_TRUE(rig.Completed());
        calls = (faults.*kind.plan)->Calls();
    }
    RecordProperty("calls", std::to_string(calls));
    ASSERT_GT(calls, 0u) << "the run never reached this host service";

    std::uint32_t failedRuns = 0;
    for (std::uint64_t n = 1; n <= calls; ++n) {
        SCOPED_TRACE(std::string(kind.name) + " call " + std::to_string(n) + " of " + std::to_string(calls));
        const Faults faults = make(n);
        Rig rig(faults);
        const zel::result_t result = rig.ServiceStart();
        // This relies on each run repeating the counted one up to the fault. If 12 calls were
        // counted but the run for n = 12 makes only 11, the plan does not fire and the round would
        // prove nothing.
        ASSERT_TRUE((faults.*kind.plan)->Fired()) << "the run took another path";
        // Adds 1 for a failed run and 0 otherwise. A run may absorb its fault, so the total is
        // only recorded and not checked.
        failedRuns += ZEL_FAILED(result);
        // Checked while the rig still exists, so it is ServiceStart itself that must have released
        // everything, not the destruction of the host.
        EXPECT_EQ(zelCanUnloadModule(), zel::sOk) << "a library object outlived the run";
        EXPECT_EQ(rig.LiveHostBlocks(), 0u);
        std::string why;
        EXPECT_TRUE(rig.StoredStateReadsBack(&why)) << why;

        // The same rig is used again on purpose: the second start has to work from the storage the
        // faulted run left, now without faults.
        rig.StopFaults();
        const zel::result_t next = rig.ServiceStart();
        // Either code is accepted from the second start. Whether the process was really finished
        // is decided by Completed() on the stored state.
        EXPECT_TRUE(next == zel::sOk || next == zel::eUnspecified) << "next start: " << next;
        EXPECT_TRUE(rig.Completed()) << "the next start left the process unfinished";
        EXPECT_EQ(zelCanUnloadModule(), zel::sOk);
        if (::testing::Test::HasFailure()) break;
    }
    RecordProperty("failed_runs", std::to_string(failedRuns));
}

// Each kind gets a code of its own choosing for the failing call, and its name becomes the end of
// the test name, so the names must differ.
INSTANTIATE_TEST_SUITE_P(Calls, TfuFaults,
                         ::testing::Values(Kind{"GetInterface", &Faults::locator, zel::eNoInterface},
                                           Kind{"StorageReads", &Faults::storageReads, zel::eAccessDenied},
                                           Kind{"StorageWrites", &Faults::storageWrites, zel::eOutOfSpace},
                                           Kind{"Flushes", &Faults::flushes, zel::eOutOfSpace},
                                           Kind{"RecordStorage", &Faults::records, zel::eAccessDenied},
                                           Kind{"JsonStorage", &Faults::json, zel::eUnexpected}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
