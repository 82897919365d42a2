// The manager's entry point: --help, the check for a display, one instance at a time, the
// process-wide singletons, the client program check, the "KSQLITE" driver, then the window until
// the event loop ends. While the window lives, a termination signal (SIGTERM, SIGINT, SIGHUP)
// stops the program as Exit in its menu does, within stopLimitMs; a second signal meanwhile
// ends it at once.

#include "core/messagehook.h"
#include "core/startup.h"
#include "platform/localtimezone.h"
#include "platform/memorypolicy.h"
#include "platform/terminationsignals.h"
#include "resources/resources.h"
#include "server/mailworker.h"
#include "sqlitecipher/sqlitecipherdriver.h"
#include "ui/mainwindow.h"
#include "ui/singleapplication.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QProcessEnvironment>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {
// Registers the compiled resource tree before main runs.
const bool resourcesReady = [] {
    zidoInitResources();
    return true;
}();

// The longest a stop after a termination signal may take before the process ends anyway.
constexpr int stopLimitMs = 15000;

// While the application object is made: a platform plugin that cannot start (a display named
// but not reachable) ends the program with the advice of a start without a display, not with
// Qt's abort.
QtMessageHandler qtHandler = nullptr;
QString programName;

void startingHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtFatalMsg && message.contains(QLatin1String("platform plugin"))) {
        std::fprintf(
            stderr, "%s\n%s", message.toLocal8Bit().constData(),
            Startup::noDisplayText(programName, Startup::systemLanguage(QLocale::system()), true)
                .toLocal8Bit()
                .constData());
        std::fflush(stderr);
        std::_Exit(1);
    }
    if (qtHandler)
        qtHandler(type, context, message);
    else
        std::fprintf(stderr, "%s\n",
                     qFormatLogMessage(type, context, message).toLocal8Bit().constData());
}

QStringList argumentList(int argc, char *argv[])
{
    QStringList list;
    for (int i = 0; i < argc; ++i)
        list << QString::fromLocal8Bit(argv[i]);
    return list;
}
} // namespace

int main(int argc, char *argv[])
{
    MemoryPolicy::returnLargeBlocks();
    LocalTimeZone::readZoneOnce();
    const QStringList arguments = argumentList(argc, argv);
    programName = arguments.value(0, QStringLiteral("ZidoManager"));
    const QString language = Startup::systemLanguage(QLocale::system());
    if (Startup::wantsHelp(arguments)) {
        std::fputs(Startup::usageText(programName, language).toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (Startup::displayMissing(arguments, QProcessEnvironment::systemEnvironment())) {
        std::fputs(Startup::noDisplayText(programName, language).toLocal8Bit().constData(), stderr);
        return 1;
    }
    qtHandler = qInstallMessageHandler(startingHandler);
    SingleApplication app(argc, argv, Startup::singleInstanceKey());
    qInstallMessageHandler(qtHandler);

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
                             w->quitOnSignal();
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
    // An e-mail send that the stop abandoned (blocked where its cancel does not reach) may still
    // run in its thread: the process ends here, without tearing down under it what it uses.
    if (MailWorker::abandonedRunning() > 0) {
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(code);
    }
    return code;
}
