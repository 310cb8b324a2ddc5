#pragma once
// The HTTP front of the server: Boost.Beast on a thread of its own, routes
// for renders, the template and pattern folders, health, readiness and
// metrics, and the web page. Renders are handed to the render service
// through a SubmitTask, so they share its queue, workers and deadlines with
// the socket channel.
//
// Routes:
//   POST /render                      JSON or text/plain body (see render_body.h)
//   GET  /templates                   the template folder's .dzt files
//   GET  /templates/{name}            what the template holds, with its regions
//   GET  /templates/{name}/preview.png
//   GET  /patterns                    the pattern folder's pictures
//   GET  /health, /ready, /metrics
//   GET  /, /app.js, /style.css       the web page
//
// With an API key set, every route but /health and the page's own files
// needs "Authorization: Bearer <key>". Without one the front serves only
// loopback, and only when told that every local user may use it.
#include "app/render_task.h"
#include "app/sim_settings.h"
#include "http/metrics.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace loom::http {

// "host:port" of [Http] Listen: an IPv4 address, "localhost", or an IPv6
// address in brackets ("[::1]:8080"). Port 0 picks a free port.
struct ListenAddress {
    QString host;  // the address as given ("localhost" becomes 127.0.0.1)
    std::uint16_t port = 0;
    bool loopback = false;
};
std::optional<ListenAddress> parseListen(const QString& text, QString* error);

struct HttpFrontOptions {
    QString listen;
    QString apiKey;                // empty: none (allowed on loopback only, with allowLocalUsers)
    bool allowLocalUsers = false;  // loopback without a key: any local user may render
    SimSettings settings;
    Limits limits;  // what the catalog reads templates within
    std::size_t headerLimit = 16 * 1024;
    std::size_t bodyLimit = std::size_t(1) << 20;  // as the socket channel's request cap
    int readTimeoutMs = 30000;                     // a request must arrive whole within this
    int headerTimeoutMs = 10000;                   // and its header within this (or readTimeoutMs if less)
    int maxConnections = 256;                      // lowered to fit the descriptor limit
    int maxConnectionsPerAddress = 64;             // IPv6 clients count by their /64
    int retryAfterSeconds = 5;                     // told to clients refused as busy
    int stopWaitMs = 30000;                        // how long stop() lets running renders answer
    int readyMinFreeMB = 64;                       // free space each output folder needs for /ready
};

// The options a settings file gives ([Http] keys, the request folders);
// LOOMSIM_IDLE_MS sets the read timeout as for the socket channel.
HttpFrontOptions frontOptions(const SettingsFile& file);

class HttpFront {
public:
    // `submit` hands renders to the render service, `gauges` tells how it
    // stands. The service must outlive the front or have delivered every
    // outcome before the front is destroyed.
    HttpFront(HttpFrontOptions options, SubmitTask submit, GaugesProvider gauges);
    ~HttpFront();
    HttpFront(const HttpFront&) = delete;
    HttpFront& operator=(const HttpFront&) = delete;

    // Binds and starts serving. False, with the reason, for a bad address, no
    // API key (unless on loopback with allowLocalUsers), or a port that
    // cannot be had.
    bool start(QString* error);
    // Stops accepting, lets running renders answer (up to stopWaitMs), then
    // closes every connection. Called by the destructor too.
    void stop();

    std::uint16_t port() const;
    Metrics& metrics();

    // The server's state, shared with its connections; opaque here.
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace loom::http
