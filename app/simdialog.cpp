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
#include "winchannel/copydata_receiver.h"

#include <future>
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
#ifdef Q_OS_WIN
    // Requesters find the channel's own window (openChannel) by this title
    // alone; the frame must not answer to it too.
    setWindowTitle(QStringLiteral("Loomcast Sim: ") + loom::windowTitle(file_.companyName));
#else
    setWindowTitle(loom::windowTitle(file_.companyName));
#endif
    templateCache_ = std::make_unique<TemplateCache>(TemplateCache::capacityForSetting(file_.templateCacheMB));
    RenderServiceConfig service = serviceConfigFor(file_);
    service.templateCache = templateCache_.get();
    service_ = std::make_unique<RenderService>(service);
}

Simdialog::~Simdialog() {
#ifdef Q_OS_WIN
    // A sender waits on the request its message started, and the channel's
    // thread with it: stop that request before waiting for the thread.
    service_->shutdown();
    service_->cancelRunning();
    receiver_.reset();
#endif
    // The channel first: answers still on their way find nobody, and the
    // service's workers end after the requests they run.
    channel_.reset();
    service_->shutdown();
    service_->cancelRunning();
    service_.reset();
}

bool Simdialog::openChannel(QString* error) {
#ifdef Q_OS_WIN
    static_assert(winchannel::kMaxTextBytes == std::size_t(kMaxPayloadBytes), "both channels take the same requests");
    receiver_ = std::make_unique<winchannel::CopyDataReceiver>(
        [this](const winchannel::CopyDataText& text) { serveCopyData(text); });
    std::string why;
    if (receiver_->start(loom::windowTitle(file_.companyName).toStdString(), &why)) return true;
    receiver_.reset();
    if (error) *error = QString::fromStdString(why);
    return false;
#else
    channel_ = std::make_unique<RequestChannel>([this](const QByteArray& payload, const RequestChannel::Reply& reply) {
        submit(payload.constData(), std::size_t(payload.size()),
               [reply](const RequestOutcome& outcome) { reply(statusLine(outcome)); });
    });
    ChannelLimits limits;
    limits.payloadTimeoutMs = file_.server.payloadTimeoutSeconds * 1000;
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
    QObject::disconnect(&stopPoll_, nullptr, this, nullptr);
    connect(&stopPoll_, &QTimer::timeout, this, [this, stopped, clock, quiet, timeout] {
        if (timeout > 0 && clock->elapsed() > qint64(timeout) * 1000 + 2000) service_->cancelRunning();
        const bool done = service_->idle() && (!channel_ || !channel_->answering());
        // Twice in a row, so that answers posted just before are written.
        *quiet = done ? *quiet + 1 : 0;
        if (*quiet >= 2 || clock->elapsed() > qint64(std::max(timeout, 1)) * 1000 + 10000) {
            stopPoll_.stop();
            stopped();
        }
    });
    stopPoll_.start();
}

#ifdef Q_OS_WIN
void Simdialog::serveCopyData(const winchannel::CopyDataText& text) {
    // The sender's send call returns when this does, so it returns only
    // once its request has been processed; messages of other senders wait
    // in the system's queue meanwhile and come here one by one, in arrival
    // order. Nobody can be told the outcome: there is no status line.
    if (text.refused) {
        logRequest(QStringLiteral("(copy-data payload of %1 bytes)").arg(qulonglong(text.byteCount)),
                   QStringLiteral("REJECTED request larger than %1 bytes").arg(kMaxPayloadBytes));
        return;
    }
    RenderTask task;
    task.words = payloadWords(text.bytes.data(), text.bytes.size());
    task.channel = QStringLiteral("copydata");
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> processed = finished->get_future();
    task.done = [finished](const RequestOutcome&) { finished->set_value(); };
    service_->submit(std::move(task));
    processed.wait();
}
#endif
