// One node of the TFU configuration text read or written at a time. The node key is the record's
// descriptor name. Nothing here throws: a check failure becomes the returned code.
#pragma once

#include "vq/helpers/json_serializer.h"
#include "vq/services/tfu/state.h"
#include "zel/rtl/check.h"
#include "zel/rtl/comptr.h"
#include "zel/rtl/exception.h"
#include "zel/rtl/serialization.h"

namespace vq::service::tfu {

using JsonSerializerPtr = zel::ComPtr<helpers::JsonSerializer>;

namespace detail {

// Reading and writing both take their key from here, so a record is looked up under the same name
// it was stored under. Changing a descriptor's name means text saved under the old name is no
// longer looked up.
template <class T>
const char* NodeKey() noexcept {
    return zel::SerObjDescriptorImpl<T>::GetDescriptor()->name;
}

// 0 read, 1 nothing stored (the record keeps its value), a failure code otherwise. The read works
// on a copy of the text, so the configuration never changes.
template <class T>
zel::result_t GetNodeInfo(const JsonSerializerPtr& serializer, const StateConfiguration& configuration,
                          T& info) noexcept {
    // Both the checks and the string copy can throw, and the function is noexcept, so an exception
    // leaving this block would end the process.
    try {
        // Checked before the text, so a null serializer gives a failure code even when nothing is
        // stored.
        ZEL_THROW_IF_FALSE(serializer);
        // The comparison is exact: "{}" stops here, but "{ }" with a space goes on to the
        // serializer. sFalse is 1 and passes ZEL_SUCCEEDED, so a caller that must know whether the
        // record was filled has to compare with sOk.
        if (configuration.jsonData.empty() || configuration.jsonData.view() == "{}") return zel::sFalse;
        zel::types::string_t data(configuration.jsonData);
        // The serializer's result is handed on unchanged and without a trace, so tracing a failure
        // is left to the caller.
        return serializer->DeserializeNode(data, NodeKey<T>(), &info);
    } catch (...) {
        return zel::ResultFromCurrentException();
    }
}

// 0 once the document opened; a failed node write is traced but not returned.
template <class T>
zel::result_t SetNodeInfo(const JsonSerializerPtr& serializer, StateConfiguration& configuration,
                          const T& info) noexcept {
    try {
        ZEL_THROW_IF_FALSE(serializer);
        // Stricter than the read: empty text is a failure here, not sFalse. A new configuration
        // must hold some text, such as "{}", before its first node is written.
        ZEL_THROW_IF_FALSE(!configuration.jsonData.empty());
        helpers::JsonSerializer::StoragePtr storage;
        // The storage is given the configuration's own text rather than a copy, which is why the
        // configuration is not const here.
        const zel::result_t opened = serializer->OpenTextStorage(configuration.jsonData, storage);
        // Only negative codes leave early; a positive success code from opening goes on to the
        // write and ends as sOk.
        if (ZEL_FAILED(opened)) return opened;
        static_cast<void>(serializer->SerializeNode(&info, storage, NodeKey<T>()));
        return zel::sOk;
    } catch (...) {
        return zel::ResultFromCurrentException();
    }
}

} // namespace detail

inline zel::result_t GetNodeInfo(const JsonSerializerPtr& serializer, const StateConfiguration& configuration,
                                 CompletionInfo& info) noexcept {
    // The detail:: qualifier is essential. Without it the call would pick this same overload and
    // recurse without end.
    return detail::GetNodeInfo(serializer, configuration, info);
}
inline zel::result_t GetNodeInfo(const JsonSerializerPtr& serializer, const StateConfiguration& configuration,
                                 RestartInfo& info) noexcept {
    return detail::GetNodeInfo(serializer, configuration, info);
}
inline zel::result_t GetNodeInfo(const JsonSerializerPtr& serializer, const StateConfiguration& configuration,
                                 RetryInfo& info) noexcept {
    return detail::GetNodeInfo(serializer, configuration, info);
}
inline zel::result_t GetNodeInfo(const JsonSerializerPtr& serializer, const StateConfiguration& configuration,
                                 RetryProcessingInfo& info) noexcept {
    return detail::GetNodeInfo(serializer, configuration, info);
}
inline zel::result_t GetNodeInfo(const JsonSerializerPtr& serializer, const StateConfiguration& configuration,
                                 TryAgainInfo& info) noexcept {
    return detail::GetNodeInfo(serializer, configuration, info);
}

inline zel::result_t SetNodeInfo(const JsonSerializerPtr& serializer, StateConfiguration& configuration,
                                 const CompletionInfo& info) noexcept {
    return detail::SetNodeInfo(serializer, configuration, info);
}
inline zel::result_t SetNodeInfo(const JsonSerializerPtr& serializer, StateConfiguration& configuration,
                                 const RestartInfo& info) noexcept {
    return detail::SetNodeInfo(serializer, configuration, info);
}
inline zel::result_t SetNodeInfo(const JsonSerializerPtr& serializer, StateConfiguration& configuration,
                                 const RetryInfo& info) noexcept {
    return detail::SetNodeInfo(serializer, configuration, info);
}
inline zel::result_t SetNodeInfo(const JsonSerializerPtr& serializer, StateConfiguration& configuration,
                                 const RetryProcessingInfo& info) noexcept {
    return detail::SetNodeInfo(serializer, configuration, info);
}
inline zel::result_t SetNodeInfo(const JsonSerializerPtr& serializer, StateConfiguration& configuration,
                                 const TryAgainInfo& info) noexcept {
    return detail::SetNodeInfo(serializer, configuration, info);
}
// From here on the records can only be written through this header: this one and the two after it
// have no matching GetNodeInfo overload. Reading one back would need a new overload beside those
// above.
inline zel::result_t SetNodeInfo(const JsonSerializerPtr& serializer, StateConfiguration& configuration,
                                 const DistribInfo& info) noexcept {
    return detail::SetNodeInfo(serializer, configuration, info);
}
inline zel::result_t SetNodeInfo(const JsonSerializerPtr& serializer, StateConfiguration& configuration,
                                 const MigrationInfo& info) noexcept {
    return detail::SetNodeInfo(serializer, configuration, info);
}
inline zel::result_t SetNodeInfo(const JsonSerializerPtr& serializer, StateConfiguration& configuration,
                                 const UpdaterInfo& info) noexcept {
    return detail::SetNodeInfo(serializer, configuration, info);
}

} // namespace vq::service::tfu
