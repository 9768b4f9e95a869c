/*
 * Tests Windows-style file calls against a real temporary folder, using the standard library to
 * prepare files and to check the outcome independently. The fixture turns short names into
 * backslash paths and remembers the handles it opens, so a test that stops early still gets
 * cleaned up. Most checks pair a result with the last error, which is often preset to show that
 * the call wrote it. Sharing rules, access rights and the read-only attribute are checked for both
 * the refusal and the state of the file afterwards.
 */
#include "zel/system/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "zel/system/error.h"
#include "zel/system/utf.h"

namespace zel::system {
namespace {

namespace fs = std::filesystem;

class FileTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vq-file-XXXXXX").string();
#if defined(_WIN32)
        // _mktemp only fills in a free name, so the folder is created separately; mkdtemp below
        // does both.
        ASSERT_NE(::_mktemp(pattern.data()), nullptr);
        ASSERT_TRUE(fs::create_directory(pattern));
#else
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
#endif
        m_dir = pattern;
    }
    void TearDown() override {
        // Handles go first, because on Windows a file that is still open can block the removal of
        // the folder.
        for (FileHandle h : m_open) CloseHandle(h);
        std::error_code ec;
        // Restores the owner's rights on the folder, without which its entries could not be
        // removed. The error code overloads keep a cleanup problem from throwing.
        fs::permissions(m_dir, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(m_dir, ec);
    }

    // A name in UTF-8 as a path on every platform.
    static fs::path U8(const std::string& name) { return fs::path(std::u8string(name.begin(), name.end())); }
    // Windows form of a path inside the folder: backslash separators.
    std::u16string Win(const std::string& name) const {
        // Goes through UTF-8 explicitly, so the result doesn't depend on the narrow character
        // encoding of the system.
        const std::u8string path = (m_dir / U8(name)).u8string();
        return Utf8ToUtf16(std::string(path.begin(), path.end()));
    }
    // Replaces the slashes in the folder part as well, so the calls under test receive pure
    // backslash paths on POSIX too.
    std::u16string Back(const std::string& name) const {
        std::u16string p = Win(name);
        for (auto& c : p)
            if (c == u'/') c = u'\\';
        return p;
    }
    fs::path Posix(const std::string& name) const { return m_dir / U8(name); }

    // The temporary stream is destroyed at the end of the statement, which flushes the content and
    // leaves no file open.
    void Write(const std::string& name, const std::string& content) { std::ofstream(Posix(name)) << content; }
    std::string Read(const std::string& name) {
        std::ifstream in(Posix(name));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    FileHandle Open(const std::string& name, std::uint32_t access, std::uint32_t share,
                    std::uint32_t disposition = kOpenExisting, std::uint32_t attributes = 0) {
        // Share 0 means that no other open with read or write access may coexist. Failed opens are
        // returned but not recorded, so TearDown has nothing to close for them.
        FileHandle h = CreateFileW(Back(name).c_str(), access, share, disposition, attributes);
        if (h != kInvalidFileHandle) m_open.push_back(h);
        return h;
    }
    void Close(FileHandle h) {
        // Forgotten before it is closed, or TearDown would close the same handle value a second
        // time.
        std::erase(m_open, h);
        EXPECT_TRUE(CloseHandle(h));
    }

    fs::path m_dir;
    std::vector<FileHandle> m_open;
};

TEST_F(FileTest, Dispositions) {
    // kCreateAlways and kOpenAlways succeed on an existing file and still report 183, so a nonzero
    // last error is no sign of failure there. The first empties the file, the second keeps
    // "hello". Dispositions 0 and 6 are refused with 87 and leave the file alone.
    struct Case {
        std::uint32_t disposition;
        bool exists;
        bool opens;
        std::uint32_t lastError;
        std::string contentAfter; // "-" when no file is left
    } cases[] = {
        {kCreateNew, false, true, 0, ""},
        {kCreateNew, true, false, 80, "hello"},
        {kCreateAlways, false, true, 0, ""},
        {kCreateAlways, true, true, 183, ""},
        {kOpenExisting, false, false, 2, "-"},
        {kOpenExisting, true, true, 0, "hello"},
        {kOpenAlways, false, true, 0, ""},
        {kOpenAlways, true, true, 183, "hello"},
        {kTruncateExisting, false, false, 2, "-"},
        {kTruncateExisting, true, true, 0, ""},
        {0, true, false, 87, "hello"},
        {6, true, false, 87, "hello"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh name for each case, so that exists alone decides what the call finds.
        const std::string name = "d" + std::to_string(n++);
        if (c.exists) Write(name, "hello");
        // A value no case expects: the rows with 0 pass only if a successful open resets the last
        // error.
        SetLastError(12345);
        FileHandle h = Open(name, kGenericRead | kGenericWrite, 0, c.disposition);
        EXPECT_EQ(h != kInvalidFileHandle, c.opens) << name;
        EXPECT_EQ(GetLastError(), c.lastError) << name;
        if (h != kInvalidFileHandle) Close(h);
        // Read after the handle is closed, since it was opened without sharing.
        EXPECT_EQ(fs::exists(Posix(name)) ? Read(name) : "-", c.contentAfter) << name;
    }
    SetLastError(0);
    // d0 exists since the first case, so the missing write access is what makes this fail.
    EXPECT_EQ(Open("d0", kGenericRead, 0, kTruncateExisting), kInvalidFileHandle); // needs write access
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
}

TEST_F(FileTest, MissingFileOrMissingFolder) {
    Write("file", "x");
    // The last row uses a regular file as a folder; that counts as a missing path (3), not a
    // missing file (2).
    struct Case {
        std::string name;
        std::uint32_t error;
    } cases[] = {{"missing", 2}, {"no-folder/missing", 3}, {"file/missing", 3}};
    for (const auto& c : cases) {
        const std::u16string path = Back(c.name);
        SetLastError(0);
        EXPECT_EQ(GetFileAttributesW(path.c_str()), kInvalidFileAttributes) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
        SetLastError(0);
        EXPECT_EQ(CreateFileW(path.c_str(), kGenericRead, kFileShareRead, kOpenExisting, 0),
                  kInvalidFileHandle);
        EXPECT_EQ(GetLastError(), c.error) << c.name;
        SetLastError(0);
        EXPECT_FALSE(DeleteFileW(path.c_str()));
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    SetLastError(0);
    // kCreateAlways creates the file but not the folder above it.
    EXPECT_EQ(CreateFileW(Back("no-folder/new").c_str(), kGenericWrite, 0, kCreateAlways, 0),
              kInvalidFileHandle);
    EXPECT_EQ(GetLastError(), kErrorPathNotFound);
    EXPECT_EQ(GetFileAttributesW(u""), kInvalidFileAttributes);
}

TEST_F(FileTest, SharingIsCheckedBothWays) {
    constexpr std::uint32_t R = kGenericRead, W = kGenericWrite;
    constexpr std::uint32_t SR = kFileShareRead, SW = kFileShareWrite, SD = kFileShareDelete;
    // Two opens fit together when each one's access is covered by the other's share flags. In the
    // second row the new open wants W but the first shares just SR, so it conflicts. In the third
    // the new open shares only SW while the first one reads, so it conflicts from the other side.
    struct Case {
        std::uint32_t firstAccess, firstShare, secondAccess, secondShare;
        bool conflict;
    } cases[] = {
        {R, SR, R, SR, false},
        {R, SR, W, SR | SW, true}, // the new writer is not shared
        {R, SR | SW, W, SW, true}, // the new opener does not share the old reader
        {R, SR | SW, R | W, SR | SW, false},
        {W, 0, R, SR | SW | SD, true},
        {W, SR | SW, W, SW, false},    // writers that share writing
        {R | W, SR | SW, R, SW, true}, // the old opener reads, the new one does not share reading
        {0, 0, R | W, 0, false},       // attribute-only opens take no part
        {R, 0, 0, 0, false},
    };
    Write("f", "data");
    Write("unused", "");
    // Opening through a second hard link shows that sharing is tracked by the file itself and not
    // by its path.
    fs::create_hard_link(Posix("f"), Posix("link"));
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n++);
        FileHandle first = Open("f", c.firstAccess, c.firstShare);
        ASSERT_NE(first, kInvalidFileHandle);
        SetLastError(0);
        FileHandle second = Open("link", c.secondAccess, c.secondShare); // same file, other name
        EXPECT_EQ(second == kInvalidFileHandle, c.conflict);
        EXPECT_EQ(GetLastError(), c.conflict ? kErrorSharingViolation : 0u);
        if (second != kInvalidFileHandle) Close(second);
        Close(first);
        // The same open that may have been refused now has to succeed, so a closed handle must
        // leave no sharing record behind.
        second = Open("link", c.secondAccess, c.secondShare); // free again once closed
        EXPECT_NE(second, kInvalidFileHandle);
        if (second != kInvalidFileHandle) Close(second);
    }
}

TEST_F(FileTest, ViolationLeavesTheFileUntouched) {
    Write("f", "hello");
    FileHandle holder = Open("f", kGenericRead, kFileShareRead);
    ASSERT_NE(holder, kInvalidFileHandle);
    // Both dispositions would empty the file, so the sharing check has to come before any
    // truncation. The read at the end would show an empty file if the order were wrong.
    EXPECT_EQ(Open("f", kGenericWrite, kFileShareRead, kCreateAlways), kInvalidFileHandle);
    EXPECT_EQ(GetLastError(), kErrorSharingViolation);
    EXPECT_EQ(Open("f", kGenericWrite, kFileShareRead, kTruncateExisting), kInvalidFileHandle);
    EXPECT_EQ(Read("f"), "hello");
}

TEST_F(FileTest, DeleteRespectsOpenFilesAndAttributes) {
    Write("f", "x");
    FileHandle h = Open("f", kGenericRead, kFileShareRead);
    ASSERT_NE(h, kInvalidFileHandle);
    // The open handle shares reading but not deletion, which is enough to block the delete.
    EXPECT_FALSE(DeleteFileW(Back("f").c_str()));
    EXPECT_EQ(GetLastError(), kErrorSharingViolation);
    EXPECT_TRUE(fs::exists(Posix("f")));
    Close(h);

    // With delete sharing granted, the same call succeeds while the handle is still open.
    h = Open("f", kGenericRead, kFileShareRead | kFileShareDelete);
    ASSERT_NE(h, kInvalidFileHandle);
    EXPECT_TRUE(DeleteFileW(Back("f").c_str()));
    Close(h); // Windows keeps the name until the last handle goes
    EXPECT_FALSE(fs::exists(Posix("f")));

    fs::create_directory(Posix("dir"));
    // A folder is refused with access denied, unlike a missing name, which gives file not found.
    EXPECT_FALSE(DeleteFileW(Back("dir").c_str()));
    EXPECT_EQ(GetLastError(), kErrorAccessDenied);
}

TEST_F(FileTest, ReadWriteSeekAndSize) {
    FileHandle h = Open("f", kGenericRead | kGenericWrite, 0, kCreateNew);
    ASSERT_NE(h, kInvalidFileHandle);
    std::uint32_t done = 0;
    ASSERT_TRUE(WriteFile(h, "hello world", 11, &done));
    EXPECT_EQ(done, 11u);
    ASSERT_TRUE(FlushFileBuffers(h));

    std::uint64_t position = 0, size = 0;
    char buffer[16] = {};
    // The file holds 11 bytes, so five back from the end is position 6, where "world" starts.
    ASSERT_TRUE(SetFilePointerEx(h, -5, kFileEnd, &position));
    EXPECT_EQ(position, 6u);
    // Asks for 16 bytes with 5 left: a short read is a success, and done tells the real count.
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &done));
    EXPECT_EQ(std::string(buffer, done), "world");
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &done)); // at the end: success, nothing read
    EXPECT_EQ(done, 0u);

    SetLastError(0);
    EXPECT_FALSE(SetFilePointerEx(h, -1, kFileBegin, &position));
    EXPECT_EQ(GetLastError(), kErrorNegativeSeek);
    // The position is 11 after the reads, so moving back 12 would land at -1.
    EXPECT_FALSE(SetFilePointerEx(h, -12, kFileCurrent, &position));
    EXPECT_EQ(GetLastError(), kErrorNegativeSeek);
    EXPECT_FALSE(SetFilePointerEx(h, 0, 3, &position));
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);

    // Setting the size keeps the position, even past the new end.
    ASSERT_TRUE(SetFilePointerEx(h, 0, kFileCurrent, &position));
    EXPECT_EQ(position, 11u);
    ASSERT_TRUE(SetFileSizeByHandle(h, 4));
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size, 4u);
    ASSERT_TRUE(SetFilePointerEx(h, 0, kFileCurrent, &position));
    EXPECT_EQ(position, 11u);
    ASSERT_TRUE(SetFileSizeByHandle(h, 20));
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size, 20u);

    // The position output is optional and may be null.
    ASSERT_TRUE(SetFilePointerEx(h, 2, kFileBegin, nullptr));
    // Takes the new size from the current position, unlike SetFileSizeByHandle, so the file is cut
    // to "he".
    ASSERT_TRUE(SetEndOfFile(h));
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size, 2u);
    Close(h);
    EXPECT_EQ(Read("f"), "he");
}

TEST_F(FileTest, HandlesEnforceTheirAccess) {
    Write("f", "abc");
    // Both handles share reading and writing, so the two can be open at once and the failures
    // below come from access rights alone.
    FileHandle reader = Open("f", kGenericRead, kFileShareRead | kFileShareWrite);
    FileHandle writer = Open("f", kGenericWrite, kFileShareRead | kFileShareWrite);
    ASSERT_NE(reader, kInvalidFileHandle);
    ASSERT_NE(writer, kInvalidFileHandle);
    char buffer[4];
    // Starts at 7 so that the 0 checked below shows a refused transfer resets the count.
    std::uint32_t done = 7;
    // The calls run in order while the array is being filled, so the last error checked after the
    // loop belongs to the flush.
    struct Case {
        const char* what;
        bool ok;
    } cases[] = {
        {"write on reader", WriteFile(reader, "x", 1, &done)},
        {"read on writer", ReadFile(writer, buffer, 1, &done)},
        {"set end on reader", SetEndOfFile(reader)},
        {"set size on reader", SetFileSizeByHandle(reader, 1)},
        {"flush reader", FlushFileBuffers(reader)},
    };
    for (const auto& c : cases) EXPECT_FALSE(c.ok) << c.what;
    EXPECT_EQ(GetLastError(), kErrorAccessDenied);
    EXPECT_EQ(done, 0u);

    Close(reader);
    SetLastError(0);
    // Nothing is opened between the close and this call, so the old handle value can't have been
    // given to another file.
    EXPECT_FALSE(CloseHandle(reader));
    EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
    EXPECT_FALSE(ReadFile(reader, buffer, 1, &done));
    EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
    EXPECT_FALSE(CloseHandle(kInvalidFileHandle));
}

TEST_F(FileTest, ReadOnlyAttribute) {
    // The attribute is applied at creation but binds later opens; this handle keeps the write
    // access it asked for.
    FileHandle h = Open("ro", kGenericWrite, 0, kCreateAlways, kFileAttributeReadonly);
    ASSERT_NE(h, kInvalidFileHandle);
    // The byte count output may be null as well.
    ASSERT_TRUE(WriteFile(h, "keep", 4, nullptr)); // the creating handle may still write
    Close(h);
#if !defined(_WIN32)
    struct stat st;
    ASSERT_EQ(::stat(Posix("ro").c_str(), &st), 0);
    // Read-only shows up on disk as a mode without write bits for anyone.
    EXPECT_EQ(st.st_mode & 0777, 0444u);
#endif
#if defined(_WIN32)
    EXPECT_NE(GetFileAttributesW(Back("ro").c_str()) & kFileAttributeReadonly, 0u); // and the archive bit
#else
    EXPECT_EQ(GetFileAttributesW(Back("ro").c_str()), kFileAttributeReadonly);
#endif

    // kCreateAlways is the critical one here: it must be refused before it empties the file. The
    // final read of "keep" confirms that.
    for (std::uint32_t disposition : {kOpenExisting, kCreateAlways, kOpenAlways}) {
        SetLastError(0);
        EXPECT_EQ(Open("ro", kGenericWrite, 0, disposition), kInvalidFileHandle) << disposition;
        EXPECT_EQ(GetLastError(), kErrorAccessDenied) << disposition;
    }
    EXPECT_FALSE(DeleteFileW(Back("ro").c_str()));
    EXPECT_EQ(GetLastError(), kErrorAccessDenied);
    // Reading stays allowed, since the attribute restricts just writing and deleting.
    h = Open("ro", kGenericRead, kFileShareRead);
    EXPECT_NE(h, kInvalidFileHandle);
    EXPECT_EQ(Read("ro"), "keep");
}

TEST_F(FileTest, AttributesOfFoldersAndLinks) {
#if defined(_WIN32)
    GTEST_SKIP()
        << "POSIX backend: symbolic links and attributes as the layer emulates them (Windows: tests/windows)";
#endif
    Write("file", "x");
    fs::create_directory(Posix("dir"));
    fs::create_symlink(Posix("file"), Posix("file-link"));
    fs::create_directory_symlink(Posix("dir"), Posix("dir-link"));
    fs::create_symlink(Posix("gone"), Posix("dangling"));
    // The attributes describe the link and not its target, which is why the dangling link still
    // gets an answer. A link to a folder carries the directory bit in addition.
    struct Case {
        std::string name;
        std::uint32_t attributes;
    } cases[] = {
        {"file", kFileAttributeNormal},
        {"dir", kFileAttributeDirectory},
        {"file-link", kFileAttributeReparsePoint},
        {"dir-link", kFileAttributeReparsePoint | kFileAttributeDirectory},
        {"dangling", kFileAttributeReparsePoint},
    };
    for (const auto& c : cases) EXPECT_EQ(GetFileAttributesW(Back(c.name).c_str()), c.attributes) << c.name;

    // Opening a folder is refused for reading as well as writing, with access denied and not with
    // a missing-file error.
    for (std::uint32_t access : {kGenericRead, kGenericWrite}) {
        SetLastError(0);
        EXPECT_EQ(Open("dir", access, kFileShareRead), kInvalidFileHandle);
        EXPECT_EQ(GetLastError(), kErrorAccessDenied);
    }
}

TEST_F(FileTest, Folders) {
    EXPECT_TRUE(CreateDirectoryW(Back("a").c_str()));
    EXPECT_FALSE(CreateDirectoryW(Back("a").c_str()));
    EXPECT_EQ(GetLastError(), kErrorAlreadyExists);
    // Creates just the last level: x doesn't exist, so x/y is a missing path.
    EXPECT_FALSE(CreateDirectoryW(Back("x/y").c_str()));
    EXPECT_EQ(GetLastError(), kErrorPathNotFound);
    Write("a/file", "");
    EXPECT_FALSE(RemoveDirectoryW(Back("a").c_str()));
    EXPECT_EQ(GetLastError(), kErrorDirNotEmpty);
    // A regular file gets its own error, distinct from a missing name and from a folder that isn't
    // empty.
    EXPECT_FALSE(RemoveDirectoryW(Back("a/file").c_str()));
    EXPECT_EQ(GetLastError(), kErrorDirectory);
    EXPECT_FALSE(RemoveDirectoryW(Back("missing").c_str()));
    EXPECT_EQ(GetLastError(), kErrorFileNotFound);
    // Removing the one entry is what lets the same call succeed below.
    fs::remove(Posix("a/file"));
    EXPECT_TRUE(RemoveDirectoryW(Back("a").c_str()));
    EXPECT_FALSE(fs::exists(Posix("a")));
}

TEST_F(FileTest, Move) {
    Write("a", "A");
    Write("b", "B");
    fs::create_directory(Posix("dir"));
    // Without the replace flag an existing target stops the move, and both files keep their
    // content.
    EXPECT_FALSE(MoveFileExW(Back("a").c_str(), Back("b").c_str(), 0));
    EXPECT_EQ(GetLastError(), kErrorAlreadyExists);
    EXPECT_EQ(Read("a") + Read("b"), "AB");

    // The replace flag covers files; a folder as target is still refused.
    EXPECT_FALSE(MoveFileExW(Back("a").c_str(), Back("dir").c_str(), kMoveFileReplaceExisting));
    EXPECT_EQ(GetLastError(), kErrorAccessDenied);

    // This handle doesn't share deletion. The error then depends on the role of the open file: a
    // sharing violation when it is the source, access denied when it is the target.
    FileHandle h = Open("a", kGenericRead, kFileShareRead);
    ASSERT_NE(h, kInvalidFileHandle);
    EXPECT_FALSE(MoveFileExW(Back("a").c_str(), Back("c").c_str(), 0));
    EXPECT_EQ(GetLastError(), kErrorSharingViolation);
    EXPECT_FALSE(MoveFileExW(Back("b").c_str(), Back("a").c_str(), kMoveFileReplaceExisting)); // target open
    EXPECT_EQ(GetLastError(), kErrorAccessDenied);
    Close(h);

    // With the handle closed the replacement goes through: b now holds the "A" of the former a,
    // and a is gone.
    EXPECT_TRUE(
        MoveFileExW(Back("a").c_str(), Back("b").c_str(), kMoveFileReplaceExisting | kMoveFileWriteThrough));
    EXPECT_FALSE(fs::exists(Posix("a")));
    EXPECT_EQ(Read("b"), "A");
    // A move may change the folder too, as long as the target folder exists.
    EXPECT_TRUE(MoveFileExW(Back("b").c_str(), Back("dir/c").c_str(), 0));
    EXPECT_EQ(Read("dir/c"), "A");
    EXPECT_FALSE(MoveFileExW(Back("missing").c_str(), Back("d").c_str(), 0));
    EXPECT_EQ(GetLastError(), kErrorFileNotFound);
}

TEST_F(FileTest, NonAsciiNames) {
    // Mixes two-byte and three-byte UTF-8 sequences, so the name passes through UTF-16 and back
    // without an ASCII shortcut.
    const std::string name = "\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xE2\x82\xAC.txt";
    FileHandle h = Open(name, kGenericWrite, 0, kCreateNew);
    ASSERT_NE(h, kInvalidFileHandle);
    Close(h);
    // Looked up through the standard library, which shows that the name on disk is the intended
    // one and not merely one that the layer can find again.
    EXPECT_TRUE(fs::exists(Posix(name)));
}

} // namespace
} // namespace zel::system
