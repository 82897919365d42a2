/*
 * Turns a failure message into a rich-text box, centres it over a window and decides how it is
 * delivered. tell tries the installed hook first, then the plain text when there is no display,
 * and only then a modal box. Placement waits for showEvent, when the size is known.
 */
#include "ui/pathbox.h"

#include "core/messagehook.h"

#include <QApplication>
#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QShowEvent>

namespace {
PathBox::Hook &hookRef()
{
    // Created at first use, so it is ready however early setHook is called.
    static PathBox::Hook hook;
    return hook;
}

QWidget *windowFor(QWidget *over)
{
    if (over)
        return over->window();
    if (QWidget *modal = QApplication::activeModalWidget())
        return modal;
    return QApplication::activeWindow();
}

bool haveDisplay()
{
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}
} // namespace

PathBox::PathBox(const PathMessage &message, QWidget *overWidget)
    : QMessageBox(QMessageBox::Critical, message.title, QString(), QMessageBox::Ok,
                  windowFor(overWidget))
    , over(windowFor(overWidget))
{
    setTextFormat(Qt::RichText);
    setText(html(message));
}

QString PathBox::html(const PathMessage &message)
{
    QString text;
    // Each part is escaped, so a "<" or "&" in a path is shown and not read as markup.
    for (const QString &line : message.lines)
        text += QStringLiteral("<p>%1</p>").arg(line.toHtmlEscaped());
    // "pre": the paragraph's line never breaks (QTextBlockFormat::nonBreakableLines).
    if (!message.path.isEmpty())
        text +=
            QStringLiteral("<p style=\"white-space:pre\">%1</p>").arg(message.path.toHtmlEscaped());
    if (!message.cause.isEmpty())
        text += QStringLiteral("<p>%1</p>").arg(message.cause.toHtmlEscaped());
    return text;
}

QPoint PathBox::placement(const QRect &window, const QSize &box, const QRect &screen)
{
    QPoint at(window.x() + (window.width() - box.width()) / 2,
              window.y() + (window.height() - box.height()) / 2);
    if (screen.isValid()) {
        // right() is the last pixel inside, hence the added 1. A box 400 wide over a window 200
        // wide at x 0 would start at -100 and is moved to 0. The left and top limits are applied
        // last, so a box larger than the screen keeps its top-left corner in view.
        at.setX(qMax(screen.left(), qMin(at.x(), screen.right() + 1 - box.width())));
        at.setY(qMax(screen.top(), qMin(at.y(), screen.bottom() + 1 - box.height())));
    }
    return at;
}

void PathBox::showEvent(QShowEvent *event)
{
    // The box takes its final size here; only then can it be centred.
    QMessageBox::showEvent(event);
    // The guarded pointer is also null once the window has been destroyed.
    if (!over)
        return;
    const QRect frame = over->frameGeometry();
    QScreen *screen = over->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    move(placement(frame, frameGeometry().size(), screen ? screen->availableGeometry() : QRect()));
}

void PathBox::tell(const PathMessage &message, QWidget *overWidget)
{
    // Asked before the display check, so a hook receives a real box on the offscreen platform too.
    if (const Hook &hook = hookRef()) {
        PathBox box(message, overWidget);
        hook(box);
        return;
    }
    if (!haveDisplay()) {
        MessageHook::critical(message.title, message.plain);
        return;
    }
    PathBox box(message, overWidget);
    box.exec();
}

void PathBox::setHook(Hook hook)
{
    hookRef() = std::move(hook);
}
