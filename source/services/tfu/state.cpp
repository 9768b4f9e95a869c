/*
 * Writes the process state and the records kept in its configuration as text into a trace record.
 * Each operator appends the fields of one type and returns the same record, so the calls can be
 * chained inside a longer trace line. Two values are treated apart: the time of the last attempt
 * needs a conversion that may fail, and the download url passes through a helper before it is
 * written.
 */
#include "vq/services/tfu/state.h"

#include <string>

#include "vq/helpers/traced_url.h"
#include "zel/system/datetime/datetime.h"

namespace vq::service::tfu {

namespace {

// A date-time that does not convert (below the 1601 epoch, or beyond the calendar) is shown as
// not valid rather than dropping the whole record.
void AppendDateTime(zel::trace::Record& record, std::uint64_t dateTime) noexcept {
    // The function is noexcept, so an exception that left it would end the program. The validity
    // check, the conversion and the text output are therefore all inside the try.
    try {
        const std::uint64_t fileTime = zel::datetime::DateTime(dateTime).IsValid()
                                           ? zel::datetime::ToFileTime(dateTime)
                                           : zel::datetime::kInvalidTime;
        record << zel::datetime::DateTimeText(fileTime);
    } catch (...) {
        record << "invalid date time";
    }
}

} // namespace

zel::trace::Record& operator<<(zel::trace::Record& record, const State& state) noexcept {
    return record << "\nindex: " << state.index << "\nrollingBack: " << state.rollingBack
                  << "\nconfiguration: \n  jsonData: \n"
                  << state.configuration.jsonData << '\n';
}

zel::trace::Record& operator<<(zel::trace::Record& record, const RetryInfo& info) noexcept {
    return record << "maxAttempts: " << info.maxAttempts << ", periodSeconds: " << info.periodSeconds;
}

zel::trace::Record& operator<<(zel::trace::Record& record, const RetryProcessingInfo& info) noexcept {
    // Leaves before the date-time conversion when the record takes no text.
    if (!record.IsOpen()) return record;
    record << "attempts: " << info.attempts << ", lastAttempt: ";
    // 0 stands for no attempt on record, as in StateMachine::GetRetryProcessingInfo, and is not
    // converted as a date.
    if (info.lastAttempt == 0)
        record << "empty";
    else
        AppendDateTime(record, info.lastAttempt);
    return record << ", processingNow: " << info.processingNow;
}

zel::trace::Record& operator<<(zel::trace::Record& record, const TryAgainInfo& info) noexcept {
    return record << "tryAgain: " << info.tryAgain << " afterRestart: " << info.afterRestart
                  << " periodSeconds: " << info.periodSeconds;
}

zel::trace::Record& operator<<(zel::trace::Record& record, const CompletionInfo& info) noexcept {
    return record << "skipSendStatistics: " << info.skipSendStatistics
                  << " requireManualUpgrade: " << info.requireManualUpgrade;
}

zel::trace::Record& operator<<(zel::trace::Record& record, const RestartInfo& info) noexcept {
    return record << "requireRestart: " << info.requireRestart;
}

zel::trace::Record& operator<<(zel::trace::Record& record, const DistribInfo& info) noexcept {
    // The url may carry a user name and a password, so it is not written directly.
    return record << "downloadUrl: " << helpers::UrlWithoutUserInfo(info.downloadUrl.view())
                  << ", distribPath: " << info.distribPath;
}

zel::trace::Record& operator<<(zel::trace::Record& record, const UpdaterInfo& info) noexcept {
    return record << "configPath: " << info.configPath;
}

zel::trace::Record& operator<<(zel::trace::Record& record, const MigrationInfo& info) noexcept {
    return record << "migrationFilePath: " << info.migrationFilePath;
}

} // namespace vq::service::tfu
