#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

class QRect;

// A failure told in a message box that names a path: what failed (one paragraph a line), the
// path on a paragraph of its own that never breaks (a path broken after a "/" reads, on its
// second line, like another, relative, path), then the cause. The box opens over the window or
// dialog it concerns (centred on it, moved into the screen's work area where it would leave
// it), never where the system would put a box of no window.
struct PathMessage
{
    QString title;
    // What failed, before the path: each a paragraph.
    QStringList lines;
    // Shown as it stands (native separators are the caller's); empty: no path paragraph.
    QString path;
    // After the path; may be empty.
    QString cause;
    // The whole message on one line: standard error's, and the message hook's (tests).
    QString plain;
};

// States: a box is made by tell() for one message and lives until it is answered. tell()
// hands it to the hook when one is installed (tests show it, look at it and close it; nothing
// waits for a click); without a display (the offscreen or minimal platform) the plain text goes
// through the message hook (core/messagehook.h: standard error, or a test's recorder); else the
// box runs modally over `over`'s window (or the active modal widget, or the active window).
class PathBox : public QMessageBox
{
    Q_OBJECT
public:
    PathBox(const PathMessage &message, QWidget *over);

    // The box's rich text for a message (every part HTML-escaped).
    static QString html(const PathMessage &message);
    // Top-left corner of a box of size `box` over a window whose frame is `window`: centred on
    // the window, then moved into `screen` (the screen's work area) where it would leave it.
    static QPoint placement(const QRect &window, const QSize &box, const QRect &screen);

    // Tells the message (see the states above).
    static void tell(const PathMessage &message, QWidget *over);

    // Test hook: handed every box tell() makes, in place of running it; empty: none.
    using Hook = std::function<void(PathBox &box)>;
    static void setHook(Hook hook);

    // The window the box opens over (null when none was found).
    QWidget *overWindow() const { return over.data(); }

protected:
    void showEvent(QShowEvent *event) override;

private:
    QPointer<QWidget> over;
};
