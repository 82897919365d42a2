#pragma once

// A small project served in process for the batch tests: the users and departments of
// ProjectFixture, and "Items" (object 3: 1 Name, 2 Quantity, 3 Department link to 2, 4 Price)
// with 60 records, item i named "item<i>" (two digits), quantity i, department (i % 3) + 1 and
// price i * 1.5. Departments: 1 "beta", 2 "Alpha", 3 "Gamma". Object 4 "Empty" (1 Name) has no
// record. Answers are captured from the datagram path of the LAN client 3.

#include "core/clock.h"
#include "core/constants.h"
#include "requests/germ.h"
#include "tests/requests/statementtrace.h"
#include "tests/support/forwardinghost.h"
#include "tests/support/loadedserver.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QtTest>

struct Answer
{
    int code;
    int clientPN;
    QString text;
};

// Answers as "code:text", one string each, to compare with a list.
inline QStringList answerTexts(const QList<Answer> &answers)
{
    QStringList list;
    for (const Answer &a : answers)
        list << QStringLiteral("%1:%2").arg(a.code).arg(a.text);
    return list;
}

// The answers among the datagrams a loaded server sent, in order.
inline QList<Answer> answersOf(const QList<SentDatagram> &sent)
{
    QList<Answer> answers;
    for (const SentDatagram &d : sent)
        answers.append({d.code, d.clientPN, QString::fromUtf8(d.payload)});
    return answers;
}

// Writes a file, its folder made when missing, modified at 2026-03-01 10:00 (template lists show
// "20260301100000"); false when a step fails.
inline bool writeTemplate(const QString &path, const QByteArray &bytes)
{
    const QDateTime modified(QDate(2026, 3, 1), QTime(10, 0));
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    return file.open(QIODevice::ReadWrite) &&
           file.setFileTime(modified, QFileDevice::FileModificationTime);
}

// The fields of one command joined as a request carries them.
inline QString commandText(const QStringList &fields)
{
    return fields.join(QStringLiteral("||;"));
}

class BatchFixture
{
public:
    static QByteArray structureJson()
    {
        using namespace ProjectFixture;
        QJsonObject s = structure();
        QJsonObject oo = s.value(QStringLiteral("OO")).toObject();
        QJsonArray list = oo.value(QStringLiteral("OL")).toArray();
        list.append(object(3, QStringLiteral("Items"),
                           QJsonArray{field(1, 1, QStringLiteral("Name"), {{"sub", 1}}),
                                      field(2, 2, QStringLiteral("Quantity"), {{"dec", 0}}),
                                      field(3, 10, QStringLiteral("Department"), {{"oid", 2}}),
                                      field(4, 2, QStringLiteral("Price"), {{"dec", 2}})}));
        list.append(object(4, QStringLiteral("Empty"),
                           QJsonArray{field(1, 1, QStringLiteral("Name"), {{"sub", 1}})}));
        oo.insert(QStringLiteral("OL"), list);
        oo.insert(QStringLiteral("seq"), QStringLiteral("1,2,3,4"));
        s.insert(QStringLiteral("OO"), oo);
        return QJsonDocument(s).toJson(QJsonDocument::Compact);
    }

    static QStringList statements()
    {
        QStringList s{
            QStringLiteral("CREATE TABLE t1 (f0 INTEGER PRIMARY KEY AUTOINCREMENT, f1 TEXT, "
                           "f2 TEXT, f3 TEXT, f4 TEXT)"),
            QStringLiteral("CREATE TABLE t2 (f0 INTEGER PRIMARY KEY AUTOINCREMENT, f1 TEXT)"),
            QStringLiteral("CREATE TABLE t3 (f0 INTEGER PRIMARY KEY AUTOINCREMENT, f1 TEXT, "
                           "f2 TEXT, f3 TEXT, f4 TEXT)"),
            QStringLiteral("CREATE TABLE t4 (f0 INTEGER PRIMARY KEY AUTOINCREMENT, f1 TEXT)"),
            QStringLiteral("INSERT INTO t2 (f1) VALUES ('beta'), ('Alpha'), ('Gamma')"),
            QStringLiteral("INSERT INTO t1 (f1, f2, f3, f4) VALUES ('ann', 'secret', 'Ann', '1')")};
        for (int i = 1; i <= 60; ++i)
            s << QStringLiteral("INSERT INTO t3 (f1, f2, f3, f4) VALUES ('item%1', '%2', '%3', "
                                "'%4')")
                     .arg(i, 2, 10, QLatin1Char('0'))
                     .arg(i)
                     .arg(i % 3 + 1)
                     .arg(i * 1.5);
        return s;
    }

    bool setUp()
    {
        if (!prepared && !(prepared = loaded.prepare()))
            return false;
        if (!loaded.load(QStringLiteral("Batch%1").arg(++count), structureJson(), statements()))
            return false;
        server = loaded.server;
        server->setDatagramTap([this](DBManager::DatagramPath, const packetUdp &p, const QString &,
                                      quint16, quint8, const QList<quint16> &) {
            answers.append({p.code, p.clientPN, QString::fromUtf8(p.payload)});
        });
        loaded.addLanClient(3, QStringLiteral("ann"));
        loaded.addLanClient(4, QStringLiteral("bob"));
        return true;
    }

    void tearDown()
    {
        loaded.stop();
        server = nullptr;
        Clock::reset();
    }

    // The answers of one request of client 3 (packet number 7).
    QList<Answer> run(int code, const QString &payload, quint8 client = 3)
    {
        answers.clear();
        server->processRequest(client, false, qint8(code), 7, payload.toUtf8());
        return answers;
    }

    // The answers of one request of client 3 run on a host that has no loaded database.
    QList<Answer> runWithoutDatabase(int code, const QString &payload)
    {
        answers.clear();
        ForwardingHost host(server);
        host.withoutDatabase = true;
        if (DBManager::routeFor(qint8(code)) == DBManager::Route::Batch) {
            Germ batch(&host, 3, false, 7, code,
                       payload.split(Str::sepCommand(), Qt::SkipEmptyParts), {}, -1);
        } else {
            Germ::dispatchRequest(&host, 3, false, 7, code, payload.toUtf8());
        }
        return answers;
    }

    // All rows of every table and the schema, hashed: equal before and after means unchanged.
    QByteArray databaseDigest()
    {
        QCryptographicHash hash(QCryptographicHash::Sha256);
        QSqlQuery q(server->database());
        q.exec(QStringLiteral("SELECT type, name, sql FROM sqlite_master ORDER BY name"));
        QStringList tables;
        while (q.next()) {
            hash.addData(q.value(2).toString().toUtf8());
            if (q.value(0).toString() == QLatin1String("table"))
                tables << q.value(1).toString();
        }
        for (const QString &table : tables) {
            QSqlQuery rows(server->database());
            rows.exec(QStringLiteral("SELECT * FROM \"%1\"").arg(table));
            while (rows.next()) {
                for (int i = 0; i < rows.record().count(); ++i)
                    hash.addData(rows.value(i).toString().toUtf8() + '\x1f');
            }
        }
        return hash.result();
    }

    LoadedServer loaded;
    bool prepared = false;
    DBManager *server = nullptr;
    QList<Answer> answers;
    int count = 0;
};

// One request that only reads, after the setup statement when there is one: its answers, each
// with the request's packet number, the number of statements it ran (unless statements < 0) and
// the database unchanged.
inline void checkReadOnlyRequest(BatchFixture &f, const QString &setup, int code,
                                 const QString &payload, const QStringList &answers, int statements)
{
    if (!setup.isEmpty()) {
        QSqlQuery q(f.server->database());
        QVERIFY2(q.exec(setup), qPrintable(q.lastError().text()));
    }
    const QByteArray before = f.databaseDigest();
    StatementTrace trace(f.server->database());
    const QList<Answer> got = f.run(code, payload);
    QCOMPARE(answerTexts(got), answers);
    for (const Answer &a : got)
        QCOMPARE(a.clientPN, 7);
    if (statements >= 0)
        QCOMPARE(trace.texts.size(), statements);
    QCOMPARE(f.databaseDigest(), before);
}
