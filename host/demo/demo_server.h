// The demo's upgrade server on the loopback interface: the updater's component index, the upgrade
// configuration it lists, release notes and the distribution of the demo product's new version.
//
//   /index.json                 signed component index (the updater's source)
//   /files/upgrade.json         upgrade configuration: version, distribution URL, size, SHA-256
//   /dist/notes.txt             release notes
//   /dist/demo-product-<v>.pkg  the distribution
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#if !defined(_WIN32)
namespace httplib {
class Server;
}
#endif

namespace vq::host::demo {

struct DemoServerOptions {
    std::uint16_t port = 0; // 0: any free port
    // Distribution body speed in bytes per second; 0: as fast as the connection goes.
    std::uint64_t bytesPerSecond = 0;
    // The distribution body stops half-way until the server stops (a download that hangs).
    bool holdDistribution = false;
    // The configuration announces a SHA-256 that the distribution does not have.
    bool corruptDistribution = false;
    std::size_t assetBytes = 2 * 1024 * 1024;
    // The base URL the signed metadata names instead of http://127.0.0.1:<port>, for a front that
    // serves this server's files elsewhere (https, say); no trailing slash.
    std::string publicUrl{};
};

// The upgrade configuration's members, as the read-config activity reads them.
struct UpgradeOffer {
    std::string product;
    std::string version;
    std::string url;
    std::string sha256;
    std::uint64_t size = 0;
    std::string releaseNotesUrl;
    bool requireUserAcceptance = true;
};

std::string UpgradeConfigurationText(const UpgradeOffer& offer);
// false with a reason when `text` is not an upgrade configuration.
bool ParseUpgradeConfiguration(const std::string& text, UpgradeOffer* offer, std::string* error);

class DemoServer {
public:
    // Throws std::runtime_error when the port cannot be bound.
    explicit DemoServer(const DemoServerOptions& options);
    ~DemoServer();
    DemoServer(const DemoServer&) = delete;
    DemoServer& operator=(const DemoServer&) = delete;

    // Releases a held distribution, closes the listener and waits for the server's threads.
    void Stop();

    std::uint16_t Port() const { return m_port; }
    std::string Url(const std::string& path) const;
    std::string IndexUrl() const { return Url("/index.json"); }
    const UpgradeOffer& Offer() const { return m_offer; }
    // The key the index is signed with (generated for this server), for host.json.
    const std::string& PublicKey() const { return m_publicKey; }

private:
    // The texts and the distribution, once the port is known.
    void BuildContent();

    DemoServerOptions m_options;
#if defined(_WIN32)
    // Winsock: one thread per connection, each answering one request.
    struct Listener;
    void Serve(std::uintptr_t connection);
    std::unique_ptr<Listener> m_listener;
#else
    // false ends the connection.
    bool ServeDistribution(std::uint64_t offset, std::uint64_t length, void* sink);
    std::unique_ptr<httplib::Server> m_server;
#endif
    std::thread m_thread;
    std::uint16_t m_port = 0;
    std::string m_index;
    std::string m_configuration;
    std::string m_notes;
    std::string m_distribution;
    UpgradeOffer m_offer;
    std::string m_publicKey;
    mutable std::mutex m_lock;
    std::condition_variable m_stopping;
    bool m_stopped = false;
};

} // namespace vq::host::demo
