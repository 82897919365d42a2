#pragma once

// The request processor's two entry points, called by DBManager::processRequest in the
// project server's thread:
//  - the batch dispatcher: a Germ made on the stack runs every command of a batch (codes 4, 5,
//    6, 9, 10, 11, 24, 25, 27, 28, 40, 41, 42) inside its constructor, one after another in a
//    loop, and answers the results joined by "|||" with the request's code and packet number;
//  - the single-shot dispatcher dispatchRequest for every other code.
//
// A command is fields separated by "||;" (empty fields kept); field 0 is the object id. The
// structural checks of each command kind are made here; the command handlers behind them give
// their results as the request processor grows (until then each passing command's result is
// empty, and no single-shot code is answered).
//
// Batch end: a command with too few fields, or whose object id is no integer, is answered with
// "Wrong request format" / "Object not found" and ends the batch without the joined answer; a
// record id or subtype that is no integer ends it without any answer. A handler that fails has
// already sent its error answer and gives an empty result; the batch goes on.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

class DBManager;

class Germ : public QObject
{
    Q_OBJECT
public:
    Germ(DBManager *dbm, quint8 clientId, bool isInet, quint8 clientPN, int code,
         const QStringList &commands, const QStringList &results, int recId);
    ~Germ() override;

    static void dispatchRequest(DBManager *dbm, uchar clientId, bool isInet, uchar clientPN,
                                int code, const QByteArray &payload);

    int objId = -1;
    // The batch's current record, handed from command to command.
    int recId = -1;
    uchar clientPN = 0;
    uchar clientId = 0;
    bool isInet = false;
    QStringList commands;
    QStringList results;
    DBManager *dbm = nullptr;
    QString projectName;

private:
    enum class Outcome { Result, EndBatch };
    // Checks and dispatches one command; result is what it adds to the batch's answer.
    Outcome runCommand(int code, const QString &command, QString &result);
    void sendError(int code, const QString &text);
};
