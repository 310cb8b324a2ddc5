/*
 * Serves HTTP/1 connections from one I/O thread, each as a Session that reads a request, routes
 * it, answers, and then reads the next or closes. Work that touches the catalog goes to a small
 * thread pool and renders go to the submit callback; both post their result back to the
 * connection's executor, so a session's handlers run on the I/O thread and need no lock. The
 * sessions share the Impl, whose mutex guards the count of renders in flight and their cancel
 * tokens. start() binds and launches the thread; stop() waits on that count before it ends the
 * pool and the I/O loop.
 */
#include "http/http_front.h"

#include "app/program_setup.h"
#include "http/catalog.h"
#include "http/render_body.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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
    o.settings = file.settings;
    o.limits = file.limits();
    o.maxConnections = file.http.maxConnections;
    bool ok = false;
    const int idle = qEnvironmentVariableIntValue("LOOMSIM_IDLE_MS", &ok);
    // An unset variable, text that is not a number, zero and negative values leave the default
    // timeout in place.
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
    // Without a provider the answer is a default ServiceGauges, so /metrics and /ready still work.
    ServiceGauges currentGauges() const { return gauges ? gauges() : ServiceGauges{}; }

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

    // Has to stay ahead of catalog and digest: members are initialised in declaration order, and
    // those two read options after the constructor's argument has been moved into it.
    HttpFrontOptions options;
    SubmitTask submit;
    GaugesProvider gauges;
    Metrics metrics;
    Catalog catalog;
    QByteArray digest;
    // Atomic because the last reference to a Session, and so its destructor, can be dropped on a
    // pool or render thread.
    std::atomic<int> connections{0};
    // Set by the thread that calls stop(), read on the I/O thread and in pool jobs.
    std::atomic<bool> stopping{false};
    bool started = false;
    std::uint16_t boundPort = 0;

    std::mutex mutex;
    std::condition_variable quiet;
    int rendersInFlight = 0;
    std::vector<std::weak_ptr<CancelToken>> tokens;

    // Declared after everything a connection touches: destroying the
    // context destroys the connections still queued in it.
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    // Declared after ioc and so destroyed before it, because queued jobs hold executors that
    // belong to ioc.
    net::thread_pool pool{2};
    std::thread ioThread;
};

namespace {

using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

// One client connection. Each pending operation holds a shared_ptr to the session, so it lives as
// long as something is outstanding and closes its socket when the last handler returns without
// starting another. A new request is read only once the previous answer is written, so the
// per-request members serve one request at a time.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(HttpFront::Impl& front, tcp::socket socket) : front_(front), stream_(std::move(socket)) {
        ++front_.connections;
    }
    ~Session() {
        // Still set when the client left during its render or the answer's write handler never
        // ran. Without this, stop() would wait for a render that nobody will report as ended.
        if (counted_) front_.renderEnds();
        --front_.connections;
    }

    void start(bool overCap) {
        // Over the cap the answer goes out before any request is read; with keepAlive_ off,
        // onWritten() then closes the connection.
        if (overCap) {
            keepAlive_ = false;
            send("connections", errorAnswer(503, QStringLiteral("busy: too many connections")), {{"Retry-After", "1"}});
            return;
        }
        readRequest();
    }

private:
    using Headers = std::vector<std::pair<const char*, QByteArray>>;

    void readRequest() {
        // A parser handles a single message, so each request gets a new one. buffer_ is kept,
        // since it may already hold the start of a pipelined request.
        parser_.emplace();
        parser_->header_limit(std::uint32_t(front_.options.headerLimit));
        parser_->body_limit(std::uint64_t(front_.options.bodyLimit));
        // Set once for header, "100 Continue" and body together: onHeader() does not renew it, so
        // sending slowly in pieces gains a client no time. It also bounds how long a kept-alive
        // connection may sit idle.
        stream_.expires_after(std::chrono::milliseconds(front_.options.readTimeoutMs));
        bhttp::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
    }

    // A client that waits for "100 Continue" before its body (curl does for
    // bodies above 1 KiB) gets it once the header has passed its checks.
    void onHeader(beast::error_code ec) {
        // onRead() holds the error handling for both stages, so a failed header takes the same way
        // as a failed body.
        if (ec) return onRead(ec);
        auto readBody = [self = shared_from_this()] {
            bhttp::async_read(self->stream_, self->buffer_, *self->parser_,
                              [self](beast::error_code e, std::size_t) { self->onRead(e); });
        };
        const auto& header = parser_->get();
        const auto expect = header.find(bhttp::field::expect);
        // A request that is already complete needs no invitation to send its body, even if it
        // carries the Expect header.
        if (expect == header.end() || !beast::iequals(expect->value(), "100-continue") || parser_->is_done())
            return readBody();
        // async_write keeps only a reference to the message, so the handler holds the shared
        // pointer until the write is over.
        auto go = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, header.version());
        bhttp::async_write(stream_, *go, [self = shared_from_this(), go, readBody](beast::error_code e, std::size_t) {
            if (e) return;
            readBody();
        });
    }

    void onRead(beast::error_code ec) {
        if (ec == bhttp::error::body_limit) {
            // The unread rest of the body is still on its way; on a kept connection it would be
            // parsed as the next request.
            keepAlive_ = false;
            send("limits",
                 errorAnswer(413, QStringLiteral("request body larger than %1 bytes").arg(front_.options.bodyLimit)));
            return;
        }
        if (ec == bhttp::error::header_limit) {
            keepAlive_ = false;
            send("limits",
                 errorAnswer(431,
                             QStringLiteral("request header larger than %1 bytes").arg(front_.options.headerLimit)));
            return;
        }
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

    void handle(Request req) {
        started_ = Clock::now();
        // Decided here from the request; send() looks at stopping again, as a shutdown may begin
        // while the request is worked on.
        keepAlive_ = req.keep_alive() && !front_.stopping;
        version_ = req.version();
        const std::string target(req.target());
        // Drops the query: "/ready?x=1" becomes "/ready". Without a "?" find() gives npos and
        // substr() keeps the whole target.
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
        // The order of the routes matters: what is answered above this test needs no key, what
        // stands below does. An unknown path without the key therefore gets 401, not 404.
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
        // The jobs below capture the front, not the session's members, which belong to the
        // connection thread. stop() joins the pool before the Impl can go away.
        HttpFront::Impl& front = front_;
        if (path == "/ready") {
            return offload("ready", [&front] {
                const ServiceGauges g = front.currentGauges();
                // The first reason that applies is reported, and the output check is made only if
                // the service itself could take work. An empty text means ready.
                QString why;
                if (front.stopping || g.stopping)
                    why = QStringLiteral("shutting down");
                else if (g.queueFull)
                    why = QStringLiteral("queue full: %1 requests waiting").arg(g.queueDepth);
                else
                    why = front.catalog.outputProblem();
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
            // The name must be at least one character, hence ">" and not ">=".
            // "a%2Fb.dzt/preview.png" has 21 characters; cutting the 12 of the suffix leaves
            // "a%2Fb.dzt". A bare "/preview.png" stays uncut and fails the slash test below.
            if (rest.size() > suffix.size() && rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) == 0) {
                preview = true;
                rest.resize(rest.size() - suffix.size());
            }
            // One path segment; a name in a subfolder comes with its "/"
            // escaped as %2F.
            if (rest.empty() || rest.find('/') != std::string::npos)
                return send("other", errorAnswer(404, QStringLiteral("no such route")));
            // Decoding comes after the slash test; the other way round, an escaped "/" in a
            // subfolder's name would be taken for a second segment.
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
        auto ex = stream_.get_executor();
        // The job holds the session, so it survives until the answer is posted back, even though
        // no socket operation is pending meanwhile.
        net::post(front_.pool, [self = shared_from_this(), ex, route, work = std::move(work)]() mutable {
            Answer answer;
            // An exception leaving a pool handler would end the process, so it is turned into a
            // 500 for this one client.
            try {
                answer = work();
            } catch (...) {
                answer = errorAnswer(500, QStringLiteral("internal error"));
            }
            // send() uses the stream, which must be touched on its own executor and not from this
            // pool thread.
            net::post(ex, [self, route, answer = std::move(answer)] { self->send(route, answer); });
        });
    }

    // ---- POST /render

    void startRender(Request& req) {
        id_ = nextRequestId();
        QByteArray type = QByteArray::fromStdString(std::string(req[bhttp::field::content_type])).toLower();
        // "text/plain; charset=utf-8" is cut to "text/plain", so parameters do not affect the
        // match.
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
            // A body that cannot be parsed is put into an outcome, so that it reaches the metrics
            // and the request log as a failed render does. counted_ stays false, as nothing was
            // handed over.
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
        // Kept before the task is moved away: onWatch() needs the token to abandon the render.
        cancel_ = task.cancel;
        auto ex = stream_.get_executor();
        // May be called on the render service's thread, so it only posts. It also holds the
        // session, which must still exist to record the outcome if the client has gone.
        task.done = [self = shared_from_this(), ex](const RequestOutcome& outcome) {
            net::post(ex, [self, outcome] { self->onOutcome(outcome); });
        };
        // Counted before the task is submitted, so stop() cannot see zero while this render is
        // under way. The flag pairs the call with a single renderEnds().
        counted_ = true;
        front_.renderBegins(cancel_);
        // While the render runs the connection only listens for its client
        // going away; the read deadline does not apply to the render.
        stream_.expires_never();
        watch();
        front_.submit(std::move(task));
    }

    // Keeps one read pending during the render. The bytes land in buffer_'s spare room and become
    // part of it only when onWatch() commits them.
    void watch() {
        watching_ = true;
        stream_.async_read_some(buffer_.prepare(512), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            self->onWatch(ec, n);
        });
    }

    void onWatch(beast::error_code ec, std::size_t n) {
        watching_ = false;
        if (!ec) {
            // A pipelined request: kept for the next read.
            buffer_.commit(n);
            // The read can complete with data just as the outcome arrives, too late for the cancel
            // in onOutcome(). That function has left the answer to this one, so it must be sent
            // here.
            if (outcome_) return finishRender();
            // Stops reading ahead once the buffer holds headerLimit bytes, 16384 by default. From
            // then on a hang-up goes unnoticed, and onOutcome() finds watching_ false and answers
            // directly.
            if (buffer_.size() < front_.options.headerLimit) watch();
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
        auto res = std::make_shared<Response>(bhttp::status(answer.status), version_ ? version_ : 11);
        res->set(bhttp::field::server, "loomsim");
        res->set(bhttp::field::content_type, answer.contentType.toStdString());
        res->set(bhttp::field::cache_control, "no-store");
        res->set("X-Content-Type-Options", "nosniff");
        // Zero stands for no id: only startRender() assigns one, and onWritten() clears it.
        if (id_) res->set("X-Request-Id", std::to_string(id_));
        for (const auto& [name, value] : extra) res->set(name, value.toStdString());
        res->body().assign(answer.body.constData(), std::size_t(answer.body.size()));
        res->keep_alive(keepAlive_ && !front_.stopping);
        // Derives the length headers from the body, so it must come after the body is filled.
        res->prepare_payload();
        front_.metrics.recordHttp(route, answer.status);
        // A fresh deadline for the write; the one from the read may be nearly used up, or switched
        // off by startRender().
        stream_.expires_after(std::chrono::milliseconds(front_.options.readTimeoutMs));
        bhttp::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
            self->onWritten(ec, res->keep_alive());
        });
    }

    void onWritten(beast::error_code ec, bool keepAlive) {
        // Comes before the error test, so a failed write ends the count too. Counting until the
        // answer is written lets stop() wait for delivery, and clearing the flag keeps the
        // destructor from counting down again.
        if (counted_) {
            counted_ = false;
            front_.renderEnds();
        }
        outcome_.reset();
        cancel_.reset();
        words_.clear();
        id_ = 0;
        // No new operation is started, so the session is released with this handler and the socket
        // closes.
        if (ec) return;
        if (keepAlive) return readRequest();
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
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    unsigned version_ = 11;
    bool keepAlive_ = true;
    Clock::time_point started_ = Clock::now();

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

// Keeps a single accept pending and starts the next from its handler. A failed accept does not
// break the chain; only stopping does.
void HttpFront::Impl::accept() {
    acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
        if (stopping) return;
        if (!ec) {
            // Read before the new session counts itself: with a cap of 256, the connection that
            // finds 255 open is served and the one that finds 256 is refused. Refused sessions
            // count as well while they last.
            const bool overCap = connections.load() >= options.maxConnections;
            std::make_shared<Session>(*this, std::move(socket))->start(overCap);
        }
        accept();
    });
}

HttpFront::HttpFront(HttpFrontOptions options, SubmitTask submit, GaugesProvider gauges)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(submit), std::move(gauges))) {
    registerPageResources();
}

HttpFront::~HttpFront() { stop(); }

// Every failure returns before the thread exists and leaves `started` false, so stop() then has
// nothing to do. `error` may be null here, hence the local text for parseListen().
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
    // Has to be set before bind() to have an effect. Each step runs only if the one before
    // succeeded, so ec keeps the first failure for the message.
    if (!ec) d.acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) d.acceptor.bind(endpoint, ec);
    if (!ec) d.acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        if (error)
            *error = QStringLiteral("cannot listen on %1: %2")
                         .arg(impl_->options.listen, QString::fromStdString(ec.message()));
        beast::error_code ignored;
        // Leaves the acceptor closed, so that a later start() can open it again.
        d.acceptor.close(ignored);
        return false;
    }
    // Asked from the socket rather than taken from the address, because with port 0 the system
    // makes the choice.
    d.boundPort = d.acceptor.local_endpoint().port();
    d.started = true;
    // Queued before the thread starts: run() returns at once when the context has no work.
    d.accept();
    d.ioThread = std::thread([&d] { d.ioc.run(); });
    return true;
}

void HttpFront::stop() {
    Impl& d = *impl_;
    // Makes a second call harmless, as when the destructor follows an explicit stop().
    if (!d.started) return;
    d.started = false;
    d.stopping = true;
    // The acceptor is in use on the I/O thread and may not be closed from this one, so the close
    // is posted there.
    net::post(d.ioc, [&d] {
        beast::error_code ignored;
        d.acceptor.close(ignored);
    });
    // Running renders still answer their clients; past the wait they are
    // cancelled, and what is left after that is cut off.
    std::unique_lock<std::mutex> lock(d.mutex);
    if (!d.quiet.wait_for(lock, std::chrono::milliseconds(d.options.stopWaitMs),
                          [&d] { return d.rendersInFlight == 0; })) {
        // The wait returns with the mutex held again, so the list cannot change during the loop.
        // With the default stopWaitMs the two waits add up to at most 30 + 10 = 40 seconds.
        for (const auto& weak : d.tokens)
            if (const auto token = weak.lock()) token->cancel();
        d.quiet.wait_for(lock, std::chrono::seconds(10), [&d] { return d.rendersInFlight == 0; });
    }
    // A session ending on a pool or I/O thread takes this mutex in renderEnds(); joining those
    // threads while holding it could block forever.
    lock.unlock();
    d.pool.join();
    // Idle connections would keep run() busy until their deadlines. After this it returns without
    // them, and the handlers still queued are destroyed with the context, taking their sessions
    // along.
    d.ioc.stop();
    if (d.ioThread.joinable()) d.ioThread.join();
}

// Zero until start() has bound a port; stop() does not reset it.
std::uint16_t HttpFront::port() const { return impl_->boundPort; }

Metrics& HttpFront::metrics() { return impl_->metrics; }

}  // namespace loom::http
