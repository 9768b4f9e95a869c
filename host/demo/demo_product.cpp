#include "host/demo/demo_product.h"

#include <system_error>

#include "host/demo/installation.h"

namespace vq::host::demo {

std::vector<PackageFile> DemoProductFiles(const std::string& version, std::size_t assetBytes) {
    std::vector<PackageFile> files;
    files.push_back({"VERSION", version + "\n"});
    files.push_back({"bin/demo-product", "#!/bin/sh\n# " + std::string(kDemoProductName) + "\necho \"" +
                                             kDemoProductName + " " + version + "\"\n"});
    files.push_back({"README.txt", std::string(kDemoProductName) + " " + version +
                                       ": a product that exists to be upgraded by zelhost.\n"});
    if (version != kDemoOldVersion) files.push_back({"migration.json", DemoMigrationFile()});
    if (assetBytes > 0) {
        std::string asset(assetBytes, '\0');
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

bool InstallDemoProduct(const std::filesystem::path& productFolder, const std::filesystem::path& dataFolder,
                        std::string* error) {
    const ProductFolders folders{productFolder};
    std::error_code code;
    for (const auto& path :
         {folders.Staging(), folders.Backup(), folders.Trash(), productFolder, dataFolder}) {
        std::filesystem::remove_all(path, code);
        if (code) return *error = "cannot remove " + path.string() + ": " + code.message(), false;
    }
    if (!WriteFiles(DemoProductFiles(kDemoOldVersion), folders.Staging(), error)) return false;
    std::filesystem::rename(folders.Staging(), productFolder, code);
    if (code) return *error = "cannot create " + productFolder.string() + ": " + code.message(), false;
    std::filesystem::create_directories(dataFolder, code);
    if (code) return *error = "cannot create " + dataFolder.string() + ": " + code.message(), false;
    return WriteFileAtomically(dataFolder / "settings.conf", DemoSettingsV1(), error);
}

} // namespace vq::host::demo
