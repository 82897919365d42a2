// The manager's entry point: one instance at a time, the process-wide singletons, the client
// program check, the "KSQLITE" driver, then the window until the event loop ends.

#include "core/messagehook.h"
#include "core/startup.h"
#include "platform/memorypolicy.h"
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
} // namespace

int main(int argc, char *argv[])
{
    MemoryPolicy::returnLargeBlocks();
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
    hooks.runWindow = [&app] {
        auto window = std::make_unique<MainWindow>();
        window->show();
        window->initWindow();
        const int code = app.exec();
        window.reset();
        return code;
    };
    const int code = Startup::run(QCoreApplication::arguments(), hooks);
    MessageHook::setHandler({});
    return code;
}
