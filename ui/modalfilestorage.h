#pragma once

#include "core/types.h"
#include "ui/sizesavingdialog.h"

#include <QString>
#include <QStringList>

namespace Ui {
class modalFileStorage;
}

// Edits one file storage: its name, its kind (only the cloud disk, kind 2, is offered) and the
// account of that kind (login, password, work folder chosen on the disk with the folder
// chooser). Save emits SaveStorage once, after accepting; Cancel emits nothing.
//
// State: `edit` is false for a new storage and true after setStorage, which also makes the
// name read-only. `names` holds the names of the other storages; a name found there is marked
// but not refused. Invalid input shows only as the red mark on its field.
class modalFileStorage : public sizeSavingDialog
{
    Q_OBJECT
public:
    modalFileStorage(QWidget *mainWindow, const QStringList &existingNames);
    ~modalFileStorage() override;

    void setStorage(const fileStorage &storage);

signals:
    void SaveStorage(fileStorage storage, bool edit);

public slots:
    void storageChanged(int idx);
    void nameEdited(QString name);
    void yandexLoginEdited(QString text);
    void yandexPassEdited(QString text);
    void yandexDirChanged(QString path);
    void yandexChooseTreeClicked();
    void yandexSetDir(QString path);
    void saveAndExit();

private:
    void updateTreeButton();

    Ui::modalFileStorage *ui = nullptr;
    bool edit = false;
    QStringList names;
};
