// What both test server implementations keep about routes, sinks and requests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/core/http/test_server.h"

namespace vq::host::http {

struct TestServerBook {
    mutable std::mutex lock;
    std::map<std::string, Route> routes;
    std::map<std::string, int> sinks;
    std::map<std::string, std::vector<std::string>> uploads;
    std::vector<RecordedRequest> requests;
    std::vector<std::shared_ptr<Gate>> gates;
    std::map<std::string, std::uint64_t> bodyBytesSent;
    bool stopping = false;
};

// Defined by each implementation, whose State is a TestServerBook.
TestServerBook& BookOf(TestServer::State& state);

} // namespace vq::host::http
