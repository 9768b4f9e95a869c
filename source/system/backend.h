// The backend's own implementations behind the entries of SystemApi.
#pragma once

#include "zel/system/seam.h"

namespace zel::system::detail {

EventHandle CreateEventImpl(bool manualReset, bool initialState, const char16_t* name);
bool SetEventImpl(EventHandle event);
bool ResetEventImpl(EventHandle event);
void ReleaseEvent(EventHandle event) noexcept;
std::uint32_t WaitForMultipleObjectsImpl(std::uint32_t count, Event* const* events, bool waitAll,
                                         std::uint32_t ms, bool alertable);
std::uint32_t SleepExImpl(std::uint32_t ms, bool alertable);
// The events of a wait as handles, into `handles` (room for kMaxWaitObjects). False with last
// error 87 for a count of 0 or above kMaxWaitObjects, a null list, a null or invalid event, or
// waitAll with the same event twice.
bool CollectWaitHandles(std::uint32_t count, Event* const* events, bool waitAll, EventHandle* handles);

std::uint32_t GetFileAttributesImpl(const char16_t* path);
bool DeleteFileImpl(const char16_t* path);
FileHandle CreateFileImpl(const char16_t* path, std::uint32_t access, std::uint32_t shareMode,
                          std::uint32_t disposition, std::uint32_t attributes);
bool ReadFileImpl(FileHandle file, void* buffer, std::uint32_t toRead, std::uint32_t* read);
bool WriteFileImpl(FileHandle file, const void* buffer, std::uint32_t toWrite, std::uint32_t* written);
bool SetFilePointerExImpl(FileHandle file, std::int64_t distance, std::uint32_t origin,
                          std::uint64_t* newPosition);
bool GetFileSizeExImpl(FileHandle file, std::uint64_t* size);
bool SetEndOfFileImpl(FileHandle file);
bool SetFileSizeByHandleImpl(FileHandle file, std::uint64_t size);
bool FlushFileBuffersImpl(FileHandle file);
bool CloseHandleImpl(FileHandle file);
bool CreateDirectoryImpl(const char16_t* path);
bool RemoveDirectoryImpl(const char16_t* path);
bool MoveFileExImpl(const char16_t* existing, const char16_t* target, std::uint32_t flags);

bool FileTimeToSystemTimeImpl(std::uint64_t fileTime, SystemTime* out); // own civil-date arithmetic
#if defined(_WIN32)
bool Win32FileTimeToSystemTimeImpl(std::uint64_t fileTime, SystemTime* out); // kernel32's
#endif
// skip counts frames above the caller of this function.
std::uint16_t CaptureStackBackTraceImpl(std::uint32_t skip, std::uint32_t max, void** frames);
bool FindModuleImpl(const void* address, ModuleInfo* out);

} // namespace zel::system::detail
