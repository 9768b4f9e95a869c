/*
 * Checks how errno values become Windows error numbers, with and without a path to refine the
 * answer, and that the last error belongs to the calling thread.
 */
#include "zel/system/error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

namespace zel::system {
namespace {

TEST(Error, ErrnoMapsToWindowsNumbers) {
    // Several errno values share one result, such as EACCES, EPERM and EISDIR with 5, so the
    // mapping can't be reversed.
    struct Case {
        int err;
        std::uint32_t expected;
    } cases[] = {
        {ENOTDIR, 3},  {EACCES, 5}, {EPERM, 5},       {EEXIST, 80},        {ENOSPC, 112},
#ifdef EDQUOT
        {EDQUOT, 112},
#endif
        {EBADF, 6},    {ENOMEM, 8}, {EINVAL, 87},     {ENAMETOOLONG, 206}, {EMFILE, 4},
        {ENFILE, 4},   {EROFS, 19}, {EISDIR, 5},      {EBUSY, 32},         {ETXTBSY, 32},
        {EXDEV, 17},   {EIO, 1117}, {ENOTEMPTY, 145}, {EPIPE, 31},         {ENOENT, 2},
        {0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(Win32ErrorFromErrno(c.err), c.expected) << "errno " << c.err;
}

TEST(Error, MissingFileOrMissingFolder) {
    const std::string dir = std::filesystem::path(testing::TempDir()).lexically_normal().string();
    const std::string missing = dir + "/vq-no-such-folder";
    // ENOENT doesn't say which part is missing, so the parent folder decides: present gives file
    // not found, absent gives path not found. A trailing slash doesn't turn the name itself into
    // the parent.
    EXPECT_EQ(Win32ErrorFromErrno(ENOENT, (dir + "/no-such-file").c_str()), kErrorFileNotFound);
    EXPECT_EQ(Win32ErrorFromErrno(ENOENT, (dir + "/no-such-file/").c_str()), kErrorFileNotFound);
    EXPECT_EQ(Win32ErrorFromErrno(ENOENT, (missing + "/file").c_str()), kErrorPathNotFound);
    EXPECT_EQ(Win32ErrorFromErrno(ENOENT, "relative-name"), kErrorFileNotFound);
}

TEST(Error, LastErrorIsPerThread) {
    // Starting and joining a thread are system calls that may set the last error themselves (on
    // Windows they do): the value is set and read while the other thread runs.
    std::atomic<int> stage{0};
    // Starts at 1 so that the final 0 shows the new thread read its own fresh value.
    std::uint32_t seen = 1;
    std::thread other([&] {
        while (stage.load() != 1) {
        }
        seen = GetLastError();
        SetLastError(kErrorAccessDenied);
        stage.store(2);
    });
    // Set before stage releases the other thread, so a shared variable would show up in seen.
    SetLastError(kErrorSharingViolation);
    stage.store(1);
    while (stage.load() != 2) {
    }
    EXPECT_EQ(GetLastError(), kErrorSharingViolation);
    other.join();
    EXPECT_EQ(seen, 0u);
}

} // namespace
} // namespace zel::system
