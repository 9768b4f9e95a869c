/*
 * Answers simple questions about a path and deletes files, returning result codes instead of
 * throwing. Both queries read the attributes through one helper, which gives a null path, a system
 * error and an exception each a code.
 */
#include "zel/rtl/filesystem.h"

#include "zel/rtl/exception.h"
#include "zel/rtl/result.h"
#include "zel/system/error.h"
#include "zel/system/file.h"

namespace zel::filesystem {

namespace {

// Attributes of the path, or kInvalidFileAttributes with the mapped error in `error`.
std::uint32_t Attributes(const char16_t* path, result_t& error) noexcept {
    error = sOk;
    if (path == nullptr) {
        error = eInvalidArgument;
        return system::kInvalidFileAttributes;
    }
    try {
        const std::uint32_t attributes = system::GetFileAttributesW(path);
        if (attributes == system::kInvalidFileAttributes)
            error = ResultFromWin32Error(system::GetLastError());
        return attributes;
    } catch (...) {
        error = ResultFromCurrentException();
        return system::kInvalidFileAttributes;
    }
}

} // namespace

// A missing path is not a plain "no" but the mapped error, so compare with sOk.
result_t IsExists(const char16_t* path) noexcept {
    result_t error;
    Attributes(path, error);
    return error;
}

bool IsDirectory(const char16_t* path) noexcept {
    result_t error;
    const std::uint32_t attributes = Attributes(path, error);
    // The attribute bits mean something only without an error. Reparse points such as junctions
    // and directory links do not count as directories.
    return error == sOk && (attributes & system::kFileAttributeDirectory) != 0 &&
           (attributes & system::kFileAttributeReparsePoint) == 0;
}

result_t RemoveFile(const char16_t* path) noexcept {
    if (path == nullptr) return eInvalidArgument;
    try {
        if (!system::DeleteFileW(path)) return ResultFromWin32Error(system::GetLastError());
        return sOk;
    } catch (...) {
        return ResultFromCurrentException();
    }
}

} // namespace zel::filesystem
