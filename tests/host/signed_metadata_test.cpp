// Signed upgrade metadata as the updater checks it: signatures made with OpenSSL here, checked
// through the platform verifier, against a trust state like the one a host keeps between runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "host/core/updater/metadata_signer.h"
#include "host/core/updater/signed_metadata.h"

namespace vq::host::updates {
namespace {

using Json = nlohmann::ordered_json;

// Passed to VerifyIndex as the current time, so expiry does not depend on the clock of the machine
// running the tests.
constexpr std::int64_t kNow = 1'800'000'000; // 2027-01-15

// Each call generates a new key, so two signers never stand for the same one.
std::unique_ptr<MetadataSigner> NewSigner() {
    std::string error;
    auto signer = MetadataSigner::Generate(&error);
    EXPECT_TRUE(signer) << error;
    return signer;
}

// The defaults describe a release the fixture's policy accepts: its product, an expiry one hour
// after kNow, and a hash of 64 hex digits. A case changes the one field it is about.
ReleaseDescription Release(const std::string& version = "2.0.0") {
    ReleaseDescription release;
    release.product = "Demo Product";
    release.version = version;
    release.expires = kNow + 3600;
    release.distributionUrl = "http://127.0.0.1:1/dist/p.pkg";
    release.distributionSize = 1234;
    release.distributionSha256 = std::string(64, 'a');
    return release;
}

// Edits the payload text inside the envelope and leaves the signatures as they were. The text to
// replace must occur in the payload, otherwise find returns npos and replace throws.
std::string ReplaceInPayload(const std::string& envelope, const std::string& from, const std::string& to) {
    Json json = Json::parse(envelope);
    std::string payload = json["signed"].get<std::string>();
    payload.replace(payload.find(from), from.size(), to);
    json["signed"] = payload;
    return json.dump();
}

// The policy trusts m_key and not m_other, and the trust state starts empty. Tests change m_policy
// or m_state before calling Verify, which reads both.
class SignedIndexTest : public ::testing::Test {
protected:
    SignedIndexTest() : m_key(NewSigner()), m_other(NewSigner()) {
        m_policy.keys = {m_key->PublicKey()};
        m_policy.product = "Demo Product";
    }

    IndexVerdict Verify(const std::string& text, std::string* problem,
                        SignedMetadata* metadata = nullptr) const {
        SignedMetadata ignored;
        // A test that does not look at the metadata passes none, and the result goes to a local
        // that is thrown away.
        return VerifyIndex(text, m_policy, m_state, kNow, metadata ? metadata : &ignored, problem);
    }

    std::unique_ptr<MetadataSigner> m_key, m_other;
    TrustPolicy m_policy;
    TrustState m_state;
};

TEST_F(SignedIndexTest, AcceptsTheIndexItsTrustedKeySignedAndReadsWhatItSays) {
    ReleaseDescription release = Release();
    const PublishedRelease published = PublishRelease(*m_key, release);
    std::string problem;
    SignedMetadata metadata;
    ASSERT_EQ(Verify(published.index, &problem, &metadata), IndexVerdict::kSigned) << problem;
    EXPECT_EQ(metadata.payload, published.payload);
    EXPECT_EQ(metadata.version, "2.0.0");
    EXPECT_EQ(metadata.expires, kNow + 3600);
    EXPECT_EQ(metadata.distributionSize, 1234u);
    EXPECT_EQ(metadata.signingKey, m_key->PublicKey());
    // The configuration file it lists is named with its size and hash.
    const Json file = Json::parse(metadata.payload)["components"][0]["files"][0];
    EXPECT_EQ(file["size"], published.configuration.size());
    // The hash is computed afresh over the configuration text that was published, so the listing
    // is compared with the real bytes.
    EXPECT_EQ(file["sha256"], HexEncode(PlatformVerifier().Sha256(published.configuration)));
}

// One index that must be refused: make builds its text and may first prepare the trust state, and
// message is a part of the reason that must be reported.
struct RefusedCase {
    const char* name;
    std::function<std::string(const MetadataSigner& key, const MetadataSigner& other, TrustState* state)>
        make;
    const char* message;
};

class RefusedIndexTest : public SignedIndexTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedIndexTest, IsRefusedWithItsReason) {
    // Has to run before Verify, since make may write to the m_state that Verify reads.
    const std::string text = GetParam().make(*m_key, *m_other, &m_state);
    std::string problem;
    EXPECT_EQ(Verify(text, &problem), IndexVerdict::kRefused);
    EXPECT_NE(problem.find(GetParam().message), std::string::npos) << problem;
}

std::string Signed(const MetadataSigner& key, const ReleaseDescription& release) {
    return PublishRelease(key, release).index;
}

// The last argument turns each case's name into part of the test name, so the names must be
// letters, digits or underscores, without spaces.
INSTANTIATE_TEST_SUITE_P(
    Attacks, RefusedIndexTest,
    ::testing::Values(
        RefusedCase{"ChangedPayload",
                    [](const MetadataSigner& key, const MetadataSigner&, TrustState*) {
                        // The quotes are part of the search, so what changes is the version as a
                        // JSON string. The envelope still parses, and 9.0.0 would be no rollback,
                        // which leaves the signature as the reason for refusal.
                        return ReplaceInPayload(Signed(key, Release()), "\"2.0.0\"", "\"9.0.0\"");
                    },
                    "does not check out: the metadata was changed after signing"},
        RefusedCase{"SignatureOfAnotherIndex",
                    [](const MetadataSigner& key, const MetadataSigner&, TrustState*) {
                        Json index = Json::parse(Signed(key, Release()));
                        // Both indexes are signed by the trusted key, so the key is known; the
                        // signature simply covers the 2.0.1 payload instead of this one.
                        index["signatures"] = Json::parse(Signed(key, Release("2.0.1")))["signatures"];
                        return index.dump();
                    },
                    "changed after signing"},
        RefusedCase{"UntrustedKey",
                    [](const MetadataSigner&, const MetadataSigner& other, TrustState*) {
                        // The signature itself is good, but the key is not among those in the
                        // policy.
                        return Signed(other, Release());
                    },
                    "signed by no trusted key (signed by "},
        RefusedCase{"Expired",
                    [](const MetadataSigner& key, const MetadataSigner&, TrustState*) {
                        ReleaseDescription release = Release();
                        // The boundary: an index whose expiry equals the current time has already
                        // expired, which is why the message shows the same time twice.
                        release.expires = kNow;
                        return Signed(key, release);
                    },
                    "expired at 2027-01-15T08:00:00Z (the host's clock says 2027-01-15T08:00:00Z)"},
        RefusedCase{"AnotherProduct",
                    [](const MetadataSigner& key, const MetadataSigner&, TrustState*) {
                        ReleaseDescription release = Release();
                        // Signed by the trusted key and not expired, so the product name is what
                        // fails.
                        release.product = "Other Product";
                        return Signed(key, release);
                    },
                    "is for \"Other Product\", not \"Demo Product\""},
        RefusedCase{"OlderThanAccepted",
                    [](const MetadataSigner& key, const MetadataSigner&, TrustState* state) {
                        // Compared as plain text, "2.0.9" would sort after "2.0.10". The refusal
                        // shows that the parts are compared as numbers, 9 against 10.
                        state->highestVersion = "2.0.10";
                        return Signed(key, Release("2.0.9"));
                    },
                    "offers 2.0.9, older than 2.0.10 accepted before: a rollback is refused"},
        RefusedCase{"Unsigned",
                    [](const MetadataSigner&, const MetadataSigner&, TrustState*) {
                        return std::string(R"({"components": []})");
                    },
                    "the index is not signed"},
        RefusedCase{"NoSignatures",
                    [](const MetadataSigner& key, const MetadataSigner&, TrustState*) {
                        Json index = Json::parse(Signed(key, Release()));
                        // An envelope with an empty signature list is not taken for an unsigned
                        // index: it is refused for having no trusted key, so allowing unsigned
                        // indexes is a separate question.
                        index["signatures"] = Json::array();
                        return index.dump();
                    },
                    "signed by no trusted key"},
        RefusedCase{"FileWithoutItsHash",
                    [](const MetadataSigner& key, const MetadataSigner&, TrustState*) {
                        Json payload = Json::parse(IndexPayload(Release(), "{}"));
                        // The hash is removed before signing, so the signature is good and the
                        // refusal comes from what the payload says.
                        payload["components"][0]["files"][0].erase("sha256");
                        return key.SignEnvelope(payload.dump());
                    },
                    "a file without its size and SHA-256"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignedIndexTest, AnUnsignedIndexPassesOnlyWhereThePolicyAllowsIt) {
    m_policy.allowUnsigned = true;
    std::string problem;
    EXPECT_EQ(Verify(R"({"components": []})", &problem), IndexVerdict::kUnsignedAllowed);
    // A signed index is still held to its signature.
    EXPECT_EQ(Verify(Signed(*m_other, Release()), &problem), IndexVerdict::kRefused);
}

TEST_F(SignedIndexTest, TheSameVersionAgainIsNoRollback) {
    m_state.highestVersion = "2.0.0";
    std::string problem;
    // Missing parts count as zero, so 2.0 equals the accepted 2.0.0, and an equal version may be
    // offered again.
    EXPECT_EQ(Verify(Signed(*m_key, Release("2.0")), &problem), IndexVerdict::kSigned) << problem;
}

TEST_F(SignedIndexTest, AKeyNamesItsSuccessorWhichReplacesItFromThenOn) {
    ReleaseDescription release = Release();
    // The successor's key travels inside the signed payload, so the current key vouches for it.
    release.nextKeys = {m_other->PublicKey()};
    std::string problem;
    SignedMetadata metadata;
    ASSERT_EQ(Verify(Signed(*m_key, release), &problem, &metadata), IndexVerdict::kSigned) << problem;
    // Verify takes the state without changing it; this step records the accepted version and
    // successor for later checks.
    Accept(&m_state, metadata);

    // Through the file the host keeps, as the next run sees it.
    const auto file =
        std::filesystem::temp_directory_path() /
        ("vq_trust_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".json");
    ASSERT_TRUE(SaveTrustState(file, m_state, &problem)) << problem;
    TrustState loaded;
    ASSERT_TRUE(LoadTrustState(file, &loaded, &problem)) << problem;
    std::filesystem::remove(file);
    // From here on the checks see what survived the file, not what was in memory.
    m_state = loaded;
    EXPECT_EQ(m_state.highestVersion, "2.0.0");
    // Must hold before the next line dereferences it, hence ASSERT.
    ASSERT_TRUE(m_state.accepted);
    EXPECT_EQ(m_state.accepted->distributionSha256, std::string(64, 'a'));

    // host.json still names only the old key: the successor is trusted, the old key is not.
    EXPECT_EQ(Verify(Signed(*m_other, Release("2.1.0")), &problem), IndexVerdict::kSigned) << problem;
    // Version 2.1.0 is newer than the accepted 2.0.0 and the policy still lists this key, so the
    // refusal can come only from the key having been replaced.
    EXPECT_EQ(Verify(Signed(*m_key, Release("2.1.0")), &problem), IndexVerdict::kRefused);
    EXPECT_NE(problem.find("which its successor replaced"), std::string::npos) << problem;
}

TEST(SignedMetadataText, EncodingsRoundTripAndRefuseWhatIsNotCanonical) {
    using namespace std::string_literals;
    // Lengths 0 to 4 go through each form of padding: none, two signs, one sign, none, two signs.
    // The s suffix keeps the zero byte in the last string, where a plain C string would end.
    for (const std::string& bytes : {""s, "f"s, "fo"s, "foo"s, "foob"s, "\xff\x00\x80"s}) {
        std::string decoded;
        ASSERT_TRUE(Base64Decode(Base64Encode(bytes), &decoded)) << bytes;
        EXPECT_EQ(decoded, bytes);
    }
    std::string ignored;
    // In order: padding missing; leftover bits not zero ("Zg==" is the form for "f"); too few bits
    // for one byte; data after the padding; a line break; a character outside the alphabet.
    for (const char* bad : {"Zg", "Zh==", "Z===", "Zg=a", "Zm9v\n", "Zm9*"})
        EXPECT_FALSE(Base64Decode(bad, &ignored)) << bad;

    std::int64_t seconds = 0;
    ASSERT_TRUE(ParseUtcTime("2024-02-29T23:59:59Z", &seconds));
    // The last second of the leap day: one more gives 1709251200, the start of 1 March 2024.
    EXPECT_EQ(seconds, 1709251199);
    EXPECT_EQ(FormatUtcTime(seconds), "2024-02-29T23:59:59Z");
    // A day February lacks, a month 13, a space in place of the T, and no closing Z.
    for (const char* bad :
         {"2024-02-30T00:00:00Z", "2024-13-01T00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00"})
        EXPECT_FALSE(ParseUtcTime(bad, &seconds)) << bad;

    EXPECT_EQ(CompareVersions("2.0.10", "2.0.9"), 1);
    EXPECT_EQ(CompareVersions("2.0", "2.0.0"), 0);
    EXPECT_EQ(CompareVersions("1.9", "2"), -1);
    // The result -2 is apart from -1, 0 and 1: a version with a non-numeric part has no order, so
    // callers must not read every negative result as older.
    EXPECT_EQ(CompareVersions("2.0-beta", "2.0"), -2);
}

// A key and signature the Windows host made with CNG (metadata_signer_cng.cpp, under Wine): OpenSSL
// reads the public key back to the same text, and the signature checks out.
TEST(SignedMetadataText, KeysAndSignaturesMadeByCngAreTheOnesOpenSslMakes) {
    const std::string cngKey =
        "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAESiXJny9Shpk6OOMuKzm50UUq1AkdQhLmffJnOlqeNV+"
        "T96qP6iH3WDp9ksw1J4al5Keor+"
        "dXDA8d/QOe4hYLqQ==";
    const std::string cngSignature =
        "X4M4Pfhm860Lq+RoFoKE8Vtg6qjw3OUV+P3WKGFLxVYNIRTX3YblQn5VA7JbHwcE6up3q2tZQd2uDBgQ50lgIw==";
    std::string der, signature;
    ASSERT_TRUE(Base64Decode(cngKey, &der));
    ASSERT_TRUE(Base64Decode(cngSignature, &signature));

    // d2i_PUBKEY moves the pointer it is given past what it read, so it gets a separate one and
    // der stays usable below.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(key, nullptr);
    // A null pointer makes i2d_PUBKEY allocate the buffer itself, which the caller then has to
    // release with OPENSSL_free.
    unsigned char* reencoded = nullptr;
    const int length = i2d_PUBKEY(key, &reencoded);
    ASSERT_GT(length, 0);
    // The length is passed explicitly because DER is binary and may contain zero bytes.
    EXPECT_EQ(Base64Encode(std::string_view(reinterpret_cast<const char*>(reencoded), length)), cngKey);
    OPENSSL_free(reencoded);
    EVP_PKEY_free(key);

    EXPECT_EQ(KeyId(cngKey), "ff177412d7ec0196");
    EXPECT_TRUE(PlatformVerifier().VerifyP256(der, "made by CNG", signature));
    // One extra character in the message is enough for the same key and signature to fail.
    EXPECT_FALSE(PlatformVerifier().VerifyP256(der, "made by CNG!", signature));
}

TEST(SignedMetadataOffer, AConfigurationMustOfferWhatTheAcceptedIndexSigned) {
    TrustState state;
    std::string problem;
    // With no accepted index in the state there is nothing to compare with, so even a plausible
    // offer is refused.
    EXPECT_FALSE(OfferMatchesSigned(state, "P", "2.0.0", 1, std::string(64, 'a'), &problem));
    SignedMetadata accepted;
    accepted.product = "P";
    accepted.version = "2.0.0";
    accepted.distributionSize = 1;
    accepted.distributionSha256 = std::string(64, 'a');
    state.accepted = accepted;
    EXPECT_TRUE(OfferMatchesSigned(state, "P", "2.0.0", 1, std::string(64, 'a'), &problem)) << problem;
    // Both size and hash differ from the accepted index, and the reason must name both: the
    // offered size 2 against the signed 1, then the start of the offered hash.
    EXPECT_FALSE(OfferMatchesSigned(state, "P", "2.0.0", 2, std::string(64, 'b'), &problem));
    EXPECT_NE(problem.find("size 2 where the signed index says 1, SHA-256 bbbb"), std::string::npos)
        << problem;
}

} // namespace
} // namespace vq::host::updates
