#pragma once

#include <QDialog>
#include <QList>
#include <QPair>
#include <QString>

namespace Ui {
class modalMessage;
}

// Asks for the text of a message to a set of connected clients: a plain message ("Send",
// enabled only while the text holds more than blanks) or the farewell text sent before the
// clients are disconnected ("Disconnect", enabled whatever the text). It only collects the
// text: Send or Disconnect emits Message and accepts; Cancel and the close button emit
// nothing. A plain QDialog that does not remember its size; it deletes itself after closing.
class modalMessage : public QDialog
{
    Q_OBJECT
public:
    modalMessage(QWidget *parent, const QList<QPair<quint8, bool>> &clientIds, bool clean);
    ~modalMessage() override;

signals:
    void Message(QList<QPair<quint8, bool>> clientIds, QString text, bool clean);

public slots:
    void messageTextChanged();
    void sendClicked();

private:
    Ui::modalMessage *ui = nullptr;
    QList<QPair<quint8, bool>> clients; // (one-byte client id, internet client)
    bool clean = false;                 // disconnect the clients after the message
};
