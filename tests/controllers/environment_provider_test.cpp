// The environment provider, made through the module's factory, over the reference host's registry
// (a memory store), product information and process environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include "controllers/controller_test_support.h"
#include "host/core/controllers/registry_storage.h"
#include "host/core/environment.h"
#include "host/core/storage/store.h"
#include "host/core/tfu/product_info_provider.h"
#include "host/store_test_support.h"
#include "vq/common/providers/environment_provider.h"
#include "portable.h"

namespace {

using vq::common::providers::IEnvironmentProvider;
using vq::common::providers::kEnvironmentProviderClassId;

// A variable of the process environment that the registry cases leave alone.
constexpr const char* kHostVariable = "VQ_CONTROLLERS_ENV_HOST_ONLY";

// Fixture that wires product information, registry and process environment into a host locator,
// from which the provider is created by class id. Tests keep `registry` and `productInfo` to
// change what the provider finds, and use Remove() or Replace() on the locator to take a service
// away or swap it.
class EnvironmentProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before anything else, so the host has a value to expand. TearDown() unsets it even
        // when an assertion here ends SetUp() early.
        ASSERT_TRUE(vq_test::SetEnv(kHostVariable, "from host"));
        registry = vq::host::MakeObject<vq::host::RegistryStorageFactory>(vq::host::MakeMemoryStore());
        host.locator->Add(zel::IRegistryStorageFactory::IID, registry.Get());
        host.locator->Add(app_core::product::IProductInfoProvider::IID, productInfo.Get());
        // The fixture keeps no pointer to this object, because no test changes it. The tests only
        // remove it from the locator by its interface id.
        host.locator->Add(zel::IEnvironment::IID, vq::host::MakeObject<vq::host::Environment>().Get());
    }
    void TearDown() override { vq_test::UnsetEnv(kHostVariable); }

    // Replaces the whole configuration, so every field but the key goes back to its default. Call
    // it before Environment(), since the product information is asked for in GetEnvironment() and
    // not when the provider is created.
    void SetProductKey(const std::string& key) {
        vq::host::ProductInfoConfig config;
        config.productRegistryKey = key;
        productInfo->SetConfig(config);
    }

    // Makes a provider for this one call and returns what it gives. The provider is released on
    // return, so the environment has to work without the test holding its provider. The result is
    // null if a step failed.
    zel::ComPtr<zel::IEnvironment> Environment() {
        zel::ComPtr<IEnvironmentProvider> provider;
        EXPECT_EQ(
            controller_test::CreateThroughFactory(host.Locator(), kEnvironmentProviderClassId, provider),
            zel::sOk);
        zel::ComPtr<zel::IEnvironment> environment;
        // EXPECT_EQ does not stop the function, and ASSERT_EQ cannot be used where a value is
        // returned, so a failed creation must be kept from being dereferenced.
        if (provider) {
            EXPECT_EQ(provider->GetEnvironment(environment.Ref()), zel::sOk);
        }
        return environment;
    }

    // The expansion's result and the value, which starts out as "untouched".
    std::pair<zel::result_t, std::u16string> Expand(zel::IEnvironment* environment, const char16_t* text) {
        zel::types::wstring_t value(u"untouched");
        const zel::result_t result = environment->ExpandEnvironmentVars(text, &value);
        // Copied into a string of its own, because `value` ends with this function.
        return {result, std::u16string(value.view())};
    }

    // Declared first, so the count is taken before the host and its services are made.
    // ExpectBalanced() is called while those are still alive, so it can hold only as long as they
    // leave the count as it was.
    controller_test::ModuleLockGuard lock;
    vq::host::StandardHost host = vq::host::MakeStandardHost();
    zel::ComPtr<vq::host::RegistryStorageFactory> registry;
    zel::ComPtr<vq::host::ProductInfoProvider> productInfo =
        vq::host::MakeObject<vq::host::ProductInfoProvider>();
};

// One row of the lookup table. An empty optional means that the named value is not written, while
// its key still exists with a default value.
struct Lookup {
    const char* name;
    std::optional<std::u16string> debugValue;   // under <product key>\Debug
    std::optional<std::u16string> productValue; // under <product key>
    const char16_t* text;
    zel::result_t expected;
    // For a row that fails this is "untouched", which shows that a failed expansion leaves the
    // caller's string alone.
    std::u16string value;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Lookup.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const Lookup& c, std::ostream* os) { *os << c.name; }

class EnvironmentLookupTest : public EnvironmentProviderTest, public ::testing::WithParamInterface<Lookup> {};

// Fills both keys from the row and expands once. In DebugWins both hold the name, with "debug" and
// "product", and "debug" comes back; in ProductKeyAlone the Debug key lacks it and "product" comes
// back.
TEST_P(EnvironmentLookupTest, DebugKeyThenProductKeyThenHost) {
    const Lookup& c = GetParam();
    const std::string productKey = "SOFTWARE\\Vendor\\Product";
    SetProductKey(productKey);
    // The keys exist in every case, with their default values; only the named values differ.
    ASSERT_EQ(registry->SetString(productKey + "\\Debug", "", u"debug default"), zel::sOk);
    ASSERT_EQ(registry->SetString(productKey, "", u"product default"), zel::sOk);
    const std::string name = "N\xc3\xa4me";
    if (c.debugValue) {
        ASSERT_EQ(registry->SetString(productKey + "\\Debug", name, *c.debugValue), zel::sOk);
    }
    if (c.productValue) {
        ASSERT_EQ(registry->SetString(productKey, name, *c.productValue), zel::sOk);
        // The same value under the name of the process variable, so that RegistryBeforeHost has
        // two competing answers, "product" and "from host". HostExpands has no product value, so
        // nothing is written here and the host answers.
        ASSERT_EQ(registry->SetString(productKey, kHostVariable, *c.productValue), zel::sOk);
    }

    auto environment = Environment();
    ASSERT_TRUE(environment);
    EXPECT_EQ(Expand(environment.Get(), c.text), std::make_pair(c.expected, c.value));
}

// The lambda at the end makes each row's name part of the test's name, so names must be unique and
// hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Sources, EnvironmentLookupTest,
    ::testing::Values(Lookup{"DebugWins", u"debug", u"product", u"%N\u00e4me%", zel::sOk, u"debug"},
                      Lookup{"ProductKeyAlone", std::nullopt, u"product", u"%N\u00e4me%", zel::sOk,
                             u"product"},
                      // The registry overrides the host's own expansion.
                      Lookup{"RegistryBeforeHost", std::nullopt, u"product",
                             u"%VQ_CONTROLLERS_ENV_HOST_ONLY%", zel::sOk, u"product"},
                      Lookup{"HostExpands", std::nullopt, std::nullopt, u"%VQ_CONTROLLERS_ENV_HOST_ONLY%",
                             zel::sOk, u"from host"},
                      // The host gives a reference it does not know back as it was.
                      Lookup{"NobodyKnows", std::nullopt, std::nullopt, u"%VQ_CONTROLLERS_ENV_UNKNOWN%",
                             zel::eNotFound, u"untouched"},
                      // No name is no variable, not the key's default value.
                      Lookup{"EmptyText", u"debug", u"product", u"", zel::eNotFound, u"untouched"},
                      Lookup{"OneCharacter", u"debug", u"product", u"%", zel::eNotFound, u"untouched"},
                      Lookup{"EmptyName", u"debug", u"product", u"%%", zel::eNotFound, u"untouched"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EnvironmentProviderTest, ProductKeyEndingInASeparatorIsNotDoubled) {
    // Both spellings have to lead to the same two keys, the second with forward slashes. The
    // values differ, so a Debug path joined wrongly would show as "product" or as not found.
    for (const std::string key : {"SOFTWARE\\Product\\", "SOFTWARE/Product/"}) {
        SCOPED_TRACE(key);
        SetProductKey(key);
        ASSERT_EQ(registry->SetString("SOFTWARE\\Product\\Debug", "NAME", u"debug"), zel::sOk);
        ASSERT_EQ(registry->SetString("SOFTWARE\\Product", "NAME", u"product"), zel::sOk);
        // The temporary environment lives until the end of the full expression, so the raw pointer
        // stays valid during the expansion.
        EXPECT_EQ(Expand(Environment().Get(), u"%NAME%"), std::make_pair(zel::sOk, std::u16string(u"debug")));
    }
}

TEST_F(EnvironmentProviderTest, EmptyProductKeyLooksInDebugAlone) {
    SetProductKey("");
    // With an empty product key the path is plain "Debug", with no separator in front.
    ASSERT_EQ(registry->SetString("Debug", "NAME", u"top debug"), zel::sOk);
    EXPECT_EQ(Expand(Environment().Get(), u"%NAME%"), std::make_pair(zel::sOk, std::u16string(u"top debug")));
}

TEST_F(EnvironmentProviderTest, WithoutHostEnvironmentTheRegistryIsTheOnlySource) {
    // Removed before the provider is made. Creation and GetEnvironment() must still succeed, so
    // this service is optional, unlike the registry and the product information.
    host.locator->Remove(zel::IEnvironment::IID);
    SetProductKey("SOFTWARE\\Product");
    ASSERT_EQ(registry->SetString("SOFTWARE\\Product", "NAME", u"product"), zel::sOk);
    auto environment = Environment();
    EXPECT_EQ(Expand(environment.Get(), u"%NAME%"), std::make_pair(zel::sOk, std::u16string(u"product")));
    // The variable is still set in the process, so eNotFound shows that the process environment is
    // reached only through the host's service.
    EXPECT_EQ(Expand(environment.Get(), u"%VQ_CONTROLLERS_ENV_HOST_ONLY%"),
              std::make_pair(zel::eNotFound, std::u16string(u"untouched")));
}

TEST_F(EnvironmentProviderTest, EachCallGivesANewEnvironmentAndEverythingIsReleased) {
    {
        zel::ComPtr<IEnvironmentProvider> provider;
        ASSERT_EQ(
            controller_test::CreateThroughFactory(host.Locator(), kEnvironmentProviderClassId, provider),
            zel::sOk);
        zel::ComPtr<zel::IEnvironment> first, second;
        ASSERT_EQ(provider->GetEnvironment(first.Ref()), zel::sOk);
        ASSERT_EQ(provider->GetEnvironment(second.Ref()), zel::sOk);
        // Both are alive here, so different addresses do mean different objects.
        EXPECT_NE(first.Get(), second.Get());
    }
    // The scope above has released everything. The one record is the constructor's: the two
    // GetEnvironment() calls add none at this level.
    EXPECT_EQ(controller_test::Texts(*host.records, 800),
              std::vector<std::string>{"vq::common::providers::EnvironmentProvider::EnvironmentProvider"});
    lock.ExpectBalanced();
}

// Shows when each service is needed: product information at each GetEnvironment(), the registry
// already at creation. The host's own error, eAccessDenied, is passed on, and a service that is
// absent gives eNoInterface.
TEST_F(EnvironmentProviderTest, MissingHostServicesPreventCreation) {
    // Without product information no environment is made; the provider itself still is.
    productInfo->SetResult(zel::eAccessDenied);
    zel::ComPtr<IEnvironmentProvider> provider;
    ASSERT_EQ(controller_test::CreateThroughFactory(host.Locator(), kEnvironmentProviderClassId, provider),
              zel::sOk);
    zel::ComPtr<zel::IEnvironment> environment;
    EXPECT_EQ(provider->GetEnvironment(environment.Ref()), zel::eAccessDenied);
    host.locator->Remove(app_core::product::IProductInfoProvider::IID);
    EXPECT_EQ(provider->GetEnvironment(environment.Ref()), zel::eNoInterface);
    EXPECT_FALSE(environment);
    // One record for each of the two failed GetEnvironment() calls.
    EXPECT_EQ(controller_test::Texts(*host.records, 300).size(), 2u);
    // Emptied so that the check for null below speaks of the second creation, and so that the
    // first provider is not counted at the end.
    provider.Reset();

    host.locator->Remove(zel::IRegistryStorageFactory::IID);
    EXPECT_EQ(controller_test::CreateThroughFactory(host.Locator(), kEnvironmentProviderClassId, provider),
              zel::eNoInterface);
    EXPECT_FALSE(provider);
    lock.ExpectBalanced();
}

#if VQ_HOST_HAS_SQLITE
TEST_F(EnvironmentProviderTest, RegistryInAStoreFileServesValuesWrittenBeforeARestart) {
    store_test::ScratchDir dir;
    const std::string path = dir.File("registry.db");
    {
        zel::ComPtr<vq::host::PersistentDataStore> store;
        ASSERT_EQ(vq::host::OpenSqliteStore(path, {}, &store), zel::sOk);
        auto writer = vq::host::MakeObject<vq::host::RegistryStorageFactory>(store);
        ASSERT_EQ(writer->SetString("SOFTWARE\\Product\\Debug", "NAME", u"saved"), zel::sOk);
        // Flushed, and then writer and store are released at the end of the scope, before the same
        // file is opened again. What is read later can therefore come only from the file.
        ASSERT_EQ(store->Flush(), zel::sOk);
    }
    zel::ComPtr<vq::host::PersistentDataStore> store;
    ASSERT_EQ(vq::host::OpenSqliteStore(path, {}, &store), zel::sOk);
    // Replace, because SetUp() has already registered the memory registry under this id.
    host.locator->Replace(zel::IRegistryStorageFactory::IID,
                          vq::host::MakeObject<vq::host::RegistryStorageFactory>(store).Get());
    SetProductKey("SOFTWARE\\Product");
    EXPECT_EQ(Expand(Environment().Get(), u"%NAME%"), std::make_pair(zel::sOk, std::u16string(u"saved")));
}
#endif

} // namespace
