/*
 * Restores a window through Qt, then corrects its position where the saved one is still usable.
 * restore runs the steps: read decodes the bytes, and exactPlace compares the result with the work
 * areas of the current screens.
 */
#include "ui/windowplacement.h"

#include <QDataStream>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace {
const quint32 magicNumber = 0x1D9D0CB;
} // namespace

WindowPlacement::Saved WindowPlacement::read(const QByteArray &bytes)
{
    Saved saved;
    if (bytes.size() < 4)
        return saved;
    QDataStream stream(bytes);
    stream.setVersion(QDataStream::Qt_4_0);
    quint32 magic = 0;
    quint16 major = 0;
    quint16 minor = 0;
    stream >> magic >> major >> minor;
    if (magic != magicNumber || major < 1 || major > 3)
        return saved;
    qint32 screen = 0;
    quint8 maximized = 0;
    quint8 fullScreen = 0;
    stream >> saved.frame >> saved.normal >> screen >> maximized >> fullScreen;
    // Data that ends early changes the stream status. The frame and normal rectangles may be
    // filled by then, so callers must test valid before using them.
    if (stream.status() != QDataStream::Ok || !saved.normal.isValid())
        return saved;
    saved.valid = true;
    saved.majorVersion = major;
    saved.screen = screen;
    saved.maximized = maximized != 0;
    saved.fullScreen = fullScreen != 0;
    return saved;
}

QRect WindowPlacement::exactPlace(const Saved &saved, const QList<QRect> &workAreas)
{
    if (!saved.valid || saved.maximized || saved.fullScreen)
        return QRect();
    // A window that straddles two screens lies whole in neither area and gets the null rectangle.
    for (const QRect &area : workAreas)
        if (area.contains(saved.normal))
            return saved.normal;
    return QRect();
}

bool WindowPlacement::restore(QWidget *window, const QByteArray &bytes)
{
    if (!window->restoreGeometry(bytes))
        return false;
    QList<QRect> areas;
    for (const QScreen *screen : QGuiApplication::screens())
        areas.append(screen->availableGeometry());
    const QRect place = exactPlace(read(bytes), areas);
    // Comes after restoreGeometry, which would otherwise move the window again.
    if (!place.isNull() && window->geometry() != place)
        window->setGeometry(place);
    return true;
}
