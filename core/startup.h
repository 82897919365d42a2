#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>

#include <functional>

// The start-up sequence of the manager, with the parts that need widgets, the driver or the
// single-instance application passed in, so the order can be tested without them.
//
// Order: (1) the application object exists (the caller made it); (2) another instance runs and
// no argument is "second": hand over with sendMessage and return 0; (3) the Translator ("ru" for
// a Russian system locale, else "en") and setupLanguages; (4) the utility singleton; (5) look for
// the client program "zodi6*.exe" in the program folder; (6) missing: the error message, return
// 0; (7) register the driver, run the window (build, show, initWindow, event loop) and take its
// result; (8) tear down in reverse order.
class Startup
{
public:
    struct Hooks
    {
        std::function<bool()> isRunning;
        std::function<bool(const QString &)> sendMessage;
        std::function<void()> registerDriver;
        // Builds, shows and initialises the window, runs the event loop, destroys the window,
        // and returns the loop's result.
        std::function<int()> runWindow;
    };

    static int run(const QStringList &arguments, const Hooks &hooks,
                   const QLocale &systemLocale = QLocale::system());

    // True when one argument (the program path included) is exactly "second".
    static bool hasSecondArgument(const QStringList &arguments);
    // The name of the first plain file (no folder, no symbolic link) in dir matching
    // "zodi6*.exe" without regard to case; empty when there is none.
    static QString findClientProgram(const QString &dir);
    // "ru" for a Russian locale, "en" otherwise.
    static QString systemLanguage(const QLocale &locale);

    static QString singleInstanceKey() { return QStringLiteral("ZeroRevudaz6_0"); }
    static QString handOverMessage() { return QStringLiteral("message from other instance"); }
    static QString clientProgramName() { return QStringLiteral("Zodi6_0.exe"); }
};
