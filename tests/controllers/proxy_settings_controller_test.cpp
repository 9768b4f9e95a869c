// The proxy settings controller, made through the module's factory, over the reference host's
// service manager, proxy settings provider and network-settings event.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "controllers/controller_test_support.h"
#include "host/core/controllers/network_settings_event.h"
#include "host/core/controllers/proxy_settings_provider.h"
#include "host/core/storage/store.h"
#include "host/core/tfu/service_manager.h"
#include "vq/common/controllers/proxy_settings_controller.h"

namespace {

using network_services::ProxySettingsProviderSettings;
using vq::common::controllers::IProxySettingsController;
using vq::common::controllers::kProxySettingsControllerClassId;

// A fixture registers the four services the controller needs with a host locator, creates the
// controller through the module factory and checks what one set or get does to the provider, the
// stored record and the trace. The provider's observer, the wrapping service manager and the event
// listener append to one shared vector, so a test can compare the order of calls across separate
// objects. Failure cases put one fault in place before the controller is created and then check
// how far the set got. The class id declared here is the key for both the storage and the settings
// record.
constexpr zel::clsid_t kProxyService = network_services::CLSID_ProxySettingsProvider;

// Settings of some other service type.
struct ForeignSettings {
    // The mismatch test stores 5, so an untouched record can be told from a default one.
    std::uint32_t value = 0;
};

} // namespace

// The unnamed namespace is closed around this specialization because C++ requires it in a
// namespace that encloses the primary template, here the global one.
template <>
struct zel::TypeId<ForeignSettings> {
    // Has to differ from the id of ProxySettingsProviderSettings, or the two record types could
    // not be told apart by id.
    static constexpr std::uint32_t value = 0x51a9fff1;
};

namespace {

// Builds an equal record on each call, so tests can compare against a fresh Sample() instead of
// keeping a copy.
ProxySettingsProviderSettings Sample() {
    ProxySettingsProviderSettings s;
    // Mode, address and port appear in the expected trace text as "2 proxy.example:8080"; change
    // them together with that string.
    s.mode = 2;
    s.address = u"proxy.example";
    s.port = 8080;
    s.reserved1 = 11;
    s.reserved2 = u"user";
    s.reserved3 = u"secret";
    s.reserved4.push_back(zel::types::wstring_t(u"*.local"));
    // Two entries here against one in reserved4: swapped lists or a lost second entry would break
    // the equality checks.
    s.reserved5.push_back(zel::types::wstring_t(u"10.0.0.0/8"));
    s.reserved5.push_back(zel::types::wstring_t(u"192.168.0.0/16"));
    s.reserved6 = 6;
    s.reserved7 = true;
    s.reserved9 = 9;
    s.reserved12 = 12;
    return s;
}

// Passes every call to the reference service manager, noting updates in the shared call log.
class LoggingServiceManager final : public vq::host::HostObject<app_core::facade::IServiceManager> {
public:
    // The inner manager is shared with the fixture, so what a test sets or reads on it directly is
    // what the controller reaches through this wrapper.
    LoggingServiceManager(zel::ComPtr<vq::host::ServiceManager> inner,
                          std::function<void(std::string_view)> log)
        : m_inner(std::move(inner)), m_log(std::move(log)) {}
    // Reads are passed on without logging, so the expected call lists hold only the steps of a
    // set.
    zel::result_t ZEL_CALL GetServiceSettings2(zel::clsid_t service, zel::anyptr_t<void> settings,
                                               std::uint32_t* revision) override {
        return m_inner->GetServiceSettings2(service, settings, revision);
    }
    zel::result_t ZEL_CALL UpdateServiceSettings(zel::clsid_t service, std::uint32_t initiator,
                                                 app_core::facade::ISettingsModifier* modifier,
                                                 std::uint32_t* revision) override {
        // Logged before forwarding, so a refused update is still listed: StoringFails expects this
        // entry although nothing was stored.
        m_log("UpdateServiceSettings");
        return m_inner->UpdateServiceSettings(service, initiator, modifier, revision);
    }

private:
    zel::ComPtr<vq::host::ServiceManager> m_inner;
    std::function<void(std::string_view)> m_log;
};

class ProxySettingsControllerTest : public ::testing::Test {
public:
    void SetUp() override {
        auto store = vq::host::MakeMemoryStore();
        ASSERT_EQ(store->GetStorage(kProxyService, storage.Ref()), zel::sOk);
        // Gives reads and updates a record of the right type to start from; the mismatch test
        // replaces it.
        serviceManager->SetSettings(kProxyService, ProxySettingsProviderSettings{});
        // Captures the fixture, and copies go to the provider, the event and the wrapper, so all
        // of them write to the same vector.
        auto log = [this](std::string_view call) { calls.emplace_back(call); };
        provider->SetObserver(log);
        event->SetListener([log] { log("OnNetworkSettingsChanged"); });
        auto* locator = host.locator.Get();
        locator->Add(zel::IPersistentStorage::IID, storage.Get());
        // The wrapper is registered, not the inner manager, or updates would go unlogged. The
        // temporary pointer ends with this statement, so the locator's reference is what keeps the
        // wrapper alive.
        locator->Add(app_core::facade::IServiceManager::IID,
                     vq::host::MakeObject<LoggingServiceManager>(serviceManager, log).Get());
        // The cast picks the interface that is registered. The controller gets the cache and
        // setter interfaces from it by QueryInterface, which is why those can be withheld one at a
        // time.
        locator->Add(network_services::IProxySettingsProvider::IID,
                     static_cast<network_services::IProxySettingsProvider*>(provider.Get()));
        locator->Add(tln::INetworkSettingsEvent::IID, event.Get());
    }

    // Uses EXPECT because a fatal ASSERT is only allowed in a function returning void. After a
    // failed creation the pointer is still returned, so the caller goes on with whatever it holds.
    zel::ComPtr<IProxySettingsController> Create() {
        zel::ComPtr<IProxySettingsController> controller;
        EXPECT_EQ(controller_test::CreateThroughFactory(host.Locator(), kProxySettingsControllerClassId,
                                                        controller),
                  zel::sOk);
        return controller;
    }

    // Declared first, so it is built before the host and services and destroyed after them.
    controller_test::ModuleLockGuard lock;
    vq::host::StandardHost host = vq::host::MakeStandardHost();
    zel::ComPtr<zel::IPersistentStorage> storage;
    zel::ComPtr<vq::host::ServiceManager> serviceManager = vq::host::MakeObject<vq::host::ServiceManager>();
    zel::ComPtr<vq::host::ProxySettingsProvider> provider =
        vq::host::MakeObject<vq::host::ProxySettingsProvider>();
    zel::ComPtr<vq::host::NetworkSettingsEvent> event =
        vq::host::MakeObject<vq::host::NetworkSettingsEvent>();
    // Names in the order the calls arrive, whichever object they come from.
    std::vector<std::string> calls;
};

TEST_F(ProxySettingsControllerTest, CreationTakesEachServiceInOrderAndFailsWithoutOne) {
    // Listed in the order the controller asks for them; the lookup counts below depend on that
    // order.
    const zel::iid_t required[] = {zel::IPersistentStorage::IID, app_core::facade::IServiceManager::IID,
                                   network_services::IProxySettingsProvider::IID,
                                   tln::INetworkSettingsEvent::IID};
    // Each round leaves out one service. With missing = 1 the storage is found, the service
    // manager is not, and the provider and the event must show zero lookups.
    for (std::size_t missing = 0; missing < std::size(required); ++missing) {
        SCOPED_TRACE(missing);
        // A new locator for each round, so lookup counts start from zero.
        auto locator = vq::host::MakeObject<vq::host::ServiceLocator>();
        // Tracer and allocator are present in each round, which leaves the omitted service as the
        // only reason to fail.
        locator->Add(zel::ITracer::IID, host.tracer.Get());
        locator->Add(zel::IAllocator::IID, host.allocator.Get());
        for (std::size_t i = 0; i < std::size(required); ++i) {
            zel::ComPtr<zel::IObject> service;
            // Copies from the fixture's locator, so these lookups do not count on the one under
            // test.
            if (i != missing && ZEL_SUCCEEDED(host.locator->GetInterface(required[i], 0, service.RefVoid())))
                locator->Add(required[i], service.Get());
        }
        zel::ComPtr<IProxySettingsController> controller;
        EXPECT_EQ(
            controller_test::CreateThroughFactory(locator.Get(), kProxySettingsControllerClassId, controller),
            zel::eNoInterface);
        EXPECT_FALSE(controller);
        // The services after the missing one are never asked for.
        for (std::size_t later = missing + 1; later < std::size(required); ++later)
            EXPECT_EQ(locator->LookupCount(required[later]), 0u);
    }
    // A creation that fails halfway must give back each module lock it took.
    lock.ExpectBalanced();
}

TEST_F(ProxySettingsControllerTest, SetAppliesStoresAndAnnouncesInOrderThenGetReturnsTheRecord) {
    auto controller = Create();
    const ProxySettingsProviderSettings settings = Sample();

    ASSERT_EQ(controller->SetProxySettings(settings), zel::sOk);

    // The whole list is compared, so an extra, repeated or reordered call fails as well as a lost
    // one.
    EXPECT_EQ(calls, (std::vector<std::string>{"InvalidateCache", "SetSettings", "UpdateServiceSettings",
                                               "OnNetworkSettingsChanged"}));
    EXPECT_EQ(provider->Applied(), settings);
    EXPECT_EQ(serviceManager->Settings<ProxySettingsProviderSettings>(kProxyService), settings);
    EXPECT_EQ(serviceManager->LastInitiator(), app_core::facade::service_request_initiator::User);
    // The provider serves the new settings: its cache was dropped before they were applied.
    ProxySettingsProviderSettings live;
    ASSERT_EQ(provider->GetSettings(&live), zel::sOk);
    EXPECT_EQ(live, settings);

    ProxySettingsProviderSettings read;
    ASSERT_EQ(controller->GetProxySettings(&read), zel::sOk);
    EXPECT_EQ(read, settings);

    // The exact comparison also shows that the user name and password in the sample stay out of
    // these records.
    EXPECT_EQ(controller_test::Texts(*host.records, 700),
              (std::vector<std::string>{
                  "vq::common::controllers::ProxySettingsController::SetProxySettings 2 proxy.example:8080",
                  "IProxySettingsController::GetProxySettings"}));
    EXPECT_TRUE(controller_test::Texts(*host.records, 300).empty());
    // Released first, because the balance is meant to be checked with no controller left alive.
    controller.Reset();
    lock.ExpectBalanced();
}

// Must equal the recorded expression character for character, including the space after the
// opening bracket, so rewording that call in the controller means changing this text too.
const char* const kUpdateText =
    "Get<app_core::facade::IServiceManager>()->UpdateServiceSettings( "
    "network_services::CLSID_ProxySettingsProvider, app_core::facade::service_request_initiator::User, "
    "app_core::facade::MakeSettingsModifier([settings](network_services::ProxySettingsProviderSettings& "
    "settingsToUpdate) -> result_t { settingsToUpdate = settings; return zel::sOk; }), revision)";

// One fault and the state it must leave behind. The arrange function works on the fixture's public
// members before the controller exists.
struct FailingStep {
    // Becomes the suffix of the test name, so it may hold only letters and digits or underscores
    // and must be unique.
    const char* name;
    std::function<void(ProxySettingsControllerTest&)> arrange;
    zel::result_t expected;
    // Includes the failing call itself if it was made; a refused QueryInterface adds nothing.
    std::vector<std::string> calls;
    std::string expression;
    bool applied; // the provider runs the new settings
    bool stored;  // the service manager holds them
};

// Found by googletest through argument-dependent lookup; it prints the case by name instead of
// dumping the object.
void PrintTo(const FailingStep& c, std::ostream* os) { *os << c.name; }

class ProxySettingsFailureTest : public ProxySettingsControllerTest,
                                 public ::testing::WithParamInterface<FailingStep> {};

TEST_P(ProxySettingsFailureTest, SetStopsAtTheFirstFailingStepAndUndoesNothing) {
    const FailingStep& step = GetParam();
    // The fault is in place before creation, yet creation must still succeed: these faults show
    // only during a set.
    step.arrange(*this);
    auto controller = Create();

    EXPECT_EQ(controller->SetProxySettings(Sample()), step.expected);

    EXPECT_EQ(calls, step.calls);
    // False means the provider still has what it had before the set.
    EXPECT_EQ(provider->Applied() == Sample(), step.applied);
    EXPECT_EQ(serviceManager->Settings<ProxySettingsProviderSettings>(kProxyService) == Sample(),
              step.stored);
    const auto failures = controller_test::CheckFailures(*host.records, step.expression);
    ASSERT_EQ(failures.size(), 1u);
    // Position 0 makes this a prefix test; the line number after the colon is left open so edits
    // to the source do not break it.
    EXPECT_EQ(failures[0].rfind("source/common/proxy_settings_controller_impl.cpp:", 0), 0u) << failures[0];
    EXPECT_NE(failures[0].find("),(ZEL_SUCCEEDED(_result)) failed: result = 0x"), std::string::npos)
        << failures[0];
    // The failure is traced once, not again on its way out to the caller.
    EXPECT_EQ(controller_test::Texts(*host.records, 300).size(), 1u);
}

// Rows follow the order of the steps, so the call list grows as the fault moves later.
// StoringFails shows the half-done state: applied is true and stored is false, since the provider
// already runs the new settings and is not rolled back.
INSTANTIATE_TEST_SUITE_P(
    Steps, ProxySettingsFailureTest,
    ::testing::Values(FailingStep{"NoCacheInterface",
                                  [](auto& t) { t.provider->OfferCacheInvalidate(false); },
                                  zel::eNoInterface,
                                  {},
                                  "proxySettingProvider.QueryInterface(cacheInvalidate.Ref())",
                                  false,
                                  false},
                      FailingStep{"InvalidationFails",
                                  [](auto& t) { t.provider->FailInvalidateCache(zel::eAccessDenied); },
                                  zel::eAccessDenied,
                                  {"InvalidateCache"},
                                  "cacheInvalidate->InvalidateCache()",
                                  false,
                                  false},
                      FailingStep{"NoSetterInterface",
                                  [](auto& t) { t.provider->OfferSetter(false); },
                                  zel::eNoInterface,
                                  {"InvalidateCache"},
                                  "proxySettingProvider.QueryInterface(proxySettingsProviderSetter.Ref())",
                                  false,
                                  false},
                      FailingStep{"SetterFails",
                                  [](auto& t) { t.provider->FailSetSettings(zel::eInvalidState); },
                                  zel::eInvalidState,
                                  {"InvalidateCache", "SetSettings"},
                                  "proxySettingsProviderSetter->SetSettings(&settings)",
                                  false,
                                  false},
                      FailingStep{"StoringFails",
                                  [](auto& t) { t.serviceManager->FailUpdates(zel::eOutOfSpace); },
                                  zel::eOutOfSpace,
                                  {"InvalidateCache", "SetSettings", "UpdateServiceSettings"},
                                  kUpdateText,
                                  true,
                                  false},
                      FailingStep{"AnnouncementFails",
                                  [](auto& t) { t.event->Fail(zel::eUnexpected); },
                                  zel::eUnexpected,
                                  {"InvalidateCache", "SetSettings", "UpdateServiceSettings",
                                   "OnNetworkSettingsChanged"},
                                  "Get<tln::INetworkSettingsEvent>()->OnNetworkSettingsChanged()",
                                  true,
                                  true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProxySettingsControllerTest, StoredSettingsOfAnotherTypeAreNeitherReadNorReplaced) {
    // Replaces the default record from SetUp under the same class id.
    serviceManager->SetSettings(kProxyService, ForeignSettings{5});
    auto controller = Create();

    ProxySettingsProviderSettings read = Sample();
    EXPECT_EQ(controller->GetProxySettings(&read), app_core::facade::eSettingsTypeMismatch);
    EXPECT_EQ(controller_test::CheckFailures(*host.records,
                                             "Get<app_core::facade::IServiceManager>()->GetServiceSettings2( "
                                             "network_services::CLSID_ProxySettingsProvider, "
                                             "zel::anyptr_t<void>(&settings), revision)")
                  .size(),
              1u);

    // The modifier refuses the foreign record and leaves it as it was.
    EXPECT_EQ(controller->SetProxySettings(Sample()), app_core::facade::eSettingsTypeMismatch);
    EXPECT_EQ(serviceManager->Settings<ForeignSettings>(kProxyService).value, 5u);
    // Storing comes before the announcement, so a refused update means no event is raised.
    EXPECT_EQ(event->Calls(), 0u);
}

} // namespace
