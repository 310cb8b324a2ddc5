/*
 * Ties the window to the render service: the constructor loads the settings and starts the
 * service, and payloads from the socket channel or, on Windows, from window messages all go
 * through submit(). Workers finish on their own threads, so each outcome is posted back to the
 * window's event loop before a caller's callback runs. stop() closes the intake, then polls on a
 * timer until work and answers have drained or time runs out.
 */
#include "app/simdialog.h"

#include "app/process_request.h"
#include "app/program_setup.h"
#include "app/render_service.h"
#include "app/request_channel.h"
#include "app/request_queue.h"
#include "app/template_cache.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QPointer>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

using namespace loom;

void SimdialogSetup::setupUi(QWidget* window) {
    if (window->objectName().isEmpty()) window->setObjectName(QStringLiteral("Simdialog"));
    window->resize(400, 300);
    window->setWindowTitle(QCoreApplication::translate("Simdialog", "Simdialog"));
    QMetaObject::connectSlotsByName(window);
}

Simdialog::Simdialog(QWidget* parent) : QWidget(parent) {
    ui_.setupUi(this);
    file_ = readSettingsFile(settingsFilePath());
    // Replaces the title setupUi() gave. The loom:: is needed because QWidget::windowTitle() hides
    // the free function here.
    setWindowTitle(loom::windowTitle(file_.companyName));
    templateCache_ = std::make_unique<TemplateCache>(TemplateCache::capacityForSetting(file_.templateCacheMB));
    RenderServiceConfig service = serviceConfigFor(file_);
    service.templateCache = templateCache_.get();
    service_ = std::make_unique<RenderService>(service);
}

Simdialog::~Simdialog() {
    // The channel first: answers still on their way find nobody, and the
    // service's workers end after the requests they run.
    channel_.reset();
    service_->shutdown();
    service_->cancelRunning();
    service_.reset();
}

bool Simdialog::openChannel(QString* error) {
#ifdef Q_OS_WIN
    (void)error;
    // channel_ stays null on this platform, so stop() tests it before use.
    return true;
#else
    channel_ = std::make_unique<RequestChannel>([this](const QByteArray& payload, const RequestChannel::Reply& reply) {
        submit(payload.constData(), std::size_t(payload.size()),
               [reply](const RequestOutcome& outcome) { reply(statusLine(outcome)); });
    });
    ChannelLimits limits;
    limits.payloadTimeoutMs = file_.server.payloadTimeoutSeconds * 1000;
    // Widened before the shift: the default 64 gives 67108864 bytes, but the largest accepted
    // setting, 1 << 20, gives 2^40, which an int cannot hold.
    limits.heldBudgetBytes = qint64(file_.server.payloadBudgetMB) << 20;
    limits.maxConnections = file_.server.maxConnections;
    channel_->setLimits(limits);
    return channel_->listen(windowTitle(), error);
#endif
}

void Simdialog::submit(const char* data, std::size_t count, std::function<void(const RequestOutcome&)> done) {
    RenderTask task;
    task.words = payloadWords(data, count);
    task.channel = QStringLiteral("socket");
    if (done) {
        // Workers finish on their own threads; the channel and whoever else
        // listens live on this one.
        QPointer<Simdialog> self(this);
        task.done = [self, done = std::move(done)](const RequestOutcome& outcome) {
            if (!self) return;
            // The outcome is captured by value because the call runs later, from the event loop.
            // With the window as context, Qt drops the call if the window is destroyed first.
            QMetaObject::invokeMethod(
                self.data(), [done, outcome] { done(outcome); }, Qt::QueuedConnection);
        };
    }
    service_->submit(std::move(task));
}

void Simdialog::stop(std::function<void()> stopped) {
    if (channel_) channel_->stopListening();
    service_->shutdown();
    // Running requests end at their deadline at the latest; past that (and
    // a little for the answers) they are stopped where they are.
    const int timeout = file_.server.requestTimeoutSeconds;
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    auto quiet = std::make_shared<int>(0);
    stopPoll_.setInterval(20);
    // A repeated stop() replaces the earlier handler, so only the latest `stopped` is called and
    // the clock starts afresh.
    QObject::disconnect(&stopPoll_, nullptr, this, nullptr);
    connect(&stopPoll_, &QTimer::timeout, this, [this, stopped, clock, quiet, timeout] {
        if (timeout > 0 && clock->elapsed() > qint64(timeout) * 1000 + 2000) service_->cancelRunning();
        const bool done = service_->idle() && (!channel_ || !channel_->answering());
        // Twice in a row, so that answers posted just before are written.
        *quiet = done ? *quiet + 1 : 0;
        // With a timeout of 120, running requests are cancelled after 122 s and waiting ends after
        // 130 s even if work remains. With 0 there is no cancelling, and waiting ends after 11 s.
        if (*quiet >= 2 || clock->elapsed() > qint64(std::max(timeout, 1)) * 1000 + 10000) {
            // Stopped before the callback, so a nested event loop in it cannot fire this handler
            // again.
            stopPoll_.stop();
            stopped();
        }
    });
    stopPoll_.start();
}

#ifdef Q_OS_WIN
bool Simdialog::nativeEvent(const QByteArray& eventType, void* message, long* result) {
    (void)eventType;
    (void)result;  // the sender learns nothing from the reply
    const MSG* msg = static_cast<const MSG*>(message);
    if (!msg || msg->message != WM_COPYDATA) return false;
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(msg->lParam);
    // A message without data is still submitted, as an empty payload.
    if (data && data->lpData)
        submit(static_cast<const char*>(data->lpData), std::size_t(data->cbData));
    else
        submit(nullptr, 0);
    return true;
}
#endif
