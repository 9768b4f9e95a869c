/*
 * Switches a product folder between versions in steps that a rerun can complete. Both
 * InstallProduct overloads hand a writer to Install, which fills the staging folder, checks its
 * VERSION and puts it in the product's place, keeping the previous version as the backup;
 * RollbackProduct brings that backup back. Progress is recorded only on disk: the product's
 * VERSION and the presence of staging and backup tell a rerun where to go on. The settings
 * functions stand apart and work on text alone, turning the old key=value format and a migration
 * into JSON.
 */
#include "host/demo/installation.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <stdio.h>
#endif

#include <cerrno>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

namespace vq::host::demo {

namespace {

// Looks at the entry itself and does not follow a link, so a link whose target is gone still
// counts as existing.
bool Exists(const std::filesystem::path& path) {
    std::error_code code;
    return std::filesystem::exists(std::filesystem::symlink_status(path, code));
}

// A path that is not there counts as removed, so callers need no check of their own.
bool Remove(const std::filesystem::path& path, std::string* error) {
    std::error_code code;
    std::filesystem::remove_all(path, code);
    if (code) return *error = "cannot remove " + path.string() + ": " + code.message(), false;
    return true;
}

#if defined(_WIN32)
std::string LastErrorText() {
    // Read before anything else, since a later system call may overwrite it.
    const DWORD code = GetLastError();
    char text[256] = {};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        code, 0, text, sizeof text, nullptr);
    std::string message(text, length);
    // System messages end in a full stop and a line break; without them the code fits behind, as
    // in "Access is denied (5)".
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
        message.pop_back();
    return (message.empty() ? "error" : message) + " (" + std::to_string(code) + ")";
}

// Windows refuses to rename a folder while a file in it is open, so that a running product is
// never switched under its own feet; Wine renames it all the same. Whether any file is open is
// asked of each file: one held open by anybody refuses a handle that shares nothing.
bool FilesFree(const std::filesystem::path& folder, std::string* error) {
    std::error_code code;
    for (std::filesystem::recursive_directory_iterator it(folder, code), end; !code && it != end;
         it.increment(code)) {
        if (!it->is_regular_file(code)) continue;
        // The share mode of 0 is the test: the open fails while another handle to the file exists.
        const HANDLE file = CreateFileW(it->path().c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return *error = "cannot move " + folder.string() + ": " + it->path().string() +
                            " is in use: " + LastErrorText(),
                   false;
        // Closed before the next file, because a handle left open here would itself stand in the
        // way of the rename.
        CloseHandle(file);
    }
    if (code) return *error = "cannot list " + folder.string() + ": " + code.message(), false;
    return true;
}

bool Rename(const std::filesystem::path& from, const std::filesystem::path& to, std::string* error) {
    std::error_code code;
    if (std::filesystem::is_directory(from, code) && !FilesFree(from, error)) return false;
    // Without a replace flag this fails when `to` exists, so callers clear the target name first.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH))
        return *error = "cannot rename " + from.string() + " to " + to.string() + ": " + LastErrorText(),
               false;
    return true;
}
#else
bool Rename(const std::filesystem::path& from, const std::filesystem::path& to, std::string* error) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return *error = "cannot rename " + from.string() + " to " + to.string() + ": " + std::strerror(errno),
               false;
    SyncFolder(to.parent_path());
    return true;
}
#endif

// Removes a folder by first renaming it out of the way, so that a crash in the middle of the
// removal never leaves a half-deleted folder under a name that means something.
bool Discard(const ProductFolders& folders, const std::filesystem::path& path, std::string* error) {
    if (!Exists(path)) return true;
    // The trash folder itself is only removed: clearing it first, as for other paths, would leave
    // nothing to rename.
    if (path != folders.Trash()) {
        if (!Remove(folders.Trash(), error) || !Rename(path, folders.Trash(), error)) return false;
    }
    return Remove(folders.Trash(), error);
}

// Swaps two folders in one step. false with errno EINVAL or ENOSYS when the file system cannot.
bool Exchange(const std::filesystem::path& a, const std::filesystem::path& b) {
#if defined(_WIN32)
    // Windows has no exchange of two folders: two renames, which a rerun completes.
    static_cast<void>(a);
    static_cast<void>(b);
    // Makes ExchangeUnsupported answer yes, which sends callers to their variant with two renames.
    errno = ENOSYS;
    return false;
#else
    // Both names must exist, and neither is missing at any moment of the swap.
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return false;
    SyncFolder(a.parent_path());
    return true;
#endif
}

// Reads errno, so ask directly after a failed Exchange, before another call can change it.
bool ExchangeUnsupported() { return errno == EINVAL || errno == ENOSYS || errno == ENOTSUP; }

} // namespace

// Gives the first line of VERSION without trailing spaces and carriage returns. A missing folder,
// a missing file and an empty file all give an empty string.
std::string FolderVersion(const std::filesystem::path& folder) {
    std::ifstream in(folder / "VERSION");
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

namespace {

using StagingWriter = std::function<bool(const std::filesystem::path& folder, std::string* error,
                                         const std::function<void(std::size_t, std::size_t)>& afterFile)>;

// Going from 1.0.0 to 2.0.0, staging receives 2.0.0, the exchange moves it into the product folder
// and leaves 1.0.0 in staging, and the last rename makes that the backup. If the run is cut before
// this rename, the next one finds 2.0.0 in the product folder and only has to finish the rename.
bool Install(const ProductFolders& folders, const StagingWriter& writeFiles, const std::string& targetVersion,
             std::string* error, const InstallHooks& hooks) {
    // An empty target would equal the empty version of a missing product folder and pass for an
    // upgrade already done.
    if (targetVersion.empty()) return *error = "the new version has no VERSION", false;
    const std::filesystem::path& product = folders.product;
    if (FolderVersion(product) == targetVersion) {
        // Switched before: finish the step that may not have run.
        if (Exists(folders.Staging())) {
            // Staging without a backup is the previous version left by the exchange, so it becomes
            // the backup. If a backup exists already, staging is surplus.
            if (!Exists(folders.Backup())) {
                if (!Rename(folders.Staging(), folders.Backup(), error)) return false;
            } else if (!Discard(folders, folders.Staging(), error)) {
                return false;
            }
        }
        return Remove(folders.Trash(), error);
    }
    // Staging from a cut-off run is written anew, never continued. This must follow the version
    // test above, because after an exchange staging holds the previous version.
    if (!Remove(folders.Trash(), error) || !Remove(folders.Staging(), error)) return false;
    if (!writeFiles(folders.Staging(), error, hooks.afterFile)) return false;
    // Checked before the switch, because reruns and the rollback recognise the new version by this
    // file alone.
    if (FolderVersion(folders.Staging()) != targetVersion)
        return *error = "the new version's VERSION does not say " + targetVersion, false;

    // Without a product folder an existing backup stays untouched: after a cut between the two
    // renames it is the only copy of the previous version.
    if (Exists(product)) {
        // A backup left by an earlier, finished upgrade is stale now.
        if (!Discard(folders, folders.Backup(), error)) return false;
        if (Exchange(folders.Staging(), product)) {
            // Runs between the exchange and the rename to the backup, while the previous version
            // is still named staging.
            if (hooks.afterSwitch) hooks.afterSwitch();
            return Rename(folders.Staging(), folders.Backup(), error);
        }
        if (!ExchangeUnsupported())
            return *error = "cannot switch " + product.string() + ": " + std::strerror(errno), false;
        // Without an exchange a rerun after a crash between the renames finds no product folder
        // and the backup, and completes the second rename.
        if (!Rename(product, folders.Backup(), error)) return false;
    }
    if (!Rename(folders.Staging(), product, error)) return false;
    if (hooks.afterSwitch) hooks.afterSwitch();
    return true;
}

} // namespace

// Only the writer differs between the two overloads; Install calls it before it returns, so
// capturing by reference is enough.
bool InstallProduct(const ProductFolders& folders, const std::vector<PackageFile>& files,
                    const std::string& targetVersion, std::string* error, const InstallHooks& hooks) {
    return Install(
        folders,
        [&](const std::filesystem::path& folder, std::string* failure, const auto& afterFile) {
            return WriteFiles(files, folder, failure, afterFile);
        },
        targetVersion, error, hooks);
}

bool InstallProduct(const ProductFolders& folders, const std::filesystem::path& package,
                    const std::vector<PackageEntry>& entries, const std::string& targetVersion,
                    std::string* error, const InstallHooks& hooks) {
    return Install(
        folders,
        [&](const std::filesystem::path& folder, std::string* failure, const auto& afterFile) {
            return WritePackageFiles(package, entries, folder, failure, afterFile);
        },
        targetVersion, error, hooks);
}

// Works out from the disk how far the upgrade came and undoes that much, so it can be repeated
// after a cut. An empty `previousVersion` means that nothing was installed before, and then the
// product folder itself is removed.
bool RollbackProduct(const ProductFolders& folders, const std::string& targetVersion,
                     const std::string& previousVersion, std::string* error) {
    const std::filesystem::path& product = folders.product;
    // An exchange whose rename to the backup did not run yet.
    if (FolderVersion(product) == targetVersion && Exists(folders.Staging()) && !Exists(folders.Backup()) &&
        !previousVersion.empty()) {
        // Has to happen before staging is discarded below, which would otherwise delete the
        // previous version.
        if (!Rename(folders.Staging(), folders.Backup(), error)) return false;
    }
    if (!Discard(folders, folders.Staging(), error)) return false;

    if (!Exists(product)) {
        // The upgrade or an earlier rollback was cut between its two renames, and the backup goes
        // back. With no backup either, there is nothing to restore.
        if (Exists(folders.Backup()) && !Rename(folders.Backup(), product, error)) return false;
    } else if (FolderVersion(product) == targetVersion) {
        if (Exists(folders.Backup())) {
            if (Exchange(folders.Backup(), product)) {
                // The backup folder holds the new version now.
            } else if (ExchangeUnsupported()) {
                // The new version goes to the trash first, so a cut after that rename leaves a
                // missing product and a backup, which the branch above completes.
                if (!Remove(folders.Trash(), error) || !Rename(product, folders.Trash(), error) ||
                    !Rename(folders.Backup(), product, error))
                    return false;
            } else {
                return *error = "cannot switch " + product.string() + " back: " + std::strerror(errno), false;
            }
        } else if (previousVersion.empty()) {
            if (!Discard(folders, product, error)) return false;
        } else {
            // The new version stays in place here, since removing it would leave no product at
            // all.
            return *error = "the previous version of " + product.string() + " is gone", false;
        }
    }
    // After an exchange the backup name holds the new version, say 2.0.0 beside a product of
    // 1.0.0. The version test keeps the backup while the product folder still reads as the target.
    if (Exists(folders.Backup()) && FolderVersion(product) != targetVersion &&
        !Discard(folders, folders.Backup(), error))
        return false;
    return Remove(folders.Trash(), error);
}

// Gives up the way back: once the backup is gone, RollbackProduct can no longer restore a previous
// version. Failures are dropped, but the helpers write their message through the pointer, so they
// need a real string.
void RemoveLeftovers(const ProductFolders& folders) {
    std::string ignored;
    Discard(folders, folders.Backup(), &ignored);
    Discard(folders, folders.Staging(), &ignored);
    Remove(folders.Trash(), &ignored);
}

// "from" and "to" are required, "rename" and "add" optional. The result is built in a local, so
// `migration` stays as it was when a member is missing or has the wrong type.
bool ParseSettingsMigration(const std::string& text, SettingsMigration* migration, std::string* error) {
    try {
        const auto json = nlohmann::json::parse(text);
        SettingsMigration parsed;
        parsed.from = json.at("from").get<int>();
        parsed.to = json.at("to").get<int>();
        if (json.contains("rename"))
            for (const auto& [from, to] : json.at("rename").items())
                parsed.rename[from] = to.get<std::string>();
        if (json.contains("add"))
            for (const auto& [key, value] : json.at("add").items())
                parsed.add[key] = value.get<std::string>();
        *migration = std::move(parsed);
        return true;
    } catch (const nlohmann::json::exception& failure) {
        *error = std::string("bad migration file: ") + failure.what();
        return false;
    }
}

// Splits at the first '=', so "a=b=c" sets "a" to "b=c". Lines without '=' and lines starting with
// '#' are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> ParseSettingsV1(const std::string& text) {
    std::map<std::string, std::string> settings;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        const std::size_t equals = line.find('=');
        if (!line.empty() && line[0] != '#' && equals != std::string::npos)
            settings[line.substr(0, equals)] = line.substr(equals + 1);
        // When the last line has no newline, `end` is the text's size and this steps past it,
        // which ends the loop.
        start = end + 1;
    }
    return settings;
}

std::string MigrateSettings(const std::map<std::string, std::string>& settings,
                            const SettingsMigration& migration) {
    // The ordered type keeps insertion order: format first, then the settings sorted by their old
    // keys, then the additions.
    nlohmann::ordered_json out;
    out["format"] = migration.to;
    for (const auto& [key, value] : settings) {
        // The old format number is dropped, as the one from the migration is already in place.
        if (key == "format") continue;
        const auto renamed = migration.rename.find(key);
        out[renamed == migration.rename.end() ? key : renamed->second] = value;
    }
    for (const auto& [key, value] : migration.add)
        if (!out.contains(key)) out[key] = value;
    return out.dump(2) + "\n";
}

} // namespace vq::host::demo
