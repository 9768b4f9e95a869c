#include "host/core/service_survey.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "vq/services/tfu/state_machine.h"
#include "zel/module.h"

namespace vq::host {

zel::result_t RecordingLocator::GetInterface(zel::iid_t iid, std::uint32_t reserved, void** object) {
    if (!object) return zel::eInvalidArgument;
    bool withheld = false;
    {
        const std::lock_guard lock(m_lock);
        withheld = m_withheld.count(iid) != 0;
    }
    zel::result_t result = zel::eNoInterface;
    if (withheld)
        *object = nullptr;
    else
        result = m_inner->GetInterface(iid, reserved, object);
    {
        const std::lock_guard lock(m_lock);
        m_lookups.push_back({iid, result});
    }
    m_changed.notify_all();
    return result;
}

bool RecordingLocator::WaitForLookups(zel::iid_t iid, std::size_t count, const std::function<bool()>& done) {
    std::unique_lock lock(m_lock);
    bool reached = false;
    m_changed.wait(lock, [&] {
        reached =
            static_cast<std::size_t>(std::count_if(m_lookups.begin(), m_lookups.end(),
                                                   [iid](const Lookup& l) { return l.iid == iid; })) >= count;
        return reached || done();
    });
    return reached;
}

void RecordingLocator::Notify() {
    { const std::lock_guard lock(m_lock); }
    m_changed.notify_all();
}

void RecordingLocator::Withhold(zel::iid_t iid) {
    const std::lock_guard lock(m_lock);
    m_withheld.insert(iid);
}

void RecordingLocator::WithholdNone() {
    const std::lock_guard lock(m_lock);
    m_withheld.clear();
}

std::vector<Lookup> RecordingLocator::TakeLookups() {
    const std::lock_guard lock(m_lock);
    return std::exchange(m_lookups, {});
}

zel::result_t CreateAndRelease(const LibraryModule& module, zel::IServiceLocator* locator,
                               const KnownClass& known, const void* settings) {
    zel::IObject* object = nullptr;
    zel::result_t result = zel::eUnexpected;
    if (known.createdBy == CreatedBy::kCreateObject) {
        zel::ObjectCreationParameters parameters{locator, const_cast<void*>(settings)};
        result = module.CreateObject(known.clsid, &parameters, &object);
    } else {
        zel::IObjectFactory* factory = nullptr;
        result = module.GetObjectFactory(locator, known.clsid, &factory);
        if (ZEL_SUCCEEDED(result) && factory) {
            result = factory->CreateInstance(locator, zel::IObject::IID, reinterpret_cast<void**>(&object));
            factory->Release();
        }
    }
    if (object) object->Release();
    return result;
}

std::vector<zel::iid_t> DistinctIds(const std::vector<Lookup>& lookups) {
    std::vector<zel::iid_t> ids;
    for (const Lookup& lookup : lookups)
        if (std::find(ids.begin(), ids.end(), lookup.iid) == ids.end()) ids.push_back(lookup.iid);
    return ids;
}

ClassSurvey SurveyCreation(const LibraryModule& module, zel::IServiceLocator* full, const KnownClass& known,
                           const void* settings) {
    const auto recorder = MakeObject<RecordingLocator>(full);
    ClassSurvey survey{};
    survey.created = CreateAndRelease(module, recorder.Get(), known, settings);
    const std::vector<zel::iid_t> ids = DistinctIds(recorder->TakeLookups());
    for (const zel::iid_t iid : ids) {
        recorder->Withhold(iid);
        survey.services.push_back({iid, CreateAndRelease(module, recorder.Get(), known, settings)});
        recorder->WithholdNone();
        static_cast<void>(recorder->TakeLookups());
    }
    return survey;
}

namespace {

class SucceedingActivity final : public HostObject<vq::service::tfu::IActivity> {
public:
    zel::result_t ZEL_CALL Execute(vq::service::tfu::StateConfiguration&) override { return zel::sOk; }
    zel::result_t ZEL_CALL Rollback(vq::service::tfu::StateConfiguration&) override { return zel::sOk; }
    zel::result_t ZEL_CALL Cancel() override { return zel::sOk; }
    bool ZEL_CALL CanRollback() override { return true; }
    std::uint16_t ZEL_CALL GetId() override { return 1; }
};

// Creates a state machine with one activity and runs it, withholding `withheld` (if any) from
// Start on; the lookups of Start alone. `waits` tells whether the run had to be stopped.
zel::result_t RunOnce(const LibraryModule& module, RecordingLocator& recorder, const void* settings,
                      const zel::iid_t* withheld, std::vector<Lookup>* lookups, bool* waits) {
    zel::ObjectCreationParameters parameters{&recorder, const_cast<void*>(settings)};
    zel::IObject* object = nullptr;
    zel::result_t result = module.CreateObject(vq::service::tfu::ClsidStateMachine, &parameters, &object);
    if (ZEL_FAILED(result)) return result;
    const auto owned = zel::ComPtr<zel::IObject>::Attach(object);
    zel::ComPtr<vq::service::tfu::IStateMachine> machine;
    result = owned.QueryInterface(machine.Ref());
    if (ZEL_SUCCEEDED(result)) result = machine->AddActivity(1, MakeObject<SucceedingActivity>().Get());
    if (ZEL_FAILED(result)) return result;
    static_cast<void>(recorder.TakeLookups());
    if (!withheld) {
        result = machine->Start();
        if (lookups) *lookups = recorder.TakeLookups();
        return result;
    }
    recorder.Withhold(*withheld);
    std::atomic<bool> done{false};
    std::thread run([&] {
        result = machine->Start();
        done = true;
        recorder.Notify();
    });
    *waits = recorder.WaitForLookups(*withheld, 5, [&] { return done.load(); });
    if (*waits) static_cast<void>(machine->Stop());
    run.join();
    recorder.WithholdNone();
    return result;
}

} // namespace

RunSurvey SurveyStateMachineRun(const LibraryModule& module, const WithFreshHost& withFreshHost,
                                const void* settings) {
    RunSurvey survey{zel::eUnexpected, {}};
    std::vector<Lookup> lookups;
    withFreshHost([&](zel::IServiceLocator* full) {
        const auto recorder = MakeObject<RecordingLocator>(full);
        survey.started = RunOnce(module, *recorder, settings, nullptr, &lookups, nullptr);
    });
    for (const zel::iid_t iid : DistinctIds(lookups)) {
        ServiceUse use{iid, zel::eUnexpected, false};
        withFreshHost([&](zel::IServiceLocator* full) {
            const auto recorder = MakeObject<RecordingLocator>(full);
            use.without = RunOnce(module, *recorder, settings, &iid, nullptr, &use.waits);
        });
        survey.services.push_back(use);
    }
    return survey;
}

} // namespace vq::host
