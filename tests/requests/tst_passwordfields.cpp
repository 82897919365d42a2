// The password field of the users object (String kind 6) in answers, run in process through the
// project server's request routing on the batch tests' project: no answer of any read carries a
// stored password, no condition tells a right guess from a wrong one, and edits still write the
// field, an empty value keeping the stored one. The login still compares the stored password.

#include "requests/germ.h"
#include "requests/hiddenvalues.h"
#include "tests/requests/batchfixture.h"

#include <QSqlDriver>
#include <QSqlResult>
#include <QtTest>

namespace {

// Ann (user 1, department 1) and Bob (user 2, department 1); Bob's password is a number, so that
// sums and number reads over the field would show it.
const QString annPassword = QStringLiteral("pw7391");
const QString bobPassword = QStringLiteral("5820");

QString subRequest(const QString &table, int subtype, const QString &data)
{
    return commandText({"1", table, QString::number(subtype), data});
}

QString storedPassword(BatchFixture &f, int user)
{
    QSqlQuery q(f.server->database());
    q.prepare(QStringLiteral("SELECT f2 FROM t1 WHERE f0 = ?"));
    q.addBindValue(user);
    return q.exec() && q.next() ? q.value(0).toString() : QStringLiteral("<none>");
}

// A database engine other than SQLite: open, with no SQLite handle; it counts the statements
// made on it and answers none.
class OtherEngineResult : public QSqlResult
{
public:
    explicit OtherEngineResult(const QSqlDriver *driver)
        : QSqlResult(driver)
    {}

protected:
    QVariant data(int) override { return QVariant(); }
    bool isNull(int) override { return true; }
    bool reset(const QString &) override { return false; }
    bool fetch(int) override { return false; }
    bool fetchFirst() override { return false; }
    bool fetchLast() override { return false; }
    int size() override { return -1; }
    int numRowsAffected() override { return -1; }
};

class OtherEngineDriver : public QSqlDriver
{
public:
    OtherEngineDriver()
    {
        setOpen(true);
        setOpenError(false);
    }
    bool hasFeature(DriverFeature) const override { return false; }
    bool open(const QString &, const QString &, const QString &, const QString &, int,
              const QString &) override
    {
        setOpen(true);
        return true;
    }
    void close() override { setOpen(false); }
    QSqlResult *createResult() const override
    {
        ++results;
        return new OtherEngineResult(this);
    }
    mutable int results = 0;
};

// The batch project's host with its database on the other engine.
class OtherEngineHost : public ForwardingHost
{
public:
    OtherEngineHost(RequestHost *inner, const QSqlDatabase &database)
        : ForwardingHost(inner)
        , db(database)
    {}
    QSqlDatabase database() const override { return db; }
    void answer(quint8, bool, quint8, int, const QString &) override { ++answers; }
    QSqlDatabase db;
    int answers = 0;
};

} // namespace

class tst_passwordfields : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void answersCarryNoPassword_data();
    void answersCarryNoPassword();
    void conditionsTellNothing_data();
    void conditionsTellNothing();
    void sumRecalculationReadsNoPassword();
    void edits_data();
    void edits();
    void otherObjectsKeepTheirValues();
    void oneTextInsideAndOutsideRequests();
    void queryHeldAcrossTheGuard_data();
    void queryHeldAcrossTheGuard();
    void guardInsideAGuard();
    void databaseThatTakesNoRule();

private:
    BatchFixture f;
};

void tst_passwordfields::init()
{
    QVERIFY(f.setUp());
    QSqlQuery q(f.server->database());
    QVERIFY(q.exec(QStringLiteral("UPDATE t1 SET f2 = '%1' WHERE f0 = 1").arg(annPassword)));
    QVERIFY(q.exec(QStringLiteral("INSERT INTO t1 (f1, f2, f3, f4) VALUES ('bob', '%1', 'Bob', "
                                  "'1')")
                       .arg(bobPassword)));
}

void tst_passwordfields::cleanup()
{
    f.tearDown();
}

void tst_passwordfields::answersCarryNoPassword_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("batch");
    QTest::addColumn<QStringList>("answers");

    QTest::newRow("list page") << 4 << "1||;L||;t1||;1||.0||:1||.1||:1||.2||;||;||;"
                               << QStringList{"4:L||;2||;2||;1||;1||,ann||,||:2||,bob||,"};
    QTest::newRow("list page, path column") << 4 << "1||;L||;t1||;1||.0||:1||.0||,1||.2||;||;||;"
                                            << QStringList{"4:L||;2||;2||;1||;1||,||:2||,"};
    QTest::newRow("list page ordered by the password")
        << 4 << "1||;L||;t1||;1||.1||;||;||;1:2:DESC" << QStringList{"4:L||;2||;2||;1||;ann||:bob"};
    QTest::newRow("list page with the sum of the password")
        << 4 << "1||;L||;t1||;1||.0||;||;||;||;2:1" << QStringList{"4:L||;2||;2||;1||;1||:2||;"};
    QTest::newRow("whole table and a value list of the password")
        << 5 << "1||;T||;t1||;1||.0||:1||.2||;||;||;1:2:ASC"
        << QStringList{"5:T||;2||;2||;||:||;1||,||:2||,"};
    QTest::newRow("record read") << 4 << "1||;D||;2||;1||.1||:1||.2||:1||.3"
                                 << QStringList{"4:D||;bob||,||,Bob"};
    QTest::newRow("linked rows") << 4 << "1||;C||;1||;U||,1||,4||,1||+0||,1||+2"
                                 << QStringList{"4:C||;U||,1||.||,2||."};
    QTest::newRow("path field read") << 6 << subRequest("t1", 8, "A||:2||:5||,1||+2||:6||,1||+1")
                                     << QStringList{"6:||m;8||;A||:5||,||:6||,bob"};
    QTest::newRow("record fields (sub-request 1)")
        << 6 << subRequest("t1", 1, "2||:1||:2") << QStringList{"6:||m;1||;1||+bob||:2||+"};
    QTest::newRow("record fields, strict (sub-request 4)")
        << 6 << subRequest("t1", 4, "1||:2") << QStringList{"6:||m;4||;2||+"};
    QTest::newRow("next number of the password (sub-request 2)")
        << 6 << subRequest("t1", 2, "2||,1||,0") << QStringList{"6:||m;2||;2||;1"};
    QTest::newRow("last number of the password (sub-request 2)")
        << 6 << subRequest("t1", 2, "2||,2||,0") << QStringList{"6:||m;2||;2||;0"};
    QTest::newRow("field values (sub-request 3)")
        << 6 << subRequest("", 3, "5||,1||,2||,2") << QStringList{"6:||m;3||;5||;"};
    QTest::newRow("value looked up by login (sub-request 5)")
        << 6 << subRequest("", 5, "a||:1||:2||:1||:bob||:b") << QStringList{"6:||m;5||;a||:||:b"};
    QTest::newRow("distinct values (sub-request 6)")
        << 6 << subRequest("", 6, "2||:1") << QStringList{"6:||m;6||;2||:"};
    QTest::newRow("link path (sub-request 12)")
        << 6 << subRequest("", 12, "9||:1||+2||:2") << QStringList{"6:||m;12||;9||;"};
    QTest::newRow("link path (sub-request 15)")
        << 25 << subRequest("", 15, "9||:1||+2||:2") << QStringList{"25:||m;15||;9||;"};
    QTest::newRow("link path fields (sub-request 13)")
        << 6 << subRequest("", 13, "1||+2||:2||:x||:echo") << QStringList{"6:||m;13||;2||:||:echo"};
    QTest::newRow("columns of every row (code 39)")
        << 39 << "t1||;f1,f2"
        << QStringList{"39:f0||+1||.f1||+ann||.f2||+||,f0||+2||.f1||+bob||.f2||+"};
}

void tst_passwordfields::answersCarryNoPassword()
{
    QFETCH(int, code);
    QFETCH(QString, batch);
    QFETCH(QStringList, answers);
    const QStringList got = answerTexts(f.run(code, batch));
    const QString joined = got.join(QLatin1Char('\n'));
    QVERIFY2(!joined.contains(annPassword) && !joined.contains(bobPassword), qPrintable(joined));
    QCOMPARE(got, answers);
}

// Each batch runs with the right password and with a wrong one in place of %1; with the guess
// masked both answer alike, so no answer tells whether a guess was right.
void tst_passwordfields::conditionsTellNothing_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("batch");
    QTest::addColumn<QString>("answer"); // with the right guess, the guess masked as "?"

    QTest::newRow("list filter, text") << 4 << "1||;L||;t1||;1||.0||:1||.1||;1||,2||.%1||;||;"
                                       << "4:L||;2||;0||;1||;";
    QTest::newRow("list filter, text prefix") << 4 << "1||;L||;t1||;1||.0||;1||,2||.%1*||;||;"
                                              << "4:L||;2||;0||;1||;";
    QTest::newRow("list filter, equality") << 4 << "1||;L||;t1||;1||.0||;8||,2||.%1||;||;"
                                           << "4:L||;2||;0||;1||;";
    QTest::newRow("list filter, number range")
        << 4 << "1||;L||;t1||;1||.0||;2||,2||.>=%1;<=%1||;||;"
        << "4:L||;2||;0||;1||;";
    QTest::newRow("whole table filter") << 5 << "1||;T||;t1||;1||.0||;1||,2||.%1||;||;"
                                        << "5:T||;2||;0||;||;";
    QTest::newRow("login looked up by password (sub-request 5)")
        << 6 << subRequest("", 5, "a||:1||:1||:2||:%1||:b") << "6:||m;5||;a||:||:b";
    QTest::newRow("record found by value (sub-request 7)")
        << 6 << commandText({"1", "", "7", "-1||:2||,%1"}) << "6:||m;7||;";
    QTest::newRow("unique number check (sub-request 14)")
        << 6 << subRequest("t1", 14, "2||,%1||,-1||,") << "6:||m;2||,?";
}

void tst_passwordfields::conditionsTellNothing()
{
    QFETCH(int, code);
    QFETCH(QString, batch);
    QFETCH(QString, answer);
    for (const QString &guess : {bobPassword, annPassword, QStringLiteral("9999")}) {
        QStringList got = answerTexts(f.run(code, batch.arg(guess)));
        got.replaceInStrings(guess, QStringLiteral("?"));
        QCOMPARE(got, QStringList{answer});
    }
}

void tst_passwordfields::sumRecalculationReadsNoPassword()
{
    // The passwords of the users of department 1, summed into the title of department 1.
    const QList<Answer> a = f.run(26, commandText({"1", "t1", "2", "4", "2", "1", "1", "2"}));
    QCOMPARE(answerTexts(a), QStringList{"26:"});
    QSqlQuery q(f.server->database());
    QVERIFY(q.exec(QStringLiteral("SELECT f1 FROM t2 WHERE f0 = 1")) && q.next());
    // Read as NULL, the passwords add up to nothing (read as stored, Bob's would give 5820.00).
    QCOMPARE(q.value(0).toString(), QStringLiteral("0.00"));
}

void tst_passwordfields::edits_data()
{
    QTest::addColumn<QString>("values"); // the edit's "field||,value" items
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("name");

    QTest::newRow("an empty password keeps the stored one")
        << "2||,||:3||,Robert" << bobPassword << "Robert";
    QTest::newRow("only an empty password: nothing changes, the edit succeeds")
        << "2||," << bobPassword << "Bob";
    QTest::newRow("a new password is written") << "2||,n3w||:3||,Rob"
                                               << "n3w"
                                               << "Rob";
}

void tst_passwordfields::edits()
{
    QFETCH(QString, values);
    QFETCH(QString, password);
    QFETCH(QString, name);
    f.server->lockRecord(3, false, QStringLiteral("1||:2"));
    const QList<Answer> a = f.run(10, commandText({"1", "t1", values, "", "Bob", "2"}));
    QCOMPARE(answerTexts(a), QStringList{"10:2"});
    QCOMPARE(storedPassword(f, 2), password);
    QSqlQuery q(f.server->database());
    QVERIFY(q.exec(QStringLiteral("SELECT f3 FROM t1 WHERE f0 = 2")) && q.next());
    QCOMPARE(q.value(0).toString(), name);
}

void tst_passwordfields::otherObjectsKeepTheirValues()
{
    // Field 2 of Items is no password: its values read as they are stored.
    QCOMPARE(answerTexts(f.run(6, subRequest("t3", 1, "3||:2"))), QStringList{"6:||m;1||;2||+3"});
    // Outside a request the stored password reads as it is (the login compares it).
    QCOMPARE(storedPassword(f, 2), bobPassword);
}

// The connection keeps prepared statements for reuse: one text run in turn inside a request and
// outside (the login and the server's own code read the real password) must follow the rule of
// where it runs each time, whichever ran it first.
void tst_passwordfields::oneTextInsideAndOutsideRequests()
{
    ForwardingHost host(f.server);
    for (int turn = 0; turn < 3; ++turn) {
        QCOMPARE(storedPassword(f, 1), annPassword);
        {
            const HiddenValues hidden(&host);
            QCOMPARE(storedPassword(f, 1), QString());
            QCOMPARE(storedPassword(f, 2), QString());
        }
        QCOMPARE(storedPassword(f, 2), bobPassword);
        // A request between the turns, with its own statements.
        QVERIFY(!answerTexts(f.run(4, "1||;D||;2||;1||.1||:1||.2||:1||.3"))
                     .join(QLatin1Char('\n'))
                     .contains(bobPassword));
    }
}

void tst_passwordfields::queryHeldAcrossTheGuard_data()
{
    QTest::addColumn<QString>("before");      // what the query did before the guard changed
    QTest::addColumn<bool>("preparedInside"); // in a guard, then run after it
    for (const bool inside : {false, true}) {
        const char *first = inside ? "inside the guard" : "outside the guard";
        const char *second = inside ? "after it" : "inside it";
        QTest::addRow("prepared %s, run %s", first, second) << "prepared" << inside;
        QTest::addRow("run %s, run again %s", first, second) << "executed" << inside;
        QTest::addRow("run %s and finished, run again %s", first, second) << "finished" << inside;
    }
}

// A query kept across the guard's beginning or end (as one held by a member would be) follows
// the rule of where it runs: inside the guard the password reads as NULL, after it the login
// reads the stored value.
void tst_passwordfields::queryHeldAcrossTheGuard()
{
    QFETCH(QString, before);
    QFETCH(bool, preparedInside);
    ForwardingHost host(f.server);
    std::unique_ptr<HiddenValues> guard;
    if (preparedInside)
        guard = std::make_unique<HiddenValues>(&host);
    QSqlQuery q(f.server->database());
    QVERIFY(q.prepare(QStringLiteral("SELECT f2 FROM t1 WHERE f0 = ? -- held")));
    q.addBindValue(1);
    if (before != QLatin1String("prepared")) {
        QVERIFY(q.exec());
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toString(), preparedInside ? QString() : annPassword);
        if (before == QLatin1String("finished"))
            q.finish();
    }
    if (preparedInside)
        guard.reset();
    else
        guard = std::make_unique<HiddenValues>(&host);
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).isNull(), !preparedInside);
    QCOMPARE(q.value(0).toString(), preparedInside ? annPassword : QString());
    q.finish();
    guard.reset();
    QCOMPARE(storedPassword(f, 1), annPassword);
}

// A guard made inside another (a batch inside a single-shot request) leaves the rule in force
// when it ends, and the outer guard's end removes it.
void tst_passwordfields::guardInsideAGuard()
{
    ForwardingHost host(f.server);
    {
        const HiddenValues outer(&host);
        QVERIFY(outer.holds());
        {
            const HiddenValues inner(&host);
            QCOMPARE(storedPassword(f, 2), QString());
        }
        QCOMPARE(storedPassword(f, 2), QString());
        QVERIFY(!answerTexts(f.run(4, "1||;D||;2||;1||.1||:1||.2||:1||.3"))
                     .join(QLatin1Char('\n'))
                     .contains(bobPassword));
        QCOMPARE(storedPassword(f, 2), QString());
    }
    QCOMPARE(storedPassword(f, 2), bobPassword);
}

// A database open through an engine that gives no SQLite handle cannot take the rule: the
// guard says so, and neither a batch nor a single-shot request runs a statement on it. Closed,
// such a database runs nothing, and the guard holds.
void tst_passwordfields::databaseThatTakesNoRule()
{
    const QString name = QStringLiteral("other engine");
    {
        auto *driver = new OtherEngineDriver;
        OtherEngineHost host(f.server, QSqlDatabase::addDatabase(driver, name));
        QVERIFY(host.database().isOpen());
        QVERIFY(!HiddenValues(&host).holds());
        {
            Germ batch(&host, 3, false, 7, 4, {"1||;D||;2||;1||.1||:1||.2||:1||.3"}, {}, -1);
        }
        Germ::dispatchRequest(&host, 3, false, 8, 39, QByteArray("t1||;f1,f2"));
        QCOMPARE(driver->results, 0);
        QCOMPARE(host.answers, 0);
        host.db.close();
        QVERIFY(HiddenValues(&host).holds());
    }
    QSqlDatabase::removeDatabase(name);
}

QTEST_GUILESS_MAIN(tst_passwordfields)
#include "tst_passwordfields.moc"
