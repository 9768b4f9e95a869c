// The publisher's side on Windows: keys CNG makes per run, and metadata they sign, checked by the
// same CNG verifier and signed-index check the updater uses.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "host/core/updater/metadata_signer.h"
#include "host/core/updater/signature_verifier.h"
#include "host/core/updater/signed_metadata.h"

namespace vq::host::updates {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::int64_t kNow = 1'800'000'000; // 2027-01-15

std::unique_ptr<MetadataSigner> NewSigner() {
    std::string error;
    auto signer = MetadataSigner::Generate(&error);
    EXPECT_TRUE(signer) << error;
    return signer;
}

std::string Der(const std::string& publicKey) {
    std::string der;
    EXPECT_TRUE(Base64Decode(publicKey, &der)) << publicKey;
    return der;
}

TEST(CngSigner, AGeneratedKeySignsWhatTheVerifierAcceptsWithItsPublicKey) {
    const auto key = NewSigner();
    const auto other = NewSigner();
    ASSERT_TRUE(key && other);

    const std::string der = Der(key->PublicKey());
    ASSERT_EQ(der.size(), kP256SpkiSize);
    EXPECT_EQ(std::memcmp(der.data(), kP256SpkiPrefix, sizeof kP256SpkiPrefix), 0);
    EXPECT_EQ(static_cast<unsigned char>(der[sizeof kP256SpkiPrefix]), 0x04);
    EXPECT_TRUE(IsP256PublicKey(key->PublicKey()));
    EXPECT_EQ(key->PublicKey(), key->PublicKey());
    EXPECT_NE(key->PublicKey(), other->PublicKey());
    // The id the envelope names: the first 16 hex digits of the DER's SHA-256.
    EXPECT_EQ(key->KeyId(), HexEncode(PlatformVerifier().Sha256(der)).substr(0, 16));

    const std::string message = "zel signed upgrade metadata v1\nsome payload";
    const std::string signature = key->Sign(message);
    ASSERT_EQ(signature.size(), kP256SignatureSize);
    const SignatureVerifier& cng = PlatformVerifier();
    EXPECT_TRUE(cng.VerifyP256(der, message, signature));
    EXPECT_FALSE(cng.VerifyP256(der, message + " ", signature));
    EXPECT_FALSE(cng.VerifyP256(Der(other->PublicKey()), message, signature));
    // ECDSA draws a new nonce each time; both signatures check out.
    const std::string again = key->Sign(message);
    EXPECT_NE(again, signature);
    EXPECT_TRUE(cng.VerifyP256(der, message, again));
}

TEST(CngSigner, APublishedReleasePassesTheUpdatersSignedIndexCheckUntilItIsChanged) {
    const auto key = NewSigner();
    const auto other = NewSigner();
    ASSERT_TRUE(key && other);
    ReleaseDescription release;
    release.product = "Demo Product";
    release.version = "2.0.0";
    release.expires = kNow + 3600;
    release.distributionUrl = "http://127.0.0.1:1/dist/p.pkg";
    release.distributionSize = 1234;
    release.distributionSha256 = std::string(64, 'a');
    const PublishedRelease published = PublishRelease(*key, release);

    TrustPolicy policy;
    policy.keys = {key->PublicKey()};
    policy.product = "Demo Product";
    const TrustState state;
    SignedMetadata metadata;
    std::string problem;
    ASSERT_EQ(VerifyIndex(published.index, policy, state, kNow, &metadata, &problem), IndexVerdict::kSigned)
        << problem;
    EXPECT_EQ(metadata.payload, published.payload);
    EXPECT_EQ(metadata.version, "2.0.0");
    EXPECT_EQ(metadata.distributionSize, 1234u);
    EXPECT_EQ(metadata.signingKey, key->PublicKey());
    EXPECT_EQ(Json::parse(published.index)["signatures"][0]["keyId"], key->KeyId());
    const Json file = Json::parse(metadata.payload)["components"][0]["files"][0];
    EXPECT_EQ(file["sha256"], HexEncode(PlatformVerifier().Sha256(published.configuration)));

    Json tampered = Json::parse(published.index);
    std::string payload = tampered["signed"].get<std::string>();
    const std::string size = "\"size\": 1234";
    payload.replace(payload.find(size), size.size(), "\"size\": 1235");
    tampered["signed"] = payload;
    EXPECT_EQ(VerifyIndex(tampered.dump(), policy, state, kNow, &metadata, &problem), IndexVerdict::kRefused);
    EXPECT_NE(problem.find("changed after signing"), std::string::npos) << problem;

    policy.keys = {other->PublicKey()};
    EXPECT_EQ(VerifyIndex(published.index, policy, state, kNow, &metadata, &problem), IndexVerdict::kRefused);
    EXPECT_NE(problem.find("signed by no trusted key"), std::string::npos) << problem;
}

TEST(CngSigner, KeyFilesAreRefusedWithTheReasonAndLeaveNothingBehind) {
    const auto key = NewSigner();
    ASSERT_TRUE(key);
    const auto dir = std::filesystem::temp_directory_path() / "vq_cng_signer_keys";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string error;
    EXPECT_FALSE(key->WriteKeyFiles(dir / "key.pem", dir / "key.pub", &error));
    EXPECT_NE(error.find("on Linux"), std::string::npos) << error;
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    error.clear();
    EXPECT_EQ(MetadataSigner::FromPrivateKeyFile(dir / "key.pem", &error), nullptr);
    EXPECT_NE(error.find("on Linux"), std::string::npos) << error;
    error.clear();
    EXPECT_EQ(MetadataSigner::FromPrivateKeyPem("-----BEGIN PRIVATE KEY-----", &error), nullptr);
    EXPECT_NE(error.find("on Linux"), std::string::npos) << error;
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace vq::host::updates
