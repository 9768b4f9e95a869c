// Which host services a library class asks its locator for, and what it gives without each: a
// locator in front of another one that records every lookup and can withhold ids, and surveys
// of a class's creation (and of the state machine's run) through it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "host/core/host_object.h"
#include "host/core/known_classes.h"
#include "host/core/library_module.h"
#include "zel/rtl/comptr.h"
#include "zel/rtl/iobject.h"

namespace vq::host {

struct Lookup {
    zel::iid_t iid;
    zel::result_t result;
};

class RecordingLocator final : public HostObject<zel::IServiceLocator> {
public:
    explicit RecordingLocator(zel::IServiceLocator* inner) : m_inner(inner) {}

    // A withheld id gives eNoInterface, as for a service the host does not offer.
    zel::result_t ZEL_CALL GetInterface(zel::iid_t iid, std::uint32_t reserved, void** object) override;

    void Withhold(zel::iid_t iid);
    void WithholdNone();
    std::vector<Lookup> TakeLookups(); // since the last call, in call order
    // Blocks until `done()` holds or `iid` has been asked for `count` times since TakeLookups;
    // true for the latter. Notify() wakes it to look at `done` again.
    bool WaitForLookups(zel::iid_t iid, std::size_t count, const std::function<bool()>& done);
    void Notify();

private:
    zel::ComPtr<zel::IServiceLocator> m_inner;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::set<zel::iid_t> m_withheld;
    std::vector<Lookup> m_lookups;
};

// Creates one object of `known` through `locator` (zelCreateObject with `settings`, or the
// class's factory and CreateInstance for id 0) and releases it again; the creation's result.
zel::result_t CreateAndRelease(const LibraryModule& module, zel::IServiceLocator* locator,
                               const KnownClass& known, const void* settings);

// The ids of `lookups` in the order of their first lookup, each once.
std::vector<zel::iid_t> DistinctIds(const std::vector<Lookup>& lookups);

struct ServiceUse {
    zel::iid_t iid;
    zel::result_t without; // the result when the host does not offer it; success: optional
    bool waits = false; // without it the call keeps asking for it until Stop; `without` is then Stop's result
};

struct ClassSurvey {
    zel::result_t created;            // with every service of `full`
    std::vector<ServiceUse> services; // asked for during that creation, in order
};

// Creates the class with every service of `full`, then once without each service it asked for.
ClassSurvey SurveyCreation(const LibraryModule& module, zel::IServiceLocator* full, const KnownClass& known,
                           const void* settings);

// The services a state machine asks for while Start runs a process of one activity that
// succeeds at once (after its creation), and Start's result without each. Every run gets a host
// of its own through `withFreshHost`, which calls its argument with that host's locator, so that
// no run finds the stored state of another. `settings` is the state machine's settings record,
// with one attempt per activity so that a failed attempt ends the process. A run that keeps
// asking for a withheld service is stopped after its fifth lookup.
struct RunSurvey {
    zel::result_t started;
    std::vector<ServiceUse> services;
};
using WithFreshHost = std::function<void(const std::function<void(zel::IServiceLocator*)>&)>;
RunSurvey SurveyStateMachineRun(const LibraryModule& module, const WithFreshHost& withFreshHost,
                                const void* settings);

} // namespace vq::host
