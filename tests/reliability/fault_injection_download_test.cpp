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

// The server generates a body of this size for each download, and the finished file must match it
// in full.
constexpr std::uint64_t kBodySize = 100000;

// Keeps the result of one download for the test thread. Each transfer has its own object, so a
// completion delivered twice shows in that transfer's count.
class Completion final : public vq::host::HostObject<vq::services::IHttpFileDownloaderCallback>,
                         public vq::host::http::testing::CallCounter {
public:
    zel::result_t ZEL_CALL OnDownloadCompleted(const zel::types::wstring_t&, zel::result_t result) override {
        {
            std::lock_guard lock(m_lock);
            m_result = result;
        }
        // The result is stored before the count goes up, so whoever waits for the call finds it in
        // place.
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

// Holds the root certificate source for as long as the object lives. The setting goes through a
// global function, so the destructor clears it for the tests that follow.
class RootSource {
public:
    explicit RootSource(const std::string& path) { zel::system::SetRootCertificateSource(path.c_str()); }
    ~RootSource() { zel::system::SetRootCertificateSource(nullptr); }
};

struct Plans {
    PlanPtr locator, pool, http;
};

// The three plan kinds fail a call of a wrapped service. The allocation kind has no plan, so its
// position goes to the host allocator's FailNth instead.
struct Kind {
    const char* name;
    PlanPtr* (*plan)(Plans&); // null for allocations
    zel::result_t code;
};

class DownloadFaults : public ::testing::TestWithParam<Kind> {
public:
    void SetUp() override {
        m_server.Get("/file.bin", [] {
            vq::host::http::Route route;
            route.generatedSize = kBodySize;
            return route;
        }());
    }
    void TearDown() override { StopServer(m_server); }

    // Here started is what DownloadFile answered, or the code that kept the downloader from being
    // made, while result is what the completion reported. A refused download keeps result at
    // eUnexpected.
    struct Transfer {
        zel::result_t started = zel::eUnexpected;
        std::uint32_t completions = 0;
        zel::result_t result = zel::eUnexpected;
        bool fileThere = false;
        std::string content;
    };
    struct Outcome {
        Transfer faulted; // the download during which the chosen call failed
        Transfer next;    // one started after it through the same downloader, without faults
        bool unloaded = false;
        std::uint64_t liveBlocks = 0;
        std::uint64_t allocations = 0;
    };

    // A download into a new file of its own, through wrapped host services, then another one
    // through the same downloader once the faults are off. A registration the first could not get
    // served waits for the next request's task: the second download serves it.
    Outcome Download(const Plans& plans, std::uint32_t failAllocation, int n, bool second = true) {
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
        // The directory is shared by all rounds of a test, so the round number goes into the
        // names: round 3 writes file3.bin and next3.bin, and no file from an earlier round can be
        // taken for a new one.
        const std::string paths[] = {m_dir.File("file" + std::to_string(n) + ".bin"),
                                     m_dir.File("next" + std::to_string(n) + ".bin")};
        // The snapshot is taken and the fault armed only once the host is set up, so building the
        // host is neither counted nor made to fail.
        const auto before = host.allocator->GetCounters();
        host.allocator->FailNth(failAllocation);
        {
            ComPtr<IHttpFileDownloader> downloader;
            // The class factory is kept beside the downloader so that the second round can still
            // make one if the fault hit the first CreateInstance.
            ComPtr<zel::IObjectFactory> classFactory;
            zel::result_t made = zelGetObjectFactory(locator.Get(), vq::services::kHttpFileDownloaderClassId,
                                                     classFactory.Ref());
            if (ZEL_SUCCEEDED(made))
                made = classFactory->CreateInstance(locator.Get(), IHttpFileDownloader::IID,
                                                    downloader.RefVoid());
            const zel::ComPtr<Completion> completions[] = {MakeObject<Completion>(),
                                                           MakeObject<Completion>()};
            ComPtr<zel::IAsyncOperationController> controllers[2];
            Transfer* transfers[] = {&outcome.faulted, &outcome.next};
            const int transfersMade = second ? 2 : 1;
            // Both downloads are started before either is waited for. The first may depend on the
            // second one's task to be served, so waiting for it here could block for good.
            for (int i = 0; i < transfersMade; ++i) {
                if (i == 1) {
                    // Position 0 switches a plan off. The wrappers share these plans, so the same
                    // downloader goes on without new faults.
                    for (const PlanPtr& plan : {plans.locator, plans.pool, plans.http}) plan->FailAt(0);
                    host.allocator->FailNth(0);
                    // A downloader that the fault prevented is made now. Without a class factory
                    // the second download is refused with eUnexpected, which the test reports
                    // because it expects sOk.
                    if (!downloader)
                        made = classFactory
                                   ? classFactory->CreateInstance(locator.Get(), IHttpFileDownloader::IID,
                                                                  downloader.RefVoid())
                                   : zel::eUnexpected;
                }
                // When no downloader could be made, its error becomes the start result and the
                // null pointer is not used.
                transfers[i]->started =
                    ZEL_SUCCEEDED(made)
                        ? downloader->DownloadFile(zel::types::wstring_t(U16(m_server.Url("/file.bin"))),
                                                   zel::types::wstring_t(U16(paths[i])), completions[i].Get(),
                                                   controllers[i].Ref(), nullptr)
                        : made;
            }
            for (int i = 0; i < transfersMade; ++i) {
                // Only an accepted download owes a completion. The counters are read after the
                // controller's wait, so a repeated completion before that point is not missed.
                if (ZEL_SUCCEEDED(transfers[i]->started)) completions[i]->WaitCalls(1);
                if (controllers[i]) controllers[i]->Wait();
                transfers[i]->completions = completions[i]->Calls();
                transfers[i]->result = completions[i]->Result();
            }
        }
        // Files are looked at after the downloader and the controllers are released. When only one
        // download was made, the second path does not exist and its entry keeps fileThere false.
        for (int i = 0; i < 2; ++i) {
            Transfer& t = i == 0 ? outcome.faulted : outcome.next;
            t.fileThere = Exists(paths[i]);
            if (t.fileThere) t.content = ReadFile(paths[i]);
        }
        // The host references are dropped before the unload check and the final counters, so that
        // what is still counted was left behind by the downloads.
        pool.Reset();
        factory.Reset();
        host.locator.Reset();
        outcome.unloaded = reliability::ModuleUnloadsSoon();
        const auto after = host.allocator->GetCounters();
        outcome.liveBlocks = after.liveBlocks;
        // Failed attempts are added because they are calls too. If the three counters sum to 12
        // before and 56 after, the result is 44, and the allocation kind then tries positions 1 to
        // 44.
        outcome.allocations = after.allocations + after.reallocations + after.failures -
                              (before.allocations + before.reallocations + before.failures);
        return outcome;
    }

    TempDir m_dir;
    TempDir m_roots;
    // Members are destroyed in reverse order, so the certificate source is cleared before the
    // directory it points to goes away.
    RootSource m_source{m_roots.Path().string()};
    vq::host::http::TestServer m_server;
};

// A finished transfer: one completion, and a whole file exactly when it succeeded.
void ExpectFinished(const char* which, const DownloadFaults::Transfer& t) {
    SCOPED_TRACE(which);
    // A download refused at the start must have no effect: no completion and no file.
    if (ZEL_FAILED(t.started)) {
        EXPECT_EQ(t.completions, 0u);
        EXPECT_FALSE(t.fileThere);
        return;
    }
    EXPECT_EQ(t.completions, 1u);
    if (ZEL_SUCCEEDED(t.result))
        EXPECT_EQ(t.content, vq::host::http::TestServer::GeneratedBody(kBodySize));
    else
        EXPECT_FALSE(t.fileThere) << "a failed download left its file";
}

TEST_P(DownloadFaults, EachFailingCallEndsTheDownloadWithOneResultAndNothingLeftBehind) {
    const Kind& kind = GetParam();
    auto plans = [&](std::uint64_t failAt) {
        Plans p{MakePlan(zel::eNoInterface), MakePlan(kind.code), MakePlan(kind.code)};
        // For the allocation kind all three plans stay idle, and the position reaches Download as
        // failAllocation.
        if (kind.plan) (*kind.plan(p))->FailAt(failAt);
        return p;
    };

    Plans clean = plans(0);
    // The second download is left out here, since its calls would be added to the count and the
    // loop would try positions that the faulted download does not have.
    const Outcome first = Download(clean, 0, 0, false);
    ASSERT_EQ(first.faulted.result, zel::sOk);
    ASSERT_EQ(first.faulted.content, vq::host::http::TestServer::GeneratedBody(kBodySize));
    ASSERT_TRUE(first.unloaded);
    const std::uint64_t calls = kind.plan ? (*kind.plan(clean))->Calls() : first.allocations;
    RecordProperty("calls", std::to_string(calls));
    ASSERT_GT(calls, 0u) << "the download never reached this host service";

    for (std::uint64_t n = 1; n <= calls; ++n) {
        SCOPED_TRACE(std::string(kind.name) + " call " + std::to_string(n) + " of " + std::to_string(calls));
        // Only one kind of fault is armed per round. For n = 5 the allocation kind passes 5 to
        // FailNth with idle plans, while the other kinds pass 0 and fail the 5th call of their own
        // plan.
        const Outcome o =
            Download(plans(n), kind.plan ? 0 : static_cast<std::uint32_t>(n), static_cast<int>(n));
        ExpectFinished("faulted download", o.faulted);
        ExpectFinished("next download", o.next);
        // The faulted download may end either way, but the one after it has to succeed, which
        // shows that the fault did no lasting harm to the downloader.
        EXPECT_EQ(o.next.result, zel::sOk);
        EXPECT_TRUE(o.unloaded) << "a library object outlived the downloads";
        EXPECT_EQ(o.liveBlocks, 0u);
        if (::testing::Test::HasFailure()) break;
    }
}

// The result code given for the allocation kind is not used by a fault, because no plan is armed
// there and the allocator fails in its own way.
INSTANTIATE_TEST_SUITE_P(
    Calls, DownloadFaults,
    ::testing::Values(Kind{"GetInterface", [](Plans& p) { return &p.locator; }, zel::eNoInterface},
                      Kind{"ThreadPool", [](Plans& p) { return &p.pool; }, zel::eOutOfMemory},
                      Kind{"HttpClient", [](Plans& p) { return &p.http; }, zel::eUnexpected},
                      Kind{"Allocations", nullptr, zel::eOutOfMemory}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
