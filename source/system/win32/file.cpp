// Files over CreateFileW and friends: the kernel itself enforces sharing and reports Windows
// errors; this file only keeps the few answers the layer promises regardless of the kernel
// (empty paths, unknown dispositions and origins, the invalid handle value).
#include "zel/system/file.h"
#include "../backend.h"
#include "win32_api.h"
#include "zel/system/error.h"

namespace zel::system::detail {
namespace {

namespace w = win32;

// Returns false in every case, so a bool function can set the error and leave in one expression,
// as `Valid` does after `||` and the directory functions do after `:`.
bool Fail(std::uint32_t error) {
    SetLastError(error);
    return false;
}

// The null test comes first because the second operand reads through the pointer.
bool UsablePath(const char16_t* path) { return path != nullptr && *path != u'\0'; }

w::HANDLE Native(FileHandle file) { return reinterpret_cast<w::HANDLE>(file.value); }

// The invalid handle value is also the current process's pseudo handle: never hand it on.
bool Valid(FileHandle file) { return file != kInvalidFileHandle || Fail(kErrorInvalidHandle); }

// Windows refuses to write, replace or delete a read-only file itself; the layer checks as well,
// so that the answer does not depend on the account (under Wine, root bypasses the attribute).
bool ReadOnlyFile(const char16_t* path) {
    // A path whose attributes can't be read counts as not read-only, so the caller goes on and the
    // kernel call that follows reports the actual error.
    const w::DWORD attributes = w::GetFileAttributesW(path);
    // Directories are left out because Windows does not treat this attribute as write protection
    // on them.
    return attributes != kInvalidFileAttributes && (attributes & kFileAttributeReadonly) != 0 &&
           (attributes & kFileAttributeDirectory) == 0;
}

// Resolved once during static initialization; `SetFileSizeByHandleImpl` tests it for null before
// use.
const w::SetFileInformationByHandleFunction g_setFileInformation =
    w::Lookup<w::SetFileInformationByHandleFunction>(u"kernel32.dll", "SetFileInformationByHandle");

} // namespace

FileHandle CreateFileImpl(const char16_t* path, std::uint32_t access, std::uint32_t share,
                          std::uint32_t disposition, std::uint32_t attributes) {
    // Checked before the path, so a bad disposition with an empty path reports the invalid
    // parameter. Truncating counts as writing and needs `kGenericWrite`.
    if (disposition < kCreateNew || disposition > kTruncateExisting ||
        (disposition == kTruncateExisting && !(access & kGenericWrite))) {
        SetLastError(kErrorInvalidParameter);
        return kInvalidFileHandle;
    }
    if (!UsablePath(path)) {
        SetLastError(kErrorPathNotFound);
        return kInvalidFileHandle;
    }
    // `kCreateAlways` empties an existing file even when only read access is asked for, so it is
    // checked whatever the access. `kCreateNew` is exempt: on an existing file the kernel's
    // "exists" error must come through, not access denied.
    if (disposition != kCreateNew && ((access & kGenericWrite) || disposition == kCreateAlways) &&
        ReadOnlyFile(path)) {
        SetLastError(kErrorAccessDenied);
        return kInvalidFileHandle;
    }
    // Only the read-only bit of `attributes` reaches the kernel; other bits are dropped.
    const w::DWORD flags =
        (attributes & kFileAttributeReadonly) ? kFileAttributeReadonly : kFileAttributeNormal;
    const w::HANDLE file = w::CreateFileW(path, access, share, nullptr, disposition, flags, nullptr);
    if (file == w::InvalidHandleValue()) return kInvalidFileHandle;
    // Must directly follow the create call, before anything else can change the last error. The
    // disposition test keeps a stale value from counting as "existed" where Windows does not
    // report it.
    const bool existed = (disposition == kCreateAlways || disposition == kOpenAlways) &&
                         w::GetLastError() == kErrorAlreadyExists;
    SetLastError(existed ? kErrorAlreadyExists : kErrorSuccess);
    return FileHandle{reinterpret_cast<std::uintptr_t>(file)};
}

bool ReadFileImpl(FileHandle file, void* buffer, std::uint32_t toRead, std::uint32_t* read) {
    // Cleared before any check, so the count is defined on every failure path.
    if (read != nullptr) *read = 0;
    if (!Valid(file)) return false;
    if (buffer == nullptr && toRead != 0) return Fail(kErrorInvalidParameter);
    std::uint32_t total = 0;
    // Short reads are joined: for 100 bytes arriving as 60 and 40, two passes give 100. If the
    // file ends after 60, the second pass gets 0 and the result is true with a count of 60.
    do { // once even for 0 bytes: the kernel still checks the handle's access
        w::DWORD n = 0;
        if (!w::ReadFile(Native(file), static_cast<char*>(buffer) + total, toRead - total, &n, nullptr))
            return false;
        if (n == 0) break;
        total += n;
        // Updated on each pass, so a later failure still leaves the bytes already transferred in
        // the count.
        if (read != nullptr) *read = total;
    } while (total < toRead);
    return true;
}

bool WriteFileImpl(FileHandle file, const void* buffer, std::uint32_t toWrite, std::uint32_t* written) {
    if (written != nullptr) *written = 0;
    if (!Valid(file)) return false;
    if (buffer == nullptr && toWrite != 0) return Fail(kErrorInvalidParameter);
    std::uint32_t total = 0;
    do {
        w::DWORD n = 0;
        if (!w::WriteFile(Native(file), static_cast<const char*>(buffer) + total, toWrite - total, &n,
                          nullptr))
            return false;
        // A pass without progress would repeat forever, so it becomes an error. A zero-byte
        // request is exempt and leaves the loop after one pass.
        if (n == 0 && toWrite != 0) return Fail(kErrorDiskFull);
        total += n;
        if (written != nullptr) *written = total;
    } while (total < toWrite);
    return true;
}

bool SetFilePointerExImpl(FileHandle file, std::int64_t distance, std::uint32_t origin,
                          std::uint64_t* newPosition) {
    if (!Valid(file)) return false;
    if (origin > kFileEnd) return Fail(kErrorInvalidParameter);
    if (origin == kFileBegin && distance < 0) return Fail(kErrorNegativeSeek);
    // Filled in a local, so `*newPosition` stays untouched when the seek fails.
    std::int64_t position = 0;
    if (!w::SetFilePointerEx(Native(file), distance, &position, origin)) return false;
    if (newPosition != nullptr) *newPosition = static_cast<std::uint64_t>(position);
    return true;
}

bool GetFileSizeExImpl(FileHandle file, std::uint64_t* size) {
    if (!Valid(file)) return false;
    if (size == nullptr) return Fail(kErrorInvalidParameter);
    std::int64_t value = 0;
    if (!w::GetFileSizeEx(Native(file), &value)) return false;
    *size = static_cast<std::uint64_t>(value);
    return true;
}

// Cuts or extends the file at its current position, so callers seek first;
// `SetFileSizeByHandleImpl` takes the size directly instead.
bool SetEndOfFileImpl(FileHandle file) { return Valid(file) && w::SetEndOfFile(Native(file)) != 0; }

bool SetFileSizeByHandleImpl(FileHandle file, std::uint64_t size) {
    if (!Valid(file)) return false;
    if (g_setFileInformation == nullptr) return Fail(kErrorCallNotImplemented);
    // The kernel's field is signed: 2^63 would turn negative in the cast below.
    if (size > static_cast<std::uint64_t>(INT64_MAX)) return Fail(kErrorInvalidParameter);
    w::FileEndOfFileInfo info{static_cast<std::int64_t>(size)};
    return g_setFileInformation(Native(file), w::kFileEndOfFileInfo, &info, sizeof info) != 0;
}

bool FlushFileBuffersImpl(FileHandle file) { return Valid(file) && w::FlushFileBuffers(Native(file)) != 0; }

bool CloseHandleImpl(FileHandle file) { return Valid(file) && w::CloseHandle(Native(file)) != 0; }

std::uint32_t GetFileAttributesImpl(const char16_t* path) {
    if (!UsablePath(path)) {
        SetLastError(kErrorPathNotFound);
        return kInvalidFileAttributes;
    }
    return w::GetFileAttributesW(path);
}

bool DeleteFileImpl(const char16_t* path) {
    if (!UsablePath(path)) return Fail(kErrorPathNotFound);
    if (ReadOnlyFile(path)) return Fail(kErrorAccessDenied);
    return w::DeleteFileW(path) != 0;
}

bool CreateDirectoryImpl(const char16_t* path) {
    return UsablePath(path) ? w::CreateDirectoryW(path, nullptr) != 0 : Fail(kErrorPathNotFound);
}

bool RemoveDirectoryImpl(const char16_t* path) {
    return UsablePath(path) ? w::RemoveDirectoryW(path) != 0 : Fail(kErrorPathNotFound);
}

bool MoveFileExImpl(const char16_t* existing, const char16_t* target, std::uint32_t flags) {
    if (!UsablePath(existing) || !UsablePath(target)) return Fail(kErrorPathNotFound);
    // The source must exist before access is denied, so that a missing source gets the kernel's
    // own error even when the target is read-only. Without the replace flag, an existing target is
    // left to the kernel too.
    if ((flags & kMoveFileReplaceExisting) && ReadOnlyFile(target) &&
        w::GetFileAttributesW(existing) != kInvalidFileAttributes)
        return Fail(kErrorAccessDenied);
    return w::MoveFileExW(existing, target, flags) != 0;
}

} // namespace zel::system::detail
