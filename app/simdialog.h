#pragma once
// The server's one window: an empty titled frame that requesters find by its
// title ("Sim" or "Sim_<company>"). It owns the settings, the render service
// (queue and workers) and the request channel. Requests reach it through the
// platform's channel; their answers come back on the window's thread.
#include "app/sim_settings.h"

#include <QByteArray>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

namespace loom {
namespace winchannel {
class CopyDataReceiver;
struct CopyDataText;
}  // namespace winchannel
class RequestChannel;
class RenderService;
struct RequestOutcome;
class TemplateCache;
}  // namespace loom

// The window's generated set-up: names, sizes and titles it, nothing else.
struct SimdialogSetup {
    void setupUi(QWidget* window);
};

// Outside the loom namespace on purpose: the window's meta-object class name
// is "Simdialog", as requesters and tools know it.
class Simdialog : public QWidget {
    Q_OBJECT
public:
    // Reads the settings file (settingsFilePath()) once, sets the title and
    // starts the render service's workers.
    explicit Simdialog(QWidget* parent = nullptr);
    ~Simdialog() override;

    // A copy of the settings, as each request gets them.
    loom::SimSettings settings() const { return file_.settings; }
    loom::RenderService& service() { return *service_; }

    // Opens the request channel under the window title: the socket on Unix,
    // on Windows a copy-data window of its own (winchannel/) that takes the
    // title, this frame then carrying another. False with a reason when it
    // cannot.
    bool openChannel(QString* error = nullptr);
    loom::RequestChannel* channel() const { return channel_.get(); }

    // One payload as delivered: its words go to the render service. `done`
    // hears how the request ended, later, on the window's thread (may be
    // empty).
    void submit(const char* data, std::size_t count, std::function<void(const loom::RequestOutcome&)> done = {});

    // A graceful stop: no new connections, waiting requests are told "busy:
    // shutting down", running ones finish (at their deadline at the latest)
    // and their answers go out; then `stopped` is called.
    void stop(std::function<void()> stopped);

private:
#ifdef Q_OS_WIN
    // One copy-data message, on the receiver's thread: returns once its
    // request has been processed.
    void serveCopyData(const loom::winchannel::CopyDataText& text);
#endif

    SimdialogSetup ui_;
    loom::SettingsFile file_;
    // Declared before the service, which holds a pointer to it.
    std::unique_ptr<loom::TemplateCache> templateCache_;
    std::unique_ptr<loom::RenderService> service_;
    std::unique_ptr<loom::RequestChannel> channel_;
#ifdef Q_OS_WIN
    std::unique_ptr<loom::winchannel::CopyDataReceiver> receiver_;
#endif
    QTimer stopPoll_;
};
