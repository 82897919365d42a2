#pragma once

#include "core/types.h"
#include "ui/sizesavingdialog.h"

#include <QList>
#include <QPoint>

class QMenu;
class Settings;

namespace Ui {
class modalStorageManager;
}

// The program's list of file storages: add, edit (double click or Edit) and delete (context
// menu, after a question). Every change is written at once to "SF" of the program settings
// and read back into the window's settings; the table shows the list as read back. Running
// project servers keep the storage they were started with.
//
// State: `storages` is the dialog's copy of Settings::storages, refreshed by every fillTable.
// `settings` is the window's Settings object (MainWindow::settings unless given).
class modalStorageManager : public sizeSavingDialog
{
    Q_OBJECT
public:
    explicit modalStorageManager(QWidget *mainWindow, Settings *settings = nullptr);
    ~modalStorageManager() override;

public slots:
    void storageSelectionChanged();
    void storageContextMenu(QPoint pos);
    void addStorage();
    void editStorage();
    void deleteStorage();
    void saveStorage(fileStorage storage, bool edit);

private:
    void fillTable();
    void saveStorages();
    int selectedRow() const;
    QStringList storageNames() const;

    Ui::modalStorageManager *ui = nullptr;
    Settings *settings = nullptr;
    QList<fileStorage> storages;
    QMenu *menu = nullptr;
};
