// Persisted records of the TFU process: the process state stored under "TfuDataNode", the status
// stored under "TfuStatusNode", and the node records kept inside the state's JSON text. A freshly
// constructed record holds the value assumed when its node is missing, so callers pre-fill with it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zel/rtl/serialization.h"
#include "zel/rtl/trace.h"
#include "zel/rtl/types.h"

namespace vq::service::tfu {

// Node names of the two top-level records in the serializable data storage.
inline constexpr const char16_t* TfuDataNode = u"TfuDataNode";
inline constexpr const char16_t* TfuStatusNode = u"TfuStatusNode";

// The JSON text of node records; a fresh configuration is an empty document.
struct StateConfiguration {
    // An empty string is not valid JSON, so the default has to be the two characters of an empty
    // object. A reader of a fresh configuration then finds a document without nodes, and each node
    // record keeps its pre-filled defaults.
    zel::types::string_t jsonData{"{}"};
    // Compares the raw text, not the parsed document: the same nodes in another order or with
    // other spacing count as different.
    friend bool operator==(const StateConfiguration&, const StateConfiguration&) = default;
};
// The whole configuration is one string field to the serializer, so a node record can be added or
// changed without touching the descriptor of State.
ZEL_SER_RECORD(StateConfiguration, 0xDF53DAB0, "stateConfiguration", ZEL_SER_FIELD(jsonData));

struct State {
    // The initial 0 equals InvalidActivityIndex, so a fresh state points at no activity.
    std::uint32_t index = 0; // key of the current activity
    StateConfiguration configuration;
    // Stored beside index because the key alone does not tell whether the process is going forward
    // through the activities or undoing them.
    bool rollingBack = false;
    friend bool operator==(const State&, const State&) = default;
};
// rollingBack is described before configuration, unlike the member order.
ZEL_SER_RECORD(State, 0xE6E9505C, "State", ZEL_SER_FIELD(index), ZEL_SER_FIELD(rollingBack),
               ZEL_SER_FIELD(configuration));

// A reader that pre-fills with the default gets 0 both for a missing node and for a stored 0.
struct StatusHolder {
    std::uint32_t status = 0;
    friend bool operator==(const StatusHolder&, const StatusHolder&) = default;
};
ZEL_SER_RECORD(StatusHolder, 0x62BAD8B5, "StatusHolder", ZEL_SER_FIELD(status));

// Node records: each descriptor name is the node key in the JSON text.

struct UpdaterInfo {
    zel::types::wstring_t configPath;
    friend bool operator==(const UpdaterInfo&, const UpdaterInfo&) = default;
};
// The quoted name, not the C++ type name, ties the record to saved text. If it changes, nodes
// written earlier are no longer found and readers fall back to the defaults.
ZEL_SER_RECORD(UpdaterInfo, 0x3B6AEF34, "updaterInfo", ZEL_SER_FIELD(configPath));

struct NewVersionInfo {
    bool requireUserAcceptanceToInstall = false;
    zel::types::wstring_t applicationVersion;
    friend bool operator==(const NewVersionInfo&, const NewVersionInfo&) = default;
};
ZEL_SER_RECORD(NewVersionInfo, 0x839B42F3, "newVersionInfo", ZEL_SER_FIELD(requireUserAcceptanceToInstall),
               ZEL_SER_FIELD(applicationVersion));

struct DistribInfo {
    zel::types::wstring_t downloadUrl;
    zel::types::wstring_t distribPath;
    friend bool operator==(const DistribInfo&, const DistribInfo&) = default;
};
ZEL_SER_RECORD(DistribInfo, 0x07A12C29, "distribInfo", ZEL_SER_FIELD(downloadUrl),
               ZEL_SER_FIELD(distribPath));

struct DistribDownloadInfo {
    bool cancelled = false;
    // Starts at 0, unlike the periods in RetryInfo and TryAgainInfo, so a missing node supplies no
    // ready-made waiting time.
    std::uint32_t retryPeriodSeconds = 0;
    friend bool operator==(const DistribDownloadInfo&, const DistribDownloadInfo&) = default;
};
ZEL_SER_RECORD(DistribDownloadInfo, 0x740F0EE3, "distribDownloadInfo", ZEL_SER_FIELD(cancelled),
               ZEL_SER_FIELD(retryPeriodSeconds));

struct InstallationInfo {
    std::uint32_t retryPeriodSeconds = 0;
    friend bool operator==(const InstallationInfo&, const InstallationInfo&) = default;
};
ZEL_SER_RECORD(InstallationInfo, 0xBF581028, "installationInfo", ZEL_SER_FIELD(retryPeriodSeconds));

struct MigrationInfo {
    zel::types::wstring_t migrationFilePath;
    friend bool operator==(const MigrationInfo&, const MigrationInfo&) = default;
};
ZEL_SER_RECORD(MigrationInfo, 0x15DBA698, "migrationInfo", ZEL_SER_FIELD(migrationFilePath));

// Holds the limits only; the running count and the time of the latest attempt are in
// RetryProcessingInfo. Without a node the limits are 3 attempts and a period of 3600 seconds, one
// hour.
struct RetryInfo {
    std::uint32_t maxAttempts = 3;
    std::uint32_t periodSeconds = 3600;
    friend bool operator==(const RetryInfo&, const RetryInfo&) = default;
};
ZEL_SER_RECORD(RetryInfo, 0xA1CC002A, "retryInfo", ZEL_SER_FIELD(maxAttempts), ZEL_SER_FIELD(periodSeconds));

struct RetryProcessingInfo {
    // An attempt that ended with eTryLater is not meant to be counted here, so this can be lower
    // than the number of times the activity ran.
    std::uint32_t attempts = 0;
    // Framework date-time of the latest attempt's start, as a plain number; 0 = none recorded.
    std::uint64_t lastAttempt = 0;
    bool processingNow = false;
    friend bool operator==(const RetryProcessingInfo&, const RetryProcessingInfo&) = default;
};
ZEL_SER_RECORD(RetryProcessingInfo, 0x97C82EF5, "retryProcessingInfo", ZEL_SER_FIELD(attempts),
               ZEL_SER_FIELD(lastAttempt), ZEL_SER_FIELD(processingNow));

struct RestartInfo {
    bool requireRestart = false;
    friend bool operator==(const RestartInfo&, const RestartInfo&) = default;
};
ZEL_SER_RECORD(RestartInfo, 0x8B59D406, "restartInfo", ZEL_SER_FIELD(requireRestart));

struct TryAgainInfo {
    bool tryAgain = false;
    bool afterRestart = false;
    // 10800 seconds are three hours, three times the default period of RetryInfo.
    std::uint32_t periodSeconds = 10800;
    friend bool operator==(const TryAgainInfo&, const TryAgainInfo&) = default;
};
ZEL_SER_RECORD(TryAgainInfo, 0x43571EAA, "tryAgainInfo", ZEL_SER_FIELD(tryAgain), ZEL_SER_FIELD(afterRestart),
               ZEL_SER_FIELD(periodSeconds));

struct CompletionInfo {
    bool skipSendStatistics = false;
    bool requireManualUpgrade = false;
    friend bool operator==(const CompletionInfo&, const CompletionInfo&) = default;
};
ZEL_SER_RECORD(CompletionInfo, 0xB84919EC, "completionInfo", ZEL_SER_FIELD(skipSendStatistics),
               ZEL_SER_FIELD(requireManualUpgrade));

struct UserSessionInfo {
    std::uint32_t sessionId = 0;
    friend bool operator==(const UserSessionInfo&, const UserSessionInfo&) = default;
};
ZEL_SER_RECORD(UserSessionInfo, 0x313D480D, "userSessionInfo", ZEL_SER_FIELD(sessionId));

#if defined(_WIN32) && !defined(_WIN64)
// The expected sizes hold only where pointers have 32 bits, hence the condition around these
// checks. They fix the binary layout: a member that is added, moved or resized so that a checked
// size or offset changes stops the build.
static_assert(sizeof(StateConfiguration) == 0x20);
// index takes bytes 0 to 3 and the 0x20 bytes of configuration follow at 0x4, which puts
// rollingBack at 0x24. Its single byte is padded to the 4-byte alignment, giving 0x28.
static_assert(sizeof(State) == 0x28 && offsetof(State, configuration) == 0x4 &&
              offsetof(State, rollingBack) == 0x24);
static_assert(sizeof(StatusHolder) == 4);
static_assert(sizeof(UpdaterInfo) == 0x20);
// The flag is one byte, and three bytes of padding bring the string to 0x4; 0x4 + 0x20 gives 0x24.
static_assert(sizeof(NewVersionInfo) == 0x24 && offsetof(NewVersionInfo, applicationVersion) == 0x4);
static_assert(sizeof(DistribInfo) == 0x40 && offsetof(DistribInfo, distribPath) == 0x20);
static_assert(sizeof(DistribDownloadInfo) == 0x8 && offsetof(DistribDownloadInfo, retryPeriodSeconds) == 0x4);
static_assert(sizeof(InstallationInfo) == 0x4);
static_assert(sizeof(MigrationInfo) == 0x20);
static_assert(sizeof(RetryInfo) == 0x8 && offsetof(RetryInfo, periodSeconds) == 0x4);
// lastAttempt needs 8-byte alignment, so four bytes of padding follow attempts. processingNow sits
// at 0x10, and the record is padded from 0x11 to 0x18. Moving the flag up beside attempts would
// shrink the record and break the layout.
static_assert(sizeof(RetryProcessingInfo) == 0x18 && offsetof(RetryProcessingInfo, lastAttempt) == 0x8 &&
              offsetof(RetryProcessingInfo, processingNow) == 0x10);
static_assert(sizeof(RestartInfo) == 0x1);
// The two flags share the first four bytes with two bytes of padding, so periodSeconds starts at
// 0x4.
static_assert(sizeof(TryAgainInfo) == 0x8 && offsetof(TryAgainInfo, afterRestart) == 0x1 &&
              offsetof(TryAgainInfo, periodSeconds) == 0x4);
static_assert(sizeof(CompletionInfo) == 0x2 && offsetof(CompletionInfo, requireManualUpgrade) == 0x1);
static_assert(sizeof(UserSessionInfo) == 0x4);
#endif

// Trace forms of the records (booleans as 0 and 1, numbers in the record's current base).
zel::trace::Record& operator<<(zel::trace::Record& record, const State& state) noexcept;
// These operators are noexcept, so an exception that leaves one of them ends the process through
// std::terminate; a definition has to deal with failures itself.
zel::trace::Record& operator<<(zel::trace::Record& record, const RetryInfo& info) noexcept;
// lastAttempt as date-time text, "empty" when 0.
zel::trace::Record& operator<<(zel::trace::Record& record, const RetryProcessingInfo& info) noexcept;
zel::trace::Record& operator<<(zel::trace::Record& record, const TryAgainInfo& info) noexcept;
zel::trace::Record& operator<<(zel::trace::Record& record, const CompletionInfo& info) noexcept;
zel::trace::Record& operator<<(zel::trace::Record& record, const RestartInfo& info) noexcept;
zel::trace::Record& operator<<(zel::trace::Record& record, const DistribInfo& info) noexcept;
zel::trace::Record& operator<<(zel::trace::Record& record, const UpdaterInfo& info) noexcept;
zel::trace::Record& operator<<(zel::trace::Record& record, const MigrationInfo& info) noexcept;

} // namespace vq::service::tfu
