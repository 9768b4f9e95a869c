// File-system helpers over the system layer; every failure is the mapped Windows error.
#pragma once

#include "zel/rtl/base.h"

namespace zel::filesystem {

// sOk when the path's attributes can be read, else the mapped error (typically 0x80010102
// "File not found" or 0x80010103 "Path not found"). Callers treat anything but sOk as absent.
result_t IsExists(const char16_t* path) noexcept;

// True only for a readable path with the directory bit and without the reparse-point bit: a
// link to a directory is not used as one.
bool IsDirectory(const char16_t* path) noexcept;

// Deletes a file; sOk or the mapped error.
result_t RemoveFile(const char16_t* path) noexcept;

} // namespace zel::filesystem
