// The reference host's environment service: %NAME% references from the process environment.
#pragma once

#include "host/core/host_object.h"
#include "zel/services/environment.h"

namespace vq::host {

// Expansion follows the Windows rules: each %NAME% whose variable is defined becomes its value
// (a defined empty variable becomes nothing). A reference to an unknown or empty name stays as
// written, and its closing % may then open the next reference: with only B defined, "%A%B%"
// gives "%A" and the value of B. A % without a closing one stays, so "%%" stays "%%".
// Names are looked up as the platform does: case-insensitively on Windows, exactly on POSIX.
// A name holding '=' is never defined. Values are read as UTF-8 on POSIX.
class Environment final : public HostObject<zel::IEnvironment> {
public:
    // eInvalidArgument for a null text or value; eOutOfMemory when the result cannot be stored
    // (value unchanged then).
    zel::result_t ZEL_CALL ExpandEnvironmentVars(const char16_t* text, zel::types::wstring_t* value) override;
};

} // namespace vq::host
