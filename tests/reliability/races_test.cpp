// Races between the threads that meet a TFU run and a download, repeated with the second party
// landing at a different moment each time: Stop, status changes and power events against a run;
// ContinueIfNeeded against Start; Cancel against a transfer's completion. Each round checks what
// must hold however the threads interleave; ThreadSanitizer (make test-tsan) checks the rest.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app_core/loader/power_events.h"
#include "host/core/http/legacy_client.h"
#include "host/core/http/test_server.h"
#include "host/core/tfu/tfu_host.h"
#include "tests/module_settle.h"
#include "host/core/thread_pool.h"
#include "http/hl_test_support.h"
#include "http/host_http_support.h"
#include "vq/services/http_file_downloader.h"
#include "vq/services/tfu/activity.h"
#include "vq/services/tfu/result_codes.h"
#include "vq/services/tfu/state_machine.h"
#include "vq/services/trusted_time_provider.h"
#include "zel/module.h"
#include "zel/system/certificates.h"

namespace {

using namespace vq::service::tfu;
using vq::host::MakeObject;
using zel::ComPtr;

// An activity that works for a moment, honours Cancel, and notices two calls at once.
class BusyActivity final : public vq::host::HostObject<IActivity> {
public:
    BusyActivity(std::uint32_t key, std::shared_ptr<std::atomic<int>> inside,
                 std::shared_ptr<std::atomic<int>> overlaps)
        : m_key(key), m_inside(std::move(inside)), m_overlaps(std::move(overlaps)) {}

    zel::result_t ZEL_CALL Execute(StateConfiguration&) override { return Work(); }
    zel::result_t ZEL_CALL Rollback(StateConfiguration&) override { return Work(); }
    zel::result_t ZEL_CALL Cancel() override {
        m_cancelled.store(true);
        return zel::sOk;
    }
    bool ZEL_CALL CanRollback() override { return true; }
    std::uint16_t ZEL_CALL GetId() override { return static_cast<std::uint16_t>(m_key); }

    std::uint32_t Calls() const { return m_calls.load(); }

private:
    zel::result_t Work() {
        if (m_inside->fetch_add(1) != 0) m_overlaps->fetch_add(1);
        m_calls.fetch_add(1);
        zel::result_t result = zel::sOk;
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
        while (std::chrono::steady_clock::now() < until) {
            if (m_cancelled.exchange(false)) {
                result = zel::eCancelled;
                break;
            }
            std::this_thread::yield();
        }
        m_inside->fetch_sub(1);
        return result;
    }

    const std::uint32_t m_key;
    std::shared_ptr<std::atomic<int>> m_inside;
    std::shared_ptr<std::atomic<int>> m_overlaps;
    std::atomic<bool> m_cancelled{false};
    std::atomic<std::uint32_t> m_calls{0};
};

class MachineRaces : public ::testing::Test {
protected:
    MachineRaces() {
        vq::host::TfuHostOptions options;
        options.standard.traceLevel = 300;
        options.standard.recordInMemory = false;
        options.settings.retryInfo = {3, 0}; // retries at once, on real time
        m_settings = options.settings;
        m_host = std::make_unique<vq::host::TfuHost>(options);
    }

    struct Machine {
        ComPtr<IStateMachine> machine;
        std::vector<ComPtr<BusyActivity>> activities;
    };

    Machine Create() {
        Machine m;
        zel::ObjectCreationParameters parameters{m_host->Locator(), &m_settings};
        ComPtr<zel::IObject> object;
        EXPECT_EQ(zelCreateObject(ClsidStateMachine, &parameters, object.Ref()), zel::sOk);
        if (!object) return m;
        EXPECT_EQ(object.QueryInterface(m.machine.Ref()), zel::sOk);
        for (std::uint32_t key : {10u, 20u, 30u}) {
            m.activities.push_back(MakeObject<BusyActivity>(key, m_inside, m_overlaps));
            EXPECT_EQ(m.machine->AddActivity(key, m.activities.back().Get()), zel::sOk);
        }
        return m;
    }

    // The stored process is done: a fresh state at the first activity.
    bool StoredFresh() const {
        State state;
        if (m_host->ReadState(state) != zel::sOk) return false;
        const auto json = nlohmann::json::parse(state.configuration.jsonData.view(), nullptr, false);
        return state.index == 10 && !state.rollingBack && json.is_object() &&
               !json.contains("retryProcessingInfo");
    }

    static void SpinFor(std::uint32_t microseconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
        while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }

    std::unique_ptr<vq::host::TfuHost> m_host;
    Settings m_settings;
    std::shared_ptr<std::atomic<int>> m_inside = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> m_overlaps = std::make_shared<std::atomic<int>>(0);
    std::mt19937 m_random{7};
};

// Stop comes anywhere in a run, while another thread queries and changes the status and
// delivers power events; the next service start always finishes what was stored.
TEST_F(MachineRaces, StopAnywhereInARunLeavesAProcessTheNextStartFinishes) {
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        {
            const Machine m = Create();
            ASSERT_TRUE(m.machine);
            const std::uint32_t delay = m_random() % 1500;
            zel::result_t started = 42;
            std::atomic<bool> done{false};
            std::thread run([&] {
                started = m.machine->Start();
                done.store(true);
            });
            std::thread bystander([&] {
                ComPtr<app_core::loader::IPowerEvents> power;
                m.machine->QueryInterface(app_core::loader::IPowerEvents::IID, power.RefVoid());
                while (!done.load()) {
                    std::uint32_t status = 0;
                    m.machine->GetStatus(&status);
                    m.machine->IsProcessing();
                    m.machine->SetStatus(status::Enabled);
                    power->OnSystemSuspending();
                    power->OnSystemWakedUp(1);
                    std::this_thread::yield();
                }
            });
            SpinFor(delay);
            const zel::result_t stopped = m.machine->Stop();
            run.join();
            bystander.join();
            EXPECT_TRUE(stopped == zel::sOk || stopped == zel::sFalse) << stopped;
            EXPECT_TRUE(started == zel::sOk || started == zel::eCancelled || started == zel::eNotReady)
                << started;
            EXPECT_EQ(m.machine->IsProcessing(), zel::sFalse);
        }
        const Machine next = Create();
        const zel::result_t finished = next.machine->Start();
        EXPECT_TRUE(finished == zel::sOk || finished == zel::eUnspecified) << finished;
        EXPECT_TRUE(StoredFresh());
    }
    EXPECT_EQ(m_overlaps->load(), 0);
}

// A stored process continued on the state machine's own thread while the host calls Start and
// then stops: the activities are never called twice at once, and one of the two runs gives way.
TEST_F(MachineRaces, ContinueIfNeededAgainstStartRunsOneProcessAtATime) {
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        {
            // A process stopped in its second activity is what ContinueIfNeeded picks up.
            const Machine m = Create();
            std::thread run([&] { m.machine->Start(); });
            while (m.activities[1]->Calls() == 0 && m.activities[2]->Calls() == 0) std::this_thread::yield();
            m.machine->Stop();
            run.join();
        }
        {
            const Machine m = Create();
            std::atomic<zel::result_t> hostStart{42};
            std::thread host([&] { hostStart.store(m.machine->Start()); });
            SpinFor(m_random() % 500);
            const zel::result_t continued = m.machine->ContinueIfNeeded();
            EXPECT_TRUE(continued == zel::sOk || continued == zel::sFalse) << continued;
            // Stop lands inside a run or after one, never before the first Prepare (there it only
            // answers "never prepared"): on a loaded machine neither run may have begun yet.
            while (m.machine->IsProcessing() != zel::sOk && hostStart.load() == 42) std::this_thread::yield();
            SpinFor(m_random() % 1500);
            EXPECT_EQ(m.machine->Stop(), zel::sOk);
            host.join();
            const zel::result_t h = hostStart.load();
            EXPECT_TRUE(h == zel::sOk || h == zel::eCancelled || h == zel::eNotReady) << h;
        }
        const Machine next = Create();
        next.machine->Start();
        EXPECT_TRUE(StoredFresh());
    }
    EXPECT_EQ(m_overlaps->load(), 0);
}

// ---------------------------------------------------------------------------------------------
// Cancel against the completion of a download.

class Completion final : public vq::host::HostObject<vq::services::IHttpFileDownloaderCallback>,
                         public vq::host::http::testing::CallCounter {
public:
    zel::result_t ZEL_CALL OnDownloadCompleted(const zel::types::wstring_t&, zel::result_t result) override {
        {
            std::lock_guard lock(m_lock);
            m_result = result;
        }
        Count();
        return zel::sOk;
    }
    zel::result_t Result() const {
        std::lock_guard lock(m_lock);
        return m_result;
    }

private:
    zel::result_t m_result = zel::eUnexpected;
};

using module_settle::ModuleUnloadsSoon;

TEST(DownloadRaces, CancelAgainstCompletionEndsWithAtMostOneResultAndNoPartialFile) {
    using namespace vq::hl_testing;
    TempDir dir;
    TempDir roots;
    zel::system::SetRootCertificateSource(roots.Path().string().c_str());
    vq::host::http::TestServer server;
    vq::host::http::Route route;
    route.generatedSize = 64 * 1024;
    route.chunkSize = 4096;
    server.Get("/file.bin", route);
    std::mt19937 random(11);
    vq::host::StandardHost host = vq::host::MakeStandardHost({300, false, false, {}});
    zel::result_t created = zel::sOk;
    auto pool = vq::host::ThreadPool::Create(2, &created);
    ASSERT_TRUE(pool);
    host.locator->Add(zel::IThreadPool::IID, pool.Get());
    host.locator->Add(vq::services::trusted_time_provider::ITrustedTimeProvider::IID,
                      MakeObject<SettableTrustedTime>().Get());
    int reported = 0;
    int succeeded = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const std::string path = dir.File("file" + std::to_string(round) + ".bin");
        const auto completion = MakeObject<Completion>();
        {
            // A client family of its own each round: when it goes, so do the transfers it holds.
            auto factory = MakeObject<vq::host::http::LegacyClientFactory>(host.tracer.Get());
            host.locator->Replace(network_services::IHttpClientFactory::IID, factory.Get());
            ComPtr<zel::IObjectFactory> classFactory;
            ASSERT_EQ(zelGetObjectFactory(host.Locator(), vq::services::kHttpFileDownloaderClassId,
                                          classFactory.Ref()),
                      zel::sOk);
            ComPtr<vq::services::IHttpFileDownloader> downloader;
            ASSERT_EQ(classFactory->CreateInstance(host.Locator(), vq::services::IHttpFileDownloader::IID,
                                                   downloader.RefVoid()),
                      zel::sOk);
            ComPtr<zel::IAsyncOperationController> controller;
            ASSERT_EQ(downloader->DownloadFile(zel::types::wstring_t(U16(server.Url("/file.bin"))),
                                               zel::types::wstring_t(U16(path)), completion.Get(),
                                               controller.Ref(), nullptr),
                      zel::sOk);
            std::thread canceller([&, delay = random() % 3000] {
                std::this_thread::sleep_for(std::chrono::microseconds(delay));
                controller->Cancel();
            });
            canceller.join();
            controller->Wait();
            host.locator->Replace(network_services::IHttpClientFactory::IID, nullptr);
        }
        ASSERT_TRUE(ModuleUnloadsSoon()) << "a download outlived its cancel";
        // A download cancelled before it was issued never reports; any other reports once.
        EXPECT_LE(completion->Calls(), 1u);
        if (completion->Calls() == 1) ++reported;
        if (completion->Calls() == 1 && completion->Result() == zel::sOk) {
            ++succeeded;
            EXPECT_EQ(ReadFile(path), vq::host::http::TestServer::GeneratedBody(route.generatedSize));
        } else {
            EXPECT_FALSE(Exists(path)) << "a cancelled download left its file";
        }
    }
    RecordProperty("reported", reported);
    RecordProperty("succeeded", succeeded);
    pool.Reset();
    StopServer(server);
    zel::system::SetRootCertificateSource(nullptr);
}

} // namespace
