/*
 * Serves the demo's upgrade content from memory on a thread of its own. The constructor binds the
 * port, builds the content that depends on it, registers the handlers and only then starts the
 * thread. The small texts are sent whole, while the distribution goes out piece by piece through
 * ServeDistribution, where the speed limit and the half-way hold apply. Stop wakes waiting pieces
 * through m_stopped and m_stopping before it joins the thread.
 */
#include "host/demo/demo_server.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "host/core/http/test_server.h"
#include "host/core/updater/metadata_signer.h"
#include "host/demo/demo_product.h"
#include "host/demo/package.h"

namespace vq::host::demo {

DemoServer::DemoServer(const DemoServerOptions& options)
    : m_options(options), m_server(std::make_unique<httplib::Server>()) {
    // A taken port is an error: with port sharing a second server would answer on it too.
    m_server->set_socket_options(&http::TestServer::ExclusivePortOptions);
    // Both ways of binding end in one number, with -1 for a failed bind, so one check below covers
    // them.
    const int port = options.port == 0
                         ? m_server->bind_to_any_port("127.0.0.1")
                         : (m_server->bind_to_port("127.0.0.1", options.port) ? options.port : -1);
    if (port <= 0)
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options.port) +
                                 " (is the port in use?)");
    m_port = static_cast<std::uint16_t>(port);

    // Needs m_port, because the metadata names URLs on this server.
    BuildContent();
    const std::string packageName = std::string("/dist/demo-product-") + kDemoNewVersion + ".pkg";

    // The handler keeps a reference to the body, not a copy: pass members that stay unchanged
    // while the server runs, never a temporary.
    auto text = [](const std::string& body, const char* type) {
        return [&body, type](const httplib::Request&, httplib::Response& response) {
            response.set_content(body, type);
        };
    };
    m_server->Get("/index.json", text(m_index, "application/json"));
    m_server->Get("/files/upgrade.json", text(m_configuration, "application/json"));
    m_server->Get("/dist/notes.txt", text(m_notes, "text/plain"));
    // Ranges come from the library (a range of a body of known size); an If-Range that names
    // another version gets the whole body.
    const std::string etag = "\"" + Sha256Hex(m_distribution).substr(0, 16) + "\"";
    m_server->Get(packageName, [this, etag](const httplib::Request& request, httplib::Response& response) {
        response.set_header("ETag", etag);
        response.set_header("Last-Modified", "Fri, 01 Jan 2027 00:00:00 GMT");
        if (request.has_header("If-Range") && request.get_header_value("If-Range") != etag)
            const_cast<httplib::Request&>(request).ranges.clear(); // the server's own copy of the request
        response.set_content_provider(
            m_distribution.size(), "application/octet-stream",
            [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                return ServeDistribution(offset, length, &sink);
            });
    });
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // A stop before the listener runs would not reach it.
    for (int i = 0; i < 5000 && !m_server->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool DemoServer::ServeDistribution(std::uint64_t offset, std::uint64_t length, void* sinkPointer) {
    auto& sink = *static_cast<httplib::DataSink*>(sinkPointer);
    constexpr std::uint64_t kChunk = 64 * 1024;
    const std::uint64_t half = m_distribution.size() / 2;
    std::uint64_t size = std::min(length, kChunk);
    // Cuts a piece so that it ends exactly at the half, where the next call holds. For 200,000
    // bytes the pieces are 65,536 and 34,464, which add up to 100,000.
    if (m_options.holdDistribution && offset < half) size = std::min(size, half - offset);
    if (m_options.holdDistribution && offset == half) {
        std::unique_lock lock(m_lock);
        m_stopping.wait(lock, [&] { return m_stopped; });
        return false;
    }
    if (m_options.bytesPerSecond > 0) {
        std::unique_lock lock(m_lock);
        // At 1,000,000 bytes per second a full piece of 65,536 bytes waits 65,536 microseconds.
        // Waiting on the condition instead of sleeping lets Stop cut the pause short.
        const auto pause = std::chrono::microseconds(size * 1'000'000 / m_options.bytesPerSecond);
        if (m_stopping.wait_for(lock, pause, [&] { return m_stopped; })) return false;
    }
    // May write less than `length`; the library then asks again from the new offset.
    return sink.write(m_distribution.data() + offset, size);
}

DemoServer::~DemoServer() { Stop(); }

void DemoServer::Stop() {
    {
        // Set under the lock, so that a waiter between its test and its sleep cannot miss the
        // notification.
        std::lock_guard lock(m_lock);
        m_stopped = true;
    }
    m_stopping.notify_all();
    if (m_server) m_server->stop();
    if (m_thread.joinable()) m_thread.join();
}

} // namespace vq::host::demo
