// A stand-in library for the zelhost tests: it answers the probe the way the VQ_FAKE_MODE
// environment variable asks, including answers a host must reject.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "zel/module.h"
#include "zel/rtl/iobject.h"

namespace {

// Counts the objects and factories that exist, from constructor to last Release;
// zelCanUnloadModule answers from it.
std::atomic<int> g_live{0};
zel::IObject* g_kept = nullptr; // the reference "leak" mode never gives back

// An unset variable reads as the empty string, so IsMode("") holds for both. The variable is read
// again on each call.
const char* Mode() {
    const char* mode = std::getenv("VQ_FAKE_MODE");
    return mode ? mode : "";
}
bool IsMode(const char* mode) { return std::strcmp(Mode(), mode) == 0; }

// An object answering id 0 and one more id (0 = none).
class Object final : public zel::IObject {
public:
    // The count starts at 1, and that first reference belongs to whoever called new.
    explicit Object(zel::iid_t extra) : m_extra(extra) { ++g_live; }
    std::int32_t ZEL_CALL AddRef() override { return ++m_refs; }
    std::int32_t ZEL_CALL Release() override {
        // The new count is kept in a local because m_refs is gone once the object has deleted
        // itself.
        const std::int32_t left = --m_refs;
        if (left == 0) {
            --g_live;
            delete this;
        }
        return left;
    }
    zel::result_t ZEL_CALL QueryInterface(zel::iid_t iid, void** out) override {
        if (!out) return zel::eInvalidArgument;
        *out = nullptr;
        // Id 0 always matches. With an extra id of 0 every other id is refused, and the caller's
        // pointer is already null by then.
        if (iid != 0 && (m_extra == 0 || iid != m_extra)) return zel::eNoInterface;
        AddRef();
        *out = this;
        return zel::sOk;
    }

private:
    std::atomic<std::int32_t> m_refs{1};
    zel::iid_t m_extra;
};

// A factory whose products answer the id it was given; it counts as live itself, so holding one
// also keeps the module from reporting that it can unload.
class Factory final : public zel::IObjectFactory {
public:
    explicit Factory(zel::iid_t answers) : m_answers(answers) { ++g_live; }
    std::int32_t ZEL_CALL AddRef() override { return ++m_refs; }
    std::int32_t ZEL_CALL Release() override {
        const std::int32_t left = --m_refs;
        if (left == 0) {
            --g_live;
            delete this;
        }
        return left;
    }
    zel::result_t ZEL_CALL QueryInterface(zel::iid_t iid, void** out) override {
        if (!out) return zel::eInvalidArgument;
        *out = nullptr;
        if (iid != 0 && iid != IObjectFactory::IID) return zel::eNoInterface;
        AddRef();
        *out = this;
        return zel::sOk;
    }
    zel::result_t ZEL_CALL CreateInstance(zel::IServiceLocator*, zel::iid_t iid, void** out) override {
        auto* object = new Object(m_answers);
        const zel::result_t result = object->QueryInterface(iid, out);
        // Drops the reference from new. After a successful query the count goes from 2 to 1, which
        // the caller owns; after a refused one it goes from 1 to 0 and the object is deleted.
        object->Release();
        return result;
    }

private:
    std::atomic<std::int32_t> m_refs{1};
    zel::iid_t m_answers;
};

constexpr zel::clsid_t kSettingsFilter = 0x16372238;
constexpr zel::iid_t kSettingsFilterIid = 0xbf20cc60;
constexpr zel::clsid_t kKeyValueStorage = 0x65124437;
constexpr zel::iid_t kKeyValueStorageIid = 0x73778608;

} // namespace

// An id no host offers: the power events are the state machine's own interface.
constexpr zel::iid_t kNotAHostService = 0x74e98fb3;

ZEL_EXPORT zel::result_t ZEL_CALL zelCreateObject(zel::clsid_t clsid, void* parameters, zel::IObject** out) {
    // Without a mode the library knows no class at all.
    if (clsid != kSettingsFilter || IsMode("")) return zel::eClassNotFound;
    // Creation goes on in this mode if the host's locator offers the service; otherwise the
    // locator's own error is handed back. The creation parameters are read in this mode alone, and
    // must not be null then.
    if (IsMode("needs-service")) {
        zel::IServiceLocator* locator = static_cast<zel::ObjectCreationParameters*>(parameters)->locator;
        void* service = nullptr;
        const zel::result_t result = locator->GetInterface(kNotAHostService, 0, &service);
        // Whether the service exists is all that matters, so its reference is returned at once.
        if (service) static_cast<zel::IObject*>(service)->Release();
        if (ZEL_FAILED(result)) return result;
    }
    // With 0 the object is created successfully but refuses the interface the class is expected to
    // have.
    auto* object = new Object(IsMode("missing-interface") ? 0 : kSettingsFilterIid);
    // The second reference keeps the count at 1 after the host releases its own, so g_live never
    // returns to 0 and zelCanUnloadModule keeps answering sFalse.
    if (IsMode("leak")) {
        object->AddRef();
        g_kept = object;
    }
    *out = object;
    return zel::sOk;
}

ZEL_EXPORT zel::result_t ZEL_CALL zelGetObjectFactory(zel::IServiceLocator*, zel::clsid_t clsid,
                                                      zel::IObjectFactory** out) {
    *out = nullptr;
    if (clsid != kKeyValueStorage || IsMode("")) return zel::eNotImplemented;
    if (IsMode("unknown-code")) return static_cast<zel::result_t>(0x8123abcd);
    *out = new Factory(kKeyValueStorageIid);
    return zel::sOk;
}

ZEL_EXPORT zel::result_t ZEL_CALL zelCanUnloadModule() { return g_live == 0 ? zel::sOk : zel::sFalse; }
