// Every host call of a whole file download is made to fail, one at a time, as for the TFU run:
// service lookups, host allocations, the thread pool (the provider's serve task), and the HTTP
// client family (creating the client, loading its roots, starting the request). Each faulted
// download must end with a result code, at most one completion, a whole file only on success,
// and no library object or host block left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "host/core/http/legacy_client.h"
#include "host/core/http/test_server.h"
#include "host/core/standard_host.h"
#include "host/core/thread_pool.h"
#include "http/hl_test_support.h"
#include "http/host_http_support.h"
#include "reliability/decorators.h"
#include "vq/services/http_file_downloader.h"
#include "vq/services/trusted_time_provider.h"
#include "zel/module.h"
#include "zel/system/certificates.h"

namespace {

using namespace vq::hl_testing;
using reliability::MakePlan;
using reliability::PlanPtr;
using vq::host::MakeObject;
using vq::services::IHttpFileDownloader;
using zel::ComPtr;

constexpr std::uint64_t kBodySize = 100000;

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

class RootSource {
public:
    explicit RootSource(const std::string& path) { zel::system::SetRootCertificateSource(path.c_str()); }
    ~RootSource() { zel::system::SetRootCertificateSource(nullptr); }
};

// Objects released on pool or transfer threads go away shortly after the completion.
bool ModuleUnloadsSoon() {
    for (int i = 0; i < 500; ++i) {
        if (zelCanUnloadModule() == zel::sOk) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

struct Plans {
    PlanPtr locator, pool, http;
};

struct Kind {
    const char* name;
    PlanPtr* (*plan)(Plans&); // null for allocations
    zel::result_t code;
};

class DownloadFaults : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        m_server.Get("/file.bin", [] {
            vq::host::http::Route route;
            route.generatedSize = kBodySize;
            return route;
        }());
    }
    void TearDown() override { StopServer(m_server); }

    struct Outcome {
        zel::result_t started = zel::eUnexpected;
        std::uint32_t completions = 0;
        zel::result_t result = zel::eUnexpected;
        bool fileThere = false;
        std::string content;
        bool unloaded = false;
        std::uint64_t liveBlocks = 0;
        std::uint64_t allocations = 0;
    };

    // One download into a new file of its own, through wrapped host services.
    Outcome Download(const Plans& plans, std::uint32_t failAllocation, int n) {
        Outcome outcome;
        vq::host::StandardHost host = vq::host::MakeStandardHost({600, true, false, {}});
        zel::result_t created = zel::sOk;
        auto pool = vq::host::ThreadPool::Create(2, &created);
        auto factory = MakeObject<vq::host::http::LegacyClientFactory>(host.tracer.Get());
        host.locator->Add(network_services::IHttpClientFactory::IID,
                          MakeObject<reliability::FaultyHttpClientFactory>(factory.Get(), plans.http).Get());
        host.locator->Add(zel::IThreadPool::IID,
                          MakeObject<reliability::FaultyThreadPool>(pool.Get(), plans.pool).Get());
        host.locator->Add(vq::services::trusted_time_provider::ITrustedTimeProvider::IID,
                          MakeObject<SettableTrustedTime>().Get());
        const auto locator = MakeObject<reliability::FaultyLocator>(host.Locator(), plans.locator);
        const std::string path = m_dir.File("file" + std::to_string(n) + ".bin");
        const auto before = host.allocator->GetCounters();
        host.allocator->FailNth(failAllocation);
        {
            const auto completion = MakeObject<Completion>();
            ComPtr<zel::IAsyncOperationController> controller;
            {
                ComPtr<zel::IObjectFactory> classFactory;
                ComPtr<IHttpFileDownloader> downloader;
                outcome.started = zelGetObjectFactory(locator.Get(), vq::services::kHttpFileDownloaderClassId,
                                                      classFactory.Ref());
                if (ZEL_SUCCEEDED(outcome.started))
                    outcome.started = classFactory->CreateInstance(locator.Get(), IHttpFileDownloader::IID,
                                                                   downloader.RefVoid());
                if (ZEL_SUCCEEDED(outcome.started))
                    outcome.started = downloader->DownloadFile(
                        zel::types::wstring_t(U16(m_server.Url("/file.bin"))),
                        zel::types::wstring_t(U16(path)), completion.Get(), controller.Ref(), nullptr);
            }
            if (ZEL_SUCCEEDED(outcome.started)) completion->WaitCalls(1);
            if (controller) controller->Wait();
            outcome.unloaded = ModuleUnloadsSoon();
            outcome.completions = completion->Calls();
            outcome.result = completion->Result();
        }
        host.allocator->FailNth(0);
        outcome.fileThere = Exists(path);
        if (outcome.fileThere) outcome.content = ReadFile(path);
        pool.Reset();
        const auto after = host.allocator->GetCounters();
        outcome.liveBlocks = after.liveBlocks;
        outcome.allocations = after.allocations + after.reallocations + after.failures -
                              (before.allocations + before.reallocations + before.failures);
        return outcome;
    }

    TempDir m_dir;
    TempDir m_roots;
    RootSource m_source{m_roots.Path().string()};
    vq::host::http::TestServer m_server;
};

TEST_P(DownloadFaults, EachFailingCallEndsTheDownloadWithOneResultAndNothingLeftBehind) {
    const Kind& kind = GetParam();
    auto plans = [&](std::uint64_t failAt) {
        Plans p{MakePlan(zel::eNoInterface), MakePlan(kind.code), MakePlan(kind.code)};
        if (kind.plan) (*kind.plan(p))->FailAt(failAt);
        return p;
    };

    Plans clean = plans(0);
    const Outcome first = Download(clean, 0, 0);
    ASSERT_EQ(first.started, zel::sOk);
    ASSERT_EQ(first.result, zel::sOk);
    ASSERT_EQ(first.content, vq::host::http::TestServer::GeneratedBody(kBodySize));
    const std::uint64_t calls = kind.plan ? (*kind.plan(clean))->Calls() : first.allocations;
    RecordProperty("calls", std::to_string(calls));
    ASSERT_GT(calls, 0u) << "the download never reached this host service";

    for (std::uint64_t n = 1; n <= calls; ++n) {
        SCOPED_TRACE(std::string(kind.name) + " call " + std::to_string(n) + " of " + std::to_string(calls));
        const Outcome o =
            Download(plans(n), kind.plan ? 0 : static_cast<std::uint32_t>(n), static_cast<int>(n));
        if (ZEL_SUCCEEDED(o.started)) {
            EXPECT_EQ(o.completions, 1u);
            if (ZEL_SUCCEEDED(o.result))
                EXPECT_EQ(o.content, vq::host::http::TestServer::GeneratedBody(kBodySize));
            else
                EXPECT_FALSE(o.fileThere) << "a failed download left its file";
        } else {
            EXPECT_EQ(o.completions, 0u);
            EXPECT_FALSE(o.fileThere);
        }
        EXPECT_TRUE(o.unloaded) << "a library object outlived the download";
        EXPECT_EQ(o.liveBlocks, 0u);
        if (::testing::Test::HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, DownloadFaults,
    ::testing::Values(Kind{"GetInterface", [](Plans& p) { return &p.locator; }, zel::eNoInterface},
                      Kind{"ThreadPool", [](Plans& p) { return &p.pool; }, zel::eOutOfMemory},
                      Kind{"HttpClient", [](Plans& p) { return &p.http; }, zel::eUnexpected},
                      Kind{"Allocations", nullptr, zel::eOutOfMemory}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
