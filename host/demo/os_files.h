// The few file and process calls of the demo that POSIX and Windows spell differently: opening by
// path (UTF-16 on Windows, binary mode), syncing, seeking, and ending the process the way
// a crash would.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace vq::host::demo::os {

// `flags` of O_RDONLY, O_WRONLY, O_CREAT, O_TRUNC, O_APPEND; -1 with errno set on failure.
inline int Open(const std::filesystem::path& path, int flags) {
#if defined(_WIN32)
    return ::_wopen(path.c_str(), flags | O_BINARY | O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
    return ::open(path.c_str(), flags | O_CLOEXEC, 0644);
#endif
}

inline int Sync(int fd) {
#if defined(_WIN32)
    return ::_commit(fd);
#else
    return ::fsync(fd);
#endif
}

// Moves an open file's position to `offset`; false with errno set.
inline bool SeekTo(int fd, std::uint64_t offset) {
#if defined(_WIN32)
    return ::_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) >= 0;
#else
    return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0;
#endif
}

// Ends the process at once, with no clean-up of any kind, as a crash or a kill would.
[[noreturn]] inline void Kill() {
#if defined(_WIN32)
    TerminateProcess(GetCurrentProcess(), 137);
#else
    ::kill(::getpid(), SIGKILL);
#endif
    ::_exit(137);
}

} // namespace vq::host::demo::os
