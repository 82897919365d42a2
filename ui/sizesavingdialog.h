#pragma once

#include <QDialog>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

// The base of the manager's modal dialogs: a frame with a title bar only, a minimum size of
// 500 x 400 or more (whatever the layout needs to show every text in full, in the current
// language, font and style sheet, wrapped texts with the lines they take at the least width),
// a first size taken from the main window, and the size the
// user last gave the dialog, kept per dialog in the program settings file (group "Geometry",
// key = the dialog's object name, value a QSize).
//
// The minimum follows the contents: it is worked out again when the dialog is shown and when
// its style or font changes (execStyled sets the style sheet), and a dialog smaller than it
// grows to it.
//
// State: `mainWindow` is null until setMainWindow; `settingsPath` is empty until restoreSize.
// A dialog lives for one showing: constructed, restored, run by execStyled, and deleted after
// it has finished. The size is written on finished(), so after Save and after Cancel alike; a
// size that cannot be written goes to standard error only: it is no setting the user chose,
// and a box for it would follow every box of a change that was not saved, and every Cancel.
//
// Derived dialogs construct in one order: base constructor with the main window as parent,
// form set up (this sets the object name), Qt::WA_DeleteOnClose, setMainWindow, restoreSize.
class sizeSavingDialog : public QDialog
{
    Q_OBJECT
public:
    // First-size presets: fit to the contents, or proportional to the main window.
    enum Preset { PresetFit = 1, PresetMainWindow = 2 };

    explicit sizeSavingDialog(QWidget *parent);

    void setMainWindow(QWidget *window);
    QWidget *mainWindow() const { return mainWin; }

    // Minimum size, then the stored size (cut to the screen's work area) or the preset; then
    // the dialog is centred over the main window, 18 pixels below its top edge, unless a
    // stored size was used.
    void restoreSize(const QString &settingsPath, int preset);

    // Runs the dialog modally with the program's current style sheet.
    int execStyled();

    // Raises the minimum size from minimumDialogSize to the layout's minimum for the texts as
    // they stand, and the dialog's size to that minimum when it is smaller.
    void fitMinimumToContents();

    // --- Geometry rules (pure; exposed for tests) --------------------------------------------
    static QSize minimumDialogSize() { return QSize(500, 400); }
    // Preset 2: 0.6 x the main window's width by 0.7 x its height, truncated (exactly).
    static QSize proportionalSize(const QSize &mainWindowSize);
    // A stored size cut down to the available area.
    static QSize storedSizeOnScreen(const QSize &stored, const QSize &available);
    // The size the dialog takes for a requested one: raised to the minimum.
    static QSize effectiveSize(const QSize &requested);
    // Top-left corner: centred over the main window's geometry, 18 pixels below its top.
    static QPoint placement(const QRect &mainWindowGeometry, int dialogWidth);

public slots:
    void adjustSlot();
    void writeSize();

protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QWidget *mainWin = nullptr;
    QString settingsPath;
};
