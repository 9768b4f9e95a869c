// Our own declarations of the Windows functions and records the Win32 backend calls. Only the
// members the backend uses are spelled out; sizes and orders are those of the 32-bit ABI
// (and hold for 64-bit too). Declared in a namespace so the layer's own names (CreateFileW,
// GetLastError, ...) stay apart; C linkage binds them to the system DLLs' exports.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel::system::win32 {

using BOOL = int;
using DWORD = unsigned long;
using HANDLE = void*;
using HMODULE = void*;
using ULONG_PTR = std::uintptr_t;
using FARPROC = void (*)();

// Every signature and record below relies on this width. A compiler whose long is 64 bits would
// shift the record members and misread results, so it is stopped here.
static_assert(sizeof(DWORD) == 4);

// All bits set, the value CreateFileW returns on failure; CreateEventW and CreateThread return
// null instead, so the two checks can't be swapped. It is a function because an integer-to-pointer
// cast can't be a constexpr constant.
inline HANDLE InvalidHandleValue() noexcept { return reinterpret_cast<HANDLE>(~std::uintptr_t{0}); }

// Shares its bits with kWaitFailed, but this one is passed as a timeout and the other comes back
// as a result.
inline constexpr DWORD kInfinite = 0xFFFFFFFF;
// Base of a range: with several handles the result is this plus the index of the signalled one, so
// 2 means handles[2].
inline constexpr DWORD kWaitObject0 = 0;
// Also a base for an index: 0x83 means handle 3 is a mutex whose owner ended without releasing it.
// The waiter now owns that mutex.
inline constexpr DWORD kWaitAbandoned0 = 0x80;
// Returned only by alertable waits, after a queued callback has run. No handle was signalled and
// the timeout may not have elapsed, so a caller that still needs the handle has to wait again.
inline constexpr DWORD kWaitIoCompletion = 0xC0;
inline constexpr DWORD kWaitTimeout = 0x102;
inline constexpr DWORD kWaitFailed = 0xFFFFFFFF;

// Failure result of TlsAlloc. Index 0 is a valid slot, so test against this value and not against
// zero.
inline constexpr DWORD kOutOfIndexes = 0xFFFFFFFF;
// Makes DuplicateHandle ignore its access argument and copy the rights of the source handle.
inline constexpr DWORD kDuplicateSameAccess = 2;
// The new thread runs nothing until ResumeThread, which leaves time to finish setting up what it
// will read.
inline constexpr DWORD kCreateSuspended = 4;

// Makes GetModuleHandleExW take its second argument as an address inside the module instead of a
// name, hence the const void* there.
inline constexpr DWORD kGetModuleHandleExFromAddress = 4;
// The returned handle holds no reference, so it must not be freed and is good only while something
// else keeps the module loaded.
inline constexpr DWORD kGetModuleHandleExUnchangedRefcount = 2;

// A 64-bit count of 100 ns units since 1601 (UTC), split in halves: high * 2^32 + low. With high 0
// and low 10,000,000 it is one second. The record is only 4-byte aligned, so combine the halves
// rather than casting its address to a 64-bit pointer.
struct FileTime {
    DWORD low;
    DWORD high;
};

// The order is fixed by the system, with dayOfWeek (0 is Sunday) between month and day. Months
// count from 1.
struct SystemTime {
    std::uint16_t year, month, dayOfWeek, day, hour, minute, second, milliseconds;
};

// FILE_INFO_BY_HANDLE_CLASS FileEndOfFileInfo and its record.
inline constexpr int kFileEndOfFileInfo = 6;
// Passed with the class above to set a file's length without moving the file pointer, whereas
// SetEndOfFile cuts or extends at the current position.
struct FileEndOfFileInfo {
    std::int64_t endOfFile;
};

using ApcFunction = void(__stdcall*)(ULONG_PTR parameter);
using ThreadStart = DWORD(__stdcall*)(void* parameter);

extern "C" {

// Errors, handles, modules.
__declspec(dllimport) DWORD __stdcall GetLastError();
__declspec(dllimport) void __stdcall SetLastError(DWORD error);
__declspec(dllimport) BOOL __stdcall CloseHandle(HANDLE handle);

// The process heap.
__declspec(dllimport) HANDLE __stdcall GetProcessHeap();
__declspec(dllimport) void* __stdcall HeapAlloc(HANDLE heap, DWORD flags, std::size_t bytes);
__declspec(dllimport) BOOL __stdcall HeapFree(HANDLE heap, DWORD flags, void* memory);
__declspec(dllimport) BOOL
    __stdcall DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target,
                              DWORD access, BOOL inherit, DWORD options);
__declspec(dllimport) HANDLE __stdcall GetCurrentProcess();
// Returns a pseudo handle that means "the calling thread" wherever it is used. To let another
// thread refer to this one, turn it into a real handle with DuplicateHandle and close that later.
__declspec(dllimport) HANDLE __stdcall GetCurrentThread();
__declspec(dllimport) DWORD __stdcall GetCurrentThreadId();
__declspec(dllimport) HMODULE __stdcall GetModuleHandleW(const char16_t* name);
__declspec(dllimport) BOOL __stdcall GetModuleHandleExW(DWORD flags, const void* address, HMODULE* module);
// Returns the length without the terminator, or 0 on failure. A result equal to size means the
// path was cut off and needs a larger buffer.
__declspec(dllimport) DWORD __stdcall GetModuleFileNameW(HMODULE module, char16_t* buffer, DWORD size);
__declspec(dllimport) FARPROC __stdcall GetProcAddress(HMODULE module, const char* name);

// Events, waits, callbacks, threads.
__declspec(dllimport) HANDLE
    __stdcall CreateEventW(void* attributes, BOOL manualReset, BOOL initialState, const char16_t* name);
__declspec(dllimport) BOOL __stdcall SetEvent(HANDLE event);
__declspec(dllimport) BOOL __stdcall ResetEvent(HANDLE event);
__declspec(dllimport) DWORD __stdcall WaitForSingleObject(HANDLE handle, DWORD ms);
__declspec(dllimport) DWORD __stdcall WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles,
                                                               BOOL waitAll, DWORD ms, BOOL alertable);
__declspec(dllimport) DWORD __stdcall SleepEx(DWORD ms, BOOL alertable);
// The function runs on the target thread, and only once that thread enters an alertable wait such
// as SleepEx with alertable set.
__declspec(dllimport) DWORD __stdcall QueueUserAPC(ApcFunction function, HANDLE thread, ULONG_PTR parameter);
__declspec(dllimport) HANDLE
    __stdcall CreateThread(void* attributes, std::size_t stackSize, ThreadStart start, void* parameter,
                           DWORD flags, DWORD* threadId);
__declspec(dllimport) DWORD __stdcall ResumeThread(HANDLE thread);

// Thread-local slots.
__declspec(dllimport) DWORD __stdcall TlsAlloc();
// Null can be a stored value or a failure. Success also resets the thread's last error, so save
// that first if it still matters.
__declspec(dllimport) void* __stdcall TlsGetValue(DWORD index);
__declspec(dllimport) BOOL __stdcall TlsSetValue(DWORD index, void* value);

// Locks (the records are opaque storage here).
__declspec(dllimport) void __stdcall InitializeCriticalSection(void* section);
__declspec(dllimport) void __stdcall DeleteCriticalSection(void* section);
__declspec(dllimport) void __stdcall EnterCriticalSection(void* section);
__declspec(dllimport) BOOL __stdcall TryEnterCriticalSection(void* section);
__declspec(dllimport) void __stdcall LeaveCriticalSection(void* section);
__declspec(dllimport) void __stdcall InitializeSRWLock(void* lock);
__declspec(dllimport) void __stdcall AcquireSRWLockExclusive(void* lock);
// The result is one byte, unlike the BOOL of TryEnterCriticalSection; declared wider, it could
// pick up stray upper bits and make a failed attempt look successful.
__declspec(dllimport) std::uint8_t __stdcall TryAcquireSRWLockExclusive(void* lock);
__declspec(dllimport) void __stdcall ReleaseSRWLockExclusive(void* lock);
__declspec(dllimport) void __stdcall AcquireSRWLockShared(void* lock);
__declspec(dllimport) std::uint8_t __stdcall TryAcquireSRWLockShared(void* lock);
__declspec(dllimport) void __stdcall ReleaseSRWLockShared(void* lock);

// Time.
__declspec(dllimport) void __stdcall GetSystemTimeAsFileTime(FileTime* time);
__declspec(dllimport) BOOL __stdcall FileTimeToSystemTime(const FileTime* fileTime, SystemTime* systemTime);
// Wraps after 2^32 ms, about 49.7 days. Unsigned subtraction survives one wrap: from 0xFFFFFFF0 to
// 0x10 gives 0x20, or 32 ms.
__declspec(dllimport) DWORD __stdcall GetTickCount();

// Files.
__declspec(dllimport) HANDLE
    __stdcall CreateFileW(const char16_t* path, DWORD access, DWORD share, void* attributes,
                          DWORD disposition, DWORD flags, HANDLE templateFile);
__declspec(dllimport) BOOL
    __stdcall ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, void* overlapped);
__declspec(dllimport) BOOL
    __stdcall WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written, void* overlapped);
__declspec(dllimport) BOOL
    __stdcall SetFilePointerEx(HANDLE file, std::int64_t distance, std::int64_t* newPosition, DWORD origin);
__declspec(dllimport) BOOL __stdcall GetFileSizeEx(HANDLE file, std::int64_t* size);
__declspec(dllimport) BOOL __stdcall SetEndOfFile(HANDLE file);
__declspec(dllimport) BOOL __stdcall FlushFileBuffers(HANDLE file);
__declspec(dllimport) DWORD __stdcall GetFileAttributesW(const char16_t* path);
__declspec(dllimport) BOOL __stdcall DeleteFileW(const char16_t* path);
__declspec(dllimport) BOOL __stdcall CreateDirectoryW(const char16_t* path, void* attributes);
__declspec(dllimport) BOOL __stdcall RemoveDirectoryW(const char16_t* path);
__declspec(dllimport) BOOL
    __stdcall MoveFileExW(const char16_t* existing, const char16_t* target, DWORD flags);

// The result has two meanings. For the value "abc", a size of 4 returns 3, the length without
// terminator; a size of 3 returns 4, the size needed. Zero means a missing variable, an empty
// value or another failure.
__declspec(dllimport) DWORD
    __stdcall GetEnvironmentVariableW(const char16_t* name, char16_t* buffer, DWORD size);

// Service control manager (advapi32).
__declspec(dllimport) HANDLE
    __stdcall OpenSCManagerW(const char16_t* machine, const char16_t* database, DWORD access);
__declspec(dllimport) HANDLE __stdcall OpenServiceW(HANDLE manager, const char16_t* name, DWORD access);
// Handles from OpenSCManagerW and OpenServiceW are closed here, not with CloseHandle.
__declspec(dllimport) BOOL __stdcall CloseServiceHandle(HANDLE handle);
__declspec(dllimport) BOOL
    __stdcall QueryServiceStatusEx(HANDLE service, int infoLevel, void* buffer, DWORD size, DWORD* needed);
// Returns the error code directly, not through GetLastError. The callback arrives as an APC on the
// calling thread, so that thread must wait alertably and the record must stay alive until then.
__declspec(dllimport) DWORD __stdcall NotifyServiceStatusChangeW(HANDLE service, DWORD mask, void* notify);

// Token privileges (advapi32) and the shutdown request (user32).
__declspec(dllimport) BOOL __stdcall OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);
__declspec(dllimport) BOOL
    __stdcall LookupPrivilegeValueW(const char16_t* system, const char16_t* name, void* luid);
// Returns nonzero even if some privileges were not granted; only GetLastError tells the
// difference.
__declspec(dllimport) BOOL
    __stdcall AdjustTokenPrivileges(HANDLE token, BOOL disableAll, const void* newState, DWORD bufferLength,
                                    void* previousState, DWORD* returnLength);
__declspec(dllimport) BOOL __stdcall ExitWindowsEx(unsigned int flags, DWORD reason);

// Certificate stores and chains (crypt32).
__declspec(dllimport) HANDLE __stdcall CertOpenSystemStoreW(ULONG_PTR provider, const char16_t* name);
__declspec(dllimport) BOOL __stdcall CertCloseStore(HANDLE store, DWORD flags);
// Frees the context passed as previous, so a loop that runs to null releases them all. Leaving
// early means freeing the current one, and keeping one needs CertDuplicateCertificateContext.
__declspec(dllimport) const void* __stdcall CertEnumCertificatesInStore(HANDLE store, const void* previous);
__declspec(dllimport) const void* __stdcall CertDuplicateCertificateContext(const void* context);
__declspec(dllimport) BOOL __stdcall CertFreeCertificateContext(const void* context);
// Success means only that a chain was built. Whether it is valid is read from errorStatus in the
// result, which CertFreeCertificateChain releases.
__declspec(dllimport) BOOL
    __stdcall CertGetCertificateChain(HANDLE engine, const void* context, const FileTime* time,
                                      HANDLE additionalStore, const void* parameters, DWORD flags,
                                      void* reserved, const void** chain);
__declspec(dllimport) void __stdcall CertFreeCertificateChain(const void* chain);

} // extern "C"

// SERVICE_NOTIFYW, version 2. Its callback takes the record itself.
struct ServiceNotify {
    DWORD version;
    void(__stdcall* callback)(void* notify);
    // Untouched by the system; it carries the caller's own pointer to the callback, which receives
    // only the record.
    void* context;
    DWORD notificationStatus;
    // Nine DWORDs, 36 bytes; the current state is status[1], after the service type.
    DWORD status[9]; // SERVICE_STATUS_PROCESS
    DWORD notificationTriggered;
    char16_t* serviceNames;
};
inline constexpr int kScStatusProcessInfo = 0;

// The leading members of CERT_CONTEXT and CERT_CHAIN_CONTEXT that the backend reads.
struct CertContext {
    DWORD encodingType;
    std::uint8_t* encoded;
    DWORD encodedSize;
    void* info;
    HANDLE store;
};
struct CertChainContext {
    DWORD size;
    // A set of bit flags; zero means no error was found in the chain.
    DWORD errorStatus;
    DWORD infoStatus;
};
// CERT_CHAIN_PARA with an empty usage match.
struct CertChainPara {
    DWORD size;
    DWORD usageType;
    DWORD usageCount;
    char** usageIdentifiers;
};

// Functions that not every Windows version offers: looked up by name, null when absent.
using FlsCallback = void(__stdcall*)(void* value);
using FlsAllocFunction = DWORD(__stdcall*)(FlsCallback callback);
using FlsGetValueFunction = void*(__stdcall*)(DWORD index);
using FlsSetValueFunction = BOOL(__stdcall*)(DWORD index, void* value);
using FlsFreeFunction = BOOL(__stdcall*)(DWORD index);
using SetFileInformationByHandleFunction = BOOL(__stdcall*)(HANDLE file, int infoClass, void* info,
                                                            DWORD size);
using GetTickCount64Function = std::uint64_t(__stdcall*)();
using RtlCaptureStackBackTraceFunction = std::uint16_t(__stdcall*)(DWORD skip, DWORD count, void** frames,
                                                                   DWORD* hash);

// F must be a function pointer type that matches the export exactly, calling convention included,
// since the cast checks nothing.
template <class F>
F Lookup(const char16_t* module, const char* name) noexcept {
    // Finds only modules already loaded in the process and takes no reference, so the pointer is
    // usable only while the module stays loaded. A missing module and a missing export both give
    // null, which callers must test before calling.
    HMODULE handle = GetModuleHandleW(module);
    return handle != nullptr ? reinterpret_cast<F>(GetProcAddress(handle, name)) : nullptr;
}

} // namespace zel::system::win32
