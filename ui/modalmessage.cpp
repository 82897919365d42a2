/*
 * Collects a text and returns it through Message together with the client list and the mode given
 * at construction, so the receiver needs no state of its own. The mode also picks the caption of
 * the confirming button and decides whether a blank text disables it.
 */
#include "ui/modalmessage.h"

#include "ui_modalmessage.h"

#include "core/translator.h"
#include "ui/dialogicons.h"
#include "ui/widgethelpers.h"

modalMessage::modalMessage(QWidget *parent, const QList<QPair<quint8, bool>> &clientIds,
                           bool cleanClients)
    : QDialog(parent)
    , ui(new Ui::modalMessage)
{
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint);
    setAttribute(Qt::WA_DeleteOnClose);

    setWindowTitle(Translator::tr(windowTitle()));
    ui->tabWidget->setTabText(
        ui->tabWidget->indexOf(ui->tab),
        Translator::tr(ui->tabWidget->tabText(ui->tabWidget->indexOf(ui->tab))));
    ui->ctrl_Ok->setText(
        Translator::tr(cleanClients ? QStringLiteral("Disconnect") : QStringLiteral("Send")));
    ui->ctrl_Cancel->setText(Translator::tr(ui->ctrl_Cancel->text()));

    clients = clientIds;
    clean = cleanClients;

    // textChanged reports only later edits, so the button has to start disabled here. In
    // disconnect mode nothing is connected and the text may stay empty.
    if (!clean) {
        ui->ctrl_Ok->setEnabled(false);
        connect(ui->editMessage, SIGNAL(textChanged()), this, SLOT(messageTextChanged()));
    }

    setButtonIcon(ui->ctrl_Ok, QStringLiteral(":/ctrl/img/ctrl/ok.png"));
    setButtonIcon(ui->ctrl_Cancel, QStringLiteral(":/tool/img/tool/cancel.png"));
    WidgetHelpers::applyToolButtonStyle({ui->ctrl_Ok, ui->ctrl_Cancel}, true);

    connect(ui->ctrl_Ok, SIGNAL(clicked()), this, SLOT(sendClicked()));
    connect(ui->ctrl_Cancel, SIGNAL(clicked()), this, SLOT(reject()));
}

modalMessage::~modalMessage()
{
    delete ui;
}

void modalMessage::messageTextChanged()
{
    ui->ctrl_Ok->setEnabled(!ui->editMessage->toPlainText().trimmed().isEmpty());
}

void modalMessage::sendClicked()
{
    // Receivers connected directly run before the dialog closes. Outer blanks are dropped: "  hi "
    // goes out as "hi".
    emit Message(clients, ui->editMessage->toPlainText().trimmed(), clean);
    accept();
}
