/*
 * Builds a host from options: creates the locator, tracer and allocator, attaches the chosen trace
 * sinks, then registers tracer and allocator under their interface ids. With recordInMemory the
 * tracer and host.records share one sink, so the caller can read what the tracer wrote.
 */
#include "host/core/standard_host.h"

namespace vq::host {

StandardHost MakeStandardHost(const StandardHostOptions& options) {
    StandardHost host;
    host.locator = MakeObject<ServiceLocator>();
    host.tracer = MakeObject<Tracer>(options.traceLevel);
    host.allocator = MakeObject<Allocator>();
    if (options.recordInMemory) {
        host.records = std::make_shared<MemoryTraceSink>();
        host.tracer->AddSink(host.records);
    }
    if (options.traceToStderr) host.tracer->AddSink(std::make_shared<StreamTraceSink>(stderr));
    if (!options.traceFile.empty()) host.tracer->AddSink(std::make_shared<FileTraceSink>(options.traceFile));
    host.locator->Add(zel::ITracer::IID, host.tracer.Get());
    host.locator->Add(zel::IAllocator::IID, host.allocator.Get());
    return host;
}

} // namespace vq::host
