// Host services wrapped so that a test can count the library's calls into them and make one chosen
// call fail: the service locator, the persistent storage tree, the serializable data storage, the
// JSON documents, the thread pool and the HTTP client family. Each wrapper forwards to the real
// host service; nothing here changes the library.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "host/core/host_object.h"
#include "tests/module_settle.h"
#include "network_services/http.h"
#include "network_services/http_client/client.h"
#include "zel/module.h"
#include "zel/rtl/comptr.h"
#include "zel/rtl/iobject.h"
#include "zel/services/serializer.h"
#include "zel/services/storage.h"
#include "zel/services/thread_pool.h"

namespace reliability {

using module_settle::ModuleUnloadsSoon;

// Counts the calls of one kind of host operation and fails the n-th of them, once.
class FaultPlan {
public:
    // The code is handed back as it stands by whichever wrapper injects the failure, so it has to
    // be a failure code: with zel::sOk the skipped call would look like one that worked.
    explicit FaultPlan(zel::result_t code) : m_code(code) {}

    // n = 1 fails the next call counted from the last Reset; 0 fails none.
    void FailAt(std::uint64_t n) { m_failAt.store(n); }
    // Starts a new count but leaves the number given to FailAt in place, so the plan is armed
    // again: after FailAt(3) and a Reset, the third call from here fails, even if an earlier third
    // call already did. Use it while no wrapped service is being called, since the two stores are
    // separate and a failure fired between them would be forgotten.
    void Reset() {
        m_calls.store(0);
        m_fired.store(false);
    }

    // Counts one call; true when this is the call that fails.
    bool Next() {
        // fetch_add returns the count before this call, so adding 1 numbers the calls from 1. The
        // step is atomic, so two threads calling at once get different numbers and just one of
        // them can match.
        const std::uint64_t call = m_calls.fetch_add(1) + 1;
        // The comparison is for equality, which gives the single failure: with FailAt(2), call 1
        // passes, call 2 fails and call 3 passes, so a retry gets through. A limit of 0 matches
        // nothing because numbers start at 1, and a limit below the count already reached has no
        // effect until Reset.
        if (call != m_failAt.load()) return false;
        m_fired.store(true);
        return true;
    }

    // Includes the failed call. After a run with no failure set, this is the largest n worth
    // trying: a result of 7 means that FailAt(1) to FailAt(7) would each hit a call if the run
    // repeats itself, and FailAt(8) would hit none.
    std::uint64_t Calls() const { return m_calls.load(); }
    // Tells a run in which the chosen call was reached and failed from one that ended before it
    // got there. It stays true until Reset.
    bool Fired() const { return m_fired.load(); }
    zel::result_t Code() const { return m_code; }

private:
    const zel::result_t m_code;
    // The counters are atomic because wrapped services, such as the thread pool and the HTTP
    // clients, can be called from several threads at once.
    std::atomic<std::uint64_t> m_calls{0};
    std::atomic<std::uint64_t> m_failAt{0};
    std::atomic<bool> m_fired{false};
};

using PlanPtr = std::shared_ptr<FaultPlan>;

// The plan is shared between the test and the wrappers, so it lives as long as the last of them.
// Giving one plan to several wrappers makes them count in a single sequence.
inline PlanPtr MakePlan(zel::result_t code) { return std::make_shared<FaultPlan>(code); }

// Counts one call against a plan that may be absent.
inline bool Fails(const PlanPtr& plan) { return plan && plan->Next(); }

// --------------------------------------------------------------------------------------------
// The service locator the library is handed.

class FaultyLocator final : public vq::host::HostObject<zel::IServiceLocator> {
public:
    // A null plan is allowed and turns the wrapper into plain forwarding, because Fails treats a
    // missing plan as one that never fires.
    FaultyLocator(zel::IServiceLocator* inner, PlanPtr plan) : m_inner(inner), m_plan(std::move(plan)) {}

    // Counts requests for an interface, not the use made of it. The object found is passed on
    // unwrapped, so making its own calls fail takes a separate wrapper registered in the inner
    // locator.
    zel::result_t ZEL_CALL GetInterface(zel::iid_t iid, std::uint32_t reserved, void** object) override {
        if (Fails(m_plan)) {
            // The out pointer is cleared before the failure is returned, so a caller that looks at
            // it despite the error finds null and not a leftover value.
            if (object) *object = nullptr;
            return m_plan->Code();
        }
        return m_inner->GetInterface(iid, reserved, object);
    }

private:
    zel::ComPtr<zel::IServiceLocator> m_inner;
    PlanPtr m_plan;
};

// --------------------------------------------------------------------------------------------
// The persistent storage tree. Sub-storages handed out are wrapped as well; `onFlush` (may be
// empty) runs before (true) and after (false) every Flush that reaches the real storage.

struct StorageHooks {
    // Three separate counts, so that a test can aim at the n-th write without knowing how many
    // reads come before it. A plan left null neither counts nor fails.
    PlanPtr reads;
    PlanPtr writes;
    PlanPtr flushes;
    // Called on the thread that calls Flush, while that call is still in progress, so it must not
    // wait for the flushing code to move on. The crash point test uses the call with false to read
    // back the state just flushed.
    std::function<void(bool before)> onFlush;
};
using StorageHooksPtr = std::shared_ptr<StorageHooks>;

// One StorageHooks object serves the whole tree, so the counts run across storages: a SetValue on
// the root, a CreateStorage and a SetValue on the new child are writes 1, 2 and 3. The hooks
// pointer is used unchecked and must not be null, though the plans inside it may be.
class FaultyStorage final : public vq::host::HostObject<zel::IPersistentStorage> {
public:
    FaultyStorage(zel::IPersistentStorage* inner, StorageHooksPtr hooks)
        : m_inner(inner), m_hooks(std::move(hooks)) {}

    // A null storage gives a null result, not a wrapper around nothing, so callers can pass on
    // what they have without a check.
    static zel::ComPtr<zel::IPersistentStorage> Wrap(zel::IPersistentStorage* inner, StorageHooksPtr hooks) {
        if (!inner) return {};
        return zel::ComPtr<zel::IPersistentStorage>(new FaultyStorage(inner, std::move(hooks)));
    }

    // An injected failure leaves *count as the caller set it. The calls that hand out an object
    // differ here: they null their out pointer.
    zel::result_t ZEL_CALL GetStorageCount(std::uint32_t* count) override {
        if (Fails(m_hooks->reads)) return m_hooks->reads->Code();
        return m_inner->GetStorageCount(count);
    }
    zel::result_t ZEL_CALL GetValueCount(std::uint32_t* count) override {
        if (Fails(m_hooks->reads)) return m_hooks->reads->Code();
        return m_inner->GetValueCount(count);
    }
    // Opening a storage counts as a read, whether or not the storage exists, since the plan is
    // asked before the real storage is.
    zel::result_t ZEL_CALL OpenStorageAt(std::uint32_t position, zel::IPersistentStorage** storage) override {
        if (Fails(m_hooks->reads)) return Refuse(storage, m_hooks->reads->Code());
        return Child(m_inner->OpenStorageAt(position, storage), storage);
    }
    zel::result_t ZEL_CALL OpenStorage(const char* name, zel::IPersistentStorage** storage) override {
        if (Fails(m_hooks->reads)) return Refuse(storage, m_hooks->reads->Code());
        return Child(m_inner->OpenStorage(name, storage), storage);
    }
    // Creation counts as a write. An injected failure returns before the real storage is reached,
    // so nothing has been created when the caller sees the error.
    zel::result_t ZEL_CALL CreateStorage(const char* name, zel::IPersistentStorage** storage) override {
        if (Fails(m_hooks->writes)) return Refuse(storage, m_hooks->writes->Code());
        return Child(m_inner->CreateStorage(name, storage), storage);
    }
    zel::result_t ZEL_CALL RemoveStorage(const char* name) override {
        if (Fails(m_hooks->writes)) return m_hooks->writes->Code();
        return m_inner->RemoveStorage(name);
    }
    // Every call takes a number, so a caller that first asks for the size and then fetches the
    // text uses up two reads.
    zel::result_t ZEL_CALL GetName(char* buffer, std::uint32_t* size) override {
        if (Fails(m_hooks->reads)) return m_hooks->reads->Code();
        return m_inner->GetName(buffer, size);
    }
    zel::result_t ZEL_CALL GetValueNameAt(std::uint32_t position, char* buffer,
                                          std::uint32_t* size) override {
        if (Fails(m_hooks->reads)) return m_hooks->reads->Code();
        return m_inner->GetValueNameAt(position, buffer, size);
    }
    zel::result_t ZEL_CALL GetValueAt(std::uint32_t position, zel::storage::TypedValue* value,
                                      std::uint32_t reserved) override {
        if (Fails(m_hooks->reads)) return m_hooks->reads->Code();
        return m_inner->GetValueAt(position, value, reserved);
    }
    // When this fails by plan, the real storage keeps whatever value it had under the name, so a
    // test can check how the library copes with a write that never happened.
    zel::result_t ZEL_CALL SetValue(const char* name, const zel::storage::TypedValue* value,
                                    std::uint32_t reserved) override {
        if (Fails(m_hooks->writes)) return m_hooks->writes->Code();
        return m_inner->SetValue(name, value, reserved);
    }
    zel::result_t ZEL_CALL RemoveValue(const char* name) override {
        if (Fails(m_hooks->writes)) return m_hooks->writes->Code();
        return m_inner->RemoveValue(name);
    }
    zel::result_t ZEL_CALL GetValue(const char* name, zel::storage::TypedValue* value,
                                    std::uint32_t reserved) override {
        if (Fails(m_hooks->reads)) return m_hooks->reads->Code();
        return m_inner->GetValue(name, value, reserved);
    }
    // The plan is asked first, so a flush that it fails changes nothing in the real storage and
    // does not run the hook. With three flushes and the second one failing, onFlush runs four
    // times: true, false, true, false.
    zel::result_t ZEL_CALL Flush() override {
        if (Fails(m_hooks->flushes)) return m_hooks->flushes->Code();
        if (m_hooks->onFlush) m_hooks->onFlush(true);
        const zel::result_t result = m_inner->Flush();
        // Runs whether or not the real flush succeeded, and the hook is not told the result. A
        // hook that needs to know what was stored has to read it back.
        if (m_hooks->onFlush) m_hooks->onFlush(false);
        return result;
    }

private:
    // The code is a parameter because the refusal can come from the read plan or the write plan,
    // depending on the caller.
    static zel::result_t Refuse(zel::IPersistentStorage** storage, zel::result_t code) {
        if (storage) *storage = nullptr;
        return code;
    }
    // Swaps a storage just handed out for its wrapper, so that calls on it are counted too. A
    // failed result, a null argument or a null storage passes through unchanged.
    zel::result_t Child(zel::result_t result, zel::IPersistentStorage** storage) {
        if (ZEL_SUCCEEDED(result) && storage && *storage) {
            // Attach takes over the reference that the real call gave the caller. The wrapper
            // takes its own reference to the real storage, `inner` drops the old one at the end of
            // the block, and Detach leaves the caller owning one reference to the wrapper. Without
            // Attach the real storage would never be released.
            auto inner = zel::ComPtr<zel::IPersistentStorage>::Attach(*storage);
            *storage = Wrap(inner.Get(), m_hooks).Detach();
        }
        return result;
    }

    zel::ComPtr<zel::IPersistentStorage> m_inner;
    // Shared and not borrowed, since a sub-storage may outlive the storage that it was opened
    // from.
    StorageHooksPtr m_hooks;
};

// --------------------------------------------------------------------------------------------
// The serializable data storage and its factory.

class FaultyDataStorage final : public vq::host::HostObject<zel::ISerializableDataStorage> {
public:
    FaultyDataStorage(zel::ISerializableDataStorage* inner, PlanPtr plan)
        : m_inner(inner), m_plan(std::move(plan)) {}

    // Reading, writing and asking for a node share one plan here, unlike in FaultyStorage, so n
    // counts them together in the order they are made.
    zel::result_t ZEL_CALL GetData(const char16_t* nodeName, const zel::TypedRecord* data) override {
        if (Fails(m_plan)) return m_plan->Code();
        return m_inner->GetData(nodeName, data);
    }
    zel::result_t ZEL_CALL SetData(const char16_t* nodeName, const zel::TypedRecord* data) override {
        if (Fails(m_plan)) return m_plan->Code();
        return m_inner->SetData(nodeName, data);
    }
    // Forwarded without counting, so a call here does not shift the number of the call a test aims
    // at.
    zel::result_t ZEL_CALL Reserved5() override { return m_inner->Reserved5(); }
    // There is no out parameter, so the result code is the whole answer, and an injected code
    // takes the place of both "present" and "absent".
    zel::result_t ZEL_CALL HasData(const char16_t* nodeName) override {
        if (Fails(m_plan)) return m_plan->Code();
        return m_inner->HasData(nodeName);
    }

private:
    zel::ComPtr<zel::ISerializableDataStorage> m_inner;
    PlanPtr m_plan;
};

class FaultyDataStorageFactory final : public vq::host::HostObject<zel::ISerializableDataStorageFactory> {
public:
    FaultyDataStorageFactory(zel::ISerializableDataStorageFactory* inner, PlanPtr plan)
        : m_inner(inner), m_plan(std::move(plan)) {}

    // The factory and the data storages it creates share the plan. With a single creation,
    // FailAt(1) refuses it and FailAt(2) fails the first counted call on the new data storage. The
    // `storage` argument is passed on as it is, so if it is a FaultyStorage its calls count
    // against its own plans.
    zel::result_t ZEL_CALL CreateSerializableDataStorage(
        zel::IPersistentStorage* storage, zel::ISerializableDataStorage** dataStorage) override {
        if (Fails(m_plan)) {
            if (dataStorage) *dataStorage = nullptr;
            return m_plan->Code();
        }
        const zel::result_t result = m_inner->CreateSerializableDataStorage(storage, dataStorage);
        if (ZEL_SUCCEEDED(result) && dataStorage && *dataStorage) {
            // Same exchange of references as in FaultyStorage::Child, with AddRef in place of
            // Detach: the new wrapper is held by a raw pointer and needs a reference for the
            // caller.
            auto inner = zel::ComPtr<zel::ISerializableDataStorage>::Attach(*dataStorage);
            *dataStorage = new FaultyDataStorage(inner.Get(), m_plan);
            (*dataStorage)->AddRef();
        }
        return result;
    }

private:
    zel::ComPtr<zel::ISerializableDataStorageFactory> m_inner;
    PlanPtr m_plan;
};

// --------------------------------------------------------------------------------------------
// JSON documents: the factory and every node of the documents it opens.

class FaultyNode final : public vq::host::HostObject<zel::IStorageNode> {
public:
    FaultyNode(zel::IStorageNode* inner, PlanPtr plan) : m_inner(inner), m_plan(std::move(plan)) {}

    // Static so that the factory can wrap the root node with the same code that wraps child nodes.
    // The node's existing reference moves into `inner`, and the caller receives a reference to the
    // wrapper instead.
    static void WrapOut(PlanPtr plan, zel::IStorageNode** node) {
        if (!node || !*node) return;
        auto inner = zel::ComPtr<zel::IStorageNode>::Attach(*node);
        *node = new FaultyNode(inner.Get(), std::move(plan));
        (*node)->AddRef();
    }

    // A new child joins the count of its document. If opening the document is call 1 and this is
    // call 2, a SetValue on the child is call 3, and FailAt(3) hits it.
    zel::result_t ZEL_CALL AppendNode(const char* name, zel::IStorageNode** node) override {
        if (Fails(m_plan)) return Refuse(node);
        return Child(m_inner->AppendNode(name, node), node);
    }
    zel::result_t ZEL_CALL OpenNode(const char* name, zel::IStorageNode** node) override {
        if (Fails(m_plan)) return Refuse(node);
        return Child(m_inner->OpenNode(name, node), node);
    }
    zel::result_t ZEL_CALL RemoveNode(const char* name) override {
        if (Fails(m_plan)) return m_plan->Code();
        return m_inner->RemoveNode(name);
    }
    zel::result_t ZEL_CALL GetNodeCount(std::uint32_t* count) override {
        if (Fails(m_plan)) return m_plan->Code();
        return m_inner->GetNodeCount(count);
    }
    zel::result_t ZEL_CALL OpenNodeAt(std::uint32_t position, zel::IStorageNode** node) override {
        if (Fails(m_plan)) return Refuse(node);
        return Child(m_inner->OpenNodeAt(position, node), node);
    }
    zel::result_t ZEL_CALL GetName(char* buffer, std::uint32_t* size) override {
        if (Fails(m_plan)) return m_plan->Code();
        return m_inner->GetName(buffer, size);
    }
    zel::result_t ZEL_CALL GetValueCount(std::uint32_t* count) override {
        if (Fails(m_plan)) return m_plan->Code();
        return m_inner->GetValueCount(count);
    }
    zel::result_t ZEL_CALL GetValueNameAt(std::uint32_t position, char* buffer,
                                          std::uint32_t* size) override {
        if (Fails(m_plan)) return m_plan->Code();
        return m_inner->GetValueNameAt(position, buffer, size);
    }
    zel::result_t ZEL_CALL GetValueAt(std::uint32_t position, zel::storage::TypedValue* value,
                                      std::uint32_t reserved) override {
        if (Fails(m_plan)) return m_plan->Code();
        return m_inner->GetValueAt(position, value, reserved);
    }
    zel::result_t ZEL_CALL SetValue(const char* name, const zel::storage::TypedValue* value,
                                    std::uint32_t reserved) override {
        if (Fails(m_plan)) return m_plan->Code();
        return m_inner->SetValue(name, value, reserved);
    }
    zel::result_t ZEL_CALL RemoveValue(const char* name) override {
        if (Fails(m_plan)) return m_plan->Code();
        return m_inner->RemoveValue(name);
    }
    zel::result_t ZEL_CALL GetValue(const char* name, zel::storage::TypedValue* value,
                                    std::uint32_t reserved) override {
        if (Fails(m_plan)) return m_plan->Code();
        return m_inner->GetValue(name, value, reserved);
    }
    // Shares the one count with the reads and writes of the document, so its number depends on how
    // many of them came before.
    zel::result_t ZEL_CALL Flush() override {
        if (Fails(m_plan)) return m_plan->Code();
        return m_inner->Flush();
    }

private:
    // Reads the code from the plan without a null check. That holds because it is called just
    // after Fails returned true, which a missing plan cannot do.
    zel::result_t Refuse(zel::IStorageNode** node) const {
        if (node) *node = nullptr;
        return m_plan->Code();
    }
    // Leaves a failed result alone, so the out pointer is then whatever the real node put there.
    zel::result_t Child(zel::result_t result, zel::IStorageNode** node) const {
        if (ZEL_SUCCEEDED(result)) WrapOut(m_plan, node);
        return result;
    }

    zel::ComPtr<zel::IStorageNode> m_inner;
    PlanPtr m_plan;
};

class FaultyJsonFactory final : public vq::host::HostObject<zel::IJsonStorageFactory> {
public:
    FaultyJsonFactory(zel::IJsonStorageFactory* inner, PlanPtr plan)
        : m_inner(inner), m_plan(std::move(plan)) {}

    zel::result_t ZEL_CALL Reserved3() override { return m_inner->Reserved3(); }
    // Opening the document is counted too, and the root node returned carries the same plan on.
    // `io` is not wrapped, so reads and writes on it are not counted.
    zel::result_t ZEL_CALL OpenJsonStorage(zel::IIO* io, bool readOnly,
                                           const zel::JsonStorageSettings* settings,
                                           zel::IStorageNode** storage) override {
        if (Fails(m_plan)) {
            if (storage) *storage = nullptr;
            return m_plan->Code();
        }
        const zel::result_t result = m_inner->OpenJsonStorage(io, readOnly, settings, storage);
        if (ZEL_SUCCEEDED(result)) FaultyNode::WrapOut(m_plan, storage);
        return result;
    }

private:
    zel::ComPtr<zel::IJsonStorageFactory> m_inner;
    PlanPtr m_plan;
};

// --------------------------------------------------------------------------------------------
// The thread pool.

class FaultyThreadPool final : public vq::host::HostObject<zel::IThreadPool> {
public:
    FaultyThreadPool(zel::IThreadPool* inner, PlanPtr plan) : m_inner(inner), m_plan(std::move(plan)) {}

    // A task refused by plan never reaches the real pool, so it will not run on account of this
    // call, and the caller must not wait for it.
    zel::result_t ZEL_CALL AddTask(zel::IRunnable* task, void* reserved) override {
        if (Fails(m_plan)) return m_plan->Code();
        return m_inner->AddTask(task, reserved);
    }
    zel::result_t ZEL_CALL AddPeriodicTask(zel::IRunnable* task, std::uint32_t periodMs) override {
        if (Fails(m_plan)) return m_plan->Code();
        return m_inner->AddPeriodicTask(task, periodMs);
    }
    // When this fails by plan, the real pool is not asked to remove anything, so a periodic task
    // stays registered and can still run.
    zel::result_t ZEL_CALL RemoveTask(zel::IRunnable* task) override {
        if (Fails(m_plan)) return m_plan->Code();
        return m_inner->RemoveTask(task);
    }

private:
    zel::ComPtr<zel::IThreadPool> m_inner;
    PlanPtr m_plan;
};

// --------------------------------------------------------------------------------------------
// The HTTP client family the downloader uses: creating a client, loading its roots, starting a
// request.

class FaultyHttpClient final
    : public vq::host::HostObject<network_services::IHttpClient, network_services::IHttpClientCertificates> {
public:
    FaultyHttpClient(network_services::IHttpClient* inner, PlanPtr plan)
        : m_inner(inner), m_plan(std::move(plan)) {
        // The certificate interface is optional: the result is dropped on purpose, and an empty
        // m_certificates records that the real client does not have it.
        static_cast<void>(m_inner.QueryInterface(m_certificates.Ref()));
    }

    // HostObject would offer both interfaces of this class whatever the real client supports.
    // Refusing the certificate one here keeps the library on the path it would take with the real
    // client, and keeps AddRootCertificates from being reached through an empty m_certificates.
    // The query itself is not counted.
    zel::result_t ZEL_CALL QueryInterface(zel::iid_t iid, void** object) override {
        // Only what the real client offers.
        if (iid == network_services::IHttpClientCertificates::IID && !m_certificates) {
            if (object) *object = nullptr;
            return zel::eNoInterface;
        }
        return HostObject::QueryInterface(iid, object);
    }

    // An injected failure means that the request could not be started: the callback is not called
    // and there is no controller. A transfer that starts and then breaks is outside what this plan
    // can produce.
    zel::result_t ZEL_CALL MakeRequestAsync(const zel::types::wstring_t& url,
                                            const network_services::HttpRequestParams& params,
                                            const network_services::request_type& requestType,
                                            zel::IIO* dataToSend, zel::IIO* resultData,
                                            network_services::IAsyncHttpRequestCallback* callback,
                                            zel::IAsyncOperationController** controller) override {
        if (Fails(m_plan)) {
            if (controller) *controller = nullptr;
            return m_plan->Code();
        }
        // The callback goes to the real client unwrapped, so progress and completion calls do not
        // take numbers from the plan.
        return m_inner->MakeRequestAsync(url, params, requestType, dataToSend, resultData, callback,
                                         controller);
    }

    zel::result_t ZEL_CALL AddRootCertificates(const network_services::ByteRange* certificates,
                                               std::uint32_t count) override {
        if (Fails(m_plan)) return m_plan->Code();
        // Uses m_certificates without a check and relies on QueryInterface above having refused
        // the interface when it is empty.
        return m_certificates->AddRootCertificates(certificates, count);
    }

private:
    zel::ComPtr<network_services::IHttpClient> m_inner;
    zel::ComPtr<network_services::IHttpClientCertificates> m_certificates;
    PlanPtr m_plan;
};

class FaultyHttpClientFactory final : public vq::host::HostObject<network_services::IHttpClientFactory> {
public:
    FaultyHttpClientFactory(network_services::IHttpClientFactory* inner, PlanPtr plan)
        : m_inner(inner), m_plan(std::move(plan)) {}

    // The plan covers the client's whole use: if the library creates a client, adds roots and
    // starts a request in that order, these are calls 1, 2 and 3, and FailAt picks the stage that
    // breaks.
    zel::result_t ZEL_CALL CreateHttpClient(network_services::IHttpClient** client) override {
        if (Fails(m_plan)) {
            if (client) *client = nullptr;
            return m_plan->Code();
        }
        const zel::result_t result = m_inner->CreateHttpClient(client);
        if (ZEL_SUCCEEDED(result) && client && *client) {
            // `inner` holds the real client's reference until the wrapper has its own, then
            // releases it, so the client lives as long as its wrapper.
            auto inner = zel::ComPtr<network_services::IHttpClient>::Attach(*client);
            *client = new FaultyHttpClient(inner.Get(), m_plan);
            (*client)->AddRef();
        }
        return result;
    }

private:
    zel::ComPtr<network_services::IHttpClientFactory> m_inner;
    PlanPtr m_plan;
};

// --------------------------------------------------------------------------------------------
// The HTTP client family the library's HTTP client uses.

class FaultyRequestClient final : public vq::host::HostObject<network_services::http_client::IHttpClient> {
public:
    FaultyRequestClient(network_services::http_client::IHttpClient* inner, PlanPtr plan)
        : m_inner(inner), m_plan(std::move(plan)) {}

    // Counts starts of requests, not their outcome. When the plan refuses one, the real client
    // never sees the buffers or the callback, and the controller is null, so there is nothing to
    // cancel.
    zel::result_t ZEL_CALL MakeRequestAsync(
        network_services::CharRange url, const network_services::http_client::RequestParamsNative& params,
        network_services::request_type requestType, zel::IIO* dataToSet, zel::IIO* resultData,
        network_services::http_client::IRequestCallback* callback,
        network_services::http_client::IRequestController** controller) override {
        if (Fails(m_plan)) {
            if (controller) *controller = nullptr;
            return m_plan->Code();
        }
        return m_inner->MakeRequestAsync(url, params, requestType, dataToSet, resultData, callback,
                                         controller);
    }

private:
    zel::ComPtr<network_services::http_client::IHttpClient> m_inner;
    PlanPtr m_plan;
};

class FaultyRequestClientFactory final
    : public vq::host::HostObject<network_services::http_client::IHttpClientFactory> {
public:
    FaultyRequestClientFactory(network_services::http_client::IHttpClientFactory* inner, PlanPtr plan)
        : m_inner(inner), m_plan(std::move(plan)) {}

    // `config` goes to the real factory unchanged. Each successful creation gives a new wrapper,
    // but they share this factory's plan, so requests made through two clients are numbered in one
    // sequence.
    zel::result_t ZEL_CALL CreateHttpClient(const network_services::http_client::ClientConfig* config,
                                            network_services::http_client::IHttpClient** client) override {
        if (Fails(m_plan)) {
            if (client) *client = nullptr;
            return m_plan->Code();
        }
        const zel::result_t result = m_inner->CreateHttpClient(config, client);
        if (ZEL_SUCCEEDED(result) && client && *client) {
            auto inner = zel::ComPtr<network_services::http_client::IHttpClient>::Attach(*client);
            *client = new FaultyRequestClient(inner.Get(), m_plan);
            (*client)->AddRef();
        }
        return result;
    }

private:
    zel::ComPtr<network_services::http_client::IHttpClientFactory> m_inner;
    // Copied into every client created, so the count goes on even after the factory itself has
    // been released.
    PlanPtr m_plan;
};

} // namespace reliability
