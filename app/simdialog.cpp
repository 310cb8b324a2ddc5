#include "app/simdialog.h"

#include "app/process_request.h"
#include "app/program_setup.h"
#include "app/request_channel.h"
#include "app/template_cache.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaObject>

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

Simdialog::Simdialog(QWidget* parent) : QWidget(parent), queue_(std::make_unique<RequestQueue>()) {
    ui_.setupUi(this);
    const SettingsFile file = readSettingsFile(settingsFilePath());
    settings_ = file.settings;
    config_ = file;
    applyLimits(file);
    templateCache_ = std::make_unique<TemplateCache>(TemplateCache::capacityForSetting(file.templateCacheMB));
    setWindowTitle(loom::windowTitle(file.companyName));
}

Simdialog::~Simdialog() = default;

bool Simdialog::openChannel(QString* error) {
#ifdef Q_OS_WIN
    (void)error;
    return true;
#else
    channel_ = std::make_unique<RequestChannel>(
        [this](const QByteArray& payload, const RequestChannel::Reply& reply) {
            submit(payload.constData(), std::size_t(payload.size()),
                   [reply](const RequestOutcome& outcome) { reply(statusLine(outcome)); });
        });
    return channel_->listen(windowTitle(), error);
#endif
}

void Simdialog::submit(const char* data, std::size_t count, std::function<void(const RequestOutcome&)> done) {
    auto request = std::make_unique<SimRequest>();
    request->words = payloadWords(data, count);
    request->done = std::move(done);
    queue_->append(std::move(request));
    drain();
}

void Simdialog::drain() {
    queue_->drain([this](SimRequest& request) {
        QElapsedTimer clock;
        clock.start();
        RequestOptions options;
        options.config = &config_;
        options.templateCache = templateCache_.get();
        const RequestOutcome outcome = processRequest(request.words, settings(), options);
        logRequest({nextRequestId(), QStringLiteral("socket"), request.words, clock.nsecsElapsed() / 1e9, &outcome});
        if (request.done) request.done(outcome);
    });
}

#ifdef Q_OS_WIN
bool Simdialog::nativeEvent(const QByteArray& eventType, void* message, long* result) {
    (void)eventType;
    (void)result;  // the sender learns nothing from the reply
    const MSG* msg = static_cast<const MSG*>(message);
    if (!msg || msg->message != WM_COPYDATA) return false;
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(msg->lParam);
    if (data && data->lpData)
        submit(static_cast<const char*>(data->lpData), std::size_t(data->cbData));
    else
        submit(nullptr, 0);
    return true;
}
#endif
