// Files with Windows semantics: UTF-16 paths, access and share modes, dispositions and
// Windows error numbers in the last error.
//
// Paths are converted to UTF-8 and a backslash counts as a path separator. Sharing is enforced
// among the files opened through this layer in this process, the Windows way in both directions.
// Symbolic links report kFileAttributeReparsePoint. A file without any write permission bit
// carries the read-only attribute: it cannot be opened for writing, replaced or deleted (5).
#pragma once

#include "zel/rtl/language.h"

#include <cstdint>

namespace zel::system {

// An open file (a value type; copies refer to the same file).
struct FileHandle {
    std::uintptr_t value = ~static_cast<std::uintptr_t>(0);
    friend constexpr bool operator==(FileHandle, FileHandle) = default;
};
inline constexpr FileHandle kInvalidFileHandle{};

// Access.
inline constexpr std::uint32_t kGenericRead = 0x80000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kDelete = 0x00010000;
// Share modes.
inline constexpr std::uint32_t kFileShareRead = 1;
inline constexpr std::uint32_t kFileShareWrite = 2;
inline constexpr std::uint32_t kFileShareDelete = 4;
// Dispositions.
inline constexpr std::uint32_t kCreateNew = 1;
inline constexpr std::uint32_t kCreateAlways = 2;
inline constexpr std::uint32_t kOpenExisting = 3;
inline constexpr std::uint32_t kOpenAlways = 4;
inline constexpr std::uint32_t kTruncateExisting = 5;
// Attributes.
inline constexpr std::uint32_t kFileAttributeReadonly = 0x1;
inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint32_t kFileAttributeNormal = 0x80;
inline constexpr std::uint32_t kFileAttributeReparsePoint = 0x400;
inline constexpr std::uint32_t kInvalidFileAttributes = 0xFFFFFFFF;
// Seek origins.
inline constexpr std::uint32_t kFileBegin = 0;
inline constexpr std::uint32_t kFileCurrent = 1;
inline constexpr std::uint32_t kFileEnd = 2;
// MoveFileExW flags.
inline constexpr std::uint32_t kMoveFileReplaceExisting = 1;
inline constexpr std::uint32_t kMoveFileCopyAllowed = 2;
inline constexpr std::uint32_t kMoveFileWriteThrough = 8;

// kInvalidFileAttributes + last error (2 or 3) when the path cannot be examined.
std::uint32_t GetFileAttributesW(const char16_t* path);
bool DeleteFileW(const char16_t* path);

// kInvalidFileHandle + last error on failure; a file created by this call is removed again when
// the call fails. On success the last error is 183 when kCreateAlways or kOpenAlways found the
// file, else 0. attributes: only kFileAttributeReadonly has an effect (a new file gets mode 0444).
FileHandle CreateFileW(const char16_t* path, std::uint32_t access, std::uint32_t shareMode,
                       std::uint32_t disposition, std::uint32_t attributes);
// Reads up to toRead bytes; fewer only at the end of the file (0 there, and still true).
bool ReadFile(FileHandle file, void* buffer, std::uint32_t toRead, std::uint32_t* read);
bool WriteFile(FileHandle file, const void* buffer, std::uint32_t toWrite, std::uint32_t* written);
// 131 for a position before the start, 87 for an unknown origin.
bool SetFilePointerEx(FileHandle file, std::int64_t distance, std::uint32_t origin,
                      std::uint64_t* newPosition);
bool GetFileSizeEx(FileHandle file, std::uint64_t* size);
bool SetEndOfFile(FileHandle file);                            // at the current position
bool SetFileSizeByHandle(FileHandle file, std::uint64_t size); // position unchanged; 120 when not offered
bool FlushFileBuffers(FileHandle file);
bool CloseHandle(FileHandle file);

bool CreateDirectoryW(const char16_t* path); // 183 when the path exists, 3 when its parent does not
bool RemoveDirectoryW(const char16_t* path); // 145 when not empty, 267 when not a directory
// Without kMoveFileReplaceExisting an existing target fails with 183; a directory is never
// replaced (5). Moving across file systems is not offered (17).
bool MoveFileExW(const char16_t* existing, const char16_t* target, std::uint32_t flags);

} // namespace zel::system
