// Names of the values the controllers read from the host's persistent storage.
#pragma once

namespace vq::common::controllers::constants {

inline constexpr const char* TraceEnabledValueName = "trace_enabled";
inline constexpr const char* TraceLevelValueName = "trace_level";
inline constexpr const char* FirstLaunchValueName = "isFirstLaunch";

} // namespace vq::common::controllers::constants
