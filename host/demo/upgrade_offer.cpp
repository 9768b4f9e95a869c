// What the demo server serves, apart from how it serves it (cpp-httplib on Linux, Winsock on
// Windows), and the upgrade configuration's text that the activities read.
#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "host/core/updater/metadata_signer.h"
#include "host/demo/demo_product.h"
#include "host/demo/demo_server.h"
#include "host/demo/package.h"

namespace vq::host::demo {

std::string UpgradeConfigurationText(const UpgradeOffer& offer) {
    nlohmann::ordered_json json;
    json["product"] = offer.product;
    json["version"] = offer.version;
    json["requireUserAcceptance"] = offer.requireUserAcceptance;
    json["releaseNotesUrl"] = offer.releaseNotesUrl;
    json["distribution"] = {{"url", offer.url}, {"size", offer.size}, {"sha256", offer.sha256}};
    return json.dump(2) + "\n";
}

bool ParseUpgradeConfiguration(const std::string& text, UpgradeOffer* offer, std::string* error) {
    try {
        const auto json = nlohmann::json::parse(text);
        UpgradeOffer parsed;
        parsed.product = json.at("product").get<std::string>();
        parsed.version = json.at("version").get<std::string>();
        parsed.requireUserAcceptance = json.value("requireUserAcceptance", true);
        parsed.releaseNotesUrl = json.value("releaseNotesUrl", std::string());
        const auto& distribution = json.at("distribution");
        parsed.url = distribution.at("url").get<std::string>();
        parsed.size = distribution.at("size").get<std::uint64_t>();
        parsed.sha256 = distribution.at("sha256").get<std::string>();
        if (parsed.version.empty() || parsed.url.empty())
            return *error = "upgrade configuration without version or distribution URL", false;
        if (parsed.sha256.size() != 64 ||
            parsed.sha256.find_first_not_of("0123456789abcdef") != std::string::npos)
            return *error = "upgrade configuration without a SHA-256 of the distribution", false;
        *offer = std::move(parsed);
        return true;
    } catch (const nlohmann::json::exception& failure) {
        *error = std::string("bad upgrade configuration: ") + failure.what();
        return false;
    }
}

void DemoServer::BuildContent() {
    const std::string packageName = std::string("/dist/demo-product-") + kDemoNewVersion + ".pkg";
    m_distribution = BuildPackage(DemoProductFiles(kDemoNewVersion, m_options.assetBytes));
    m_offer.product = kDemoProductName;
    m_offer.version = kDemoNewVersion;
    m_offer.url = Url(packageName);
    m_offer.size = m_distribution.size();
    m_offer.sha256 = Sha256Hex(m_distribution);
    if (m_options.corruptDistribution) m_offer.sha256 = Sha256Hex("not the distribution");
    m_offer.releaseNotesUrl = Url("/dist/notes.txt");
    m_notes = std::string(kDemoProductName) + " " + kDemoNewVersion +
              ": settings move to settings.json (format 2), a release channel setting, faster start-up.\n";

    // Signed with a key of this server's own, which the demo's host configuration trusts.
    std::string error;
    const auto signer = updates::MetadataSigner::Generate(&error);
    if (!signer) throw std::runtime_error(error);
    m_publicKey = signer->PublicKey();
    updates::ReleaseDescription release;
    release.product = m_offer.product;
    release.version = m_offer.version;
    release.expires = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(24 * 7))
                          .count();
    release.distributionUrl = m_offer.url;
    release.distributionSize = m_offer.size;
    release.distributionSha256 = m_offer.sha256;
    release.releaseNotesUrl = m_offer.releaseNotesUrl;
    release.requireUserAcceptance = m_offer.requireUserAcceptance;
    release.componentId = kDemoComponentId;
    const updates::PublishedRelease published = updates::PublishRelease(*signer, release);
    m_configuration = published.configuration;
    m_index = published.index;
}

std::string DemoServer::Url(const std::string& path) const {
    if (!m_options.publicUrl.empty()) return m_options.publicUrl + path;
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

} // namespace vq::host::demo
