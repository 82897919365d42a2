#pragma once

// Puts a top-level window back where QWidget::saveGeometry found it.
//
// QWidget::restoreGeometry keeps room for a title bar above the window's client area: a client
// area saved less than 20 pixels below the top of the screen's work area comes back 20 pixels
// lower. Without a window manager there is no title bar (the frame is the client area), so a
// window left at the top of the screen opened lower at every start. With a window manager the
// saved client area already lies below its title bar. Here the window is restored by Qt first
// (its screen, its maximized or full-screen state, the normal geometry behind them), and then,
// when it was left in the normal state with its client area whole within the work area of one
// screen, that client area is set again exactly as it was saved. Any other saved place (partly
// off every screen, a screen that is gone or smaller now) keeps Qt's adjustment, which brings
// the window back within reach.
//
// The stored form is Qt's own (the settings key "MGeometry" holds it as it stands): the magic
// 0x1D9D0CB, a major and a minor version, the frame geometry, the normal geometry, the screen
// number, the maximized and full-screen flags, from version 2 the width of the screen, from
// version 3 the geometry; Qt_4_0 data stream. Bytes that do not read as that form are left to
// QWidget::restoreGeometry alone, which refuses them.

#include <QByteArray>
#include <QList>
#include <QRect>

class QWidget;

class WindowPlacement
{
public:
    // What the stored bytes say. valid is false for bytes of another form.
    struct Saved
    {
        bool valid = false;
        int majorVersion = 0;
        QRect frame;
        QRect normal; // the client area in the normal state
        int screen = 0;
        bool maximized = false;
        bool fullScreen = false;
    };

    static Saved read(const QByteArray &bytes);

    // The client area to set after Qt's restore: the saved normal geometry when the window was
    // left in the normal state and that area lies whole within one of the work areas given;
    // a null rectangle otherwise (Qt's result stands).
    static QRect exactPlace(const Saved &saved, const QList<QRect> &workAreas);

    // Restores the window from the stored bytes as described above; the result of
    // QWidget::restoreGeometry (false: nothing was restored).
    static bool restore(QWidget *window, const QByteArray &bytes);
};
