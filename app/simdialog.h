#pragma once
// The server's one window: an empty titled frame that requesters find by its
// title ("Sim" or "Sim_<company>"). It owns the settings and the request
// queue; requests reach it through the platform's channel and are processed
// one at a time inside their delivery.
#include "app/request_queue.h"
#include "app/sim_settings.h"

#include <QByteArray>
#include <QString>
#include <QWidget>

#include <memory>

namespace loom {
class RequestChannel;
class TemplateCache;
}

// The window's generated set-up: names, sizes and titles it, nothing else.
struct SimdialogSetup {
    void setupUi(QWidget* window);
};

// Outside the loom namespace on purpose: the window's meta-object class name
// is "Simdialog", as requesters and tools know it.
class Simdialog : public QWidget {
    Q_OBJECT
public:
    // Reads the settings file (settingsFilePath()) once and sets the title.
    explicit Simdialog(QWidget* parent = nullptr);
    ~Simdialog() override;

    // A copy of the settings, as each request gets them.
    loom::SimSettings settings() const { return settings_; }

    // Opens the request channel under the window title (Unix; on Windows the
    // window itself is the channel). False with a reason when it cannot.
    bool openChannel(QString* error = nullptr);

    // One payload as delivered: its words are queued and the queue drained.
    // `done` hears how the request ended (may be empty).
    void submit(const char* data, std::size_t count, std::function<void(const loom::RequestOutcome&)> done = {});

protected:
#ifdef Q_OS_WIN
    bool nativeEvent(const QByteArray& eventType, void* message, long* result) override;
#endif

private:
    void drain();

    SimdialogSetup ui_;
    loom::SimSettings settings_;
    loom::SettingsFile config_;  // the whole file, for the keys beyond the eight
    std::unique_ptr<loom::RequestQueue> queue_;
    std::unique_ptr<loom::RequestChannel> channel_;
    std::unique_ptr<loom::TemplateCache> templateCache_;
};
