/*
 * Keeps one last error per thread, starting at zero, so threads never overwrite each other's.
 */
#include "zel/system/error.h"

namespace zel::system {
namespace {

thread_local std::uint32_t t_lastError = 0;

} // namespace

std::uint32_t GetLastError() noexcept { return t_lastError; }
void SetLastError(std::uint32_t error) noexcept { t_lastError = error; }

} // namespace zel::system
