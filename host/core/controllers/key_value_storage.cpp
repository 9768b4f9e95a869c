/*
 * Maps key-value calls given as pointer ranges onto named binary values of one persistent storage.
 * KeyName turns the key range into a terminated string, or refuses it, before the storage is
 * touched. Values pass through a local byte vector that a TypedValue refers to, so the vector has
 * to outlive the storage call. Running out of memory while doing this is turned into a result
 * code, so that exception does not cross the interface.
 */
#include "host/core/controllers/key_value_storage.h"

#include <algorithm>
#include <new>
#include <string>

namespace vq::host {

namespace {

namespace st = zel::storage;

// The storage name of the key; false for a key no storage name can hold.
bool KeyName(const char* begin, const char* end, std::string& name) {
    if (!begin || !end || end <= begin) return false;
    // The storage takes a zero-terminated name, so a key of 'a', zero, 'b' would be cut short and
    // reach the value of key "a".
    if (std::find(begin, end, '\0') != end) return false;
    name.assign(begin, end);
    return true;
}

} // namespace

zel::result_t ZEL_CALL KeyValueStorage::GetValue(const char* keyBegin, const char* keyEnd,
                                                 zel::types::vector_t<std::uint8_t>* value) {
    try {
        std::string name;
        if (!value || !KeyName(keyBegin, keyEnd, name)) return zel::eInvalidArgument;
        // The atomic is read once, so the code tested is the code returned even if another thread
        // changes it meanwhile.
        const zel::result_t failure = m_getFailure;
        if (ZEL_FAILED(failure)) return failure;
        // The storage fills this local vector, so a failed read leaves the caller's vector
        // unchanged.
        zel::types::vector_t<std::uint8_t> bytes;
        st::TypedValue holder = st::ByRef(st::kTypeBinary, &bytes);
        const zel::result_t result = m_storage->GetValue(name.c_str(), &holder, 0);
        if (ZEL_FAILED(result)) return result;
        *value = bytes;
        return zel::sOk;
    } catch (const std::bad_alloc&) {
        return zel::eOutOfMemory;
    }
}

zel::result_t ZEL_CALL KeyValueStorage::SetValue(const char* keyBegin, const char* keyEnd,
                                                 const std::uint8_t* valueBegin,
                                                 const std::uint8_t* valueEnd) {
    try {
        std::string name;
        if (!KeyName(keyBegin, keyEnd, name)) return zel::eInvalidArgument;
        // Two null pointers are accepted and store an empty value; a null start with a non-null
        // end is refused.
        if (valueBegin > valueEnd || (!valueBegin && valueEnd)) return zel::eInvalidArgument;
        zel::types::vector_t<std::uint8_t> bytes;
        bytes.reserve(static_cast<std::size_t>(valueEnd - valueBegin));
        for (const std::uint8_t* p = valueBegin; p != valueEnd; ++p) bytes.push_back(*p);
        const st::TypedValue holder = st::ByRef(st::kTypeBinary, &bytes);
        return m_storage->SetValue(name.c_str(), &holder, 0);
    } catch (const std::bad_alloc&) {
        return zel::eOutOfMemory;
    }
}

zel::result_t ZEL_CALL KeyValueStorage::DeleteValue(const char* keyBegin, const char* keyEnd) {
    try {
        std::string name;
        if (!KeyName(keyBegin, keyEnd, name)) return zel::eInvalidArgument;
        return m_storage->RemoveValue(name.c_str());
    } catch (const std::bad_alloc&) {
        return zel::eOutOfMemory;
    }
}

zel::result_t ZEL_CALL KeyValueStorage::Flush() {
    // Counts attempts, whether or not the storage's flush succeeds.
    ++m_flushCalls;
    return m_storage->Flush();
}

} // namespace vq::host
