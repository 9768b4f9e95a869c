// Node records read from, and written into, any configuration text through the library's JSON
// serializer over the host's JSON storage and serializer. A read that does not succeed leaves the
// record as it was and the text untouched; on a text that is a JSON object, a written node reads
// back as written and every other member stays as it was.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz/fuzz_support.h"
#include "host/core/standard_host.h"
#include "host/core/storage/serializer_services.h"
#include "vq/helpers/json_serializer.h"
#include "vq/services/tfu/state_configuration_serialization.h"

namespace {

using namespace vq::service::tfu;

struct Services {
    Services() : host(vq::host::MakeStandardHost({300, false, false, {}})) {
        storage = vq::host::RegisterStorageServices(*host.locator);
        serializer = vq::helpers::JsonSerializer::Create(host.Locator(), host.tracer.Get());
    }
    vq::host::StandardHost host;
    vq::host::StorageServices storage;
    JsonSerializerPtr serializer;
};

Services& Shared() {
    static Services* services = new Services(); // lives to the end of the process
    return *services;
}

template <class T>
void Check(const std::string& text, const T& sentinel, const T& written) {
    const JsonSerializerPtr& serializer = Shared().serializer;
    StateConfiguration configuration;
    configuration.jsonData.assign(text.data(), text.size());

    T read = sentinel;
    const zel::result_t result = detail::GetNodeInfo(serializer, configuration, read);
    FUZZ_CHECK(result == zel::sOk || result == zel::sFalse || ZEL_FAILED(result));
    if (result != zel::sOk) FUZZ_CHECK(read == sentinel);
    FUZZ_CHECK(std::string(configuration.jsonData.view()) == text);

    const auto before = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!before.is_object() || text.size() > 2048) return;
    const zel::result_t set = detail::SetNodeInfo(serializer, configuration, written);
    FUZZ_CHECK(set == zel::sOk);
    T back = sentinel;
    FUZZ_CHECK(detail::GetNodeInfo(serializer, configuration, back) == zel::sOk);
    FUZZ_CHECK(back == written);
    const auto after = nlohmann::ordered_json::parse(configuration.jsonData.view(), nullptr, false);
    FUZZ_CHECK(after.is_object());
    const std::string key = detail::NodeKey<T>();
    for (const auto& [name, value] : before.items())
        if (name != key) FUZZ_CHECK(after.contains(name) && after[name] == value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t which = in.Byte();
    const std::uint32_t a = in.Number<std::uint32_t>();
    const std::uint64_t b = in.Number<std::uint64_t>();
    const bool c = in.Byte() & 1;
    const std::string text = in.Rest();
    switch (which % 5) {
        case 0:
            Check(text, RetryInfo{7, 9}, RetryInfo{a, static_cast<std::uint32_t>(b)});
            break;
        case 1:
            Check(text, RetryProcessingInfo{7, 9, true}, RetryProcessingInfo{a, b, c});
            break;
        case 2:
            Check(text, TryAgainInfo{true, true, 7}, TryAgainInfo{c, !c, a});
            break;
        case 3:
            Check(text, CompletionInfo{true, false}, CompletionInfo{c, (a & 1) != 0});
            break;
        default:
            Check(text, RestartInfo{true}, RestartInfo{c});
            break;
    }
    return 0;
}
