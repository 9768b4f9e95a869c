// The upgrade configuration's text, apart from the server that serves it: the Windows host reads
// it without having the server.
#include <nlohmann/json.hpp>

#include "host/demo/demo_server.h"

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

} // namespace vq::host::demo
