// The demo product: what version 1.0.0 installs, what the distribution of 2.0.0 carries, its
// settings in the old format and the migration file the new version ships.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/demo/package.h"

namespace vq::host::demo {

inline constexpr const char* kDemoProductName = "Demo Product";
inline constexpr const char* kDemoOldVersion = "1.0.0";
inline constexpr const char* kDemoNewVersion = "2.0.0";
// The product information's version, for the updater's filter.
inline constexpr const char* kDemoOldProductVersion = "1.0.0.0";
inline constexpr const char* kDemoComponentId = "DemoProductUpgrade";

// The files of a version; `assetBytes` of generated data make the download big enough to watch.
std::vector<PackageFile> DemoProductFiles(const std::string& version, std::size_t assetBytes = 0);
std::string DemoSettingsV1();
std::string DemoMigrationFile();

// Puts version 1.0.0 into `productFolder` and its settings into `dataFolder`, replacing what was
// there. Both are written complete beside the product folder (<product>.reset) before anything is
// replaced, then each takes its place by a rename; a run cut off anywhere leaves either the
// previous state or a reset that the next call completes. `afterStep` runs after each change on
// disk (tests cut the reset off there).
bool InstallDemoProduct(const std::filesystem::path& productFolder, const std::filesystem::path& dataFolder,
                        std::string* error, const std::function<void()>& afterStep = {});

// Whether the folders are not a complete 1.0.0 with its settings, or a reset was cut off.
bool DemoProductNeedsReset(const std::filesystem::path& productFolder,
                           const std::filesystem::path& dataFolder);

} // namespace vq::host::demo
