// The public file functions: each goes through the system table.
#include "zel/system/file.h"
#include "zel/system/seam.h"

namespace zel::system {

// Each function here calls Api() afresh and keeps no copy, so the table returned at that moment
// decides which implementation runs. Arguments, null pointers included, and results pass through
// unchanged.
std::uint32_t GetFileAttributesW(const char16_t* path) { return Api().getFileAttributes(path); }
bool DeleteFileW(const char16_t* path) { return Api().deleteFile(path); }
// In the POSIX backend a successful open may also set the last error to kErrorAlreadyExists, so
// success is judged by the handle and not by the error.
FileHandle CreateFileW(const char16_t* path, std::uint32_t access, std::uint32_t shareMode,
                       std::uint32_t disposition, std::uint32_t attributes) {
    return Api().createFile(path, access, shareMode, disposition, attributes);
}
bool ReadFile(FileHandle file, void* buffer, std::uint32_t toRead, std::uint32_t* read) {
    return Api().readFile(file, buffer, toRead, read);
}
bool WriteFile(FileHandle file, const void* buffer, std::uint32_t toWrite, std::uint32_t* written) {
    return Api().writeFile(file, buffer, toWrite, written);
}
bool SetFilePointerEx(FileHandle file, std::int64_t distance, std::uint32_t origin,
                      std::uint64_t* newPosition) {
    return Api().setFilePointerEx(file, distance, origin, newPosition);
}
bool GetFileSizeEx(FileHandle file, std::uint64_t* size) { return Api().getFileSizeEx(file, size); }
bool SetEndOfFile(FileHandle file) { return Api().setEndOfFile(file); }
// Takes the new size as an argument, while SetEndOfFile has none and, in the POSIX backend, uses
// the current file position.
bool SetFileSizeByHandle(FileHandle file, std::uint64_t size) {
    return Api().setFileSizeByHandle(file, size);
}
bool FlushFileBuffers(FileHandle file) { return Api().flushFileBuffers(file); }
bool CloseHandle(FileHandle file) { return Api().closeHandle(file); }
bool CreateDirectoryW(const char16_t* path) { return Api().createDirectory(path); }
bool RemoveDirectoryW(const char16_t* path) { return Api().removeDirectory(path); }
bool MoveFileExW(const char16_t* existing, const char16_t* target, std::uint32_t flags) {
    return Api().moveFileEx(existing, target, flags);
}

} // namespace zel::system
