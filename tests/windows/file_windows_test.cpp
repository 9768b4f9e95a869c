// Files as Windows itself keeps them: sharing checked by the kernel against every opener, also
// outside the layer, and the attributes Windows reports.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "source/system/win32/win32_api.h"
#include "zel/system/error.h"
#include "zel/system/file.h"
#include "zel/system/utf.h"

namespace zel::system {
namespace {

namespace fs = std::filesystem;
namespace w = win32;

// Gives each test a fresh directory with one small file "f", which the tests open both through the
// layer and, by NativeOpen, straight through the kernel.
class WindowsFile : public testing::Test {
protected:
    void SetUp() override {
        // The thread id keeps test programs running at the same time apart; a directory left by an
        // earlier run under the same id is removed first.
        m_dir = fs::temp_directory_path() / ("vq-windows-file-" + std::to_string(w::GetCurrentThreadId()));
        fs::remove_all(m_dir);
        ASSERT_TRUE(fs::create_directory(m_dir));
        // The temporary stream closes at the end of the statement, so no handle of the fixture
        // takes part in the sharing checks.
        std::ofstream(m_dir / "f") << "data";
        m_path = m_dir.u16string();
        m_path += u"\\f";
    }
    void TearDown() override {
        std::error_code ec;
        // Windows refuses to delete a read-only file, so "ro" is made writable first. The error
        // code absorbs the failure in tests that never create it.
        fs::permissions(m_dir / "ro", fs::perms::owner_write, fs::perm_options::add, ec);
        fs::remove_all(m_dir, ec);
    }

    // The caller owns the handle and closes it with w::CloseHandle, not with the layer's
    // CloseHandle.
    w::HANDLE NativeOpen(std::uint32_t access, std::uint32_t share) {
        return w::CreateFileW(m_path.c_str(), access, share, nullptr, kOpenExisting, kFileAttributeNormal,
                              nullptr);
    }

    fs::path m_dir;
    std::u16string m_path;
};

TEST_F(WindowsFile, SharingIsCheckedAgainstOpenersOutsideTheLayer) {
    struct Case {
        const char* name;
        std::uint32_t nativeAccess, nativeShare, layerAccess, layerShare;
        bool conflict;
    } cases[] = {
        {"readers sharing reads", kGenericRead, kFileShareRead, kGenericRead, kFileShareRead, false},
        {"writer not shared by the native reader", kGenericRead, kFileShareRead, kGenericWrite,
         kFileShareRead | kFileShareWrite, true},
        {"native writer not shared by the layer", kGenericWrite, kFileShareRead | kFileShareWrite,
         kGenericRead, kFileShareRead, true},
        {"exclusive native opener", kGenericRead, 0, kGenericRead, kFileShareRead | kFileShareWrite, true},
    };
    // Windows checks both directions: the newcomer's access must be shared by the earlier opener,
    // and the earlier opener's access by the newcomer. The second row fails on the first rule, the
    // third row on the second.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const w::HANDLE native = NativeOpen(c.nativeAccess, c.nativeShare);
        ASSERT_NE(native, w::InvalidHandleValue());
        // Cleared so that the row without a conflict can expect kErrorSuccess.
        SetLastError(0);
        const FileHandle layer = CreateFileW(m_path.c_str(), c.layerAccess, c.layerShare, kOpenExisting, 0);
        EXPECT_EQ(layer == kInvalidFileHandle, c.conflict);
        EXPECT_EQ(GetLastError(), c.conflict ? kErrorSharingViolation : kErrorSuccess);
        if (layer != kInvalidFileHandle) {
            EXPECT_TRUE(CloseHandle(layer));
        }
        // Closed before the next row, whose result it would otherwise influence.
        w::CloseHandle(native);
    }

    // And the other way round: a file the layer holds exclusively refuses a native opener.
    const FileHandle held = CreateFileW(m_path.c_str(), kGenericRead | kGenericWrite, 0, kOpenExisting, 0);
    ASSERT_NE(held, kInvalidFileHandle);
    // The newcomer shares everything, yet is refused because the holder shares nothing.
    EXPECT_EQ(NativeOpen(kGenericRead, kFileShareRead | kFileShareWrite | kFileShareDelete),
              w::InvalidHandleValue());
    EXPECT_EQ(w::GetLastError(), kErrorSharingViolation);
    // Deleting needs delete access, which the open handle does not share; the same call succeeds
    // once the handle is closed.
    EXPECT_FALSE(DeleteFileW(m_path.c_str()));
    EXPECT_EQ(GetLastError(), kErrorSharingViolation);
    EXPECT_TRUE(CloseHandle(held));
    EXPECT_TRUE(DeleteFileW(m_path.c_str()));
}

TEST_F(WindowsFile, AttributesAreWindowsOwn) {
    const std::uint32_t file = GetFileAttributesW(m_path.c_str());
    ASSERT_NE(file, kInvalidFileAttributes);
    // Only these bits are checked, since Windows may set others, such as the archive bit, on a
    // plain file.
    EXPECT_EQ(file & (kFileAttributeDirectory | kFileAttributeReadonly | kFileAttributeReparsePoint), 0u);
    const std::uint32_t folder = GetFileAttributesW(m_dir.u16string().c_str());
    EXPECT_NE(folder & kFileAttributeDirectory, 0u);

    const std::u16string readOnly = m_dir.u16string() + u"\\ro";
    // The read-only attribute binds later openers; the handle that creates the file may still have
    // write access.
    const FileHandle created =
        CreateFileW(readOnly.c_str(), kGenericWrite, 0, kCreateNew, kFileAttributeReadonly);
    ASSERT_NE(created, kInvalidFileHandle);
    EXPECT_TRUE(CloseHandle(created));
    EXPECT_NE(GetFileAttributesW(readOnly.c_str()) & kFileAttributeReadonly, 0u);
    // Forward slashes name the same file.
    std::u16string forward = readOnly;
    for (char16_t& c : forward)
        if (c == u'\\') c = u'/';
    EXPECT_EQ(GetFileAttributesW(forward.c_str()), GetFileAttributesW(readOnly.c_str()));
    const std::u16string replacement = m_dir.u16string() + u"\\new";
    std::ofstream(m_dir / "new") << "x";
    // Replacing would delete the read-only target, so the move is refused even with the replace
    // flag.
    EXPECT_FALSE(MoveFileExW(replacement.c_str(), readOnly.c_str(), kMoveFileReplaceExisting));
    EXPECT_EQ(GetLastError(), kErrorAccessDenied);
}

} // namespace
} // namespace zel::system
