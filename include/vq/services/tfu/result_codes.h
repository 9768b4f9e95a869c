// Result codes of the TFU process (facility 0x27B4; they have no message text).
#pragma once

#include "zel/rtl/base.h"

namespace vq::service::tfu {

// The process ended and a manual upgrade is required.
inline constexpr zel::result_t eManualUpgradeRequired = zel::MakeResult(0xA7B40001);
// An activity exceeded its maximum number of attempts.
inline constexpr zel::result_t eAttemptsExceeded = zel::MakeResult(0xA7B40002);
// Not possible now: try the activity again after the retry period (the attempt is not counted).
inline constexpr zel::result_t eTryLater = zel::MakeResult(0xA7B40003);
// Wait for the service to restart.
inline constexpr zel::result_t eWaitForRestart = zel::MakeResult(0xA7B40004);
// The product must restart before the process goes on.
inline constexpr zel::result_t eRestartRequired = zel::MakeResult(0xA7B40005);
// The process ends here without rollback (for example declined by the user).
inline constexpr zel::result_t eProcessFinished = zel::MakeResult(0xA7B40006);
// Wait for the operating system to reboot.
inline constexpr zel::result_t eWaitForRebootOs = zel::MakeResult(0xA7B40007);

// The run stops without rollback and resumes later at the same activity.
constexpr bool IsInterruptedCode(zel::result_t code) noexcept {
    return code == zel::eCancelled || code == eWaitForRestart || code == eRestartRequired ||
           code == eWaitForRebootOs;
}

constexpr bool IsInterruptedOrFinishedCode(zel::result_t code) noexcept {
    return IsInterruptedCode(code) || code == eProcessFinished;
}

} // namespace vq::service::tfu
