#include "host/demo/demo_product.h"

#include <system_error>

#include "host/core/durable_file.h"
#include "host/demo/installation.h"

namespace vq::host::demo {

std::vector<PackageFile> DemoProductFiles(const std::string& version, std::size_t assetBytes) {
    std::vector<PackageFile> files;
    files.push_back({"VERSION", version + "\n"});
    files.push_back({"bin/demo-product", "#!/bin/sh\n# " + std::string(kDemoProductName) + "\necho \"" +
                                             kDemoProductName + " " + version + "\"\n"});
    files.push_back({"README.txt", std::string(kDemoProductName) + " " + version +
                                       ": a product that exists to be upgraded by zelhost.\n"});
    // The old version ships no migration file, since its settings already have the format it
    // reads.
    if (version != kDemoOldVersion) files.push_back({"migration.json", DemoMigrationFile()});
    if (assetBytes > 0) {
        std::string asset(assetBytes, '\0');
        // A fixed seed makes the bytes repeatable, so the same size gives the same asset on each
        // run. The seed must not be zero, because the shifts and XORs below would then yield zeros
        // forever.
        std::uint32_t state = 0x2545F491u;
        for (char& byte : asset) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            byte = static_cast<char>(state & 0xff);
        }
        files.push_back({"share/assets.bin", std::move(asset)});
    }
    return files;
}

std::string DemoSettingsV1() {
    return "format=1\n"
           "server=https://updates.example.invalid/demo\n"
           "theme=dark\n"
           "autostart=yes\n";
}

std::string DemoMigrationFile() {
    return "{\n"
           "  \"from\": 1,\n"
           "  \"to\": 2,\n"
           "  \"rename\": {\"server\": \"endpoint\", \"autostart\": \"startWithSystem\"},\n"
           "  \"add\": {\"channel\": \"stable\"}\n"
           "}\n";
}

namespace {

namespace fs = std::filesystem;

// Appends to the last name instead of adding a level: "/opt/demo" gives "/opt/demo.reset", a
// sibling of the product folder.
fs::path ResetFolder(const fs::path& productFolder) {
    fs::path path = productFolder;
    path += ".reset";
    return path;
}

// Written last into the reset folder: from then on the reset is completed, never written again.
constexpr const char* kReadyMarker = "READY";

bool Exists(const fs::path& path) {
    // Looks at a link itself, so a dangling link still counts as existing and gets removed.
    std::error_code code;
    return fs::exists(fs::symlink_status(path, code));
}

bool RemoveAll(const fs::path& path, std::string* error) {
    std::error_code code;
    fs::remove_all(path, code);
    if (code) return *error = "cannot remove " + path.string() + ": " + code.message(), false;
    return true;
}

} // namespace

bool InstallDemoProduct(const std::filesystem::path& productFolder, const std::filesystem::path& dataFolder,
                        std::string* error, const std::function<void()>& afterStep) {
    const auto step = [&] {
        if (afterStep) afterStep();
    };
    const ProductFolders folders{productFolder};
    const fs::path reset = ResetFolder(productFolder);
    const fs::path stagedProduct = reset / "product";
    const fs::path stagedData = reset / "data";
    std::error_code code;
    if (!Exists(reset / kReadyMarker)) {
        if (!RemoveAll(reset, error)) return false;
        if (!WriteFiles(DemoProductFiles(kDemoOldVersion), stagedProduct, error,
                        [&](std::size_t, std::size_t) { step(); }))
            return false;
        fs::create_directories(stagedData, code);
        if (code) return *error = "cannot create " + stagedData.string() + ": " + code.message(), false;
        if (!WriteFileAtomically(stagedData / "settings.conf", DemoSettingsV1(), error)) return false;
        step();
        if (!WriteFileAtomically(reset / kReadyMarker, "", error)) return false;
        SyncFolder(reset.parent_path());
        step();
    }
    // What an upgrade left beside the product folder belongs to the state being replaced.
    for (const auto& path : {folders.Staging(), folders.Backup(), folders.Trash()}) {
        if (!RemoveAll(path, error)) return false;
        step();
    }
    // Each pair of steps is done again by a rerun until its staged folder has moved.
    for (const auto& [staged, target] :
         {std::pair{stagedProduct, productFolder}, std::pair{stagedData, dataFolder}}) {
        // The folder being replaced goes out of the way in one rename, so that a power cut never
        // leaves a half-removed folder under its name.
        fs::path trash = target;
        trash += ".trash";
        if (!RemoveAll(trash, error)) return false;
        if (!Exists(staged)) continue;
        if (Exists(target) && !durable::RenameDurably(target, trash, error)) return false;
        if (!RemoveAll(trash, error)) return false;
        step();
        // Both folders are flushed: the new name durable, the staged one gone.
        if (!durable::RenameDurably(staged, target, error)) return false;
        step();
    }
    return RemoveAll(reset, error);
}

bool DemoProductNeedsReset(const std::filesystem::path& productFolder,
                           const std::filesystem::path& dataFolder) {
    // A settings.json means the data folder was already migrated, even if the product folder says
    // 1.0.0.
    return Exists(ResetFolder(productFolder)) || FolderVersion(productFolder) != kDemoOldVersion ||
           !Exists(dataFolder / "settings.conf") || Exists(dataFolder / "settings.json");
}

} // namespace vq::host::demo
