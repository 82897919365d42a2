#pragma once

#include "core/types.h"
#include "ui/sizesavingdialog.h"

#include <QList>
#include <QPoint>

class QMenu;
class Settings;

namespace Ui {
class modalEmailAccounts;
}

// The program's list of e-mail accounts: add, edit (double click or Edit) and delete (context
// menu, after a question). Every change is written at once to "EA" of the program settings
// (passwords protected) and read back into the window's settings; the table shows the list as
// read back. The window hands the list to the running project servers after the dialog closes.
//
// State: `accounts` is the dialog's copy of Settings::emailAccounts, refreshed by every
// fillTable. `settings` is the window's Settings object (MainWindow::settings unless given).
class modalEmailAccounts : public sizeSavingDialog
{
    Q_OBJECT
public:
    explicit modalEmailAccounts(QWidget *mainWindow, Settings *settings = nullptr);
    ~modalEmailAccounts() override;

    // The encryption column: "SSL" and "TLS" as they are, any other code the translated "No".
    static QString encryptionName(int code);

public slots:
    void accountSelectionChanged();
    void accountContextMenu(QPoint pos);
    void addAccount();
    void editAccount();
    void deleteAccount();
    void saveAccount(emailAccount account, bool edit);

private:
    void fillTable();
    void saveAccounts();
    int selectedRow() const;
    QStringList accountEmails() const;

    Ui::modalEmailAccounts *ui = nullptr;
    Settings *settings = nullptr;
    QList<emailAccount> accounts;
    const int columns = 3; // as the form declares
    QMenu *menu = nullptr;
};
