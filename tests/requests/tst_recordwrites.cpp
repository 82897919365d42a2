// Record writes of a batch: insert with autonumbers, edit, deletions, field updates, the change
// notification to the other clients, the data log and the database after a killed server.

#include "core/clock.h"
#include "core/logger.h"
#include "requests/autonumber.h"
#include "requests/changenotify.h"
#include "tests/requests/recordwritesfixture.h"
#include "tests/support/loadedserver.h"

#include <QtTest>

#include <QProcess>

#include <csignal>
#include <cstdio>

namespace {

using namespace RecordWritesFixture;

struct Sent
{
    quint8 clientId;
    int code;
    int clientPN;
    QString text;
};

const quint8 clientA = 2;
const quint8 clientB = 3;

// A loaded project with clients A (admin) and B (clerk) in the LAN datagram table; every
// packet the server sends is captured.
struct Project
{
    DBManager *server = nullptr;
    QList<Sent> sent;

    bool open(LoadedServer &loaded, const QString &name)
    {
        if (!loaded.load(name, structureJson(), databaseStatements()))
            return false;
        server = loaded.server;
        server->setDatagramTap([this](DBManager::DatagramPath, const packetUdp &p, const QString &,
                                      quint16, quint8, const QList<quint16> &) {
            sent.append({p.clientId, p.code, p.clientPN, QString::fromUtf8(p.payload)});
        });
        loaded.addLanClient(clientA, QStringLiteral("admin"));
        loaded.addLanClient(clientB, QStringLiteral("clerk"));
        return true;
    }

    // Runs one request of client `from` and returns what it got (notifications excluded).
    QStringList request(quint8 from, int code, const QString &payload, quint8 pn = 7)
    {
        sent.clear();
        server->processRequest(from, false, qint8(code), pn, payload.toUtf8());
        QStringList answers;
        for (const Sent &s : qAsConst(sent))
            if (s.clientId == from && s.code != 23)
                answers << QString::number(s.code) + ":" + s.text;
        return answers;
    }
    QList<Sent> notifications() const
    {
        QList<Sent> list;
        for (const Sent &s : sent)
            if (s.code == 23)
                list << s;
        return list;
    }
    QString value(const QString &sql) const
    {
        QSqlQuery q(server->database());
        return q.exec(sql) && q.next() ? q.value(0).toString() : QStringLiteral("<none>");
    }
    QStringList rows(const QString &sql) const
    {
        QSqlQuery q(server->database());
        QStringList out;
        if (!q.exec(sql))
            return {"<error>"};
        while (q.next()) {
            QStringList cells;
            for (int i = 0; i < q.record().count(); ++i)
                cells << q.value(i).toString();
            out << cells.join('|');
        }
        return out;
    }
    // The data-log rows: action, object, record key, user.
    QStringList dataLog() const
    {
        QSqlQuery q(server->dataLogDatabase());
        QStringList out;
        if (q.exec("SELECT action, obj, recKey, user FROM log WHERE action IN (9, 10, 11) "
                   "ORDER BY rowid"))
            while (q.next())
                out << QStringLiteral("%1 %2 %3 %4")
                           .arg(q.value(0).toString(), q.value(1).toString(), q.value(2).toString(),
                                q.value(3).toString());
        return out;
    }
};

QString notice(int action, int objId, const QString &recKey, const QString &user)
{
    return QStringLiteral("{\"action\":\"%1\",\"objId\":\"%2\",\"recKey\":\"%3\",\"time\":"
                          "\"09:05:07\",\"user\":\"%4\"}")
        .arg(action)
        .arg(objId)
        .arg(recKey, user);
}

} // namespace

class tst_recordwrites : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void writesNotifyTheOtherViewers();
    void recipientsAndLogLine();
    void autonumbers_data();
    void autonumbers();
    void autonumberText_data();
    void autonumberText();
    void lockRules();
    void failingLinkUpdateKeepsTheWrite();
    void failedDeleteChangesNothing();
    void namesOnlyFromTheModel_data();
    void namesOnlyFromTheModel();
    void fieldUpdates();
    void killedDuringEditsLeavesConsistentDatabase_data();
    void killedDuringEditsLeavesConsistentDatabase();

private:
    QString root() const { return f.projectsRoot(); }
    LoadedServer f;
    Project *p = nullptr;
    int serial = 0;
};

void tst_recordwrites::initTestCase()
{
    QVERIFY(f.prepare());
    Clock::setNow(QDateTime(QDate(2026, 3, 2), QTime(9, 5, 7)));
}

void tst_recordwrites::init()
{
    p = new Project;
    QVERIFY(p->open(f, QStringLiteral("W%1").arg(++serial)));
}

void tst_recordwrites::cleanup()
{
    delete p;
    p = nullptr;
    f.stop();
}

void tst_recordwrites::writesNotifyTheOtherViewers()
{
    // B views the orders list; A views it too (its own changes never come back to it).
    p->request(clientB, 4, "5||;L||;0||;||;||;||;");
    p->request(clientA, 4, "5||;L||;0||;||;||;||;");
    QCOMPARE(p->server->subscriptions().value(qMakePair(clientB, false)), 5);
    // The internet client with B's id is another client and views nothing here.
    p->server->subscribe(clientB, true, 6);

    // Insert with a link update: customer 1's "last order" gets the new id.
    QCOMPARE(p->request(clientA, 9, "5||;t5||;1||,Bolts||:2||,1||:4||,g||;6:2:1:0||;No 1"),
             QStringList{"9:1"});
    QCOMPARE(p->rows("SELECT f1, f2, f4 FROM t5"), QStringList{"Bolts|1|g"});
    QCOMPARE(p->value("SELECT f2 FROM t6 WHERE f0 = 1"), QStringLiteral("1"));
    QList<Sent> n = p->notifications();
    QCOMPARE(n.size(), 1);
    QCOMPARE(n.first().clientId, clientB);
    QCOMPARE(n.first().clientPN, 0);
    QCOMPARE(n.first().text, notice(9, 5, "No 1", "admin"));

    // Edit: two fields, a link update clearing customer 2 and one setting customer 1.
    QCOMPARE(p->request(clientA, 9, "5||;t5||;1||,Nuts||:2||,2||;||;No 2"), QStringList{"9:2"});
    p->server->lockRecord(clientA, false, "5||:2");
    QCOMPARE(p->request(clientA, 10, "5||;t5||;1||,Nails||:4||,h||;6:2:2:1;6:2:1:0||;No 2||;2"),
             QStringList{"10:2"});
    QCOMPARE(p->rows("SELECT f1, f4 FROM t5 WHERE f0 = 2"), QStringList{"Nails|h"});
    QCOMPARE(p->rows("SELECT f2 FROM t6 ORDER BY f0"), (QStringList{"2", "-1"}));
    QCOMPARE(p->notifications().size(), 1);
    QCOMPARE(p->notifications().first().text, notice(10, 5, "No 2", "admin"));
    QVERIFY(p->server->recordLocks().isEmpty()); // the edit released A's lock

    // Deletion of several records with their back-links and dependent rows.
    p->request(clientA, 9, "5||;t5||;1||,Pins||;||;No 3");
    QSqlQuery q(p->server->database());
    QVERIFY(q.exec("INSERT INTO t8 (f1, f2) VALUES ('1', 'x'), ('2', 'y'), ('3', 'z')"));
    QVERIFY(q.exec("UPDATE t5 SET f5 = '1' WHERE f0 IN (1, 2)"));
    QCOMPARE(
        p->request(clientA, 11, "5||;t5||;1, 2||;6:2:5||;No 1, No 2||;t8||,f1||,1||:t8||,f1||,2"),
        QStringList{"11:"});
    QCOMPARE(p->rows("SELECT f0 FROM t5"), QStringList{"3"});
    QCOMPARE(p->rows("SELECT f1 FROM t8"), QStringList{"3"});
    QCOMPARE(p->rows("SELECT f2 FROM t6 ORDER BY f0"), (QStringList{"-1", "-1"}));
    QCOMPARE(p->notifications().size(), 1);
    QCOMPARE(p->notifications().first().text, notice(11, 5, "No 1, No 2", "admin"));

    // Command 24 deletes one record and tells nobody; its result is the object id.
    QCOMPARE(p->request(clientA, 24, "5||;t5||;3||;No 3"), QStringList{"24:5"});
    QCOMPARE(p->value("SELECT COUNT(*) FROM t5"), QStringLiteral("0"));
    QVERIFY(p->notifications().isEmpty());

    // Several commands of one batch; B moved on to the customers and hears of orders no more.
    p->request(clientB, 4, "6||;L||;0||;||;||;||;");
    QCOMPARE(p->request(clientA, 9, "5||;t5||;1||,a||;||;K1|||5||;t5||;1||,b||;||;K2"),
             QStringList{"9:4|||5"});
    QVERIFY(p->notifications().isEmpty());
    p->request(clientA, 10, "6||;t6||;1||,Acme Ltd||;||;Acme||;1");
    QCOMPARE(p->notifications().size(), 1);
    QCOMPARE(p->notifications().first().clientId, clientB);

    QCOMPARE(p->dataLog(),
             (QStringList{"9 Orders No 1 admin", "9 Orders No 2 admin", "10 Orders No 2 admin",
                          "9 Orders No 3 admin", "11 Sales.Orders No 1, No 2 admin",
                          "11 Sales.Orders No 3 admin", "9 Orders K1 admin", "9 Orders K2 admin",
                          "10 Customers Acme admin"}));
}

void tst_recordwrites::recipientsAndLogLine()
{
    using C = ChangeNotify::Client;
    const QHash<C, int> subscriptions{
        {C(2, false), 5}, {C(2, true), 5}, {C(3, false), 5}, {C(4, false), 6}};
    QList<C> got = ChangeNotify::recipients(subscriptions, 5, C(2, false));
    std::sort(got.begin(), got.end());
    // The client of the other kind with the requester's id is told.
    QCOMPARE(got, (QList<C>{C(2, true), C(3, false)}));

    // The text-log line is written also when nobody else views the object.
    p->server->setLogEnabled(true);
    p->request(clientA, 4, "5||;L||;0||;||;||;||;");
    p->request(clientA, 9, "5||;t5||;1||,a||;||;K");
    p->request(clientB, 4, "5||;L||;0||;||;||;||;");
    p->request(clientA, 10, "5||;t5||;1||,b||;||;K||;1");
    QFile log(Logger::logFilePath(p->server->projectName()));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    QVERIFY(text.contains("AddRecord END, notify 0 users"));
    QVERIFY(text.contains("EditRecord END, notify 1 users"));
}

void tst_recordwrites::autonumbers_data()
{
    QTest::addColumn<QStringList>("existing"); // "number|line|group" rows of t5
    QTest::addColumn<QString>("values");       // field 2 of the insert
    QTest::addColumn<QString>("answer");       // the command's piece; "new" for an insert

    const QStringList some{"1|1|a", "2|2|a", "3|1|b"};
    QTest::newRow("free numbers are inserted") << some << "2||,4||:3||,3||:4||,a"
                                               << "new";
    QTest::newRow("taken number, next of the whole table") << some << "2||,2||:3||,9"
                                                           << "2||.4";
    QTest::newRow("line taken in another group counts, corrected within the group")
        << some << "2||,9||:3||,1||:4||,b"
        << "3||.2";
    QTest::newRow("line taken elsewhere, the group's next is the same: inserted")
        << some << "2||,9||:3||,2||:4||,b"
        << "new";
    QTest::newRow("first record of a group gets 1") << some << "2||,9||:3||,2||:4||,c"
                                                    << "3||.1";
    QTest::newRow("corrected number in use in another group")
        << QStringList{"1|1|a", "2|2|b"} << "2||,9||:3||,1||:4||,a"
        << "3||.2";
    QTest::newRow("sent again with the corrected number: inserted")
        << QStringList{"1|1|a", "2|2|b"} << "2||,9||:3||,2||:4||,a"
        << "new";
    QTest::newRow("two fields taken: two corrections") << some << "2||,1||:3||,1||:4||,a"
                                                       << "2||.4||,3||.3";
    QTest::newRow("group -1 takes in empty and NULL groups")
        << QStringList{"1|4|", "2|6|NULL", "3|9|x"} << "2||,9||:3||,4||:4||,-1"
        << "3||.7";
    QTest::newRow("no value and no empty number: inserted without it")
        << some << "1||,x||:3||,7||:4||,a"
        << "new";
    QTest::newRow("no value while a record holds the empty number")
        << QStringList{"|1|a"} << "3||,7||:4||,a"
        << "2||.1";
    QTest::newRow("numbers held as text compare as numbers")
        << QStringList{"9|1|a", "10|2|a"} << "2||,9||:3||,5"
        << "2||.11";
    QTest::newRow("a million and more in full")
        << QStringList{"999999|1|a", "1000000|2|a", "1234567|3|a"} << "2||,1000000||:3||,9"
        << "2||.1234568";
}

void tst_recordwrites::autonumbers()
{
    QFETCH(QStringList, existing);
    QFETCH(QString, values);
    QFETCH(QString, answer);
    QSqlQuery q(p->server->database());
    for (const QString &row : existing) {
        const QStringList c = row.split('|');
        q.prepare("INSERT INTO t5 (f2, f3, f4) VALUES (?, ?, ?)");
        for (const QString &v : c)
            q.addBindValue(v == "NULL" ? QVariant(QVariant::String) : QVariant(v));
        QVERIFY(q.exec());
    }
    q.finish();
    p->request(clientB, 4, "5||;L||;0||;||;||;||;");
    const QString before = p->value("SELECT COUNT(*) FROM t5");
    const QStringList got = p->request(clientA, 9, "5||;t5||;" + values + "||;6:2:1:0||;K");
    if (answer == "new") {
        QCOMPARE(got, QStringList{QStringLiteral("9:%1").arg(existing.size() + 1)});
        QCOMPARE(p->notifications().size(), 1);
        return;
    }
    // A correction writes nothing, sends nothing else and tells nobody.
    QCOMPARE(got, QStringList{"9:" + answer});
    QVERIFY(p->notifications().isEmpty());
    QCOMPARE(p->value("SELECT COUNT(*) FROM t5"), before);
    QCOMPARE(p->value("SELECT f2 FROM t6 WHERE f0 = 1"), QString());
    QVERIFY(p->dataLog().isEmpty());
}

void tst_recordwrites::autonumberText_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("7") << QVariant(qlonglong(7)) << "7";
    QTest::newRow("a million") << QVariant(qlonglong(1000000)) << "1000000";
    QTest::newRow("a million as a real") << QVariant(1000000.0) << "1000000";
    QTest::newRow("large real") << QVariant(123456789012.0) << "123456789012";
    QTest::newRow("fraction") << QVariant(8.5) << "8.5";
    QTest::newRow("NULL") << QVariant() << "1";
}

void tst_recordwrites::autonumberText()
{
    QFETCH(QVariant, value);
    QFETCH(QString, text);
    QCOMPARE(AutoNumber::format(value), text);
}

void tst_recordwrites::lockRules()
{
    for (int i = 0; i < 3; ++i)
        p->request(clientA, 9, "5||;t5||;1||,r||;||;R");
    // The requester's own lock refuses the deletion of that one record, with its own name.
    QCOMPARE(p->server->lockRecord(clientA, false, "5||:1"), QString());
    QCOMPARE(p->request(clientA, 11, "5||;t5||;1||;||;R1||;"),
             (QStringList{"-106:Record is locked by admin", "11:"}));
    // Another client's lock too.
    QCOMPARE(p->server->lockRecord(clientB, false, "5||:2"), QString());
    QCOMPARE(p->request(clientA, 11, "5||;t5||;2||;||;R2||;"),
             (QStringList{"-106:Record is locked by clerk", "11:"}));
    QCOMPARE(p->value("SELECT COUNT(*) FROM t5"), QStringLiteral("3"));
    // Lists of several records, edits and field updates do not look at other clients' locks.
    QCOMPARE(p->request(clientA, 10, "5||;t5||;1||,edited||;||;R2||;2"), QStringList{"10:2"});
    QCOMPARE(p->server->recordLocks().value("5:2"), qMakePair(clientB, false)); // B's lock stays
    QCOMPARE(p->request(clientA, 40, "5||;t5||;2||;1||,updated"), QStringList{"40:40"});
    // The attached-file folder of a deleted record goes to the recycle bin; a record without
    // one is deleted without complaint.
    const QDir project(QDir(root()).filePath(p->server->projectName()));
    QVERIFY(project.mkpath("_files/5/1"));
    QVERIFY(project.mkpath("_files/5/3"));
    QCOMPARE(p->request(clientA, 11, "5||;t5||;1, 2||;||;R1, R2||;"), QStringList{"11:"});
    QCOMPARE(p->rows("SELECT f0 FROM t5"), QStringList{"3"});
    QVERIFY(!project.exists("_files/5/1"));
    QVERIFY(project.exists("_files/5/3"));
    QVERIFY(QDir(f.dir.filePath("data/Trash/files")).exists("1"));
    // An id list with a part that is no number changes nothing.
    QCOMPARE(p->request(clientA, 11, "5||;t5||;3, x||;||;R||;"), QStringList{"11:-106"});
    QCOMPARE(p->rows("SELECT f0 FROM t5"), QStringList{"3"});
}

void tst_recordwrites::failingLinkUpdateKeepsTheWrite()
{
    QSqlQuery q(p->server->database());
    QVERIFY(q.exec("CREATE TRIGGER stuck BEFORE UPDATE ON t6 WHEN NEW.f0 = 2 BEGIN SELECT "
                   "RAISE(ABORT, 'stuck'); END"));
    q.finish();
    // The link update of customer 2 fails; the one of customer 1 and the write itself stay.
    QCOMPARE(p->request(clientA, 9, "5||;t5||;1||,a||;6:2:2:0;6:2:1:0;6:2||;K"),
             QStringList{"9:1"});
    QCOMPARE(p->rows("SELECT f2 FROM t6 ORDER BY f0"), (QStringList{"1", ""}));
    QCOMPARE(p->request(clientA, 10, "5||;t5||;1||,b||;6:2:2:1;6:2:1:1;6:9:1:0||;K||;1"),
             QStringList{"10:1"});
    QCOMPARE(p->rows("SELECT f2 FROM t6 ORDER BY f0"), (QStringList{"-1", ""}));
    QCOMPARE(p->value("SELECT f1 FROM t5"), QStringLiteral("b"));
}

void tst_recordwrites::failedDeleteChangesNothing()
{
    p->request(clientB, 4, "5||;L||;0||;||;||;||;");
    QSqlQuery q(p->server->database());
    QVERIFY(q.exec("INSERT INTO t5 (f1, f5) VALUES ('a', '1'), ('b', '2')"));
    QVERIFY(q.exec("UPDATE t6 SET f2 = f0"));
    QVERIFY(q.exec("INSERT INTO t8 (f1) VALUES ('1'), ('2')"));
    // The dependent rows refuse to go, so the whole deletion fails.
    QVERIFY(q.exec("CREATE TRIGGER keep BEFORE DELETE ON t8 BEGIN SELECT RAISE(ABORT, 'kept'); "
                   "END"));
    q.finish();
    const QDir project(QDir(root()).filePath(p->server->projectName()));
    QVERIFY(project.mkpath("_files/5/1"));
    const QStringList before =
        p->rows("SELECT * FROM t5") + p->rows("SELECT * FROM t6") + p->rows("SELECT * FROM t8");
    QCOMPARE(p->request(clientA, 11, "5||;t5||;1, 2||;6:2:5||;K||;t8||,f1||,1"),
             QStringList{"11:-106"});
    QCOMPARE(p->rows("SELECT * FROM t5") + p->rows("SELECT * FROM t6") +
                 p->rows("SELECT * FROM t8"),
             before);
    QVERIFY(p->notifications().isEmpty());
    QVERIFY(p->dataLog().isEmpty());
    QVERIFY(project.exists("_files/5/1"));
    // Command 24 whose statement fails, and on an object that is not loaded.
    QVERIFY(q.exec("CREATE TRIGGER keep5 BEFORE DELETE ON t5 BEGIN SELECT RAISE(ABORT, 'k'); "
                   "END"));
    QCOMPARE(p->request(clientA, 24, "5||;t5||;1||;K"), QStringList{"24:-106"});
    QCOMPARE(p->request(clientA, 24, "77||;t5||;1||;K"), QStringList{"24:-106"});
    QCOMPARE(p->value("SELECT COUNT(*) FROM t5"), QStringLiteral("2"));
}

void tst_recordwrites::namesOnlyFromTheModel_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("answer");
    QTest::newRow("insert into a table of no object: Data write error")
        << 9 << "5||;t9||;1||,x||;||;K"
        << "9:Data write error";
    QTest::newRow("insert into a malformed table") << 9 << "5||;t5 x||;1||,x||;||;K"
                                                   << "9:Wrong request format";
    QTest::newRow("insert with a malformed field id")
        << 9 << "5||;t5||;1) VALUES (1); --||,x||;||;K"
        << "9:Wrong request format";
    QTest::newRow("insert of an unknown object") << 9 << "44||;t5||;1||,x||;||;K"
                                                 << "9:Object not found";
    QTest::newRow("edit of a table of no object") << 10 << "5||;sqlite_master||;1||,x||;||;K||;1"
                                                  << "10:Wrong request format";
    QTest::newRow("edit naming no field of the object") << 10 << "5||;t5||;99||,x||;||;K||;1"
                                                        << "10:Data write error";
    QTest::newRow("delete from a table of no object") << 11 << "5||;t7||;1||;||;K||;"
                                                      << "11:Wrong request format";
    QTest::newRow("dependent deletion of a table of no object")
        << 11 << "5||;t5||;1||;||;K||;sqlite_master||,f1||,1"
        << "11:-106";
    QTest::newRow("dependent deletion naming no column")
        << 11 << "5||;t5||;1||;||;K||;t8||,1=1 OR f1||,1"
        << "11:-106";
    QTest::newRow("dependent deletion value is bound")
        << 11 << "5||;t5||;1||;||;K||;t8||,f1||,1' OR '1'='1"
        << "11:";
    QTest::newRow("field update of a table of no object: an empty piece, no answer")
        << 40 << "5||;t9||;1||;1||,x"
        << "40:";
    QTest::newRow("field update of a malformed table") << 40 << "5||;t9 x||;1||;1||,x"
                                                       << "40:Wrong request format";
    QTest::newRow("delete one from a table of no object") << 24 << "5||;t4||;1||;K"
                                                          << "24:-106";
}

void tst_recordwrites::namesOnlyFromTheModel()
{
    QFETCH(int, code);
    QFETCH(QString, command);
    QFETCH(QString, answer);
    QSqlQuery q(p->server->database());
    QVERIFY(q.exec("INSERT INTO t5 (f1) VALUES ('a')"));
    QVERIFY(q.exec("INSERT INTO t8 (f1) VALUES ('5'), ('6')"));
    // A table of the database that no object of the model owns.
    QVERIFY(q.exec("CREATE TABLE t9 (f0 INTEGER PRIMARY KEY AUTOINCREMENT, f1 TEXT)"));
    QVERIFY(q.exec("INSERT INTO t9 (f1) VALUES ('a')"));
    q.finish();
    QStringList got = p->request(clientA, code, command);
    QCOMPARE(got.first(), answer);
    QCOMPARE(p->rows("SELECT f0, f1 FROM t9"), QStringList{"1|a"});
    // Nothing but the bound-value deletion of record 1 changed a row.
    const bool deleted = answer == "11:";
    QCOMPARE(p->rows("SELECT f0, f1 FROM t5"), deleted ? QStringList() : QStringList{"1|a"});
    QCOMPARE(p->rows("SELECT f1 FROM t8"), (QStringList{"5", "6"}));
}

void tst_recordwrites::fieldUpdates()
{
    p->request(clientB, 4, "5||;L||;0||;||;||;||;");
    p->request(clientA, 9, "5||;t5||;1||,a||:4||,g||;||;K");
    p->sent.clear();
    // Two fields in one statement; a three-part item is left out; a missing record still runs.
    QCOMPARE(
        p->request(clientA, 40, "5||;t5||;1||;1||,b||:4||,x||,y||:5||,7|||5||;t5||;99||;1||,z"),
        QStringList{"40:40|||40"});
    QCOMPARE(p->rows("SELECT f1, f4, f5 FROM t5"), QStringList{"b|g|7"});
    QVERIFY(p->notifications().isEmpty());
    QCOMPARE(p->dataLog(), QStringList{"9 Orders K admin"});
    // A column of two ids joined by "_" is a well-formed name: the statement fails here.
    QCOMPARE(p->request(clientA, 40, "5||;t5||;1||;12_1||,v"), QStringList{"40:"});
    // One statement: a failing column leaves the good one unwritten too.
    QCOMPARE(p->request(clientA, 40, "5||;t5||;1||;1||,c||:99||,v"), QStringList{"40:"});
    QCOMPARE(p->value("SELECT f1 FROM t5"), QStringLiteral("b"));
}

// --- Crash safety ---------------------------------------------------------------------------

namespace {

const int crashEdits = 20000;

// The child: loads the project and edits every record in one large batch; each edit sets f1
// and f2 to the same mark and points customer 1 at the record. After `signalAfter` edits it
// prints "go" so the parent kills it in the middle of the batch.
int runEditBatch(const QString &programDir, const QString &name, int signalAfter)
{
    Paths::setProgramDir(programDir);
    SQLiteCipherDriver::registerDriver();
    Settings settings;
    dbOwn project;
    project.name = name;
    project.usersObjId = 1;
    DBManager server(project, fileStorage(), 0, settings);
    server.Load();
    if (!server.databaseLoaded())
        return 3;
    auto *viewer = new VirtClient(clientB, "127.0.0.1", 5003, &server);
    server.addLanClient(clientB, viewer);
    server.addLanClient(clientA, new VirtClient(clientA, "127.0.0.1", 5002, &server));
    server.subscribe(clientB, false, 5);
    int notified = 0;
    server.setDatagramTap([&](DBManager::DatagramPath, const packetUdp &p, const QString &, quint16,
                              quint8, const QList<quint16> &) {
        if (p.code == 23 && ++notified == signalAfter) {
            std::printf("go\n");
            std::fflush(stdout);
        }
    });
    QStringList commands;
    for (int i = 1; i <= crashEdits; ++i)
        commands << QStringLiteral("5||;t5||;1||,m%1||:2||,m%1||;6:2:1:0||;R||;%1").arg(i);
    server.processRequest(clientA, false, 10, 1, commands.join("|||").toUtf8());
    server.preparingToDie();
    return 0;
}

} // namespace

void tst_recordwrites::killedDuringEditsLeavesConsistentDatabase_data()
{
    QTest::addColumn<int>("signalAfter");
    QTest::newRow("early") << 20;
    QTest::newRow("later") << 700;
}

void tst_recordwrites::killedDuringEditsLeavesConsistentDatabase()
{
    QFETCH(int, signalAfter);
    const QString name = p->server->projectName();
    QSqlQuery q(p->server->database());
    QVERIFY(p->server->database().transaction());
    for (int i = 0; i < crashEdits; ++i)
        QVERIFY(q.exec("INSERT INTO t5 (f1, f2) VALUES ('old', 'old')"));
    QVERIFY(p->server->database().commit());
    q.finish();
    delete p;
    p = nullptr;
    f.stop(); // the child holds the database alone

    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
                {"--edit-batch", f.dir.path(), name, QString::number(signalAfter)});
    QVERIFY(child.waitForStarted(10000));
    QVERIFY(child.waitForReadyRead(60000));
    QCOMPARE(child.readLine().trimmed(), QByteArray("go"));
    ::kill(pid_t(child.processId()), SIGKILL);
    QVERIFY(child.waitForFinished(10000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);

    // Reopen (the hot journal is rolled back) and check.
    const QString path = QDir(root()).filePath(name + "/Zodi6_0.kdb");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("KSQLITE", "crash");
        db.setDatabaseName(path);
        QVERIFY(db.open());
        QSqlQuery c(db);
        QVERIFY(c.exec("PRAGMA integrity_check") && c.next());
        QCOMPARE(c.value(0).toString(), QStringLiteral("ok"));
        // Every edit whole or absent: both fields carry the same mark.
        QVERIFY(c.exec("SELECT COUNT(*) FROM t5 WHERE f1 IS NOT f2") && c.next());
        QCOMPARE(c.value(0).toInt(), 0);
        // The edits form a prefix of the batch, and the link update of the last one is there.
        QVERIFY(c.exec("SELECT COUNT(*), MAX(f0) FROM t5 WHERE f1 <> 'old'") && c.next());
        const int done = c.value(0).toInt();
        QVERIFY2(done >= signalAfter && done < crashEdits, qPrintable(QString::number(done)));
        QCOMPARE(c.value(1).toInt(), done);
        QVERIFY(c.exec("SELECT f2 FROM t6 WHERE f0 = 1") && c.next());
        QCOMPARE(c.value(0).toInt(), done);
        c.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase("crash");
}

int main(int argc, char **argv)
{
    if (argc == 5 && qstrcmp(argv[1], "--edit-batch") == 0) {
        QCoreApplication app(argc, argv);
        return runEditBatch(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                            QString::fromLocal8Bit(argv[4]).toInt());
    }
    QCoreApplication app(argc, argv);
    tst_recordwrites test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_recordwrites.moc"
