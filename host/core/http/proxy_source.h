// Where the host's transfers find the proxy for a request that names none: the live proxy
// settings of the product, asked at each request so that a change applies to the next one.
#pragma once

#include <functional>
#include <string>

namespace vq::host::http {

struct ProxyRoute {
    std::string proxy;       // "http://host:port"; empty: connect directly
    std::string credentials; // "user:password" for the proxy; empty: none
};

using ProxySource = std::function<ProxyRoute()>;

} // namespace vq::host::http
