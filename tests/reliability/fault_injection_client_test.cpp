// Every host call of a download through the library's HTTP client (the one with progress and
// callbacks) is made to fail, one at a time: service lookups, the thread pool
// (the progress task is added and removed), and the host client family (creating the client,
// starting the request). Each faulted download ends with a result code and at most one
// completion, or is refused at once, and leaves no library object or host block behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "host/core/http/client.h"
#include "host/core/http/test_server.h"
#include "host/core/standard_host.h"
#include "host/core/thread_pool.h"
#include "http/hl_test_support.h"
#include "http/host_http_support.h"
#include "reliability/decorators.h"
#include "vq/services/http_client.h"
#include "zel/module.h"
#include "zel/rtl/memory_io.h"

namespace {

using namespace vq::hl_testing;
using reliability::MakePlan;
using reliability::PlanPtr;
using vq::host::MakeObject;
using vq::service::http::IClient;
using vq::service::http::IClientFactory;
using zel::ComPtr;

// Each route serves a generated body of this size, and the test rebuilds the same body with
// GeneratedBody(kBodySize) to compare it byte for byte.
constexpr std::uint64_t kBodySize = 100000;

// Receives the completion on whatever thread delivers it and hands it to the test thread. The
// values are written and read under m_lock, and the inherited counter is what Download waits on.
class Completion final : public vq::host::HostObject<vq::service::http::ICallback>,
                         public vq::host::http::testing::CallCounter {
public:
    zel::result_t ZEL_CALL OnComplete(zel::result_t result,
                                      const vq::service::http::ResponseInfo* response) override {
        {
            std::lock_guard lock(m_lock);
            m_result = result;
            // A completion without a response leaves status 0, which cannot be mistaken for the
            // 200 that the body check asks for.
            m_status = response ? response->statusCode : 0;
        }
        // Counting comes after the values are stored and the lock is released, so a thread that
        // returns from WaitCalls(1) reads this completion's result and not the initial
        // eUnexpected.
        Count();
        return zel::sOk;
    }
    zel::result_t ZEL_CALL OnProgress(std::uint64_t, std::uint64_t, std::uint32_t) override {
        return zel::sOk;
    }
    zel::result_t Result() const {
        std::lock_guard lock(m_lock);
        return m_result;
    }
    std::uint16_t Status() const {
        std::lock_guard lock(m_lock);
        return m_status;
    }

private:
    zel::result_t m_result = zel::eUnexpected;
    std::uint16_t m_status = 0;
};

// The wrappers and the test share these plans through their pointers, so the test can read Calls()
// from its own copy after Download has returned.
struct Plans {
    PlanPtr locator, pool, http;
};

// One parameter of the suite. The function picks which member of Plans gets the fault, and code is
// what a failing pool or client call answers; the locator's plan answers eNoInterface in every
// kind.
struct Kind {
    const char* name;
    PlanPtr* (*plan)(Plans&);
    zel::result_t code;
};

class ClientFaults : public ::testing::TestWithParam<Kind> {
public:
    // The result codes start as failures and unloaded as false, so a step that was not reached
    // cannot pass for a success.
    struct Outcome {
        zel::result_t started = zel::eUnexpected;
        std::uint32_t completions = 0;
        zel::result_t result = zel::eUnexpected;
        std::uint16_t status = 0;
        std::string body;
        bool unloaded = false;
        std::uint64_t liveBlocks = 0;
    };

protected:
    void SetUp() override {
        vq::host::http::Route route;
        route.generatedSize = kBodySize;
        m_server.Get("/file.bin", route);
    }
    void TearDown() override { StopServer(m_server); }

    // Runs one download against a new host, releases everything and only then measures what is
    // left. A new host per call keeps one faulted run from affecting the next.
    Outcome Download(const Plans& plans) {
        Outcome outcome;
        vq::host::StandardHost host = vq::host::MakeStandardHost({600, true, false, {}});
        zel::result_t created = zel::sOk;
        auto pool = vq::host::ThreadPool::Create(2, &created);
        auto factory = MakeObject<vq::host::http::ClientFactory>();
        host.locator->Add(
            network_services::http_client::IHttpClientFactory::IID,
            MakeObject<reliability::FaultyRequestClientFactory>(factory.Get(), plans.http).Get());
        host.locator->Add(zel::IThreadPool::IID,
                          MakeObject<reliability::FaultyThreadPool>(pool.Get(), plans.pool).Get());
        // The library is given only this outer locator. Its lookups count against plans.locator,
        // and the services found behind it are the wrappers registered above.
        const auto locator = MakeObject<reliability::FaultyLocator>(host.Locator(), plans.locator);
        // The stream writes into this string without owning it, so it is declared outside the
        // block and outlives the stream; the body is read from it at the end.
        zel::types::string_t data;
        {
            const auto completion = MakeObject<Completion>();
            ComPtr<zel::IAsyncOperationController> controller;
            {
                zel::ObjectCreationParameters parameters{locator.Get(), nullptr};
                ComPtr<zel::IObject> object;
                // Each later step runs only if started still holds a success, so the first failure
                // stays in it. If CreateClient fails, for example, DownloadAsync is skipped,
                // started keeps that code and no completion is expected.
                outcome.started =
                    zelCreateObject(vq::service::http::kClientFactoryClassId, &parameters, object.Ref());
                ComPtr<IClientFactory> clientFactory;
                if (ZEL_SUCCEEDED(outcome.started))
                    outcome.started = object.QueryInterface(clientFactory.Ref());
                ComPtr<IClient> client;
                if (ZEL_SUCCEEDED(outcome.started))
                    outcome.started = clientFactory->CreateClient(nullptr, client.Ref());
                ComPtr<zel::IIO> stream;
                if (ZEL_SUCCEEDED(outcome.started))
                    outcome.started =
                        zel::memory_io::CreateReadWriteIo<zel::memory_io::ExternalStorageTraits>(
                            data, stream.Ref());
                if (ZEL_SUCCEEDED(outcome.started))
                    outcome.started = client->DownloadAsync(
                        zel::types::string_t(m_server.Url("/file.bin").c_str()), stream.Get(),
                        vq::service::http::RequestParams{}, completion.Get(), controller.Ref());
            }
            // By now the test has dropped its references to the client, its factory and the
            // stream, so the download has to finish without them. A refused request is not waited
            // for, because no completion is due.
            if (ZEL_SUCCEEDED(outcome.started)) completion->WaitCalls(1);
            if (controller) controller->Wait();
            // The count is read after the controller's wait, so a second completion that arrives
            // before that wait ends is seen as well.
            outcome.completions = completion->Calls();
            outcome.result = completion->Result();
            outcome.status = completion->Status();
        }
        outcome.body = std::string(data.view());
        // The library objects were released with the block above. These host references go next,
        // because the unload check and the live block count must not see anything the test itself
        // still holds.
        pool.Reset();
        factory.Reset();
        host.locator.Reset();
        outcome.unloaded = reliability::ModuleUnloadsSoon();
        outcome.liveBlocks = host.allocator->GetCounters().liveBlocks;
        return outcome;
    }

    TempDir m_dir;
    vq::host::http::TestServer m_server;
};

TEST_P(ClientFaults, EachFailingCallEndsTheRequestWithOneResultAndNothingLeftBehind) {
    const Kind& kind = GetParam();
    // Makes new plans for each run and arms only the one under test. Position 0 arms nothing,
    // which gives the counting run.
    auto plans = [&](std::uint64_t failAt) {
        Plans p{MakePlan(zel::eNoInterface), MakePlan(kind.code), MakePlan(kind.code)};
        (*kind.plan(p))->FailAt(failAt);
        return p;
    };

    Plans clean = plans(0);
    const Outcome first = Download(clean);
    ASSERT_EQ(first.started, zel::sOk);
    ASSERT_EQ(first.result, zel::sOk);
    ASSERT_EQ(first.status, 200);
    ASSERT_EQ(first.body, vq::host::http::TestServer::GeneratedBody(kBodySize));
    ASSERT_TRUE(first.unloaded);
    // The number of calls in the run without faults sets how many positions are tried: with 3
    // calls, the loop makes three more downloads, failing the 1st, the 2nd and the 3rd.
    const std::uint64_t calls = (*kind.plan(clean))->Calls();
    RecordProperty("calls", std::to_string(calls));
    // With a count of zero the loop below would not run and the test would pass without having
    // failed a single call.
    ASSERT_GT(calls, 0u) << "the request never reached this host service";

    for (std::uint64_t n = 1; n <= calls; ++n) {
        SCOPED_TRACE(std::string(kind.name) + " call " + std::to_string(n) + " of " + std::to_string(calls));
        const Outcome o = Download(plans(n));
        // A fault need not make the download fail, so both outcomes are accepted. An accepted
        // request must complete exactly once, and a refused one must not complete.
        if (ZEL_SUCCEEDED(o.started)) {
            EXPECT_EQ(o.completions, 1u);
            if (ZEL_SUCCEEDED(o.result) && o.status == 200) {
                EXPECT_EQ(o.body, vq::host::http::TestServer::GeneratedBody(kBodySize));
            }
        } else {
            EXPECT_EQ(o.completions, 0u);
        }
        EXPECT_TRUE(o.unloaded) << "a library object outlived the request";
        EXPECT_EQ(o.liveBlocks, 0u);
        if (::testing::Test::HasFailure()) break;
    }
}

// The last argument turns Kind::name into the end of the test name, so names must be unique and
// usable in a GoogleTest name.
INSTANTIATE_TEST_SUITE_P(
    Calls, ClientFaults,
    ::testing::Values(Kind{"GetInterface", [](Plans& p) { return &p.locator; }, zel::eNoInterface},
                      Kind{"ThreadPool", [](Plans& p) { return &p.pool; }, zel::eOutOfMemory},
                      Kind{"HttpClient", [](Plans& p) { return &p.http; }, zel::eUnexpected}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
