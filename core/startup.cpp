#include "core/startup.h"

#include "core/messagehook.h"
#include "core/paths.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>

#include <memory>

bool Startup::hasSecondArgument(const QStringList &arguments)
{
    return arguments.contains(QStringLiteral("second"), Qt::CaseSensitive);
}

QString Startup::findClientProgram(const QString &dir)
{
    const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(
            QRegularExpression::wildcardToRegularExpression(QStringLiteral("zodi6*.exe"))),
        QRegularExpression::CaseInsensitiveOption);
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
    return locale.language() == QLocale::Russian ? QStringLiteral("ru") : QStringLiteral("en");
}

int Startup::run(const QStringList &arguments, const Hooks &hooks, const QLocale &systemLocale)
{
    if (hooks.isRunning && hooks.isRunning() && !hasSecondArgument(arguments)) {
        if (hooks.sendMessage)
            hooks.sendMessage(handOverMessage());
        return 0;
    }

    auto translator = std::make_unique<Translator>(systemLanguage(systemLocale));
    translator->setupLanguages();
    auto useful = std::make_unique<usefulFunctions>();

    int code = 0;
    if (findClientProgram(Paths::programDir()).isEmpty()) {
        MessageHook::critical(
            Translator::tr(QStringLiteral("Error")),
            Translator::tr(QStringLiteral("Manager should be placed in the same folder as %1"))
                .arg(clientProgramName()));
    } else {
        if (hooks.registerDriver)
            hooks.registerDriver();
        if (hooks.runWindow)
            code = hooks.runWindow();
    }

    useful.reset();
    translator.reset();
    return code;
}
