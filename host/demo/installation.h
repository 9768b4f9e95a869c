// Installing a new version of a product folder by an atomic switch, undoing it, and migrating the
// product's settings. Every operation can be cut off at any point and run again: it looks at what
// is on disk and finishes the job, so a crash never leaves the product folder missing or mixed.
//
// Next to the product folder <p> live <p>.new (the new version being written), <p>.old (the
// previous version, kept until the upgrade is finished or rolled back) and <p>.trash (content
// on its way out). Each version folder names its version in a file VERSION.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/demo/package.h"

namespace vq::host::demo {

struct ProductFolders {
    std::filesystem::path product;

    std::filesystem::path Staging() const { return Sibling(".new"); }
    std::filesystem::path Backup() const { return Sibling(".old"); }
    std::filesystem::path Trash() const { return Sibling(".trash"); }

private:
    std::filesystem::path Sibling(const char* suffix) const {
        std::filesystem::path path = product;
        path += suffix;
        return path;
    }
};

// The first line of <folder>/VERSION; empty when the folder or the file is missing.
std::string FolderVersion(const std::filesystem::path& folder);

struct InstallHooks {
    std::function<void(std::size_t written, std::size_t count)> afterFile; // while writing <p>.new
    std::function<void()> afterSwitch;                                     // once <p> is the new version
};

// Makes <p> hold `files` (whose VERSION is `targetVersion`), keeping the previous content as
// <p>.old. The switch itself is one rename: an exchange of the two folders where the file system
// offers it, else two renames that a rerun completes.
bool InstallProduct(const ProductFolders& folders, const std::vector<PackageFile>& files,
                    const std::string& targetVersion, std::string* error, const InstallHooks& hooks = {});
// The same with the files of a package file, copied from it a piece at a time.
bool InstallProduct(const ProductFolders& folders, const std::filesystem::path& package,
                    const std::vector<PackageEntry>& entries, const std::string& targetVersion,
                    std::string* error, const InstallHooks& hooks = {});

// Puts the previous version back (`previousVersion` empty: there was none, so the product folder
// goes away) and drops the new one. Safe to run whatever InstallProduct got to.
bool RollbackProduct(const ProductFolders& folders, const std::string& targetVersion,
                     const std::string& previousVersion, std::string* error);

// Removes what an upgrade leaves next to the product folder once it is finished.
void RemoveLeftovers(const ProductFolders& folders);

// Settings of the demo product: format 1 is "key=value" lines in settings.conf, format 2 a JSON
// object in settings.json. A migration file {"from": 1, "to": 2, "rename": {...}, "add": {...}}
// says how one becomes the other.
struct SettingsMigration {
    int from = 1;
    int to = 2;
    std::map<std::string, std::string> rename;
    std::map<std::string, std::string> add; // values for keys the old settings lack
};

bool ParseSettingsMigration(const std::string& text, SettingsMigration* migration, std::string* error);
std::map<std::string, std::string> ParseSettingsV1(const std::string& text);
// The format 2 text for the old settings.
std::string MigrateSettings(const std::map<std::string, std::string>& settings,
                            const SettingsMigration& migration);

} // namespace vq::host::demo
