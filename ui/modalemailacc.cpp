/*
 * Enters or edits one mail account and returns it through SaveEmail. A new account starts from the
 * form as built; for an existing one setAccount() must be called first, which fills the controls
 * and sets the edit flag that the signal passes on. While the user types, emailEdited() marks the
 * address and suggests a server, and encTypeChanged() sets the port for the chosen encryption.
 * saveAndExit() collects the controls into an emailAccount.
 */
#include "ui/modalemailacc.h"

#include "ui_modalemailacc.h"

#include "core/translator.h"
#include "ui/dialogicons.h"
#include "ui/mainwindow.h"
#include "ui/widgethelpers.h"

#include <QKeySequence>

namespace {
QString ztr(const QString &text)
{
    return Translator::tr(text);
}
} // namespace

modalEmailAcc::modalEmailAcc(QWidget *mainWindow, const QStringList &existingEmails)
    : sizeSavingDialog(mainWindow)
    , ui(new Ui::modalEmailAcc)
    , emails(existingEmails)
{
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    setMainWindow(mainWindow);
    restoreSize(MainWindow::iniFilePath(), PresetFit);

    setWindowTitle(ztr(windowTitle()));
    ui->tabWidget->setTabText(0, ztr(ui->tabWidget->tabText(0)));
    for (QLabel *label : {ui->label_Sender, ui->label_Name, ui->label_Pass, ui->label_SMTP,
                          ui->label_Encryption, ui->label_Port})
        label->setText(ztr(label->text()));
    ui->radio_No->setText(ztr(ui->radio_No->text()));
    ui->edit_SenderName->setPlaceholderText(ztr(ui->edit_SenderName->placeholderText()));
    ui->ctrl_Save->setText(ztr(ui->ctrl_Save->text()));
    ui->ctrl_Cancel->setText(ztr(ui->ctrl_Cancel->text()));
    setButtonIcon(ui->ctrl_Save, QStringLiteral(":/ctrl/img/ctrl/ok.png"));
    setButtonIcon(ui->ctrl_Cancel, QStringLiteral(":/tool/img/tool/cancel.png"));
    WidgetHelpers::applyToolButtonStyle({ui->ctrl_Save, ui->ctrl_Cancel}, true);
    ui->ctrl_Save->setShortcut(QKeySequence::Save);

    // textEdited comes only from the user's typing, not from setText(), so loading an account does
    // not run the check against the existing addresses.
    connect(ui->edit_Email, &QLineEdit::textEdited, this, &modalEmailAcc::emailEdited);
    for (QRadioButton *r : {ui->radio_SSL, ui->radio_TLS, ui->radio_No})
        connect(r, &QRadioButton::clicked, this, &modalEmailAcc::encTypeChanged);
    connect(ui->ctrl_Save, &QToolButton::clicked, this, &modalEmailAcc::saveAndExit);
    connect(ui->ctrl_Cancel, &QToolButton::clicked, this, &QDialog::reject);
}

modalEmailAcc::~modalEmailAcc()
{
    delete ui;
}

void modalEmailAcc::emailEdited(QString name)
{
    WidgetHelpers::markInvalid(ui->edit_Email, name.trimmed().isEmpty() || emails.contains(name));
    const int at = name.indexOf(QLatin1Char('@'));
    if (at < 0 || name.indexOf(QLatin1Char('.')) < 0)
        return;
    if (!ui->edit_SMTP->text().isEmpty())
        return;
    ui->edit_SMTP->setPlaceholderText(QStringLiteral("smtp.") + name.mid(at + 1));
}

// Overwrites whatever port was there, so a port of the user's own has to be entered after choosing
// the encryption.
void modalEmailAcc::encTypeChanged()
{
    if (ui->radio_No->isChecked())
        ui->spin_Port->setValue(25);
    else if (ui->radio_SSL->isChecked())
        ui->spin_Port->setValue(465);
    else if (ui->radio_TLS->isChecked())
        ui->spin_Port->setValue(587);
}

void modalEmailAcc::setAccount(const emailAccount &account)
{
    edit = true;
    ui->edit_SenderName->setText(account.sender);
    ui->edit_Email->setText(account.email);
    ui->edit_SMTP->setText(account.smtp);
    ui->edit_Pass->setText(account.password);
    // An enc other than 0, 1 or 2 leaves the buttons as they were.
    if (account.enc == 1)
        ui->radio_SSL->setChecked(true);
    else if (account.enc == 2)
        ui->radio_TLS->setChecked(true);
    else if (account.enc == 0)
        ui->radio_No->setChecked(true);
    // setChecked() does not emit clicked(), so encTypeChanged() stays out of it and the stored
    // port is kept, even an unusual one.
    ui->spin_Port->setValue(account.port);
}

void modalEmailAcc::saveAndExit()
{
    const QString email = ui->edit_Email->text().trimmed();
    if (email.isEmpty()) {
        WidgetHelpers::markInvalid(ui->edit_Email, true);
        return;
    }
    emailAccount a;
    a.email = email;
    a.sender = ui->edit_SenderName->text().trimmed();
    a.smtp = ui->edit_SMTP->text().trimmed();
    a.password = ui->edit_Pass->text().trimmed();
    // The reverse of the mapping in setAccount(): 1 for SSL, 2 for TLS, and 0 for anything else,
    // including no button checked.
    a.enc = ui->radio_SSL->isChecked() ? 1 : ui->radio_TLS->isChecked() ? 2 : 0;
    a.port = quint16(ui->spin_Port->value());
    // The account is complete before the dialog closes, and the receiver hears of it only
    // afterwards, so it cannot hold the dialog open. Qt defers the deletion that WA_DeleteOnClose
    // asks for, so edit can still be read for the signal.
    accept();
    emit SaveEmail(a, edit);
}
