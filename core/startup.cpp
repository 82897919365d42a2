/*
 * Carries a manager start from its arguments to an exit code, and builds the texts that a start
 * may print. run() first asks its hooks whether a manager is already running and, unless "second"
 * was given, hands over to that one and returns. Otherwise it sets up translation, checks that the
 * client program is in the program folder and passes control to the window hook. The argument,
 * display and text functions keep no state between calls, and their texts end in a newline, ready
 * to be written out as they are.
 */
#include "core/startup.h"

#include "core/constants.h"
#include "core/messagehook.h"
#include "core/paths.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

#include <cstdio>

#include <memory>

// The whole argument has to equal "second": neither "Second" nor "--second" counts.
bool Startup::hasSecondArgument(const QStringList &arguments)
{
    return arguments.contains(QStringLiteral("second"), Qt::CaseSensitive);
}

QString Startup::findClientProgram(const QString &dir)
{
    // The pattern covers the whole name in any letter case: "Zodi6_0.exe" and "ZODI6.EXE" match,
    // "Zodi6_0.exe.bak" does not.
    const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(
            QRegularExpression::wildcardToRegularExpression(QStringLiteral("zodi6*.exe"))),
        QRegularExpression::CaseInsensitiveOption);
    // Looks in the folder itself, not in its subfolders, and passes over links. The iterator
    // promises no order, so with several matching files any of them may be the one returned; a
    // missing folder gives an empty name.
    QDirIterator it(dir, QDir::Files | QDir::NoSymLinks);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink() || !info.isFile())
            continue;
        if (pattern.match(info.fileName()).hasMatch())
            return info.fileName();
    }
    return QString();
}

QString Startup::systemLanguage(const QLocale &locale)
{
    // Only the language counts, not the country: ru_RU and ru_UA both give "ru", and every other
    // locale, "C" included, gives "en".
    return locale.language() == QLocale::Russian ? QStringLiteral("ru") : QStringLiteral("en");
}

bool Startup::wantsHelp(const QStringList &arguments)
{
    // Starts at 1 because element 0 is the program's own name.
    for (int i = 1; i < arguments.size(); ++i) {
        if (arguments.at(i) == QLatin1String("--help") || arguments.at(i) == QLatin1String("-h"))
            return true;
    }
    return false;
}

bool Startup::displayMissing(const QStringList &arguments, const QProcessEnvironment &env)
{
    // The environment gives the starting value; a -platform option found below replaces it.
    QString platform = env.value(QStringLiteral("QT_QPA_PLATFORM"));
    // Qt takes the option with one dash or two.
    int given = arguments.indexOf(QStringLiteral("-platform"));
    // indexOf() gives -1 when nothing is found and 0 for the program name, so below 1 means that
    // the option was not given. The two-dash form is looked for only then.
    if (given < 1)
        given = arguments.indexOf(QStringLiteral("--platform"));
    // An option that comes last, with no value after it, leaves the environment's choice in force.
    if (given >= 1 && given + 1 < arguments.size())
        platform = arguments.at(given + 1);
    // "xcb", "wayland;xcb", "xcb:option=value": the first choice decides.
    const QString first = platform.section(QLatin1Char(';'), 0, 0).section(QLatin1Char(':'), 0, 0);
    // "wayland-egl;xcb" is cut to "wayland-egl" and needs a display; "offscreen" does not. An
    // empty choice, with neither option nor variable set, is treated as needing one.
    const bool needsDisplay = first.isEmpty() || first == QLatin1String("xcb") ||
                              first.startsWith(QLatin1String("wayland"));
    if (!needsDisplay)
        return false;
    // A variable set to an empty string counts as not set, and one non-empty variable is enough.
    // No connection is tried, so a display that is named but cannot be opened is not noticed here.
    return env.value(QStringLiteral("DISPLAY")).isEmpty() &&
           env.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty();
}

QString Startup::translated(const QString &text, const QString &language)
{
    // Loads a table of its own on each call, so it works before run() has made its Translator. A
    // text without an entry comes back unchanged.
    Translator::Table table;
    Translator::loadLanguage(table, language);
    return table.value(text, text);
}

QString Startup::messageLanguage(const QLocale &systemLocale)
{
    // The language saved in the settings file wins over the system's, but only when it is exactly
    // "en" or "ru"; a missing file or another value falls through to the locale.
    const QString file = Paths::inProgramDir(Const::iniFileName());
    if (QFileInfo::exists(file)) {
        const QSettings settings(file, QSettings::IniFormat);
        const QString language = settings.value(QStringLiteral("Lg")).toString();
        if (language == QLatin1String("en") || language == QLatin1String("ru"))
            return language;
    }
    return systemLanguage(systemLocale);
}

QString Startup::usageText(const QString &program, const QString &language)
{
    // The English text is itself the lookup key, so a wording changed here needs the same change
    // in the language table or it appears untranslated.
    const auto tr = [&language](const char *text) {
        return translated(QString::fromUtf8(text), language);
    };
    QStringList lines;
    // Placeholders are filled after the lookup, since the key contains "%1". Option and variable
    // names stay outside tr(), which keeps them and their padding the same in each language.
    lines << tr("Usage: %1 [second] [Qt options]").arg(program)
          << tr("The Zido manager: serves the projects of the folder \"Project\" of its program "
                "folder to Zido clients.")
          << QString() << tr("Arguments:")
          << QStringLiteral("  second           ") +
                 tr("start although a manager of this user runs already (without it, the "
                    "running one is brought to the front)")
          << QStringLiteral("  --help, -h       ") + tr("show this text")
          << QStringLiteral("  -platform NAME   ") +
                 tr("Qt's platform, for instance offscreen (no display needed, no visible "
                    "window)")
          << QString() << tr("Environment:")
          << QStringLiteral("  ZIDO_PROGRAM_DIR ") +
                 tr("the program folder: the settings file Zodi6_0.ini, the logs, the folders "
                    "\"Project\" and \"Backup\", the client program Zodi6_0.exe (without it, "
                    "the folder of the executable)")
          << QStringLiteral("  DISPLAY, WAYLAND_DISPLAY ") + tr("the display of the window")
          << QStringLiteral("  QT_QPA_PLATFORM  ") +
                 tr("Qt's platform, as -platform (offscreen: no display needed)")
          << QStringLiteral("  XDG_CONFIG_HOME  ") +
                 tr("the folder of the per-user key that protects stored passwords, and of the "
                    "autostart entry (without it, ~/.config)")
          << QStringLiteral("  TMPDIR           ") +
                 tr("the folder of the single-instance lock (without it, /tmp)");
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QString Startup::noDisplayText(const QString &program, const QString &language, bool displayNamed)
{
    const QString problem =
        displayNamed
            ? translated(QStringLiteral("The display of the window could not be opened."), language)
            : translated(QStringLiteral("No display to show the window on (DISPLAY and "
                                        "WAYLAND_DISPLAY are not set)."),
                         language);
    // One arg() call replaces both "%1" marks with the program name; it applies to this second
    // text only, not to the problem before it.
    return problem + QLatin1Char(' ') +
           translated(QStringLiteral("Start the manager in a desktop session, or without a "
                                     "visible window: QT_QPA_PLATFORM=offscreen %1 "
                                     "(scripts/run.sh does that by itself). %1 --help lists the "
                                     "arguments."),
                      language)
               .arg(program) +
           QLatin1Char('\n');
}

QString Startup::secondInstanceText(const QString &language, HandOver outcome)
{
    const QString again = translated(QStringLiteral("To start another one as well, start it with "
                                                    "the argument \"second\"."),
                                     language);
    QString text;
    // An outcome added to HandOver needs a case here, or the message would hold nothing but the
    // hint about "second".
    switch (outcome) {
    case HandOver::BroughtToFront:
        text = translated(QStringLiteral("A Zido manager already runs for this user; its window "
                                         "was brought to the front."),
                          language);
        break;
    case HandOver::NotReached:
        text = translated(QStringLiteral("A Zido manager already runs for this user, but this "
                                         "start could not reach it to bring its window to the "
                                         "front. Look for its window or its tray icon; if there "
                                         "is none, end it (Control, Exit in its window, or "
                                         "SIGTERM to its process) and start again."),
                          language);
        break;
    case HandOver::NoAnswer:
        text = translated(QStringLiteral("A Zido manager already runs for this user, but it did "
                                         "not answer within %1 s: its window may not have come "
                                         "to the front (the manager may be busy or stopped). "
                                         "Wait a moment and start again; if it still does not "
                                         "answer, end it (Control, Exit in its window, or "
                                         "SIGTERM to its process) and start again."),
                          language)
                   .arg(handOverWaitSeconds);
        break;
    }
    return text + QLatin1Char(' ') + again + QLatin1Char('\n');
}

int Startup::run(const QStringList &arguments, const Hooks &hooks, const QLocale &systemLocale)
{
    // A hook that is not set counts as no manager running. isRunning() is called even when
    // "second" is given; the argument only overrides its answer.
    if (hooks.isRunning && hooks.isRunning() && !hasSecondArgument(arguments)) {
        const HandOver outcome =
            hooks.sendMessage ? hooks.sendMessage(handOverMessage()) : HandOver::NotReached;
        // No Translator exists yet at this point, so the language comes from messageLanguage().
        std::fputs(
            secondInstanceText(messageLanguage(systemLocale), outcome).toLocal8Bit().constData(),
            stderr);
        std::fflush(stderr);
        // Only a confirmed hand-over counts as success for the caller; NotReached and NoAnswer
        // both give 1.
        return outcome == HandOver::BroughtToFront ? 0 : 1;
    }

    // Made before the other objects and released after them, so the translator is there for as
    // long as they and the messages below may need it.
    auto translator = std::make_unique<Translator>(systemLanguage(systemLocale));
    translator->setupLanguages();
    auto useful = std::make_unique<usefulFunctions>();

    int code = 0;
    // Without a client program neither hook below is called: the message takes the place of the
    // window.
    if (findClientProgram(Paths::programDir()).isEmpty()) {
        MessageHook::critical(
            Translator::tr(QStringLiteral("Error")),
            Translator::tr(QStringLiteral("Manager should be placed in the same folder as %1"))
                .arg(clientProgramName()));
    } else {
        // The driver hook runs before the window hook, whose result becomes the exit code; without
        // a window hook the code stays 0.
        if (hooks.registerDriver)
            hooks.registerDriver();
        if (hooks.runWindow)
            code = hooks.runWindow();
    }

    useful.reset();
    translator.reset();
    return code;
}
