#pragma once

#include <QLocale>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>

// The start-up sequence of the manager, with the parts that need widgets, the driver or the
// single-instance application passed in, so the order can be tested without them.
//
// Before the application object: "--help" (or "-h") prints usageText() to standard output and
// ends with 0; a platform that needs a display without one (displayMissing()) prints
// noDisplayText() to standard error and ends with 1, instead of Qt's abort. Both speak the
// system's language (no settings are read before the application object exists).
//
// Order: (1) the application object exists (the caller made it); (2) another instance runs and
// no argument is "second": hand over with sendMessage, say on standard error what it gave
// (secondInstanceText(), in the language of the program folder's settings, else the system's)
// and return 0 when the running one's window was brought to the front, else 1; (3) the
// Translator ("ru" for
// a Russian system locale, else "en") and setupLanguages; (4) the utility singleton; (5) look for
// the client program "zodi6*.exe" in the program folder; (6) missing: the error message, return
// 0; (7) register the driver, run the window (build, show, initWindow, event loop) and take its
// result; (8) tear down in reverse order.
class Startup
{
public:
    // What asking the running instance to bring its window to the front gave.
    enum class HandOver {
        BroughtToFront, // it took the request
        NotReached,     // there was nothing to hand the request to (its flag cannot be reached)
        NoAnswer,       // the request was handed over, but not taken within the wait
    };
    // The wait for the running instance to take the request, in seconds, as the texts say it.
    static constexpr int handOverWaitSeconds = 3;

    struct Hooks
    {
        std::function<bool()> isRunning;
        // Hands the request over and waits (bounded) for it to be taken.
        std::function<HandOver(const QString &)> sendMessage;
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

    // True when an argument after the program path is "--help" or "-h".
    static bool wantsHelp(const QStringList &arguments);
    // True when the platform Qt would load shows windows on a display (none named: the
    // system's default, X11 or Wayland) and the environment names no display (DISPLAY,
    // WAYLAND_DISPLAY). A "-platform" argument counts before QT_QPA_PLATFORM.
    static bool displayMissing(const QStringList &arguments, const QProcessEnvironment &env);
    // What --help prints: the arguments and the environment the manager reads.
    static QString usageText(const QString &program, const QString &language);
    // What a start without a display says (displayNamed: a display was named but could not be
    // opened): how to start it with one, or offscreen.
    static QString noDisplayText(const QString &program, const QString &language,
                                 bool displayNamed = false);
    // What a start that found a running manager says, by what the hand-over gave.
    static QString secondInstanceText(const QString &language,
                                      HandOver outcome = HandOver::BroughtToFront);
    // The language of the program folder's settings ("Lg"), else the system's.
    static QString messageLanguage(const QLocale &systemLocale = QLocale::system());
    // A text of the language tables in that language, read without the Translator (which
    // does not exist yet, or no longer).
    static QString translated(const QString &text, const QString &language);

    static QString singleInstanceKey() { return QStringLiteral("ZeroRevudaz6_0"); }
    static QString handOverMessage() { return QStringLiteral("message from other instance"); }
    static QString clientProgramName() { return QStringLiteral("Zodi6_0.exe"); }
};
