#pragma once

#include "core/types.h"
#include "ui/sizesavingdialog.h"

#include <QString>
#include <QStringList>

namespace Ui {
class modalEmailAcc;
}

// Edits one e-mail account: sender's name, address, password, SMTP server, encryption (SSL
// port 465, TLS 587, none 25) and port. Save emits SaveEmail once, after accepting; Cancel
// emits nothing. Only the address is required; a duplicate address is marked but saved.
//
// State: `edit` is false for a new account and true after setAccount. `emails` holds the
// addresses of all accounts as they stood when the dialog opened (the edited one included).
class modalEmailAcc : public sizeSavingDialog
{
    Q_OBJECT
public:
    modalEmailAcc(QWidget *mainWindow, const QStringList &existingEmails);
    ~modalEmailAcc() override;

    void setAccount(const emailAccount &account);

signals:
    void SaveEmail(emailAccount account, bool edit);

public slots:
    void emailEdited(QString name);
    void encTypeChanged();
    void saveAndExit();

private:
    Ui::modalEmailAcc *ui = nullptr;
    bool edit = false;
    QStringList emails;
};
