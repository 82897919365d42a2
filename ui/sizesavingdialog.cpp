/*
 * Gives a dialog its size and place, and stores the size when it finishes. restoreSize sets the
 * minimum first, then takes the stored size or the preset, and keeps the settings path that
 * writeSize needs later. The minimum is worked out again on show and on a style or font change, so
 * a size chosen before execStyled applies the style sheet can still grow.
 */
#include "ui/sizesavingdialog.h"

#include "core/settingsedit.h"
#include "core/usefulfunctions.h"

#include <QApplication>
#include <QLayout>
#include <QScreen>
#include <QSettings>
#include <QTimer>

namespace {
const QString geometryGroup = QStringLiteral("Geometry");
}

sizeSavingDialog::sizeSavingDialog(QWidget *parent)
    : QDialog(parent)
{
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint);
    connect(this, SIGNAL(finished(int)), this, SLOT(writeSize()));
}

void sizeSavingDialog::setMainWindow(QWidget *window)
{
    mainWin = window;
}

QSize sizeSavingDialog::proportionalSize(const QSize &mainWindowSize)
{
    // In integers: 0.7 * 700 in floating point truncates to 489.
    return QSize(mainWindowSize.width() * 6 / 10, mainWindowSize.height() * 7 / 10);
}

QSize sizeSavingDialog::storedSizeOnScreen(const QSize &stored, const QSize &available)
{
    return QSize(qMin(stored.width(), available.width()),
                 qMin(stored.height(), available.height()));
}

QSize sizeSavingDialog::effectiveSize(const QSize &requested)
{
    return requested.expandedTo(minimumDialogSize());
}

// In whole numbers: with left 100, width 800 and a dialog 500 wide, right is 899, the middle 499,
// and the dialog starts at 499 - 250 = 249.
QPoint sizeSavingDialog::placement(const QRect &mainWindowGeometry, int dialogWidth)
{
    const int left = mainWindowGeometry.left();
    const int right = left + mainWindowGeometry.width() - 1;
    return QPoint((left + right) / 2 - dialogWidth / 2, mainWindowGeometry.top() + 18);
}

void sizeSavingDialog::fitMinimumToContents()
{
    QSize minimum = minimumDialogSize();
    if (QLayout *l = layout()) {
        ensurePolished();
        // Every layout level caches its items' size hints, and a changed text reaches only the
        // level right above it before the widget is shown: all of them are asked again.
        const QList<QWidget *> children = findChildren<QWidget *>();
        for (QWidget *w : children) {
            if (w->layout())
                w->layout()->invalidate();
            w->updateGeometry();
        }
        l->invalidate();
        // The layout can raise the 500 x 400 but not lower it: a layout minimum of 620 x 300 gives
        // 620 x 400.
        minimum = minimum.expandedTo(l->totalMinimumSize());
        // Wrapped texts need more lines the narrower the dialog: the height they take at the
        // least width.
        if (l->hasHeightForWidth())
            minimum.setHeight(qMax(minimum.height(), l->totalHeightForWidth(minimum.width())));
    }
    setMinimumSize(minimum);
    if (width() < minimum.width() || height() < minimum.height())
        resize(size().expandedTo(minimum));
}

void sizeSavingDialog::showEvent(QShowEvent *event)
{
    fitMinimumToContents();
    QDialog::showEvent(event);
}

void sizeSavingDialog::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::FontChange)
        fitMinimumToContents();
}

void sizeSavingDialog::restoreSize(const QString &path, int preset)
{
    fitMinimumToContents();
    QScreen *screen = QGuiApplication::primaryScreen();
    const QSize available = screen ? screen->availableGeometry().size() : QSize(1 << 14, 1 << 14);
    // Without a main window this is an empty rectangle: the proportional preset then asks for 0 x
    // 0, which the minimum size raises, and no move follows.
    const QRect mainGeometry = mainWin ? mainWin->geometry() : QRect();
    settingsPath = path;

    {
        QSettings s(settingsPath, QSettings::IniFormat);
        s.beginGroup(geometryGroup);
        const QVariant stored = s.value(objectName());
        // A missing entry, a value that is no size, or a size with a negative side leaves the
        // choice to the preset.
        if (stored.isValid() && stored.canConvert<QSize>() && stored.toSize().isValid()) {
            // resize keeps to the minimum set above, so a stored 300 x 200 still opens at the
            // minimum.
            resize(storedSizeOnScreen(stored.toSize(), available));
            return;
        }
        s.endGroup();
    }

    if (preset == PresetFit)
        QTimer::singleShot(0, this, SLOT(adjustSlot()));
    else if (preset == PresetMainWindow)
        resize(proportionalSize(mainGeometry.size()));

    // Let a queued fit take effect, so that the width used for the placement is final.
    QCoreApplication::sendPostedEvents();
    // User input stays queued, so no click or key is handled while the dialog is still being
    // placed.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    if (mainWin)
        move(placement(mainGeometry, width()));
}

int sizeSavingDialog::execStyled()
{
    setStyleSheet(usefulFunctions::instance() ? usefulFunctions::instance()->styleSheet
                                              : QString());
    return exec();
}

void sizeSavingDialog::adjustSlot()
{
    adjustSize();
}

void sizeSavingDialog::writeSize()
{
    if (settingsPath.isEmpty())
        return;
    QString why;
    // Group, slash and object name make the same key that restoreSize reads through beginGroup.
    if (!SettingsEdit::write(settingsPath,
                             {{geometryGroup + QLatin1Char('/') + objectName(), size()}}, &why))
        qWarning("%s", qPrintable(why));
}
