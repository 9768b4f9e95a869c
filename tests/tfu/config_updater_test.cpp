// The config updater against a scripted host updater: the filter it builds, the task parameters
// and sources it hands over, which reported components and files count as the target being updated,
// and how every failure comes back while the subscription is always undone.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/core/standard_host.h"
#include "host/core/tfu/product_info_provider.h"
#include "host/core/updater/updater.h"
#include "source/services/tfu/config_updater.h"
#include "updater/updater.h"
#include "zel/rtl/object.h"

namespace {

using vq::host::HostObject;
using vq::host::MakeObject;
using vq::service::tfu::ConfigUpdater;
using zel::ComPtr;
using zel::result_t;

struct ReportedFile {
    std::u16string name;
    std::uint32_t status;
};
struct Reported {
    std::u16string component;
    std::vector<ReportedFile> files;
};

updater::UpdateInfo MakeInfo(const Reported& reported) {
    updater::UpdateInfo info;
    info.component.assign(reported.component);
    for (const ReportedFile& file : reported.files) {
        updater::FileInfo& entry = info.files.emplace_back();
        entry.filename.assign(file.name);
        entry.status = file.status;
    }
    return info;
}

class ScriptedUpdater;

// Delivers the scripted components from a thread of its own while Run waits, as a host does.
class ScriptedTask final : public HostObject<updater::IUpdateTask, updater::ISettingsOverlapper> {
public:
    explicit ScriptedTask(ScriptedUpdater* owner) : m_owner(owner) {}
    result_t ZEL_CALL QueryInterface(zel::iid_t iid, void** object) override;
    result_t ZEL_CALL Run(std::uint32_t reserved) override;
    result_t ZEL_CALL OverlapSources(const zel::types::vector_t<updater::UpdateSource>& sources) override;

private:
    ScriptedUpdater* m_owner;
};

class ScriptedUpdater final
    : public HostObject<updater::IUpdateTaskFactory, updater::IUpdateProcessEventsSubscription> {
public:
    result_t ZEL_CALL CreateUpdateTask(const updater::UpdateTaskParameters& parameters,
                                       updater::IUpdateTask** task) override {
        seen.push_back(parameters);
        if (ZEL_FAILED(createResult)) return createResult;
        *task = MakeObject<ScriptedTask>(this).Detach();
        return zel::sOk;
    }
    result_t ZEL_CALL Subscribe(updater::IUpdateProcessEvents* sink) override {
        if (ZEL_FAILED(subscribeResult)) return subscribeResult;
        std::lock_guard guard(lock);
        sinks.emplace_back(sink);
        return zel::sOk;
    }
    result_t ZEL_CALL Unsubscribe(updater::IUpdateProcessEvents* sink) override {
        std::lock_guard guard(lock);
        for (auto it = sinks.begin(); it != sinks.end(); ++it) {
            if (it->Get() == sink) {
                sinks.erase(it);
                return zel::sOk;
            }
        }
        return zel::eNotFound;
    }
    std::size_t Subscribers() {
        std::lock_guard guard(lock);
        return sinks.size();
    }

    std::mutex lock;
    std::vector<ComPtr<updater::IUpdateProcessEvents>> sinks;
    std::vector<updater::UpdateTaskParameters> seen;
    std::vector<Reported> script;
    result_t runResult = zel::sOk;
    result_t createResult = zel::sOk;
    result_t subscribeResult = zel::sOk;
    bool answersOverlapper = true;
    result_t overlapResult = zel::sOk;
    std::vector<updater::UpdateSource> sources;
    std::uint32_t runs = 0;
};

result_t ZEL_CALL ScriptedTask::QueryInterface(zel::iid_t iid, void** object) {
    if (iid == updater::ISettingsOverlapper::IID && !m_owner->answersOverlapper) {
        *object = nullptr;
        return zel::eNoInterface;
    }
    return HostObject::QueryInterface(iid, object);
}

result_t ZEL_CALL ScriptedTask::Run(std::uint32_t) {
    ++m_owner->runs;
    std::vector<ComPtr<updater::IUpdateProcessEvents>> sinks;
    {
        std::lock_guard guard(m_owner->lock);
        sinks = m_owner->sinks;
    }
    std::thread worker([&] {
        for (const auto& sink : sinks) sink->OnUpdateStarted();
        for (const Reported& reported : m_owner->script)
            for (const auto& sink : sinks) sink->OnComponentUpdated(MakeInfo(reported));
        for (const auto& sink : sinks) sink->OnUpdateFinished();
    });
    worker.join();
    return m_owner->runResult;
}

result_t ZEL_CALL ScriptedTask::OverlapSources(const zel::types::vector_t<updater::UpdateSource>& sources) {
    m_owner->sources.assign(sources.begin(), sources.end());
    return m_owner->overlapResult;
}

class ConfigUpdaterTest : public ::testing::Test {
protected:
    ConfigUpdaterTest() {
        vq::host::ProductInfoConfig product;
        product.appName = u"Product";
        product.productVersion = {5, 1, 0, 12};
        product.arch = u"x86";
        product.localization = u"de-DE";
        product.sysArch = u"x64";
        product.os = u"win10";
        m_productInfo = MakeObject<vq::host::ProductInfoProvider>(product);
        m_target = MakeObject<vq::host::updates::UpdateTargetProvider>(u"beta");
        m_host.locator->Add(app_core::product::IProductInfoProvider::IID, m_productInfo.Get());
        m_host.locator->Add(updater::IUpdateTargetProvider::IID, m_target.Get());
        m_host.locator->Add(updater::IUpdateTaskFactory::IID,
                            static_cast<updater::IUpdateTaskFactory*>(m_updater.Get()));
        m_host.locator->Add(updater::IUpdateProcessEventsSubscription::IID,
                            static_cast<updater::IUpdateTaskFactory*>(m_updater.Get()));
    }

    ComPtr<ConfigUpdater> MakeUpdater() {
        return ComPtr<ConfigUpdater>::Attach(
            new zel::detail::ObjectImpl<ConfigUpdater>(m_host.Locator(), m_host.tracer.Get()));
    }

    result_t Update(std::u16string_view componentId, std::u16string_view fileName,
                    std::u16string_view url = u"") {
        return MakeUpdater()->Update(zel::types::wstring_t(componentId), zel::types::wstring_t(fileName),
                                     zel::types::wstring_t(url));
    }

    std::size_t Count(std::string_view part) const { return m_host.records->Find(part).size(); }

    vq::host::StandardHost m_host = vq::host::MakeStandardHost();
    ComPtr<vq::host::ProductInfoProvider> m_productInfo;
    ComPtr<vq::host::updates::UpdateTargetProvider> m_target;
    ComPtr<ScriptedUpdater> m_updater = MakeObject<ScriptedUpdater>();
};

TEST_F(ConfigUpdaterTest, TaskGetsTheProductFilterAndTheFixedParameters) {
    ASSERT_EQ(Update(u"TfuConfig", u"upgrade.xml"), zel::sFalse);
    ASSERT_EQ(m_updater->seen.size(), 1u);
    const updater::UpdateTaskParameters& parameters = m_updater->seen[0];
    EXPECT_EQ(
        parameters.filter.view(),
        u"ComponentID=TfuConfig:App=Product 5.1.0.12:Arch=x86:Lang=de-DE:Target=beta:SysArch=x64:OS=win10");
    EXPECT_EQ((std::vector<bool>{parameters.reserved1, parameters.reserved2, parameters.reserved3,
                                 parameters.reserved4, parameters.reserved5, parameters.reserved6}),
              (std::vector<bool>{false, true, true, true, true, false}));
    EXPECT_TRUE(parameters.reservedList.empty());
    EXPECT_EQ(Count("filter: ComponentID=TfuConfig:App=Product 5.1.0.12"), 1u);
    // Without an overlap URL the task keeps its own sources.
    EXPECT_TRUE(m_updater->sources.empty());
}

TEST_F(ConfigUpdaterTest, EmptyProductValuesLeaveTheirKeysEmpty) {
    vq::host::ProductInfoConfig empty;
    empty.appName.clear();
    empty.productVersion = {};
    empty.localization.clear();
    empty.os.clear();
    empty.arch.clear();
    empty.sysArch.clear();
    m_productInfo->SetConfig(empty);
    m_target = MakeObject<vq::host::updates::UpdateTargetProvider>(u"");
    m_host.locator->Replace(updater::IUpdateTargetProvider::IID, m_target.Get());
    Update(u"c", u"f");
    ASSERT_EQ(m_updater->seen.size(), 1u);
    EXPECT_EQ(m_updater->seen[0].filter.view(),
              u"ComponentID=c:App= 0.0.0.0:Arch=:Lang=:Target=:SysArch=:OS=");
}

TEST_F(ConfigUpdaterTest, TargetCountsAsUpdatedOnlyForAMatchingFileWithNonZeroStatus) {
    struct Case {
        const char* name;
        std::u16string componentId;
        std::u16string fileName;
        std::vector<Reported> script;
        result_t runResult;
        result_t expected;
    };
    const Case cases[] = {
        {"component in other case",
         u"TFUCONFIG",
         u"upgrade.xml",
         {{u"tfuconfig", {{u"upgrade.xml", 1}}}},
         zel::sOk,
         zel::sOk},
        {"file name in other case",
         u"TfuConfig",
         u"Upgrade.XML",
         {{u"TfuConfig", {{u"upgrade.xml", 7}}}},
         zel::sOk,
         zel::sOk},
        {"longer component",
         u"TfuConfig",
         u"upgrade.xml",
         {{u"TfuConfigExtra", {{u"upgrade.xml", 1}}}},
         zel::sOk,
         zel::sFalse},
        {"only ASCII letters fold",
         u"\u00c9t\u00e9",
         u"upgrade.xml",
         {{u"\u00e9t\u00e9", {{u"upgrade.xml", 1}}}},
         zel::sOk,
         zel::sFalse},
        {"matching file unchanged",
         u"TfuConfig",
         u"upgrade.xml",
         {{u"TfuConfig", {{u"upgrade.xml", 0}}}},
         zel::sOk,
         zel::sFalse},
        {"other file updated",
         u"TfuConfig",
         u"upgrade.xml",
         {{u"TfuConfig", {{u"other.xml", 1}}}},
         zel::sOk,
         zel::sFalse},
        {"second matching file updated",
         u"TfuConfig",
         u"upgrade.xml",
         {{u"TfuConfig", {{u"upgrade.xml", 0}, {u"upgrade.xml", 2}}}},
         zel::sOk,
         zel::sOk},
        {"later report overwrites",
         u"TfuConfig",
         u"upgrade.xml",
         {{u"TfuConfig", {{u"upgrade.xml", 1}}}, {u"TfuConfig", {{u"upgrade.xml", 0}}}},
         zel::sOk,
         zel::sFalse},
        {"other component does not overwrite",
         u"TfuConfig",
         u"upgrade.xml",
         {{u"TfuConfig", {{u"upgrade.xml", 1}}}, {u"Other", {{u"upgrade.xml", 0}}}},
         zel::sOk,
         zel::sOk},
        {"task success code passed on",
         u"TfuConfig",
         u"upgrade.xml",
         {{u"TfuConfig", {{u"upgrade.xml", 1}}}},
         zel::sFalse,
         zel::sFalse},
        {"task failure with update",
         u"TfuConfig",
         u"upgrade.xml",
         {{u"TfuConfig", {{u"upgrade.xml", 1}}}},
         zel::eNotFound,
         zel::eNotFound},
        {"task failure without update", u"TfuConfig", u"upgrade.xml", {}, zel::eNotFound, zel::sFalse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_updater->script = c.script;
        m_updater->runResult = c.runResult;
        EXPECT_EQ(Update(c.componentId, c.fileName), c.expected);
        EXPECT_EQ(m_updater->Subscribers(), 0u);
    }
    EXPECT_EQ(Count("target component is not updated"), 6u);
}

TEST_F(ConfigUpdaterTest, ReportsOutsideAnUpdateChangeNothing) {
    const auto configUpdater = MakeUpdater();
    configUpdater->OnComponentUpdated(MakeInfo({u"TfuConfig", {{u"upgrade.xml", 1}}}));
    const zel::types::wstring_t empty;
    EXPECT_EQ(configUpdater->Update(zel::types::wstring_t(u"TfuConfig"),
                                    zel::types::wstring_t(u"upgrade.xml"), empty),
              zel::sFalse);
    // A first update that found its file leaves nothing behind for the next one.
    m_updater->script = {{u"TfuConfig", {{u"upgrade.xml", 1}}}};
    EXPECT_EQ(configUpdater->Update(zel::types::wstring_t(u"TfuConfig"),
                                    zel::types::wstring_t(u"upgrade.xml"), empty),
              zel::sOk);
    m_updater->script.clear();
    EXPECT_EQ(configUpdater->Update(zel::types::wstring_t(u"TfuConfig"),
                                    zel::types::wstring_t(u"upgrade.xml"), empty),
              zel::sFalse);
}

TEST_F(ConfigUpdaterTest, OverlapUrlReplacesTheTaskSourcesWithOneEntry) {
    m_updater->script = {{u"TfuConfig", {{u"upgrade.xml", 1}}}};
    ASSERT_EQ(Update(u"TfuConfig", u"upgrade.xml", u"http://127.0.0.1/index.json"), zel::sOk);
    ASSERT_EQ(m_updater->sources.size(), 1u);
    EXPECT_EQ(m_updater->sources[0].kind, 3u);
    EXPECT_EQ(m_updater->sources[0].url.view(), u"http://127.0.0.1/index.json");
    EXPECT_TRUE(m_updater->sources[0].reserved.empty());
    EXPECT_FALSE(m_updater->sources[0].reservedFlag);
}

// The updater gets the URL as it stands; the trace leaves out its credentials.
TEST_F(ConfigUpdaterTest, OverlapUrlIsTracedWithoutUserInformation) {
    m_updater->script = {{u"TfuConfig", {{u"upgrade.xml", 1}}}};
    const char16_t* const url = u"http://cfguser:pass\\word@127.0.0.1/index.json";
    ASSERT_EQ(Update(u"TfuConfig", u"upgrade.xml", url), zel::sOk);
    ASSERT_EQ(m_updater->sources.size(), 1u);
    EXPECT_EQ(m_updater->sources[0].url.view(), url);
    EXPECT_EQ(Count("OverlapSourceUrl url:http://127.0.0.1/index.json"), 1u);
    EXPECT_EQ(Count("word"), 0u);
    EXPECT_EQ(Count("cfguser"), 0u);
}

TEST_F(ConfigUpdaterTest, EmptyComponentIdTouchesNoUpdater) {
    EXPECT_EQ(Update(u"", u"upgrade.xml"), zel::eInvalidArgument);
    EXPECT_EQ(m_host.locator->LookupCount(updater::IUpdateProcessEventsSubscription::IID), 0u);
    EXPECT_EQ(Count("(!componentId.empty()),(bool) failed: result = falsenot specified compId"), 1u);
}

TEST_F(ConfigUpdaterTest, FailuresAreReturnedAndTheSinkIsAlwaysUnsubscribed) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        result_t expected;
        const char* record;
    };
    const Case cases[] = {
        {"no subscription",
         [this] {
             m_host.locator->FailInterface(updater::IUpdateProcessEventsSubscription::IID, zel::eNotFound);
         },
         zel::eNotFound,
         "(updateProcessEventsSubscriber.Subscribe(GetServiceLocator(), this)),(ZEL_SUCCEEDED(_result))"},
        {"subscribe refused", [this] { m_updater->subscribeResult = zel::eAccessDenied; }, zel::eAccessDenied,
         "(updateProcessEventsSubscriber.Subscribe(GetServiceLocator(), this))"},
        {"no product information",
         [this] {
             m_host.locator->FailInterface(app_core::product::IProductInfoProvider::IID, zel::eNotFound);
         },
         zel::eNotFound,
         "vq::service::tfu::ConfigUpdater::UpdateCheckResultFailedException - 0x8000004c (Not found)"},
        {"no target provider",
         [this] { m_host.locator->FailInterface(updater::IUpdateTargetProvider::IID, zel::eNoInterface); },
         zel::eNoInterface, "vq::service::tfu::ConfigUpdater::UpdateCheckResultFailedException"},
        {"no task factory",
         [this] { m_host.locator->FailInterface(updater::IUpdateTaskFactory::IID, zel::eNotFound); },
         zel::eNotFound, "vq::service::tfu::ConfigUpdater::UpdateCheckResultFailedException"},
        {"task not created", [this] { m_updater->createResult = zel::eOutOfMemory; }, zel::eOutOfMemory,
         "CheckResultFailedException - 0x80000041 (Out of memory)"},
        {"task without overlapper", [this] { m_updater->answersOverlapper = false; }, zel::eNoInterface,
         "(task.QueryInterface(settingsOverlapper.Ref())),(ZEL_SUCCEEDED(_result))"},
        {"sources refused", [this] { m_updater->overlapResult = zel::eInvalidArgument; },
         zel::eInvalidArgument, "(settingsOverlapper->OverlapSources(sources))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        m_updater->script = {{u"TfuConfig", {{u"upgrade.xml", 1}}}};
        EXPECT_EQ(Update(u"TfuConfig", u"upgrade.xml", u"http://127.0.0.1/index.json"), c.expected);
        EXPECT_EQ(Count(c.record), 1u);
        EXPECT_EQ(m_updater->Subscribers(), 0u);
        EXPECT_EQ(m_updater->runs, 0u);
        // Back to a working host for the next case.
        for (zel::iid_t iid :
             {updater::IUpdateProcessEventsSubscription::IID, app_core::product::IProductInfoProvider::IID,
              updater::IUpdateTargetProvider::IID, updater::IUpdateTaskFactory::IID})
            m_host.locator->ClearFailure(iid);
        m_updater = MakeObject<ScriptedUpdater>();
        m_host.locator->Replace(updater::IUpdateTaskFactory::IID,
                                static_cast<updater::IUpdateTaskFactory*>(m_updater.Get()));
        m_host.locator->Replace(updater::IUpdateProcessEventsSubscription::IID,
                                static_cast<updater::IUpdateTaskFactory*>(m_updater.Get()));
        m_host.records->Clear();
    }
}

} // namespace
