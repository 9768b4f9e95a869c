// A service locator with the services every library object needs (tracer and allocator),
// shared by the tests and zelhost.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/core/allocator.h"
#include "host/core/service_locator.h"
#include "host/core/tracer.h"

namespace vq::host {

struct StandardHostOptions {
    std::int32_t traceLevel = 800;
    bool recordInMemory = true; // attach a MemoryTraceSink (tests read it)
    bool traceToStderr = false;
    std::string traceFile; // empty: no file sink
};

struct StandardHost {
    zel::ComPtr<ServiceLocator> locator;
    zel::ComPtr<Tracer> tracer;
    zel::ComPtr<Allocator> allocator;
    std::shared_ptr<MemoryTraceSink> records; // null unless recordInMemory

    zel::IServiceLocator* Locator() const { return locator.Get(); }
};

StandardHost MakeStandardHost(const StandardHostOptions& options = {});

} // namespace vq::host
