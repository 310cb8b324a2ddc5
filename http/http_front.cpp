#include "http/http_front.h"

#include "app/program_setup.h"
#include "http/catalog.h"
#include "http/render_body.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

// Qt resources of a static library are registered by hand, outside any
// namespace.
static void registerPageResources() { Q_INIT_RESOURCE(www); }

namespace loom::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

QByteArray json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// The digest of a key: comparing digests of equal length in constant time
// tells nothing about the key's length or where a guess went wrong.
QByteArray keyDigest(const QByteArray& key) { return QCryptographicHash::hash(key, QCryptographicHash::Sha256); }

// Differences are ORed together instead of returning at the first one: a bit once set stays set,
// and the loop runs the full length wherever the mismatch lies.
bool sameDigest(const QByteArray& a, const QByteArray& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (int i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Busy and Cancelled share 503, and finishRender() adds Retry-After for the same two kinds. There
// is no default label, so a compiler can warn when a new kind is left unmapped; the final 500
// catches what falls through.
int statusFor(OutcomeKind kind) {
    switch (kind) {
    case OutcomeKind::Ok: return 200;
    case OutcomeKind::BadRequest: return 400;
    case OutcomeKind::NotFound: return 404;
    case OutcomeKind::LoadFailed:
    case OutcomeKind::RenderFailed: return 422;
    case OutcomeKind::WriteFailed: return 500;
    case OutcomeKind::Busy:
    case OutcomeKind::Cancelled: return 503;
    case OutcomeKind::TimedOut: return 504;
    }
    return 500;
}

struct PageFile {
    const char* path;
    const char* resource;
    const char* type;
};
// Paths are compared whole against this table, so the text of a request does not become part of a
// resource name.
constexpr PageFile kPageFiles[] = {
    {"/", ":/loomsim/www/index.html", "text/html; charset=utf-8"},
    {"/index.html", ":/loomsim/www/index.html", "text/html; charset=utf-8"},
    {"/app.js", ":/loomsim/www/app.js", "text/javascript; charset=utf-8"},
    {"/style.css", ":/loomsim/www/style.css", "text/css; charset=utf-8"},
};

}  // namespace

// Splits the text into host and port, then checks each. `error` is written without a test on every
// failure, so it must not be null.
std::optional<ListenAddress> parseListen(const QString& text, QString* error) {
    const QString t = text.trimmed();
    QString host, port;
    if (t.startsWith(QLatin1Char('['))) {
        const int close = t.indexOf(QLatin1String("]:"));
        if (close < 0) {
            *error = QStringLiteral("[Http] Listen \"%1\" is not host:port ([::1]:8080 for IPv6)").arg(t);
            return std::nullopt;
        }
        // For "[::1]:8080" the "]:" is at index 4, so the host is the 3 characters from index 1,
        // "::1", and the port is the text from index 6, "8080".
        host = t.mid(1, close - 1);
        port = t.mid(close + 2);
    } else {
        const int colon = t.lastIndexOf(QLatin1Char(':'));
        // No colon gives -1 and an empty host gives 0, both refused. A second colon is refused
        // too, since "::1:8080" without brackets does not show where the address ends.
        if (colon <= 0 || t.indexOf(QLatin1Char(':')) != colon) {
            *error = QStringLiteral("[Http] Listen \"%1\" is not host:port (127.0.0.1:8080)").arg(t);
            return std::nullopt;
        }
        host = t.left(colon);
        port = t.mid(colon + 1);
    }
    bool ok = false;
    const uint p = port.toUInt(&ok);
    // The range has to be checked before the cast to 16 bits below: 65536 would wrap to 0, which
    // asks for any free port.
    if (!ok || p > 65535) {
        *error = QStringLiteral("[Http] Listen \"%1\": the port is not a number from 0 to 65535").arg(t);
        return std::nullopt;
    }
    // QHostAddress parses literal addresses and looks up no names, so this one name is replaced by
    // hand and other host names end in the error below.
    if (host == QLatin1String("localhost")) host = QStringLiteral("127.0.0.1");
    const QHostAddress address(host);
    if (address.isNull()) {
        *error = QStringLiteral("[Http] Listen \"%1\": \"%2\" is not an IP address").arg(t, host);
        return std::nullopt;
    }
    return ListenAddress{host, std::uint16_t(p), address.isLoopback()};
}

HttpFrontOptions frontOptions(const SettingsFile& file) {
    HttpFrontOptions o;
    o.listen = file.http.listen;
    o.apiKey = file.http.apiKey;
    o.allowLocalUsers = file.http.allowLocalUsers;
    o.settings = file.settings;
    o.limits = file.limits();
    o.maxConnections = file.http.maxConnections;
    o.maxConnectionsPerAddress = file.http.maxConnectionsPerAddress;
    o.readyMinFreeMB = file.http.readyMinFreeMB;
    o.headerTimeoutMs = file.http.headerTimeoutSeconds * 1000;
    bool ok = false;
    const int idle = qEnvironmentVariableIntValue("LOOMSIM_IDLE_MS", &ok);
    if (ok && idle > 0) o.readTimeoutMs = idle;
    return o;
}

struct HttpFront::Impl {
    Impl(HttpFrontOptions o, SubmitTask s, GaugesProvider g)
        : options(std::move(o)),
          submit(std::move(s)),
          gauges(std::move(g)),
          catalog(options.settings, options.limits),
          digest(options.apiKey.isEmpty() ? QByteArray() : keyDigest(options.apiKey.toUtf8())) {}

    void accept();
    void acceptLater();
    void refuseNow(int fd, const QString& reason);
    void refuseWithReserve();
    ServiceGauges currentGauges() const { return gauges ? gauges() : ServiceGauges{}; }
    QString readyProblem() const;

    // Connections per client address, so that one client (or one slow,
    // reconnecting one) cannot take every slot. Each request of an address
    // that started and then missed its deadline halves what the address may
    // hold, until a minute has passed without one: a slow client that
    // reconnects starts with less, not afresh. Sessions end on any thread.
    struct AddressState {
        int open = 0;
        int strikes = 0;
        Clock::time_point lastStrike;
    };
    static constexpr std::chrono::seconds kStrikeMemory{60};

    bool takeAddressSlot(const std::string& address) {
        std::lock_guard<std::mutex> lock(addressMutex);
        const Clock::time_point now = Clock::now();
        if (perAddress.size() > 4096) forgetAddresses(now);
        AddressState& a = perAddress[address];
        if (a.strikes > 0 && now - a.lastStrike > kStrikeMemory) a.strikes = 0;
        const int allowed = std::max(1, maxPerAddress >> std::min(a.strikes, 30));
        if (a.open >= allowed) {
            if (a.open == 0 && a.strikes == 0) perAddress.erase(address);
            return false;
        }
        ++a.open;
        return true;
    }
    void releaseAddressSlot(const std::string& address) {
        std::lock_guard<std::mutex> lock(addressMutex);
        const auto it = perAddress.find(address);
        if (it == perAddress.end()) return;
        if (--it->second.open <= 0 && it->second.strikes == 0) perAddress.erase(it);
    }
    void strikeAddress(const std::string& address) {
        std::lock_guard<std::mutex> lock(addressMutex);
        const auto it = perAddress.find(address);
        if (it == perAddress.end()) return;
        it->second.strikes = std::min(it->second.strikes + 1, 30);
        it->second.lastStrike = Clock::now();
    }
    // Addresses with nothing open are kept only for their strikes; past
    // their minute, or when there are too many, they go.
    void forgetAddresses(Clock::time_point now) {
        for (auto it = perAddress.begin(); it != perAddress.end();) {
            if (it->second.open == 0 && now - it->second.lastStrike > kStrikeMemory)
                it = perAddress.erase(it);
            else
                ++it;
        }
        if (perAddress.size() <= 16384) return;
        for (auto it = perAddress.begin(); it != perAddress.end();)
            it = it->second.open == 0 ? perAddress.erase(it) : std::next(it);
    }

    // Renders handed over and not yet answered (or dropped with their client).
    void renderBegins(const std::shared_ptr<CancelToken>& token) {
        // Called on a connection's thread while stop() may be reading the same count and list from
        // another.
        std::lock_guard<std::mutex> lock(mutex);
        ++rendersInFlight;
        tokens.push_back(token);
    }
    void renderEnds() {
        std::lock_guard<std::mutex> lock(mutex);
        --rendersInFlight;
        // The ended render's token is not searched for. The list is emptied when no render is
        // left; until then entries may have expired, which stop() allows for by locking each weak
        // pointer.
        if (rendersInFlight == 0) tokens.clear();
        quiet.notify_all();
    }

    HttpFrontOptions options;
    SubmitTask submit;
    GaugesProvider gauges;
    Metrics metrics;
    Catalog catalog;
    QByteArray digest;
    std::atomic<int> connections{0};
    std::atomic<bool> stopping{false};
    bool started = false;
    std::uint16_t boundPort = 0;
    int maxConnections = 0;  // the option, lowered to fit the descriptor limit
    int maxPerAddress = 0;
    // Kept for the moment the descriptors run out: closing it makes room to
    // accept one waiting client and tell it that we are busy.
    int reserveFd = -1;

    std::mutex addressMutex;
    std::map<std::string, AddressState> perAddress;

    std::mutex mutex;
    std::condition_variable quiet;
    int rendersInFlight = 0;
    std::vector<std::weak_ptr<CancelToken>> tokens;

    // Declared after everything a connection touches: destroying the
    // context destroys the connections still queued in it.
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    net::steady_timer acceptPause{ioc};
    net::thread_pool pool{2};
    // /ready on a thread of its own: never queued behind previews.
    net::thread_pool readyPool{1};
    std::thread ioThread;
};

namespace {

using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

// Chunk extensions mean nothing to us; all of a request's together may take
// this many bytes.
constexpr std::size_t kChunkExtensionLimit = 4096;

// A request parser that bounds every part of a request before keeping it.
// Beast's own parser checks its header limit per read, so that many short
// fields pass however many there are, and it checks neither trailers nor
// chunk extensions, while its field store throws for a value above 64 KiB.
// Here the request line and the fields together, and the trailer on its
// own, stay within the header limit; trailer fields are counted and dropped
// (nothing may arrive after the body that the header did not say); the
// chunk extensions stay within kChunkExtensionLimit. A chunk line or a
// trailer is only parsed once it is whole in the read buffer, which the
// session caps at the header limit as well.
class RequestReader final : public bhttp::basic_parser<true> {
public:
    enum class Refusal { None, Header, Trailer, Extensions };

    // The field store takes no value above 64 KiB: a larger header limit
    // would only move the failure there.
    RequestReader(std::size_t headerLimit, std::size_t bodyLimit)
        : limit_(std::min<std::size_t>(headerLimit, 60 * 1024)), bodyLimit_(bodyLimit) {
        header_limit(std::uint32_t(std::min<std::size_t>(headerLimit, UINT32_MAX)));
        body_limit(std::uint64_t(bodyLimit));
    }

    Request& get() { return message_; }
    Request release() { return std::move(message_); }
    Refusal refusal() const { return refusal_; }

private:
    bool counts(std::size_t bytes, std::size_t& used, Refusal why, beast::error_code& ec) {
        used += bytes;
        if (used <= limit_) return true;
        refusal_ = why;
        ec = bhttp::error::header_limit;
        return false;
    }

    void on_request_impl(bhttp::verb method, beast::string_view methodText, beast::string_view target, int version,
                         beast::error_code& ec) override {
        if (!counts(methodText.size() + target.size() + 12, headerUsed_, Refusal::Header, ec)) return;
        message_.target(target);
        if (method != bhttp::verb::unknown)
            message_.method(method);
        else
            message_.method_string(methodText);
        message_.version(version);
    }

    void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
        ec = bhttp::error::bad_version;  // never a response
    }

    void on_field_impl(bhttp::field name, beast::string_view nameText, beast::string_view value,
                       beast::error_code& ec) override {
        const bool trailer = is_header_done();
        if (!counts(nameText.size() + value.size() + 4, trailer ? trailerUsed_ : headerUsed_,
                    trailer ? Refusal::Trailer : Refusal::Header, ec))
            return;
        if (!trailer) message_.insert(name, nameText, value);
    }

    void on_header_impl(beast::error_code& ec) override { ec = {}; }

    void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code& ec) override {
        ec = {};
        // The parser has refused a length above the body limit already.
        if (length) message_.body().reserve(std::size_t(std::min<std::uint64_t>(*length, bodyLimit_)));
    }

    std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
        ec = {};
        message_.body().append(body.data(), body.size());
        return body.size();
    }

    void on_chunk_header_impl(std::uint64_t, beast::string_view extensions, beast::error_code& ec) override {
        extensionsUsed_ += extensions.size();
        if (extensionsUsed_ > kChunkExtensionLimit) {
            refusal_ = Refusal::Extensions;
            ec = bhttp::error::bad_chunk_extension;
        }
    }

    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
        ec = {};
        message_.body().append(body.data(), body.size());
        return body.size();
    }

    void on_finish_impl(beast::error_code& ec) override { ec = {}; }

    Request message_;
    std::size_t limit_;
    std::size_t bodyLimit_;
    std::size_t headerUsed_ = 0;
    std::size_t trailerUsed_ = 0;
    std::size_t extensionsUsed_ = 0;
    Refusal refusal_ = Refusal::None;
};

// The address a client's connections are counted under: IPv4 as it is,
// IPv6 by its /64 (one machine commonly has a whole /64 to pick from).
std::string addressKey(const tcp::endpoint& peer) {
    net::ip::address a = peer.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
    if (a.is_v4()) return a.to_string();
    net::ip::address_v6::bytes_type bytes = a.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return net::ip::address_v6(bytes).to_string() + "/64";
}

// A whole answer that fits any socket's send buffer, for clients refused
// before a session is made for them.
std::string busyAnswer(const QString& reason, std::uint64_t id) {
    const QByteArray body = errorAnswer(503, reason).body;
    std::string out =
        "HTTP/1.1 503 Service Unavailable\r\nServer: loomsim\r\nContent-Type: application/json\r\n"
        "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nX-Request-Id: ";
    out += std::to_string(id);
    out += "\r\nRetry-After: 1\r\nConnection: close\r\nContent-Length: ";
    out += std::to_string(body.size());
    out += "\r\n\r\n";
    out.append(body.constData(), std::size_t(body.size()));
    return out;
}

class Session : public std::enable_shared_from_this<Session> {
public:
    // The connection and its address slot are counted by the acceptor.
    Session(HttpFront::Impl& front, tcp::socket socket, std::string address)
        : front_(front), stream_(std::move(socket)), address_(std::move(address)), buffer_(front.options.headerLimit) {}
    ~Session() {
        if (counted_) front_.renderEnds();
        front_.releaseAddressSlot(address_);
        --front_.connections;
    }

    void start() { readRequest(); }

private:
    using Headers = std::vector<std::pair<const char*, QByteArray>>;

    // The header must come whole within its deadline from the connect (or
    // from the previous answer), the rest of the request within the read
    // timeout from then; bytes that trickle in extend neither.
    void readRequest() {
        parser_.emplace(front_.options.headerLimit, front_.options.bodyLimit);
        requestBegan_ = Clock::now();
        stream_.expires_at(requestBegan_ + std::chrono::milliseconds(
                                               std::min(front_.options.headerTimeoutMs, front_.options.readTimeoutMs)));
        bhttp::async_read_header(stream_, buffer_, *parser_,
                                 [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                     self->guarded([&] { self->onHeader(ec); });
                                 });
    }

    // Whatever a handler throws (an allocation that fails) ends only its
    // own connection, with an answer where one can still be sent.
    template <typename Step>
    void guarded(Step step) {
        try {
            step();
        } catch (...) {
            if (answering_) return;  // the connection ends with this session
            keepAlive_ = false;
            try {
                send("invalid", errorAnswer(500, QStringLiteral("internal error")));
            } catch (...) {}
        }
    }

    // A client that waits for "100 Continue" before its body (curl does for
    // bodies above 1 KiB) gets it once the header has passed its checks.
    void onHeader(beast::error_code ec) {
        if (ec) return onRead(ec);
        stream_.expires_at(requestBegan_ + std::chrono::milliseconds(front_.options.readTimeoutMs));
        const auto& header = parser_->get();
        // Only chunked may frame a body: with anything else the body's end
        // would be ours to guess, or a coding we do not undo would reach
        // the request parser.
        QByteArray codings;
        int codingFields = 0;
        for (const auto& field : header) {
            if (field.name() != bhttp::field::transfer_encoding) continue;
            ++codingFields;
            codings += QByteArray(field.value().data(), int(field.value().size()));
        }
        if (codingFields > 0 && (codingFields > 1 || codings.trimmed().toLower() != "chunked")) {
            keepAlive_ = false;
            return send("invalid", errorAnswer(501, QStringLiteral("Transfer-Encoding \"%1\" is not supported "
                                                                   "(only chunked)")
                                                        .arg(QString::fromLatin1(codings.left(200)))));
        }
        auto readBody = [self = shared_from_this()] {
            bhttp::async_read(self->stream_, self->buffer_, *self->parser_,
                              [self](beast::error_code e, std::size_t) { self->guarded([&] { self->onRead(e); }); });
        };
        const auto expect = header.find(bhttp::field::expect);
        if (expect == header.end() || !beast::iequals(expect->value(), "100-continue") || parser_->is_done())
            return readBody();
        auto go = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, header.version());
        bhttp::async_write(stream_, *go, [self = shared_from_this(), go, readBody](beast::error_code e, std::size_t) {
            if (e) return;
            self->guarded(readBody);
        });
    }

    void onRead(beast::error_code ec) {
        const RequestReader::Refusal refusal = parser_ ? parser_->refusal() : RequestReader::Refusal::None;
        if (refusal == RequestReader::Refusal::Trailer) return refuseTrailer();
        if (refusal == RequestReader::Refusal::Extensions) {
            keepAlive_ = false;
            send("limits",
                 errorAnswer(400, QStringLiteral("chunk extensions longer than %1 bytes").arg(kChunkExtensionLimit)));
            return;
        }
        if (ec == beast::http::error::buffer_overflow && parser_ && parser_->is_header_done()) {
            // A chunk line, or the trailer, that does not end within the
            // buffer. The line of the last chunk ends before its trailer.
            QByteArray pending(static_cast<const char*>(buffer_.data().data()), int(buffer_.size()));
            if (pending.startsWith("\r\n")) pending.remove(0, 2);
            if (pending.contains("\r\n")) return refuseTrailer();
            keepAlive_ = false;
            send("limits",
                 errorAnswer(400, QStringLiteral("chunk line longer than %1 bytes").arg(front_.options.headerLimit)));
            return;
        }
        if (ec == bhttp::error::header_limit || ec == beast::http::error::buffer_overflow) {
            keepAlive_ = false;
            send("limits",
                 errorAnswer(431,
                             QStringLiteral("request header larger than %1 bytes").arg(front_.options.headerLimit)));
            return;
        }
        if (ec == bhttp::error::body_limit) {
            keepAlive_ = false;
            send("limits",
                 errorAnswer(413, QStringLiteral("request body larger than %1 bytes").arg(front_.options.bodyLimit)));
            return;
        }
        if (ec == beast::error::timeout && parser_ && parser_->got_some()) front_.strikeAddress(address_);
        if (ec) {
            // Timeouts, hang-ups and garbage end the connection; a request
            // that was not even an HTTP request gets no answer.
            if (ec != bhttp::error::end_of_stream && ec != beast::error::timeout && ec != net::error::eof &&
                ec != net::error::connection_reset && parser_ && parser_->got_some()) {
                keepAlive_ = false;
                send("invalid", errorAnswer(400, QStringLiteral("malformed HTTP request")));
            }
            return;
        }
        handle(parser_->release());
    }

    void refuseTrailer() {
        keepAlive_ = false;
        send("limits",
             errorAnswer(431, QStringLiteral("request trailer larger than %1 bytes").arg(front_.options.headerLimit)));
    }

    void handle(Request req) {
        started_ = Clock::now();
        keepAlive_ = req.keep_alive() && !front_.stopping;
        version_ = req.version();
        const std::string target(req.target());
        const std::string path = target.substr(0, target.find('?'));

        for (const PageFile& page : kPageFiles) {
            if (path != page.path) continue;
            if (req.method() != bhttp::verb::get) return methodNotAllowed("page", "GET");
            QFile f(QString::fromLatin1(page.resource));
            if (!f.open(QIODevice::ReadOnly)) return send("page", errorAnswer(500, QStringLiteral("page missing")));
            return send("page", Answer{200, f.readAll(), page.type},
                        {{"Content-Security-Policy",
                          "default-src 'self'; img-src 'self' blob: data:; frame-ancestors 'none'"}});
        }
        if (path == "/health") {
            if (req.method() != bhttp::verb::get) return methodNotAllowed("health", "GET");
            return send("health", Answer{200, json(QJsonObject{{"status", "alive"}}), "application/json"});
        }
        if (!authorised(req)) {
            return send("auth",
                        errorAnswer(401, QStringLiteral("missing or wrong API key (Authorization: Bearer ...)")),
                        {{"WWW-Authenticate", "Bearer"}});
        }
        if (path == "/render") {
            if (req.method() != bhttp::verb::post) return methodNotAllowed("render", "POST");
            return startRender(req);
        }
        if (req.method() != bhttp::verb::get) return methodNotAllowed("other", "GET");
        if (path == "/metrics") {
            return send("metrics", Answer{200, front_.metrics.exposition(front_.currentGauges()),
                                          "text/plain; version=0.0.4; charset=utf-8"});
        }
        HttpFront::Impl& front = front_;
        if (path == "/ready") {
            return offloadTo(front_.readyPool, "ready", [&front] {
                const QString why = front.readyProblem();
                if (!why.isEmpty())
                    return Answer{503, json(QJsonObject{{"ready", false}, {"reason", why}}), "application/json"};
                return Answer{200, json(QJsonObject{{"ready", true}}), "application/json"};
            });
        }
        if (path == "/templates") return offload("templates", [&front] { return front.catalog.templates(); });
        if (path == "/patterns") return offload("patterns", [&front] { return front.catalog.patterns(); });
        if (path.rfind("/templates/", 0) == 0) {
            std::string rest = path.substr(std::strlen("/templates/"));
            bool preview = false;
            const std::string suffix = "/preview.png";
            if (rest.size() > suffix.size() && rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) == 0) {
                preview = true;
                rest.resize(rest.size() - suffix.size());
            }
            // One path segment; a name in a subfolder comes with its "/"
            // escaped as %2F.
            if (rest.empty() || rest.find('/') != std::string::npos)
                return send("other", errorAnswer(404, QStringLiteral("no such route")));
            const std::optional<QString> name = decodeSegment(QByteArray::fromStdString(rest));
            if (!name)
                return send(preview ? "preview" : "template",
                            errorAnswer(400, QStringLiteral("template name is not a valid URL-encoded UTF-8 name")));
            const QString n = *name;
            if (preview) return offload("preview", [&front, n] { return front.catalog.templatePreview(n); });
            return offload("template", [&front, n] { return front.catalog.templateReport(n); });
        }
        send("other", errorAnswer(404, QStringLiteral("no such route")));
    }

    bool authorised(const Request& req) const {
        // No digest means no key is configured. A configured key gives 32 bytes, so the two cases
        // cannot be confused.
        if (front_.digest.isEmpty()) return true;
        const auto it = req.find(bhttp::field::authorization);
        if (it == req.end()) return false;
        const QByteArray value = QByteArray::fromStdString(std::string(it->value())).trimmed();
        // The scheme is matched in any letter case. As the value is trimmed first, "Bearer " with
        // nothing after it shrinks to 6 characters and is refused here.
        if (value.size() < 7 || value.left(7).toLower() != "bearer ") return false;
        return sameDigest(keyDigest(value.mid(7).trimmed()), front_.digest);
    }

    void methodNotAllowed(const char* route, const char* allow) {
        send(route, errorAnswer(405, QStringLiteral("method not allowed (use %1)").arg(QLatin1String(allow))),
             {{"Allow", allow}});
    }

    // Runs `work` (file reads, template loads) off the connection thread and
    // answers with its result.
    template <typename Work>
    void offload(const char* route, Work work) {
        offloadTo(front_.pool, route, std::move(work));
    }

    template <typename Work>
    void offloadTo(net::thread_pool& pool, const char* route, Work work) {
        auto ex = stream_.get_executor();
        net::post(pool, [self = shared_from_this(), ex, route, work = std::move(work)]() mutable {
            Answer answer;
            try {
                answer = work();
            } catch (...) {
                answer = errorAnswer(500, QStringLiteral("internal error"));
            }
            net::post(ex,
                      [self, route, answer = std::move(answer)] { self->guarded([&] { self->send(route, answer); }); });
        });
    }

    // ---- POST /render

    void startRender(Request& req) {
        id_ = nextRequestId();
        QByteArray type = QByteArray::fromStdString(std::string(req[bhttp::field::content_type])).toLower();
        if (const int semi = type.indexOf(';'); semi >= 0) type.truncate(semi);
        type = type.trimmed();
        const QByteArray body = QByteArray::fromStdString(req.body());
        std::optional<RenderCall> call;
        QString why;
        if (type == "application/json") {
            call = renderCallFromJson(body, &why);
        } else if (type == "text/plain") {
            call = renderCallFromText(body);
        } else {
            return send("render",
                        errorAnswer(415, QStringLiteral("Content-Type must be application/json or text/plain")));
        }
        if (!call) {
            RequestOutcome refused;
            refused.kind = OutcomeKind::BadRequest;
            refused.reason = why;
            outcome_ = refused;
            return finishRender();
        }
        words_ = call->words;
        returnImage_ = call->options.returnImage;
        imageFormat_ = call->options.imageFormat;

        RenderTask task;
        task.words = call->words;
        task.options = call->options;
        task.channel = QStringLiteral("http");
        task.channelLogs = true;
        cancel_ = task.cancel;
        auto ex = stream_.get_executor();
        task.done = [self = shared_from_this(), ex](const RequestOutcome& outcome) {
            net::post(ex, [self, outcome] { self->guarded([&] { self->onOutcome(outcome); }); });
        };
        counted_ = true;
        front_.renderBegins(cancel_);
        // While the render runs the connection only listens for its client
        // going away; the read deadline does not apply to the render.
        stream_.expires_never();
        watch();
        front_.submit(std::move(task));
    }

    void watch() {
        const std::size_t room = std::min<std::size_t>(512, buffer_.max_size() - buffer_.size());
        if (room == 0) return;  // a full buffer of pipelined requests: no longer listening
        watching_ = true;
        stream_.async_read_some(buffer_.prepare(room),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->guarded([&] { self->onWatch(ec, n); });
                                });
    }

    void onWatch(beast::error_code ec, std::size_t n) {
        watching_ = false;
        if (!ec) {
            // A pipelined request: kept for the next read.
            buffer_.commit(n);
            if (outcome_) return finishRender();
            watch();
            return;
        }
        if (outcome_) return finishRender();  // our own cancel once the outcome came
        // The client went away while its render runs: abandon the render.
        clientGone_ = true;
        if (cancel_) cancel_->cancel();
    }

    void onOutcome(const RequestOutcome& outcome) {
        outcome_ = outcome;
        // Only the record is made. renderEnds() follows from the destructor when the last
        // reference to this session goes.
        if (clientGone_) {
            record();
            return;  // nobody to answer; the connection ends with this session
        }
        // The pending read has to end first: answering now could lead to readRequest() starting a
        // second read on the same stream and buffer_.
        if (watching_) {
            beast::error_code ignored;
            stream_.socket().cancel(ignored);  // onWatch answers
            return;
        }
        finishRender();
    }

    // Needs outcome_ to be set, and runs once per render: from onOutcome() if the client has gone,
    // otherwise from finishRender().
    void record() {
        const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
        const RequestOutcome& o = *outcome_;
        std::uint64_t fileBytes = 0;
        // The file's size counts only when the client is given a path; returned pictures are
        // counted by their own bytes in the call below.
        if (o.ok && !o.outputPath.isEmpty() && !returnImage_) fileBytes = std::uint64_t(QFileInfo(o.outputPath).size());
        front_.metrics.recordRequest(QStringLiteral("http"), o, seconds, fileBytes, std::uint64_t(o.image.size()));
        logRequest({id_, QStringLiteral("http"), words_, seconds, &o});
    }

    void finishRender() {
        record();
        const RequestOutcome& o = *outcome_;
        if (!o.ok) {
            // Cuts 9 characters, the length of "REJECTED ", without checking that they are there,
            // so the wording of statusLine() and this line have to change together.
            const QString reason = statusLine(o).mid(int(std::strlen("REJECTED ")));
            Headers extra;
            if (o.kind == OutcomeKind::Busy || o.kind == OutcomeKind::Cancelled)
                extra.push_back({"Retry-After", QByteArray::number(front_.options.retryAfterSeconds)});
            return send("render", errorAnswer(statusFor(o.kind), reason), extra);
        }
        if (returnImage_) {
            if (o.image.isEmpty())
                return send("render",
                            errorAnswer(500, QStringLiteral("the picture did not come back from processing")));
            return send("render", Answer{200, o.image, imageFormat_ == "PNG" ? "image/png" : "image/jpeg"});
        }
        QJsonObject answer{{"path", o.outputPath}, {"status", statusLine(o)}};
        if (!o.note.isEmpty()) answer["note"] = o.note;
        send("render", Answer{200, json(answer), "application/json"});
    }

    // ---- answers

    void send(const char* route, const Answer& answer, const Headers& extra = {}) {
        answering_ = true;
        // Every answer has an id, for a client to quote; a render's is
        // the id of its log line.
        if (!id_) id_ = nextRequestId();
        auto res = std::make_shared<Response>(bhttp::status(answer.status), version_ ? version_ : 11);
        res->set(bhttp::field::server, "loomsim");
        res->set(bhttp::field::content_type, answer.contentType.toStdString());
        res->set(bhttp::field::cache_control, "no-store");
        res->set("X-Content-Type-Options", "nosniff");
        res->set("X-Request-Id", std::to_string(id_));
        for (const auto& [name, value] : extra) res->set(name, value.toStdString());
        res->body().assign(answer.body.constData(), std::size_t(answer.body.size()));
        res->keep_alive(keepAlive_ && !front_.stopping);
        res->prepare_payload();
        front_.metrics.recordHttp(route, answer.status);
        stream_.expires_after(std::chrono::milliseconds(front_.options.readTimeoutMs));
        bhttp::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
            self->guarded([&] { self->onWritten(ec, res->keep_alive()); });
        });
    }

    void onWritten(beast::error_code ec, bool keepAlive) {
        answering_ = false;
        if (counted_) {
            counted_ = false;
            front_.renderEnds();
        }
        outcome_.reset();
        cancel_.reset();
        words_.clear();
        id_ = 0;
        if (ec) return;
        if (keepAlive) return readRequest();
        answering_ = true;  // nothing more is answered on this connection
        // Half-close, then read what the client still sends for a moment, so
        // that an answer sent before the whole request was read (a body over
        // the cap) reaches the client instead of being lost to a reset.
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        drained_ = 0;
        stream_.expires_after(std::chrono::seconds(5));
        drain();
    }

    // Discards what arrives until an error or end of stream, the 5 second deadline, which is not
    // renewed per read, or 16 << 20 = 16777216 bytes. Then no handler is left and the session
    // ends.
    void drain() {
        stream_.async_read_some(net::buffer(scratch_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->drained_ += n;
                                    if (!ec && self->drained_ < (std::size_t(16) << 20)) self->drain();
                                });
    }

    HttpFront::Impl& front_;
    beast::tcp_stream stream_;
    std::string address_;
    // Holds at most one header's worth: the body passes through it into
    // the parser, and a chunk line or trailer must fit it whole.
    beast::flat_buffer buffer_;
    std::optional<RequestReader> parser_;
    unsigned version_ = 11;
    bool keepAlive_ = true;
    bool answering_ = false;
    Clock::time_point started_ = Clock::now();
    Clock::time_point requestBegan_ = Clock::now();

    // The render of this connection, while one runs.
    std::uint64_t id_ = 0;
    QStringList words_;
    bool returnImage_ = false;
    QByteArray imageFormat_ = "JPG";
    std::shared_ptr<CancelToken> cancel_;
    // Empty until the render reports. onWatch() tells by it whether a failed read was cancelled by
    // onOutcome() or means that the client left.
    std::optional<RequestOutcome> outcome_;
    bool counted_ = false;
    // True while a watch() read is pending, during which no answer may be written.
    bool watching_ = false;
    bool clientGone_ = false;

    std::array<char, 4096> scratch_{};
    std::size_t drained_ = 0;
};

}  // namespace

void HttpFront::Impl::accept() {
    acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
        if (stopping) return;
        if (ec) {
            if (ec == net::error::operation_aborted) return;
            if (ec == net::error::no_descriptors || ec == beast::errc::too_many_files_open_in_system ||
                ec == net::error::no_buffer_space || ec == net::error::no_memory) {
                // Out of descriptors for the moment: tell one waiting client
                // with the reserve, and rest instead of being woken for the
                // same clients again at once.
                refuseWithReserve();
                return acceptLater();
            }
            return accept();
        }
        beast::error_code peerError;
        const tcp::endpoint peer = socket.remote_endpoint(peerError);
        if (peerError) return accept();  // gone already
        const std::string address = addressKey(peer);
        // Refused at once, and closed: a refused client holds nothing.
        if (connections.load() >= maxConnections) {
            refuseNow(socket.release(), QStringLiteral("busy: too many connections"));
            return accept();
        }
        if (!takeAddressSlot(address)) {
            refuseNow(socket.release(),
                      QStringLiteral("busy: too many connections from %1").arg(QString::fromStdString(address)));
            return accept();
        }
        ++connections;
        std::shared_ptr<Session> session;
        try {
            session = std::make_shared<Session>(*this, std::move(socket), address);
        } catch (...) {
            // No room for it: the socket closes as this handler ends.
            --connections;
            releaseAddressSlot(address);
            return accept();
        }
        try {
            session->start();
        } catch (...) {
            // The session gives its slots back as it goes.
        }
        accept();
    });
}

void HttpFront::Impl::acceptLater() {
    acceptPause.expires_after(std::chrono::milliseconds(100));
    acceptPause.async_wait([this](beast::error_code ec) {
        if (ec || stopping) return;
        accept();
    });
}

// Tells a client that it is refused and closes its connection, without
// waiting for anything: what it has sent so far is read and dropped first,
// so that the close does not reset the connection before it has read the
// answer.
void HttpFront::Impl::refuseNow(int fd, const QString& reason) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    char scratch[4096];
    for (int i = 0; i < 16 && ::recv(fd, scratch, sizeof scratch, 0) > 0; ++i) {}
    const std::string answer = busyAnswer(reason, nextRequestId());
    [[maybe_unused]] const ssize_t n = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    metrics.recordHttp("connections", 503);
}

void HttpFront::Impl::refuseWithReserve() {
    if (reserveFd < 0) return;
    ::close(reserveFd);
    reserveFd = -1;
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) refuseNow(fd, QStringLiteral("busy: too many connections"));
    reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

QString HttpFront::Impl::readyProblem() const {
    const ServiceGauges g = currentGauges();
    if (stopping || g.stopping) return QStringLiteral("shutting down");
    if (g.queueFull) return QStringLiteral("queue full: %1 requests waiting").arg(g.queueDepth);
    const QString problem = catalog.outputProblem();
    if (!problem.isEmpty()) return problem;
    // A folder that takes a file may still be too full for a picture.
    const struct {
        int index;
        const char* what;
    } outputs[] = {{kSimOutputFolder, "Sim output folder"}, {kZoomOutputFolder, "Zoom output folder"}};
    for (const auto& o : outputs) {
        const QString folder = QFileInfo(options.settings[o.index] + QStringLiteral("x")).dir().path();
        struct statvfs fs {};
        if (::statvfs(QFile::encodeName(folder).constData(), &fs) != 0) continue;
        const std::uint64_t freeMB = (std::uint64_t(fs.f_bavail) * std::uint64_t(fs.f_frsize)) >> 20;
        if (freeMB < std::uint64_t(options.readyMinFreeMB))
            return QStringLiteral("%1 has %2 MB free, less than [Http] ReadyMinFreeMB (%3): %4")
                .arg(QLatin1String(o.what))
                .arg(freeMB)
                .arg(options.readyMinFreeMB)
                .arg(folder);
    }
    return {};
}

HttpFront::HttpFront(HttpFrontOptions options, SubmitTask submit, GaugesProvider gauges)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(submit), std::move(gauges))) {
    registerPageResources();
}

HttpFront::~HttpFront() { stop(); }

bool HttpFront::start(QString* error) {
    QString why;
    const std::optional<ListenAddress> address = parseListen(impl_->options.listen, &why);
    if (!address) {
        if (error) *error = why;
        return false;
    }
    if (!address->loopback && impl_->options.apiKey.isEmpty()) {
        if (error)
            *error = QStringLiteral(
                         "[Http] Listen %1 is not a loopback address: set [Http] ApiKey, which clients then send as "
                         "\"Authorization: Bearer <key>\"")
                         .arg(impl_->options.listen);
        return false;
    }
    // Loopback is every local user's: without a key, the front would serve
    // users whom the socket channel refuses.
    if (impl_->options.apiKey.isEmpty() && !impl_->options.allowLocalUsers) {
        if (error)
            *error = QStringLiteral(
                         "[Http] Listen %1 has no [Http] ApiKey, so every local user could render through it: set "
                         "[Http] ApiKey, which clients then send as \"Authorization: Bearer <key>\", or set "
                         "[Http] AllowLocalUsers=true")
                         .arg(impl_->options.listen);
        return false;
    }
    beast::error_code ec;
    const net::ip::address ip = net::ip::make_address(address->host.toStdString(), ec);
    if (ec) {
        if (error)
            *error =
                QStringLiteral("[Http] Listen %1: %2").arg(impl_->options.listen, QString::fromStdString(ec.message()));
        return false;
    }
    const tcp::endpoint endpoint(ip, address->port);
    Impl& d = *impl_;
    d.acceptor.open(endpoint.protocol(), ec);
    if (!ec) d.acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) d.acceptor.bind(endpoint, ec);
    if (!ec) d.acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        if (error)
            *error = QStringLiteral("cannot listen on %1: %2")
                         .arg(impl_->options.listen, QString::fromStdString(ec.message()));
        beast::error_code ignored;
        d.acceptor.close(ignored);
        return false;
    }
    d.acceptor.non_blocking(true, ec);
    d.boundPort = d.acceptor.local_endpoint().port();
    // Connections must leave descriptors to the socket channel (which takes
    // up to half of what is left after 128) and to the renders' files.
    const std::uint64_t descriptors = descriptorLimit();
    const std::uint64_t share = descriptors > 128 ? (descriptors - 128) / 4 : 0;
    d.maxConnections = int(std::min<std::uint64_t>(std::uint64_t(std::max(d.options.maxConnections, 1)),
                                                   std::max<std::uint64_t>(share, 8)));
    d.maxPerAddress = std::max(1, std::min(d.options.maxConnectionsPerAddress, d.maxConnections));
    if (d.reserveFd < 0) d.reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    d.started = true;
    d.accept();
    d.ioThread = std::thread([&d] {
        // A handler that throws ends its own connection (its session goes
        // with the unwinding), never the server.
        for (;;) {
            try {
                d.ioc.run();
                return;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "loomsim: HTTP connection dropped: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "loomsim: HTTP connection dropped\n");
            }
        }
    });
    return true;
}

void HttpFront::stop() {
    Impl& d = *impl_;
    if (!d.started) return;
    d.started = false;
    d.stopping = true;
    net::post(d.ioc, [&d] {
        beast::error_code ignored;
        d.acceptor.close(ignored);
        d.acceptPause.cancel();
    });
    // Running renders still answer their clients; past the wait they are
    // cancelled, and what is left after that is cut off.
    std::unique_lock<std::mutex> lock(d.mutex);
    if (!d.quiet.wait_for(lock, std::chrono::milliseconds(d.options.stopWaitMs),
                          [&d] { return d.rendersInFlight == 0; })) {
        for (const auto& weak : d.tokens)
            if (const auto token = weak.lock()) token->cancel();
        d.quiet.wait_for(lock, std::chrono::seconds(10), [&d] { return d.rendersInFlight == 0; });
    }
    lock.unlock();
    d.pool.join();
    d.readyPool.join();
    d.ioc.stop();
    if (d.ioThread.joinable()) d.ioThread.join();
    if (d.reserveFd >= 0) ::close(d.reserveFd);
    d.reserveFd = -1;
}

// Zero until start() has bound a port; stop() does not reset it.
std::uint16_t HttpFront::port() const { return impl_->boundPort; }

Metrics& HttpFront::metrics() { return impl_->metrics; }

}  // namespace loom::http
