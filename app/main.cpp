// The manager's entry point: one instance at a time, the process-wide singletons, the client
// program check, the "KSQLITE" driver, then the window until the event loop ends. While the
// window lives, a termination signal (SIGTERM, SIGINT, SIGHUP) stops the program as Exit in its
// menu does, within stopLimitMs; a second signal meanwhile ends it at once.

#include "core/messagehook.h"
#include "core/startup.h"
#include "platform/localtimezone.h"
#include "platform/memorypolicy.h"
#include "platform/terminationsignals.h"
#include "resources/resources.h"
#include "sqlitecipher/sqlitecipherdriver.h"
#include "ui/mainwindow.h"
#include "ui/singleapplication.h"

#include <QGuiApplication>
#include <QMessageBox>

#include <memory>

namespace {
// Registers the compiled resource tree before main runs.
const bool resourcesReady = [] {
    zidoInitResources();
    return true;
}();

// The longest a stop after a termination signal may take before the process ends anyway.
constexpr int stopLimitMs = 15000;
} // namespace

int main(int argc, char *argv[])
{
    MemoryPolicy::returnLargeBlocks();
    LocalTimeZone::readZoneOnce();
    SingleApplication app(argc, argv, Startup::singleInstanceKey());

    // Offscreen (tests, runs without a display) nobody can close a message box: it goes to
    // standard error instead.
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
        MessageHook::setHandler([](const QString &title, const QString &text) {
            QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok);
            box.exec();
        });
    }

    Startup::Hooks hooks;
    hooks.isRunning = [&app] { return app.isRunning(); };
    hooks.sendMessage = [&app](const QString &message) { return app.sendMessage(message); };
    hooks.registerDriver = [] { SQLiteCipherDriver::registerDriver(); };
    // Lives until main returns, so that its deadline also covers the window's destruction.
    TerminationSignals termination;
    termination.deadlineMs = stopLimitMs;
    hooks.runWindow = [&app, &termination] {
        auto window = std::make_unique<MainWindow>();
        bool quitting = false;
        QObject::connect(&termination, &TerminationSignals::stopRequested, window.get(),
                         [&quitting, w = window.get()](int signalNumber) {
                             qWarning("Signal %d received: stopping", signalNumber);
                             quitting = true;
                             w->appQuit();
                         });
        if (!termination.install())
            qWarning("The termination signals could not be caught: they end the program at once");
        window->show();
        window->initWindow();
        // A signal that a message box of the start-up step let through has stopped everything
        // already; the event loop would no longer be told to end.
        const int code = quitting ? 0 : app.exec();
        window.reset();
        return code;
    };
    const int code = Startup::run(QCoreApplication::arguments(), hooks);
    MessageHook::setHandler({});
    return code;
}
