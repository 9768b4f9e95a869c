/*
 * Keeps one process-wide table of system functions, which starts as a copy of the built-in
 * implementations. Callers reach it through Api(), whose reference is mutable, so a single entry
 * can be replaced and later calls through the table take the replacement. RestoreApi puts a saved
 * copy back entry by entry. No lock is taken here.
 */
#include "zel/system/seam.h"

#include "backend.h"

namespace zel::system {
namespace {

// Initialized by position, so the order must match the fields of SystemApi. Two neighbours with
// the same signature would compile when swapped.
constexpr SystemApi kDefault = {
    detail::CreateEventImpl,
    detail::SetEventImpl,
    detail::ResetEventImpl,
    detail::WaitForMultipleObjectsImpl,
    detail::SleepExImpl,
    detail::GetFileAttributesImpl,
    detail::DeleteFileImpl,
    detail::CreateFileImpl,
    detail::ReadFileImpl,
    detail::WriteFileImpl,
    detail::SetFilePointerExImpl,
    detail::GetFileSizeExImpl,
    detail::SetEndOfFileImpl,
    detail::SetFileSizeByHandleImpl,
    detail::FlushFileBuffersImpl,
    detail::CloseHandleImpl,
    detail::CreateDirectoryImpl,
    detail::RemoveDirectoryImpl,
    detail::MoveFileExImpl,
#if defined(_WIN32)
    detail::Win32FileTimeToSystemTimeImpl,
#else
    detail::FileTimeToSystemTimeImpl,
#endif
    detail::CaptureStackBackTraceImpl,
    detail::FindModuleImpl,
};

SystemApi g_api = kDefault;

} // namespace

SystemApi& Api() noexcept { return g_api; }
const SystemApi& DefaultApi() noexcept { return kDefault; }

// A new field changes the size and stops the build until the count and the list below are
// extended.
static_assert(sizeof(SystemApi) == 22 * sizeof(void (*)()), "RestoreApi lists every entry");

void RestoreApi(const SystemApi& saved) noexcept {
// Writes only entries that differ, so restoring an unchanged table stores nothing.
#define VQ_RESTORE(entry) \
    if (g_api.entry != saved.entry) g_api.entry = saved.entry
    VQ_RESTORE(createEvent);
    VQ_RESTORE(setEvent);
    VQ_RESTORE(resetEvent);
    VQ_RESTORE(waitForMultipleObjects);
    VQ_RESTORE(sleepEx);
    VQ_RESTORE(getFileAttributes);
    VQ_RESTORE(deleteFile);
    VQ_RESTORE(createFile);
    VQ_RESTORE(readFile);
    VQ_RESTORE(writeFile);
    VQ_RESTORE(setFilePointerEx);
    VQ_RESTORE(getFileSizeEx);
    VQ_RESTORE(setEndOfFile);
    VQ_RESTORE(setFileSizeByHandle);
    VQ_RESTORE(flushFileBuffers);
    VQ_RESTORE(closeHandle);
    VQ_RESTORE(createDirectory);
    VQ_RESTORE(removeDirectory);
    VQ_RESTORE(moveFileEx);
    VQ_RESTORE(fileTimeToSystemTime);
    VQ_RESTORE(captureStackBackTrace);
    VQ_RESTORE(findModule);
#undef VQ_RESTORE
}

} // namespace zel::system
