// The Windows host's signature check: CNG (BCryptVerifySignature) against signed metadata that
// OpenSSL made (zelhost publish and zelhost keygen on Linux, committed here as they came out).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "host/core/updater/signature_verifier.h"
#include "host/core/updater/signed_metadata.h"

namespace vq::host::updates {
namespace {

// The index of Demo Product 2.0.0, expiring 2099-01-01, signed with the private key of kPublisher.
constexpr const char* kSignedIndex =
    R"__({"signed":"{\n  \"type\": \"zel-upgrade-index\",\n  \"product\": \"Demo Product\",\n  \"version\": \"2.0.0\",\n  \"expires\": \"2099-01-01T00:00:00Z\",\n  \"distribution\": {\n    \"size\": 30,\n    \"sha256\": \"a4c0392ba7af3375fca1bdf36d7bd4cca5a248a559af5fbe17539d3176ea7be9\"\n  },\n  \"components\": [\n    {\n      \"id\": \"DemoProductUpgrade\",\n      \"filter\": {\n        \"App\": \"Demo Product*\"\n      },\n      \"files\": [\n        {\n          \"name\": \"upgrade.json\",\n          \"url\": \"files/upgrade.json\",\n          \"size\": 273,\n          \"sha256\": \"89a5e16ab936587be7eed9018d5c8c867b5620cf0f37f551f3a54fdcc4f9c263\"\n        }\n      ]\n    }\n  ]\n}\n","signatures":[{"keyId":"1efdfe9931ba4686","signature":"Nxx/2LW/3aI87YrkfxpZMEaQyHK0S4n7jmaF/TV71XqXfFemFMOjwgw6DBmaUAC8RzJ398wjKAlsJmSnxZuuIg=="}]})__";
// Base64 text of a public key. KeyId of this same text has to equal the "keyId" in kSignedIndex,
// so the key and the signed index can only be exchanged together.
constexpr const char* kPublisher =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEZqUBcwU/BxKsqSOTB8nXWTi51z0Fi4aLkIuxeHNAHW/+b6XPpON+fDABVgg3RYeL/"
    "vP71b2WSjWG0lHIRV+HFA==";
// A well-formed key that did not sign kSignedIndex. It separates "wrong key" from "broken key",
// which the tests provoke by damaging kPublisher.
constexpr const char* kSomebodyElse =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEeN5BUZhemfUxnma1WmP9X+DLNwjHq1ra/rY77fPTFMF3fswyGXeR98bk3Z/m17F/7I/"
    "0CV5/leR4NKnmSDr2sg==";
// Fixed instead of read from the clock, so the "expires" of 2099-01-01 in kSignedIndex stays ahead
// of it on whatever day the test runs.
constexpr std::int64_t kNow = 1'800'000'000; // 2027-01-15

// Turns a key constant into the bytes that VerifyP256 takes. The check is an EXPECT because ASSERT
// needs a function that returns void; after a failed decode the caller goes on with whatever der
// holds.
std::string Der(const char* publicKey) {
    std::string der;
    EXPECT_TRUE(Base64Decode(publicKey, &der));
    return der;
}

TEST(CngSignatures, HashesAsSha256Does) {
    EXPECT_EQ(HexEncode(PlatformVerifier().Sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CngSignatures, AcceptTheSignatureOfTheKeyThatMadeItAndNoOther) {
    const nlohmann::json index = nlohmann::json::parse(kSignedIndex);
    // The signature covers kSignatureContext followed by the unescaped value of "signed", so each
    // \n of the JSON text is one newline byte here. Verifying the raw JSON text or leaving out the
    // prefix would fail even with the right key.
    const std::string message = std::string(kSignatureContext) + index["signed"].get<std::string>();
    std::string signature;
    ASSERT_TRUE(Base64Decode(index["signatures"][0]["signature"].get<std::string>(), &signature));
    const SignatureVerifier& cng = PlatformVerifier();
    EXPECT_TRUE(cng.VerifyP256(Der(kPublisher), message, signature));

    std::string tamperedMessage = message;
    // Makes "9.0.0" of "2.0.0": one byte differs and the length stays the same, so only the hash
    // can tell the two messages apart.
    tamperedMessage[tamperedMessage.find("2.0.0")] = '9';
    EXPECT_FALSE(cng.VerifyP256(Der(kPublisher), tamperedMessage, signature));
    std::string tamperedSignature = signature;
    // The signature is 64 bytes, two halves of 32, and byte 40 lies in the second. The call below
    // with substr(0, 63) covers a signature one byte short.
    tamperedSignature[40] ^= 0x01;
    EXPECT_FALSE(cng.VerifyP256(Der(kPublisher), message, tamperedSignature));
    EXPECT_FALSE(cng.VerifyP256(Der(kSomebodyElse), message, signature));
    EXPECT_FALSE(cng.VerifyP256(Der(kPublisher), message, signature.substr(0, 63)));
    std::string notAKey = Der(kPublisher);
    // Damages the encoding near its start, ahead of the key's point. A key that cannot be read
    // must give false, just like a signature that does not match.
    notAKey[3] ^= 0x01;
    EXPECT_FALSE(cng.VerifyP256(notAKey, message, signature));
}

TEST(CngSignatures, CheckAWholeSignedIndexAsTheUpdaterDoes) {
    TrustPolicy policy;
    policy.keys = {kPublisher};
    policy.product = "Demo Product";
    TrustState state;
    SignedMetadata metadata;
    std::string problem;
    ASSERT_EQ(VerifyIndex(kSignedIndex, policy, state, kNow, &metadata, &problem), IndexVerdict::kSigned)
        << problem;
    EXPECT_EQ(metadata.version, "2.0.0");
    EXPECT_EQ(metadata.distributionSize, 30u);
    EXPECT_EQ(KeyId(kPublisher), nlohmann::json::parse(kSignedIndex)["signatures"][0]["keyId"]);

    // Only the trusted key changes; index, state and time are those just accepted, so the refusal
    // can come from the key alone.
    policy.keys = {kSomebodyElse};
    EXPECT_EQ(VerifyIndex(kSignedIndex, policy, state, kNow, &metadata, &problem), IndexVerdict::kRefused);
    EXPECT_NE(problem.find("signed by no trusted key"), std::string::npos) << problem;
    policy.keys = {kPublisher};
    std::string tampered = kSignedIndex;
    // "signed" is a JSON string inside JSON, so its quotes are stored with a backslash and the
    // search text needs the backslashes too. It matches the distribution size of 30, not the file
    // size of 273. Writing 31 keeps the outer JSON parseable, so the refusal comes from the
    // signature check and not from the parser.
    const std::string size = "\\\"size\\\": 30";
    tampered.replace(tampered.find(size), size.size(), "\\\"size\\\": 31");
    EXPECT_EQ(VerifyIndex(tampered, policy, state, kNow, &metadata, &problem), IndexVerdict::kRefused);
    EXPECT_NE(problem.find("changed after signing"), std::string::npos) << problem;
}

// The trust state is replaced whole by a rename over the previous file.
TEST(CngSignatures, TheTrustStateIsWrittenOverThePreviousOne) {
    const auto file = std::filesystem::temp_directory_path() / "vq_trust_state_windows.json";
    // Without a leftover file the first save has to create it and the second, for "2.1.0", has to
    // replace it. Loading only after both shows that the later one won.
    std::filesystem::remove(file);
    TrustState state;
    std::string error;
    for (const char* version : {"2.0.0", "2.1.0"}) {
        state.highestVersion = version;
        ASSERT_TRUE(SaveTrustState(file, state, &error)) << error;
    }
    TrustState loaded;
    ASSERT_TRUE(LoadTrustState(file, &loaded, &error)) << error;
    EXPECT_EQ(loaded.highestVersion, "2.1.0");
    std::filesystem::remove(file);
}

} // namespace
} // namespace vq::host::updates
