// The demo's installation steps on their own: the package format, the folder switch and its undo
// from every state a crash can leave, and the settings migration.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <nlohmann/json.hpp>

#include "host/demo/demo_product.h"
#include "host/demo/installation.h"
#include "host/demo/package.h"
#include "portable.h"

namespace vq::demo_test {
namespace {

namespace fs = std::filesystem;

// A folder of its own under the temporary directory, removed with everything in it.
class TempFolder {
public:
    // MakeTempFolder picks the folder. An empty path is allowed for here, and the destructor then
    // removes nothing.
    TempFolder() : m_path(vq_test::MakeTempFolder("vq-demo-")) {}
    ~TempFolder() {
        std::error_code ignored;
        // The overload with an error code is used because a destructor must not throw. A folder
        // that cannot be removed is left behind without failing the test.
        if (!m_path.empty()) fs::remove_all(m_path, ignored);
    }
    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

// Binary mode keeps line ends as they are on Windows, so contents compare byte for byte. A file
// that cannot be opened reads as an empty string.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
using host::demo::FolderVersion;
using host::demo::PackageFile;
using host::demo::ProductFolders;

TEST(DemoPackage, RoundTripsAndRejectsUnsafeOrDamagedPackages) {
    // The contents include an empty file and one with a NUL byte in the middle. The length 4 is
    // given explicitly because a string built from the bare literal would end at the NUL, after
    // "a".
    const std::vector<PackageFile> files{{"VERSION", "2.0.0\n"},
                                         {"bin/tool", "#!/bin/sh\n"},
                                         {"empty", ""},
                                         {"data/binary", std::string("a\0b\n", 4)}};
    const std::string package = host::demo::BuildPackage(files);
    std::vector<PackageFile> parsed;
    std::string error;
    ASSERT_TRUE(host::demo::ParsePackage(package, &parsed, &error)) << error;
    ASSERT_EQ(parsed.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(parsed[i].path, files[i].path);
        EXPECT_EQ(parsed[i].content, files[i].content);
    }

    // BuildPackage writes these paths as given, so the refusal has to come from ParsePackage. The
    // list has an absolute path, two that climb out of the folder ("a/../../x" goes down one level
    // and up two), a doubled slash, a dot component, a backslash and an empty path.
    const std::string unsafe[] = {"/etc/x", "../x", "a/../../x", "a//b", "./a", "a\\b", ""};
    for (const std::string& path : unsafe) {
        EXPECT_FALSE(host::demo::ParsePackage(host::demo::BuildPackage({{path, "x"}}), &parsed, &error))
            << path;
        EXPECT_NE(error.find("unsafe path"), std::string::npos) << path << ": " << error;
    }
    // In order: a cut end, bytes after the end mark, a size beyond the data (99 announced, only
    // the 4 bytes "x\nE\n" follow), a size that is no number, a path whose line break splits its
    // own header line, and text without the header.
    const std::string damaged[] = {package.substr(0, package.size() - 2),
                                   package + "more",
                                   "ZELPKG 1\nF 99 a\nx\nE\n",
                                   "ZELPKG 1\nF x a\n\nE\n",
                                   host::demo::BuildPackage({{"a\nb", "x"}}),
                                   "not a package"};
    for (const std::string& data : damaged)
        EXPECT_FALSE(host::demo::ParsePackage(data, &parsed, &error)) << data;
}

// The same package read from its file a piece at a time: the same files, the same refusals.
TEST(DemoPackage, AFileIsScannedAndCopiedWithTheSameChecks) {
    TempFolder dir;
    const fs::path file = dir.Path() / "package";
    const auto write = [&](const std::string& data) {
        // The stream is a temporary, closed at the end of the statement, so the data is on disk
        // before the next scan. Truncating matters because the same file is written again with
        // shorter packages.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
    };
    // Larger than a copy's piece, so that one file takes several.
    std::string large(3 * 1024 * 1024 + 17, '\0');
    // i * 7 alone repeats every 256 bytes, which would make all blocks of 4096 bytes equal. Adding
    // i / 4096 shifts each block: byte 0 is 0, byte 4096 is 1. A neighbouring block written in the
    // wrong place therefore changes the content.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 4096);
    const std::vector<PackageFile> files{
        {"VERSION", "2.0.0\n"}, {"empty", ""}, {"data/large", large}, {"bin/tool", "#!/bin/sh\n"}};
    write(host::demo::BuildPackage(files));
    std::vector<host::demo::PackageEntry> entries;
    std::string error;
    ASSERT_TRUE(host::demo::ScanPackageFile(file, &entries, &error)) << error;
    ASSERT_EQ(entries.size(), files.size());
    std::vector<std::size_t> progress;
    ASSERT_TRUE(
        host::demo::WritePackageFiles(file, entries, dir.Path() / "out", &error,
                                      [&](std::size_t done, std::size_t) { progress.push_back(done); }))
        << error;
    // Compared inside EXPECT_TRUE, not with EXPECT_EQ, so that a mismatch prints the path and not
    // megabytes of content.
    for (const PackageFile& expected : files)
        EXPECT_TRUE(ReadText(dir.Path() / "out" / expected.path) == expected.content) << expected.path;
    // Progress counts finished files, not pieces: the large file adds one step like the others,
    // and the last value equals the number of files.
    EXPECT_EQ(progress, (std::vector<std::size_t>{1, 2, 3, 4}));
    std::string hash;
    ASSERT_TRUE(host::demo::Sha256OfFile(dir.Path() / "out" / "data/large", &hash, &error)) << error;
    EXPECT_EQ(hash, host::demo::Sha256Hex(large));

    const std::string package = host::demo::BuildPackage(files);
    // Besides damage of the kinds ParsePackage refuses, this has an unsafe path, content not
    // followed by its line break (size 1, but "xy"), an end mark without its line break, a 100 KiB
    // line that never ends, and an empty file.
    const std::string refused[] = {package.substr(0, package.size() - 2),
                                   package + "more",
                                   "ZELPKG 1\nF 99 a\nx\nE\n",
                                   "ZELPKG 1\nF x a\n\nE\n",
                                   "ZELPKG 1\nF 1 ../x\nx\nE\n",
                                   "ZELPKG 1\nF 1 a\nxyE\n",
                                   "ZELPKG 1\nE",
                                   "ZELPKG 1\n" + std::string(100 * 1024, 'F'),
                                   "not a package",
                                   ""};
    for (const std::string& data : refused) {
        write(data);
        // Only the first 40 bytes are printed, as one of the packages is over 100 KiB long.
        EXPECT_FALSE(host::demo::ScanPackageFile(file, &entries, &error)) << data.substr(0, 40);
    }
}

// The well-known digest of "abc" ties the hash to the standard. The comparison of Sha256OfFile
// with Sha256Hex above shows only that the two agree with each other.
TEST(DemoPackage, Sha256OfKnownText) {
    EXPECT_EQ(host::demo::Sha256Hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Folder states by the VERSION they hold ("" for no folder).
struct Layout {
    // The order matters, since the cases below fill it by position: {"1", "2", ""} is product 1,
    // staging 2 and no backup.
    std::string product, staging, backup;
};

// Each test builds a starting state with Make, runs one installation step on m_folders and checks
// the result with Expect. Both describe the folders by a Layout, so a case is just a pair of them.
class ProductSwitch : public ::testing::Test {
protected:
    ProductSwitch() : m_folders{m_dir.Path() / "product"} {}

    void MakeVersionFolder(const fs::path& folder, const std::string& version) const {
        // An empty version creates nothing and also removes nothing. A second Make therefore adds
        // to the folders already there, which the test with the open file uses to put a backup
        // beside an existing product.
        if (version.empty()) return;
        std::string error;
        // Each version has exactly two files, VERSION and one named after the version.
        // ExpectFolder relies on both the count and the name.
        ASSERT_TRUE(host::demo::WriteFiles({{"VERSION", version + "\n"}, {"file-of-" + version, version}},
                                           folder, &error))
            << error;
    }
    void Make(const Layout& layout) const {
        MakeVersionFolder(m_folders.product, layout.product);
        MakeVersionFolder(m_folders.Staging(), layout.staging);
        MakeVersionFolder(m_folders.Backup(), layout.backup);
    }
    // The whole folder holds exactly the files of one version (no mix).
    void ExpectFolder(const fs::path& folder, const std::string& version) const {
        // No version means that the folder itself must be absent; an empty folder left behind
        // fails too.
        if (version.empty()) {
            EXPECT_FALSE(fs::exists(folder)) << folder;
            return;
        }
        EXPECT_EQ(FolderVersion(folder), version) << folder;
        // VERSION alone would not show a mix. If version 2 were written over version 1, VERSION
        // would say 2, but file-of-1 would remain and the count would be 3.
        std::size_t files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            files += entry.is_regular_file() ? 1 : 0;
        EXPECT_EQ(files, 2u) << folder;
        EXPECT_TRUE(fs::exists(folder / ("file-of-" + version))) << folder;
    }
    void Expect(const Layout& layout) const {
        ExpectFolder(m_folders.product, layout.product);
        ExpectFolder(m_folders.Staging(), layout.staging);
        ExpectFolder(m_folders.Backup(), layout.backup);
        // Layout has no entry for the trash folder because no step may leave one, whatever state
        // it started from.
        EXPECT_FALSE(fs::exists(m_folders.Trash()));
    }
    // Has the same file names as MakeVersionFolder gives version 2, so ExpectFolder can check an
    // installed folder and a prepared one alike.
    static std::vector<PackageFile> NewFiles() { return {{"VERSION", "2\n"}, {"file-of-2", "2"}}; }

    // Must be declared before m_folders, whose initialiser uses its path: members are initialised
    // in the order of their declaration.
    TempFolder m_dir;
    ProductFolders m_folders;
};

struct InstallCase {
    const char* name;
    Layout before;
    Layout after;

    // Found by GoogleTest through the argument's type. Without it a failure would print the
    // parameter as raw bytes.
    friend void PrintTo(const InstallCase& value, std::ostream* out) { *out << value.name; }
};

class InstallFrom : public ProductSwitch, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(InstallFrom, EndsWithTheNewVersionAndThePreviousOneAsBackup) {
    Make(GetParam().before);
    std::string error;
    // The call is the same for every starting state; InstallProduct has to find out from the
    // folders alone how far an earlier run got.
    ASSERT_TRUE(host::demo::InstallProduct(m_folders, NewFiles(), "2", &error)) << error;
    Expect(GetParam().after);
}

// In {"2", "1", ""} the exchange is done and staging holds the old version, so only its rename to
// backup remains. In {"", "2", "1"} the old product is already the backup and staging has yet to
// take its place. AlreadyDone must not replace backup 1 with the current 2. The names become test
// names, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    States, InstallFrom,
    ::testing::Values(InstallCase{"FreshInstall", {"", "", ""}, {"2", "", ""}},
                      InstallCase{"Upgrade", {"1", "", ""}, {"2", "", "1"}},
                      InstallCase{"CutOffWhileWritingTheNewVersion", {"1", "2", ""}, {"2", "", "1"}},
                      InstallCase{"StaleBackupOfAnEarlierUpgrade", {"1", "", "0"}, {"2", "", "1"}},
                      InstallCase{
                          "CutOffBetweenTheExchangeAndTheBackupRename", {"2", "1", ""}, {"2", "", "1"}},
                      InstallCase{"CutOffBetweenTwoRenames", {"", "2", "1"}, {"2", "", "1"}},
                      InstallCase{"AlreadyDone", {"2", "", "1"}, {"2", "", "1"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RollbackCase {
    const char* name;
    Layout before;
    // The version to return to. Empty means that there was no product before, so undoing leaves no
    // folder at all.
    std::string previous;
    Layout after;

    friend void PrintTo(const RollbackCase& value, std::ostream* out) { *out << value.name; }
};

class RollbackFrom : public ProductSwitch, public ::testing::WithParamInterface<RollbackCase> {};

TEST_P(RollbackFrom, EndsWithThePreviousVersionOnly) {
    Make(GetParam().before);
    std::string error;
    ASSERT_TRUE(host::demo::RollbackProduct(m_folders, "2", GetParam().previous, &error)) << error;
    Expect(GetParam().after);
    // Undoing twice is the same as once.
    ASSERT_TRUE(host::demo::RollbackProduct(m_folders, "2", GetParam().previous, &error)) << error;
    Expect(GetParam().after);
}

// A folder's role does not tell what to keep: the backup holds the wanted version 1 in Switched,
// but the unwanted version 2 in CutOffWhileRemovingTheNewVersion. NeverSwitched has only the
// staged version to drop.
INSTANTIATE_TEST_SUITE_P(
    States, RollbackFrom,
    ::testing::Values(RollbackCase{"NeverSwitched", {"1", "2", ""}, "1", {"1", "", ""}},
                      RollbackCase{"Switched", {"2", "", "1"}, "1", {"1", "", ""}},
                      RollbackCase{
                          "CutOffBetweenTheExchangeAndTheBackupRename", {"2", "1", ""}, "1", {"1", "", ""}},
                      RollbackCase{"CutOffBetweenTwoRenames", {"", "2", "1"}, "1", {"1", "", ""}},
                      RollbackCase{"CutOffWhileRemovingTheNewVersion", {"1", "", "2"}, "1", {"1", "", ""}},
                      RollbackCase{"FreshInstall", {"2", "", ""}, "", {"", "", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProductSwitch, RollbackRefusesWhenThePreviousVersionIsGone) {
    // The same folders as in the FreshInstall rollback, but with "1" named as the previous
    // version. There, removing 2 is the undo; here it would leave no product at all, so the call
    // must fail and keep 2.
    Make({"2", "", ""});
    std::string error;
    EXPECT_FALSE(host::demo::RollbackProduct(m_folders, "2", "1", &error));
    EXPECT_NE(error.find("is gone"), std::string::npos) << error;
    ExpectFolder(m_folders.product, "2");
}

#if defined(_WIN32)
// Windows does not rename a folder while one of its files is open (a running product); Wine
// does, so the installation asks each file. The attempt fails whole and a later one, once the
// file is closed, switches.
TEST_F(ProductSwitch, AProductFileHeldOpenFailsTheSwitchUntilItIsClosed) {
    Make({"1", "", ""});
    const fs::path held = m_folders.product / "file-of-1";
    // The way a running program holds its files: shared for reading, not for deletion.
    const HANDLE file = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    std::string error;
    EXPECT_FALSE(host::demo::InstallProduct(m_folders, NewFiles(), "2", &error));
    // The message has to name the file as well, so that a user can tell what to close.
    EXPECT_NE(error.find("is in use"), std::string::npos) << error;
    EXPECT_NE(error.find("file-of-1"), std::string::npos) << error;
    // Not switched, not half switched: the product is 1 and whole, the new version waits aside.
    ExpectFolder(m_folders.product, "1");
    // A missing backup shows that the old product was not moved away before the open file was
    // noticed.
    ExpectFolder(m_folders.Backup(), "");
    // So is a rollback's switch back: the product it would move away is the one in use.
    Make({"", "", "0"});
    // The versions are shifted by one here: product 1 counts as the new version and the backup 0
    // just made as the previous one.
    EXPECT_FALSE(host::demo::RollbackProduct(m_folders, "1", "0", &error));
    ExpectFolder(m_folders.product, "1");
    // Takes the extra backup away again, so that the retry starts with product 1 and no backup.
    fs::remove_all(m_folders.Backup());

    CloseHandle(file);
    ASSERT_TRUE(host::demo::InstallProduct(m_folders, NewFiles(), "2", &error)) << error;
    Expect({"2", "", "1"});
}
#endif

// Putting 1.0.0 back, cut off after each of its steps in turn: every state it leaves is either
// the upgraded product with its settings or one the next reset completes, never a product
// without its settings.
TEST(DemoReset, CutOffAnywhereItIsCompletedByTheNextRun) {
    // Not derived from std::exception, so a handler for that type on the way would not swallow it.
    struct CutOff {};
    // Needs no knowledge of the number of steps. With three steps, passes 0, 1 and 2 are cut off;
    // in pass 3 the callback never throws, cut stays false and the loop ends after its checks.
    for (int cutAt = 0;; ++cutAt) {
        SCOPED_TRACE("cut off after step " + std::to_string(cutAt));
        TempFolder dir;
        const fs::path product = dir.Path() / "product", data = dir.Path() / "data";
        std::string error;
        // An upgraded demo product: 2.0.0 with the new settings file only.
        ASSERT_TRUE(host::demo::WriteFiles({{"VERSION", "2.0.0\n"}}, product, &error)) << error;
        ASSERT_TRUE(host::demo::WriteFiles({{"settings.json", "{\"format\": 2}\n"}}, data, &error)) << error;

        int steps = 0;
        bool cut = false;
        try {
            host::demo::InstallDemoProduct(product, data, &error, [&] {
                if (steps++ == cutAt) throw CutOff{};
            });
        } catch (const CutOff&) {
            cut = true;
        }
        if (cut) {
            // Both halves are needed: version 2.0.0 without settings.json would be a product
            // without its settings.
            const bool upgraded = FolderVersion(product) == "2.0.0" && fs::exists(data / "settings.json");
            EXPECT_TRUE(upgraded || host::demo::DemoProductNeedsReset(product, data));
            // The next run sees that 1.0.0 is not complete and puts it back again.
            ASSERT_TRUE(host::demo::DemoProductNeedsReset(product, data));
            // Run without a callback, so nothing cuts it off and it has to finish from whatever
            // the first call left.
            ASSERT_TRUE(host::demo::InstallDemoProduct(product, data, &error)) << error;
        }
        EXPECT_FALSE(host::demo::DemoProductNeedsReset(product, data));
        EXPECT_EQ(FolderVersion(product), "1.0.0");
        EXPECT_EQ(ReadText(data / "settings.conf"), host::demo::DemoSettingsV1());
        EXPECT_FALSE(fs::exists(data / "settings.json"));
        // Nothing but the two folders may remain beside each other, so a leftover staging, backup
        // or trash folder fails here. The names are sorted because a directory is listed in no
        // particular order.
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(dir.Path()))
            left.push_back(entry.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"data", "product"}));
        if (!cut) break;
    }
}

TEST(DemoSettings, MigrationRenamesAddsAndKeepsTheRest) {
    host::demo::SettingsMigration migration;
    std::string error;
    ASSERT_TRUE(host::demo::ParseSettingsMigration(host::demo::DemoMigrationFile(), &migration, &error))
        << error;
    // "server=s=1" must be split at its first equals sign, giving the value "s=1". The comment and
    // the line without an equals sign must not reach the result.
    const auto old =
        host::demo::ParseSettingsV1("format=1\n# comment\nserver=s=1\ntheme=dark\nchannel=beta\nbroken\n");
    // Parsed before comparing, so the order of keys and the spacing do not matter. The format must
    // come out as the number 2, not as text.
    const auto json = nlohmann::json::parse(host::demo::MigrateSettings(old, migration));
    EXPECT_EQ(json, nlohmann::json::parse(
                        R"({"format": 2, "endpoint": "s=1", "theme": "dark", "channel": "beta"})"));
    // Valid JSON is not enough: a migration with only "to" is refused.
    EXPECT_FALSE(host::demo::ParseSettingsMigration(R"({"to": 2})", &migration, &error));
}

} // namespace
} // namespace vq::demo_test
