/*
 * Tests file streams and path helpers on real files in a temporary directory, and with system
 * calls replaced by failing ones. The factory functions hand back an IIO stream through an out
 * pointer, and dropping its last reference closes the file, which the tests do before reading the
 * content by other means. FileIOTest creates and removes the directory and wraps the position and
 * size queries. ScopedApiOverride gives access to the table of system calls, where a test can
 * force an error or push SetSize onto its fallback.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "zel/rtl/comptr.h"
#include "zel/rtl/file_io.h"
#include "zel/rtl/filesystem.h"
#include "zel/rtl/result.h"
#include "zel/system/error.h"
#include "zel/system/seam.h"

namespace {

namespace fs = std::filesystem;
using zel::ComPtr;
using zel::IIO;

class FileIOTest : public testing::Test {
protected:
    void SetUp() override {
        // The random suffix keeps test processes running at the same time out of each other's
        // directories.
        std::random_device random;
        m_dir = fs::temp_directory_path() / ("vq_file_io_" + std::to_string(random()));
        fs::create_directories(m_dir);
    }
    void TearDown() override {
        // With an error code the removal does not throw, so leftover files cannot fail a test.
        // Streams are locals of the test bodies and are already closed by now.
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    // Returns a temporary, so c_str() on it is valid only within the call it is passed to.
    std::u16string Path(const char* name) const { return (m_dir / name).u16string(); }
    void WriteText(const char* name, const std::string& text) const {
        // The stream is a temporary too, so the file is written and closed when the statement
        // ends.
        std::ofstream(m_dir / name, std::ios::binary) << text;
    }
    std::string ReadText(const char* name) const {
        std::ifstream in(m_dir / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static std::uint64_t Position(IIO* io) {
        // A recognisable start value, so an out parameter that was never written does not pass for
        // a real result.
        std::uint64_t p = 0xdead;
        EXPECT_EQ(io->GetPosition(&p), zel::sOk);
        return p;
    }
    static std::uint64_t Size(IIO* io) {
        std::uint64_t s = 0xdead;
        EXPECT_EQ(io->GetSize(&s), zel::sOk);
        return s;
    }

    fs::path m_dir;
};

TEST_F(FileIOTest, FileSystemHelpers) {
    WriteText("file", "x");
    fs::create_directory(m_dir / "dir");
    std::error_code noLinks; // Wine has no symbolic links
    fs::create_directory_symlink(m_dir / "dir", m_dir / "link", noLinks);
    const struct {
        const char* name;
        zel::result_t exists;
        bool directory;
    } cases[] = {
        {"file", zel::sOk, false},
        {"dir", zel::sOk, true},
        {"link", zel::sOk, false}, // a link to a directory is not used as one
        {"missing", zel::eFileNotFound, false},
        {"missing/file", zel::ePathNotFound, false},
    };
    for (const auto& c : cases) {
        // Skips the row when the link could not be created, since the path would then simply be
        // missing.
        if (noLinks && std::string(c.name) == "link") continue;
        EXPECT_EQ(zel::filesystem::IsExists(Path(c.name).c_str()), c.exists) << c.name;
        EXPECT_EQ(zel::filesystem::IsDirectory(Path(c.name).c_str()), c.directory) << c.name;
    }

    EXPECT_EQ(zel::filesystem::RemoveFile(Path("file").c_str()), zel::sOk);
    EXPECT_FALSE(fs::exists(m_dir / "file"));
    EXPECT_EQ(zel::filesystem::RemoveFile(Path("file").c_str()), zel::eFileNotFound);
}

TEST_F(FileIOTest, WriteThenReadBack) {
    ComPtr<IIO> out;
    ASSERT_EQ(zel::file_io::CreateForWrite(Path("data").c_str(), out.Ref()), zel::sOk);
    std::uint32_t n = 0;
    ASSERT_EQ(out->Write("hello world", 11, &n), zel::sOk);
    EXPECT_EQ(n, 11u);
    EXPECT_EQ(Position(out.Get()), 11u);
    EXPECT_EQ(Size(out.Get()), 11u);
    EXPECT_EQ(out->Flush(), zel::sOk);
    out = nullptr; // the last release closes the file
    EXPECT_EQ(ReadText("data"), "hello world");

    ComPtr<IIO> in;
    ASSERT_EQ(zel::file_io::OpenForRead(Path("data").c_str(), in.Ref()), zel::sOk);
    char buffer[16] = {};
    std::uint64_t moved = 0;
    // Origin 2 counts from the end: 11 - 5 = 6, the start of "world".
    ASSERT_EQ(in->Seek(2, -5, &moved), zel::sOk);
    EXPECT_EQ(moved, 6u);
    ASSERT_EQ(in->Read(buffer, sizeof(buffer), &n), zel::sOk);
    EXPECT_EQ(std::string(buffer, n), "world");
    // Reading at the end is a success with zero bytes, not an error.
    EXPECT_EQ(in->Read(buffer, sizeof(buffer), &n), zel::sOk); // end of file
    EXPECT_EQ(n, 0u);
    // Origin 1 counts from the current position, which is 11 after the read, so -11 leads back to
    // 0.
    ASSERT_EQ(in->Seek(1, -11, &moved), zel::sOk);
    EXPECT_EQ(moved, 0u);
    ASSERT_EQ(in->Seek(9, 3, nullptr), zel::sOk); // unknown origin counts as the start
    EXPECT_EQ(Position(in.Get()), 3u);

    // Read-only stream.
    EXPECT_EQ(in->Write("x", 1, &n), zel::eAccessDenied);
    EXPECT_EQ(n, 0u);
}

TEST_F(FileIOTest, CreateDispositions) {
    WriteText("old", "previous content");
    ComPtr<IIO> io;
    // The refusal must leave the existing content untouched, whereas CreateForWrite below empties
    // the same file.
    EXPECT_EQ(zel::file_io::CreateNewForWrite(Path("old").c_str(), io.Ref()), zel::eAlreadyExists);
    EXPECT_FALSE(io);
    EXPECT_EQ(ReadText("old"), "previous content");

    ASSERT_EQ(zel::file_io::CreateForWrite(Path("old").c_str(), io.Ref()), zel::sOk);
    EXPECT_EQ(Size(io.Get()), 0u); // replaced
    io = nullptr;

    ASSERT_EQ(zel::file_io::CreateNewForWrite(Path("new").c_str(), io.Ref()), zel::sOk);
    EXPECT_TRUE(fs::exists(m_dir / "new"));
}

TEST_F(FileIOTest, FailuresGiveMappedCodesAndNoStream) {
    ComPtr<IIO> io;
    EXPECT_EQ(zel::file_io::OpenForRead(Path("missing").c_str(), io.Ref()), zel::eFileNotFound);
    EXPECT_FALSE(io);
    EXPECT_EQ(zel::file_io::CreateForWrite(Path("missing/file").c_str(), io.Ref()), zel::ePathNotFound);
    EXPECT_FALSE(io);

    // Null out pointers touch no file.
    EXPECT_EQ(zel::file_io::CreateForWrite(Path("never").c_str(), nullptr), zel::eInvalidArgument);
    EXPECT_EQ(zel::file_io::CreateNewForWrite(Path("never").c_str(), nullptr), zel::eInvalidArgument);
    EXPECT_EQ(zel::file_io::OpenForRead(Path("never").c_str(), nullptr), zel::eInvalidArgument);
    EXPECT_FALSE(fs::exists(m_dir / "never"));

    // A writer shares nothing; the handle goes with the last reference.
    ComPtr<IIO> writer;
    ASSERT_EQ(zel::file_io::CreateForWrite(Path("busy").c_str(), writer.Ref()), zel::sOk);
    EXPECT_EQ(zel::file_io::OpenForRead(Path("busy").c_str(), io.Ref()), zel::eSharingViolation);
    writer = nullptr;
    EXPECT_EQ(zel::file_io::OpenForRead(Path("busy").c_str(), io.Ref()), zel::sOk);
    // The raw open below asks for write access and would collide with a reader that still holds
    // the file.
    io = nullptr;

    // A handle handed over without a place for the stream is closed, not leaked.
    const auto handle = zel::system::CreateFileW(Path("busy").c_str(), zel::system::kGenericWrite, 0,
                                                 zel::system::kOpenExisting, 0);
    ASSERT_NE(handle, zel::system::kInvalidFileHandle);
    EXPECT_EQ(zel::file_io::WrapHandle(handle, nullptr), zel::eInvalidArgument);
    // Succeeds only because WrapHandle closed the handle. Left open, it would cause the same
    // sharing violation as the writer above.
    EXPECT_EQ(zel::file_io::OpenForRead(Path("busy").c_str(), io.Ref()), zel::sOk);
}

TEST_F(FileIOTest, StreamAnswersObjectAndIo) {
    ComPtr<IIO> io;
    ASSERT_EQ(zel::file_io::CreateForWrite(Path("q").c_str(), io.Ref()), zel::sOk);
    void* p = nullptr;
    // Id 0 asks for the base IObject. Each successful query adds a reference, which is released
    // right after the check.
    ASSERT_EQ(io->QueryInterface(0, &p), zel::sOk);
    EXPECT_EQ(p, static_cast<zel::IObject*>(io.Get()));
    static_cast<zel::IObject*>(p)->Release();
    ASSERT_EQ(io->QueryInterface(zel::IIO::IID, &p), zel::sOk);
    EXPECT_EQ(p, io.Get());
    static_cast<zel::IObject*>(p)->Release();
    EXPECT_EQ(io->QueryInterface(0x093b54f2, &p), zel::eNoInterface);
}

class FileSetSizeTest : public FileIOTest, public testing::WithParamInterface<bool> {};

// Both ways of setting the size: the end-of-file call, and the fallback when it is not offered.
TEST_P(FileSetSizeTest, KeepsThePositionEvenPastTheNewEnd) {
    zel::system::ScopedApiOverride api;
    if (GetParam()) {
        // This particular error makes SetSize switch to the fallback. Other errors are returned
        // directly, as the access-denied case in the last test shows.
        api.Table().setFileSizeByHandle = [](zel::system::FileHandle, std::uint64_t) {
            zel::system::SetLastError(zel::system::kErrorCallNotImplemented);
            return false;
        };
    }
    ComPtr<IIO> io;
    ASSERT_EQ(zel::file_io::CreateForWrite(Path("sized").c_str(), io.Ref()), zel::sOk);
    std::uint32_t n = 0;
    ASSERT_EQ(io->Write("0123456789", 10, &n), zel::sOk);
    // Position 8 lies beyond the new size of 4. The fallback has to move the file pointer to set
    // the end, so it must put it back to 8 afterwards.
    ASSERT_EQ(io->Seek(0, 8, nullptr), zel::sOk);

    ASSERT_EQ(io->SetSize(4), zel::sOk);
    EXPECT_EQ(Size(io.Get()), 4u);
    EXPECT_EQ(Position(io.Get()), 8u);

    ASSERT_EQ(io->SetSize(20), zel::sOk);
    EXPECT_EQ(Size(io.Get()), 20u);
    EXPECT_EQ(Position(io.Get()), 8u);
    io = nullptr;
    // Cutting to 4 keeps "0123", and growing to 20 adds 20 - 4 = 16 zero bytes. The old digits
    // must not reappear.
    EXPECT_EQ(ReadText("sized"), std::string("0123") + std::string(16, '\0'));
}

INSTANTIATE_TEST_SUITE_P(EndOfFileCall, FileSetSizeTest, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Fallback" : "Offered"; });

TEST_F(FileIOTest, FallbackRestoresThePositionWhenCuttingFails) {
    zel::system::ScopedApiOverride api;
    api.Table().setFileSizeByHandle = [](zel::system::FileHandle, std::uint64_t) {
        zel::system::SetLastError(zel::system::kErrorCallNotImplemented);
        return false;
    };
    api.Table().setEndOfFile = [](zel::system::FileHandle) {
        zel::system::SetLastError(zel::system::kErrorDiskFull);
        return false;
    };
    ComPtr<IIO> io;
    ASSERT_EQ(zel::file_io::CreateForWrite(Path("f").c_str(), io.Ref()), zel::sOk);
    std::uint32_t n = 0;
    ASSERT_EQ(io->Write("abcdef", 6, &n), zel::sOk);
    ASSERT_EQ(io->Seek(0, 1, nullptr), zel::sOk);
    // The cut fails after the pointer has moved to 3. The caller must get the disk-full code from
    // the cut, with the position back at 1 and the size still 6.
    EXPECT_EQ(io->SetSize(3), zel::eOutOfSpace);
    EXPECT_EQ(Position(io.Get()), 1u);
    EXPECT_EQ(Size(io.Get()), 6u);
}

// Each operation's failing system call reaches the caller as its mapped code.
TEST_F(FileIOTest, FailingSystemCallsMapToResultCodes) {
    ComPtr<IIO> io;
    // Opened before the calls are replaced, so the stream holds a real handle.
    ASSERT_EQ(zel::file_io::CreateForWrite(Path("seam").c_str(), io.Ref()), zel::sOk);

    zel::system::ScopedApiOverride api;
    auto& t = api.Table();
    t.readFile = [](zel::system::FileHandle, void*, std::uint32_t, std::uint32_t*) {
        zel::system::SetLastError(zel::system::kErrorInvalidHandle);
        return false;
    };
    t.writeFile = [](zel::system::FileHandle, const void*, std::uint32_t, std::uint32_t*) {
        zel::system::SetLastError(zel::system::kErrorDiskFull);
        return false;
    };
    // Serves both Seek and GetPosition, which is why the two report the same code below.
    t.setFilePointerEx = [](zel::system::FileHandle, std::int64_t, std::uint32_t, std::uint64_t*) {
        zel::system::SetLastError(zel::system::kErrorInvalidParameter);
        return false;
    };
    t.getFileSizeEx = [](zel::system::FileHandle, std::uint64_t*) {
        zel::system::SetLastError(zel::system::kErrorAccessDenied);
        return false;
    };
    t.setFileSizeByHandle = [](zel::system::FileHandle, std::uint64_t) {
        zel::system::SetLastError(zel::system::kErrorAccessDenied);
        return false;
    };
    t.flushFileBuffers = [](zel::system::FileHandle) {
        zel::system::SetLastError(zel::system::kErrorGenFailure);
        return false;
    };

    char buffer[4];
    // Starting at 7 shows that a failed Read or Write sets the count to 0, while a failed Seek
    // leaves its out value alone.
    std::uint32_t n = 7;
    std::uint64_t u = 7;
    EXPECT_EQ(io->Read(buffer, 4, &n), zel::eInvalidHandle);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(io->Write("x", 1, &n), zel::eOutOfSpace);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(io->Seek(1, -1, &u), zel::eInvalidArgument);
    EXPECT_EQ(u, 7u);
    EXPECT_EQ(io->GetPosition(&u), zel::eInvalidArgument);
    EXPECT_EQ(io->GetSize(&u), zel::eAccessDenied);
    // Had the fallback been tried, the replaced pointer call would have produced eInvalidArgument
    // instead.
    EXPECT_EQ(io->SetSize(0), zel::eAccessDenied);
    EXPECT_EQ(io->Flush(), zel::eUnspecified);
}

} // namespace
