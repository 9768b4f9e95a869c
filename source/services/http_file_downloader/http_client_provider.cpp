/*
 * Creates one HTTP client on a pool thread when it is first asked for, and hands it to the
 * callbacks waiting for it. RequestHttpClient queues a callback and submits a one-shot ServeTask,
 * whose Serve step has InitializeClient make the client and add the system's root certificates,
 * then empties the queue. m_callbacksLock guards the queue, the task list and the closed flag;
 * m_clientLock guards the creation. A callback may hold the last reference to the provider, so
 * callbacks are released outside the lock. After Close, those that no step can serve any more are
 * told so.
 */
#include "http_client_provider.h"

#include <mutex>
#include <utility>

#include "vq/services/trusted_time_provider.h"
#include "zel/rtl/check.h"
#include "zel/rtl/objclient.h"
#include "zel/rtl/result.h"
#include "zel/rtl/trace.h"
#include "zel/services/thread_pool.h"
#include "zel/system/certificates.h"
#include "zel/system/error.h"

namespace vq::services {

namespace {

using network_services::IHttpClient;
using Lock = std::lock_guard<zel::system::CriticalSection>;

// A failed system call as a failure code, never a success.
zel::result_t LastErrorResult() noexcept {
    const zel::result_t result = zel::ResultFromWin32Error(zel::system::GetLastError());
    return ZEL_FAILED(result) ? result : zel::eUnexpected;
}

// Reads the last error of the thread, so it must follow the system call with no other call between
// them.
zel::result_t SystemCallResult(bool succeeded) noexcept { return succeeded ? zel::sOk : LastErrorResult(); }

class StoreCloser {
public:
    explicit StoreCloser(zel::system::CertificateStoreHandle store) noexcept : m_store(store) {}
    ~StoreCloser() {
        if (m_store) zel::system::CertCloseStore(m_store);
    }
    StoreCloser(const StoreCloser&) = delete;
    StoreCloser& operator=(const StoreCloser&) = delete;
    zel::system::CertificateStoreHandle Get() const noexcept { return m_store; }

private:
    zel::system::CertificateStoreHandle m_store;
};

// Cancels one registration of a callback with its provider.
class AsyncHttpClientRequestController : public zel::IAsyncOperationController,
                                         public zel::ServiceProvider<zel::IAllocator, zel::ITracer> {
public:
    using Interfaces = zel::object::Ifaces<zel::IAsyncOperationController>;

    AsyncHttpClientRequestController(zel::IServiceLocator* locator, HttpClientProvider* provider,
                                     IHttpClientAvailableCallback* callback)
        : ServiceProvider(locator), m_provider(provider), m_callback(callback) {}

    // Waits for the provider's client to be ready, not for this one registration to be served.
    zel::result_t ZEL_CALL Wait() override { return m_provider->Wait(); }
    zel::result_t ZEL_CALL Wait(std::uint32_t timeoutMs) override { return m_provider->Wait(timeoutMs); }

    zel::result_t ZEL_CALL Cancel() override {
        zel::ComPtr<IHttpClientAvailableCallback> callback;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // Taking the callback out makes a second Cancel do nothing and breaks the tie to a
            // request that in turn holds this controller.
            callback = std::move(m_callback);
        }
        if (!callback) return zel::sOk;
        return m_provider->CancelRequest(callback.Get());
    }

private:
    zel::ComPtr<HttpClientProvider> m_provider;
    std::mutex m_lock;
    zel::ComPtr<IHttpClientAvailableCallback> m_callback;
};

} // namespace

// Runs the provider's serve step. It refers to its provider without owning it: the provider
// removes its tasks from the pool, then detaches them, before it goes.
class HttpClientProvider::ServeTask : public zel::IRunnable {
public:
    using Interfaces = zel::object::Ifaces<zel::IRunnable>;

    explicit ServeTask(HttpClientProvider* provider) noexcept : m_provider(provider) {}

    // The gate is held for the whole step, so a Detach on another thread returns only when the
    // provider is no longer in use here.
    zel::result_t ZEL_CALL Run() override {
        // Re-entrant: the provider may go inside its own serve step, on this thread.
        Lock gate(m_gate);
        HttpClientProvider* const provider = m_provider;
        if (provider == nullptr) return zel::sOk;
        // Kept in its own reference: the provider may be gone when the step ends.
        const zel::ComPtr<zel::ITracer> tracer(provider->GetTracer());
        const zel::result_t result = zel::Boundary(
            tracer, "vq::services::HttpClientProvider::Serve: ", [provider, this] { provider->Serve(this); });
        MarkRan();
        return result;
    }

    void MarkRan() noexcept { m_ran.store(true, std::memory_order_release); }

    void Detach() noexcept {
        Lock gate(m_gate);
        m_provider = nullptr;
    }

    // A one-shot task that has run never runs again.
    bool Ran() const noexcept { return m_ran.load(std::memory_order_acquire); }

private:
    zel::system::CriticalSection m_gate;
    HttpClientProvider* m_provider;
    std::atomic<bool> m_ran{false};
};

HttpClientProvider::HttpClientProvider(zel::IServiceLocator* locator)
    : ServiceProvider(locator), zel::ServiceLocatorProvider(locator) {
    ZEL_THROW_IF_FAILED(SystemCallResult(m_httpClientAvailable.Create(true, false)));
}

HttpClientProvider::~HttpClientProvider() {
    // Makes a certificate loop in progress give up at its next certificate, which shortens the
    // wait in Detach below.
    m_stop.store(true);
    std::vector<zel::ComPtr<ServeTask>> tasks;
    {
        Lock lock(m_callbacksLock);
        // Copied so that the lock is free while Detach waits for a gate: a running step holds its
        // gate and may be about to take m_callbacksLock, which would be a deadlock.
        tasks = m_tasks;
    }
    zel::ComPtr<zel::IThreadPool> pool;
    if (ZEL_SUCCEEDED(zel::GetInterface(GetServiceLocator(), pool.Ref())))
        for (const auto& task : tasks) pool->RemoveTask(task.Get());
    // Without the pool this waits for a serve step in progress; a task that runs later finds no
    // provider.
    for (const auto& task : tasks) task->Detach();
}

zel::result_t HttpClientProvider::RequestHttpClient(IHttpClientAvailableCallback* callback,
                                                    zel::IAsyncOperationController** controller) noexcept {
    if (controller) *controller = nullptr;
    if (callback == nullptr) return zel::eInvalidArgument;
    return zel::Boundary(GetTracer(), "vq::services::HttpClientProvider::RequestHttpClient: ", [&] {
        {
            // Queued before the task is submitted, so that its step cannot run too early to see
            // it. If what follows fails, the callback stays queued and the caller must take it
            // back with CancelRequest, as HttpBufferDownloadRequest::Start does.
            Lock lock(m_callbacksLock);
            m_callbacks.emplace_back(callback);
        }
        auto requestController =
            zel::CreateLocatorObject<AsyncHttpClientRequestController>(GetServiceLocator(), this, callback);
        if (controller) *controller = requestController.Detach();

        zel::ComPtr<zel::IThreadPool> pool;
        ZEL_RETURN_IF_FAILED(GetTracer(), zel::GetInterface(GetServiceLocator(), pool.Ref()));
        auto task = zel::CreateRefCountedObject<ServeTask, ServeTask>(this);
        {
            // Listed before it is submitted, so destruction always finds it. Tasks that have run
            // are done with this provider and need not be kept.
            Lock lock(m_callbacksLock);
            std::erase_if(m_tasks, [](const zel::ComPtr<ServeTask>& t) { return t->Ran(); });
            m_tasks.push_back(task);
        }
        const zel::result_t added = pool->AddTask(task.Get(), nullptr);
        if (ZEL_FAILED(added)) {
            // Never to run: it must not count as a serve step still to come.
            Lock lock(m_callbacksLock);
            std::erase(m_tasks, task);
        }
        ZEL_RETURN_IF_FAILED(GetTracer(), added);
        return zel::sOk;
    });
}

void HttpClientProvider::Close() noexcept {
    Callbacks unservable;
    {
        Lock lock(m_callbacksLock);
        // Steps still to come get their chance to serve the queue; if they fail, the last of them
        // ends the callbacks from Serve.
        m_closed = true;
        unservable = TakeUnservable();
    }
    EndUnservable(std::move(unservable));
}

// The caller must hold m_callbacksLock. Before Close this returns nothing, so after a failed step
// the callbacks stay queued and the task of the next registration can serve them too.
HttpClientProvider::Callbacks HttpClientProvider::TakeUnservable() {
    if (!m_closed || m_callbacks.empty()) return {};
    for (const auto& task : m_tasks)
        if (!task->Ran()) return {}; // that step may still bring the client
    return std::exchange(m_callbacks, {});
}

void HttpClientProvider::EndUnservable(Callbacks callbacks) noexcept {
    if (callbacks.empty()) return;
    ZEL_TRACE(GetTracer(), zel::trace::kWarning)
        << "No HTTP client for " << callbacks.size() << " waiting request(s)";
    // Each callback holds this provider, so it is still there for the trace above; afterwards
    // the last of them may take it along.
    for (const auto& callback : callbacks) {
        zel::ComPtr<IHttpClientUnavailableCallback> unavailable;
        if (ZEL_SUCCEEDED(callback.QueryInterface(unavailable.Ref())))
            unavailable->OnHttpClientUnavailable(zel::eCancelled);
    }
}

// One step serves whatever is queued, not just its own registration: with three callbacks and
// three tasks, the first step may serve all three and the others find the queue empty.
void HttpClientProvider::Serve(ServeTask* task) {
    const zel::result_t initialized = InitializeClient();
    if (ZEL_FAILED(initialized)) {
        Callbacks unservable;
        {
            Lock lock(m_callbacksLock);
            // Marked under the lock and before the check: of two failing steps the later one then
            // sees both as run and ends the callbacks, and neither counts itself as still to come.
            task->MarkRan();
            unservable = TakeUnservable();
        }
        EndUnservable(std::move(unservable));
        // Nothing of this provider is touched from here on: it may be gone.
        ZEL_THROW_IF_FAILED(initialized);
        return;
    }
    // Released once the lock is left and nothing of this provider is touched any more: the last
    // reference to a request can hold the last reference to the provider.
    Callbacks served;
    // Held during the callbacks, so a CancelRequest from another thread gets in only after this
    // loop; on this thread the critical section can be entered again.
    Lock lock(m_callbacksLock);
    task->MarkRan();
    served.reserve(m_callbacks.size());
    // One at a time from the front: a callback may cancel or register others meanwhile.
    while (!m_callbacks.empty()) {
        zel::ComPtr<IHttpClientAvailableCallback> callback = std::move(m_callbacks.front());
        m_callbacks.erase(m_callbacks.begin());
        // Each callback gets a reference of its own, which it must release.
        callback->OnHttpClientAvailable(zel::ComPtr<IHttpClient>(m_httpClient).Detach());
        served.push_back(std::move(callback));
    }
}

zel::result_t HttpClientProvider::InitializeClient() noexcept {
    // Held throughout, so a second step waits and then finds the client made. It is not
    // m_callbacksLock, so callbacks can be queued and cancelled while the certificates load.
    Lock lock(m_clientLock);
    if (m_httpClient) return zel::sOk;
    ZEL_RETURN_IF_FAILED(GetTracer(), SystemCallResult(m_httpClientAvailable.Reset()));
    ZEL_TRACE(GetTracer(), zel::trace::kInfo) << "Initializing HTTP client";
    zel::ComPtr<network_services::IHttpClientFactory> factory;
    ZEL_RETURN_IF_FAILED(GetTracer(), zel::GetInterface(GetServiceLocator(), factory.Ref()));
    zel::ComPtr<IHttpClient> client;
    ZEL_RETURN_IF_FAILED(GetTracer(), factory->CreateHttpClient(client.Ref()));
    ZEL_RETURN_IF_FALSE(GetTracer(), client != nullptr, " no client", zel::eUnexpected);
    // Stored only when creation has succeeded, so a failure up to here leaves it null and a later
    // step tries again. LoadRootCertificates needs it set.
    m_httpClient = std::move(client);
    // Its failures are traced and go no further: the client is then used without the added
    // certificates.
    LoadRootCertificates();
    // Comes last, so that waiters wake up only when the certificates have been dealt with.
    ZEL_RETURN_IF_FAILED(GetTracer(), SystemCallResult(m_httpClientAvailable.Set()));
    return zel::sOk;
}

void HttpClientProvider::LoadRootCertificates() noexcept {
    namespace sys = zel::system;
    try {
        zel::ComPtr<network_services::IHttpClientCertificates> certificates;
        zel::QueryInterfaceOrThrow(m_httpClient, certificates.Ref());

        const StoreCloser store(sys::CertOpenSystemStoreW(u"ROOT"));
        ZEL_THROW_IF_FAILED(SystemCallResult(store.Get() != nullptr));

        zel::ComPtr<trusted_time_provider::ITrustedTimeProvider> timeProvider;
        zel::GetInterfaceOrThrow(GetServiceLocator(), timeProvider.Ref());
        std::uint64_t trustedTime = 0;
        ZEL_THROW_IF_FAILED(timeProvider->GetTime(&trustedTime));

        std::vector<std::vector<std::uint8_t>> copies;
        for (const sys::CertificateContext* certificate =
                 sys::CertEnumCertificatesInStore(store.Get(), nullptr);
             certificate != nullptr;
             certificate = sys::CertEnumCertificatesInStore(store.Get(), certificate)) {
            // Looked at for each certificate, because building a chain with a revocation check can
            // take long.
            if (m_stop.load()) {
                ZEL_TRACE(GetTracer(), zel::trace::kInfo) << "Stop loading certificates";
                // The enumeration frees the context it is given as the previous one; leaving the
                // loop early skips that, so it is done here.
                sys::CertFreeCertificateContext(certificate);
                return;
            }
            // Starts as something other than kCertTrustNoError, so a status that was never written
            // cannot pass for a good chain.
            std::uint32_t errorStatus = ~sys::kCertTrustNoError;
            const bool built = sys::CertGetCertificateChain(
                certificate, trustedTime, sys::kCertChainRevocationCheckChain, &errorStatus);
            // The bytes are copied because the context they belong to is freed by the next
            // enumeration call.
            if (built && errorStatus == sys::kCertTrustNoError)
                copies.emplace_back(certificate->encoded, certificate->encoded + certificate->encodedSize);
        }

        std::vector<network_services::ByteRange> ranges;
        ranges.reserve(copies.size());
        for (const auto& copy : copies) ranges.push_back({copy.data(), copy.data() + copy.size()});
        ZEL_TRACE(GetTracer(), zel::trace::kInfo)
            << "Adding " << ranges.size() << " ROOT certificate(s) to IHttpClient";
        ZEL_THROW_IF_FAILED(
            certificates->AddRootCertificates(ranges.data(), static_cast<std::uint32_t>(ranges.size())));
    } catch (...) {
        zel::ResultFromCurrentException(GetTracer(),
                                        "vq::services::HttpClientProvider::LoadRootCertificates: ");
    }
}

// A timeout comes back as sFalse, which callers must tell from sOk. The expression and line are
// passed in so that the check names the public Wait and not this helper.
zel::result_t HttpClientProvider::CheckedWait(std::uint32_t timeoutMs, const char* expression,
                                              std::int32_t line) noexcept {
    zel::result_t result = zel::sOk;
    switch (m_httpClientAvailable.Wait(timeoutMs)) {
        case zel::system::kWaitObject0:
            break;
        case zel::system::kWaitTimeout:
            result = zel::sFalse;
            break;
        case zel::system::kWaitAbandoned0:
            result = zel::eWaitAbandoned;
            break;
        default:
            result = LastErrorResult();
            break;
    }
    return zel::check::Succeeded(GetTracer(), result, __FILE__, line, expression);
}

zel::result_t ZEL_CALL HttpClientProvider::Wait() {
    return CheckedWait(zel::system::kInfinite, "m_httpClientAvailable.Wait()", __LINE__);
}

zel::result_t ZEL_CALL HttpClientProvider::Wait(std::uint32_t timeoutMs) {
    return CheckedWait(timeoutMs, "m_httpClientAvailable.Wait(timeout)", __LINE__);
}

zel::result_t ZEL_CALL HttpClientProvider::CancelRequest(IHttpClientAvailableCallback* callback) {
    // Released after the lock is left: it may be the last reference to the request, which may hold
    // the last one to this provider.
    zel::ComPtr<IHttpClientAvailableCallback> removed;
    {
        Lock lock(m_callbacksLock);
        for (auto it = m_callbacks.begin(); it != m_callbacks.end(); ++it) {
            // Compared by address, and only the first match goes: a callback queued twice needs
            // two calls. One that was served already is not found, which is no error.
            if (it->Get() == callback) {
                removed = std::move(*it);
                m_callbacks.erase(it);
                break;
            }
        }
    }
    return zel::sOk;
}

} // namespace vq::services
