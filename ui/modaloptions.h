#pragma once

#include "core/settings.h"
#include "ui/sizesavingdialog.h"

#include <QStringList>

namespace Ui {
class modalOptions;
}

// The program options behind the Settings command: starting at log-in, keeping the computer
// awake, and the client versions the project servers accept (empty: every version).
//
// State: `working` is a copy of the program settings taken at construction; the pairs of
// buttons edit only the copy. Save writes the copy (Settings::saveOptions); once the file has
// taken it, it assigns the copy to the program settings, applies the keep-awake choice at once
// (it is not stored), hands a changed version list to the running servers through the main
// window, accepts, and rebuilds the application style sheet. Options the file does not take
// are told over the dialog and nothing of them is in force: the dialog stays open with the
// user's entries, to be saved again or cancelled. An autostart entry that cannot be written is
// told, and the choice in force is the entry's state. Cancel leaves the program settings as
// they were. The restart option has no visible row; its stored value is written back unchanged.
class modalOptions : public sizeSavingDialog
{
    Q_OBJECT
public:
    modalOptions(QWidget *mainWindow, Settings *programSettings);
    ~modalOptions() override;

    // The versions of the text: split at "," with empty parts dropped, pieces untrimmed.
    static QStringList parseVersions(const QString &text);
    // The text shown for a list: the entries joined with ", ".
    static QString versionsText(const QStringList &versions);
    // The key of the autostart choice, named for the system the program runs on ("with
    // Windows", "with Linux", "with macOS"; "with the system" elsewhere).
    static QString autostartText();

public slots:
    void startWayChanged();
    void preventSleep();
    void restartChanged();
    void saveAndExit();

private:
    Ui::modalOptions *ui = nullptr;
    Settings *program = nullptr;
    Settings working;
};
