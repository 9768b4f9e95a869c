// The updater's checks of signed metadata over any bytes: an index is used only with a signature of
// the trusted key (which no input can forge; the corpus holds one the key really signed), and the
// encodings it reads are canonical.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "host/core/updater/signed_metadata.h"

namespace {

using namespace vq::host::updates;

// The key that signed the corpus's index (zelhost keygen).
constexpr const char* kTrusted =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEZqUBcwU/BxKsqSOTB8nXWTi51z0Fi4aLkIuxeHNAHW/+b6XPpON+fDABVgg3RYeL/"
    "vP71b2WSjWG0lHIRV+HFA==";
constexpr std::int64_t kNow = 1'800'000'000; // before the corpus index expires

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::string decoded;
    if (Base64Decode(text, &decoded)) FUZZ_CHECK(Base64Encode(decoded) == text);
    FUZZ_CHECK(Base64Decode(Base64Encode(text), &decoded) && decoded == text);
    std::int64_t seconds = 0;
    if (ParseUtcTime(text, &seconds)) FUZZ_CHECK(FormatUtcTime(seconds) == text);
    const std::string a = text.substr(0, text.size() / 2), b = text.substr(text.size() / 2);
    const int order = CompareVersions(a, b);
    FUZZ_CHECK(order == -2 ? CompareVersions(b, a) == -2 : CompareVersions(b, a) == -order);

    TrustPolicy policy;
    policy.keys = {kTrusted};
    policy.product = "Demo Product";
    TrustState state;
    SignedMetadata metadata;
    std::string problem;
    const IndexVerdict verdict = VerifyIndex(text, policy, state, kNow, &metadata, &problem);
    FUZZ_CHECK(verdict != IndexVerdict::kUnsignedAllowed);
    FUZZ_CHECK((verdict == IndexVerdict::kRefused) == !problem.empty());
    if (verdict == IndexVerdict::kSigned) {
        FUZZ_CHECK(metadata.signingKey == kTrusted && metadata.product == "Demo Product");
        // What is used is exactly the text that was signed.
        FUZZ_CHECK(metadata.payload == nlohmann::json::parse(text)["signed"].get<std::string>());
    }
    return 0;
}
