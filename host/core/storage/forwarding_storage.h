// A persistent storage that passes every call on to another one: the base of wrappers that
// change or watch a few calls (tests, benchmarks) and leave the rest to the real storage.
#pragma once

#include <cstdint>
#include <utility>

#include "host/core/host_object.h"
#include "zel/rtl/comptr.h"
#include "zel/services/storage.h"

namespace vq::host {

// Each override hands its arguments to m_inner unchanged and returns that call's result as it is,
// so error codes and output values are the inner storage's own. A derived class overrides just the
// calls it wants to change or count and reaches the real behaviour through the base method or
// m_inner.
class ForwardingStorage : public HostObject<zel::IPersistentStorage> {
public:
    // No method tests m_inner before using it, so `inner` must be a real storage; a null one would
    // be dereferenced by the first call.
    explicit ForwardingStorage(zel::ComPtr<zel::IPersistentStorage> inner) : m_inner(std::move(inner)) {}

    zel::result_t ZEL_CALL GetStorageCount(std::uint32_t* count) override {
        return m_inner->GetStorageCount(count);
    }
    zel::result_t ZEL_CALL GetValueCount(std::uint32_t* count) override {
        return m_inner->GetValueCount(count);
    }
    // The storage handed out is the inner one's, not wrapped again. A wrapper that must also see
    // calls on child storages has to override this method, OpenStorage and CreateStorage and wrap
    // the results itself.
    zel::result_t ZEL_CALL OpenStorageAt(std::uint32_t position, zel::IPersistentStorage** storage) override {
        return m_inner->OpenStorageAt(position, storage);
    }
    zel::result_t ZEL_CALL OpenStorage(const char* name, zel::IPersistentStorage** storage) override {
        return m_inner->OpenStorage(name, storage);
    }
    zel::result_t ZEL_CALL CreateStorage(const char* name, zel::IPersistentStorage** storage) override {
        return m_inner->CreateStorage(name, storage);
    }
    zel::result_t ZEL_CALL RemoveStorage(const char* name) override { return m_inner->RemoveStorage(name); }
    zel::result_t ZEL_CALL GetName(char* buffer, std::uint32_t* size) override {
        return m_inner->GetName(buffer, size);
    }
    zel::result_t ZEL_CALL GetValueNameAt(std::uint32_t position, char* buffer,
                                          std::uint32_t* size) override {
        return m_inner->GetValueNameAt(position, buffer, size);
    }
    zel::result_t ZEL_CALL GetValueAt(std::uint32_t position, zel::storage::TypedValue* value,
                                      std::uint32_t reserved) override {
        return m_inner->GetValueAt(position, value, reserved);
    }
    zel::result_t ZEL_CALL SetValue(const char* name, const zel::storage::TypedValue* value,
                                    std::uint32_t reserved) override {
        return m_inner->SetValue(name, value, reserved);
    }
    zel::result_t ZEL_CALL RemoveValue(const char* name) override { return m_inner->RemoveValue(name); }
    zel::result_t ZEL_CALL GetValue(const char* name, zel::storage::TypedValue* value,
                                    std::uint32_t reserved) override {
        return m_inner->GetValue(name, value, reserved);
    }
    zel::result_t ZEL_CALL Flush() override { return m_inner->Flush(); }

protected:
    // Protected so that a derived class can reach the inner storage directly, past its own
    // overrides.
    zel::ComPtr<zel::IPersistentStorage> m_inner;
};

} // namespace vq::host
