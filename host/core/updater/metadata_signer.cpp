// What a publisher signs, the same on every platform; the keys and signatures themselves are the
// platform's (metadata_signer_openssl.cpp, metadata_signer_cng.cpp).
#include "host/core/updater/metadata_signer.h"

#include <nlohmann/json.hpp>

#include "host/core/updater/signature_verifier.h"
#include "host/core/updater/signed_metadata.h"

namespace vq::host::updates {

std::string MetadataSigner::KeyId() const { return updates::KeyId(PublicKey()); }

std::string MetadataSigner::SignEnvelope(const std::string& payload) const {
    nlohmann::ordered_json envelope;
    envelope["signed"] = payload;
    envelope["signatures"] = nlohmann::ordered_json::array(
        {{{"keyId", KeyId()}, {"signature", Base64Encode(Sign(std::string(kSignatureContext) + payload))}}});
    return envelope.dump(2) + "\n";
}

std::string ConfigurationText(const ReleaseDescription& release) {
    nlohmann::ordered_json json;
    json["product"] = release.product;
    json["version"] = release.version;
    json["requireUserAcceptance"] = release.requireUserAcceptance;
    json["releaseNotesUrl"] = release.releaseNotesUrl;
    json["distribution"] = {{"url", release.distributionUrl},
                            {"size", release.distributionSize},
                            {"sha256", release.distributionSha256}};
    return json.dump(2) + "\n";
}

std::string IndexPayload(const ReleaseDescription& release, const std::string& configuration) {
    nlohmann::ordered_json json;
    json["type"] = kSignedIndexType;
    json["product"] = release.product;
    json["version"] = release.version;
    json["expires"] = FormatUtcTime(release.expires);
    json["distribution"] = {{"size", release.distributionSize}, {"sha256", release.distributionSha256}};
    if (!release.nextKeys.empty()) json["nextKeys"] = release.nextKeys;
    const std::string sha256 = HexEncode(PlatformVerifier().Sha256(configuration));
    json["components"] = nlohmann::ordered_json::array(
        {{{"id", release.componentId},
          {"filter", {{"App", release.appFilter.empty() ? release.product + "*" : release.appFilter}}},
          {"files", nlohmann::ordered_json::array({{{"name", release.configFileName},
                                                    {"url", release.configUrl},
                                                    {"size", configuration.size()},
                                                    {"sha256", sha256}}})}}});
    return json.dump(2) + "\n";
}

PublishedRelease PublishRelease(const MetadataSigner& signer, const ReleaseDescription& release) {
    PublishedRelease published;
    published.configuration = ConfigurationText(release);
    published.payload = IndexPayload(release, published.configuration);
    published.index = signer.SignEnvelope(published.payload);
    return published;
}

} // namespace vq::host::updates
