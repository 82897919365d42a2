// The driver plug-in module, loaded the way Qt loads SQL driver plug-ins.

#include <QJsonArray>
#include <QJsonObject>
#include <QLibrary>
#include <QPluginLoader>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlDriverPlugin>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

// Loads the built SQL driver module with QPluginLoader and checks its metadata, the driver names
// it answers to and a query through a driver it creates. initTestCase must load the module into
// the shared loader first; if it fails, QtTest runs none of the other tests. Those read the
// metadata or the plug-in object from that loader, and two also resolve the module's exported
// functions through QLibrary.
class tst_DriverPlugin : public QObject
{
    Q_OBJECT

private:
    QString modulePath() const
    {
        return qEnvironmentVariable("ZIDO_BINARY_DIR") +
               QStringLiteral("/plugins/sqldrivers/libzido_sqlitedriverplugin.so");
    }
    QPluginLoader loader;

private slots:
    void initTestCase();
    void metaData();
    void createsOnlyKsqlite();
    void instanceIsKept();
    void createdDriverWorks();
};

void tst_DriverPlugin::initTestCase()
{
    QVERIFY2(QFile::exists(modulePath()), qPrintable(modulePath()));
    loader.setFileName(modulePath());
    QVERIFY2(loader.load(), qPrintable(loader.errorString()));
}

void tst_DriverPlugin::metaData()
{
    const QJsonObject meta = loader.metaData();
    QCOMPARE(meta.value("IID").toString(),
             QStringLiteral("org.qt-project.Qt.QSqlDriverFactoryInterface"));
    QCOMPARE(meta.value("className").toString(), QStringLiteral("SQLiteDriverPlugin"));
    QCOMPARE(meta.value("MetaData").toObject().value("Keys").toArray(),
             QJsonArray({"SQLITECIPHER", "KSQLITE"}));

    QLibrary library(modulePath());
    using QueryMetaData = const char *(*)();
    const auto query = reinterpret_cast<QueryMetaData>(library.resolve("qt_plugin_query_metadata"));
    QVERIFY(query);
    // The length is explicit because binary data may follow the marker: exactly its 12 characters
    // are compared.
    QCOMPARE(QByteArray(query(), 12), QByteArray("QTMETADATA !"));
}

void tst_DriverPlugin::createsOnlyKsqlite()
{
    auto *plugin = qobject_cast<QSqlDriverPlugin *>(loader.instance());
    QVERIFY(plugin);
    QCOMPARE(plugin->metaObject()->className(), "SQLiteDriverPlugin");
    // Names match exactly: lower case or a trailing blank gives null, and so does SQLITECIPHER,
    // although the metadata lists it as a key.
    for (const char *name : {"ksqlite", "SQLITECIPHER", "QSQLITE", "", "KSQLITE "})
        QVERIFY2(!plugin->create(QString::fromLatin1(name)), name);
    // The driver comes back without a parent, so the caller must delete it.
    std::unique_ptr<QSqlDriver> driver(plugin->create(QStringLiteral("KSQLITE")));
    QVERIFY(driver);
    QCOMPARE(driver->metaObject()->className(), "SQLiteCipherDriver");
    QVERIFY(!driver->parent());
    QVERIFY(!driver->isOpen());
}

void tst_DriverPlugin::instanceIsKept()
{
    QLibrary library(modulePath());
    using Instance = QObject *(*)();
    const auto instance = reinterpret_cast<Instance>(library.resolve("qt_plugin_instance"));
    QVERIFY(instance);
    QObject *first = instance();
    QVERIFY(first);
    // A second call returns the same object, and so does the loader, since both reach the one
    // loaded module.
    QCOMPARE(instance(), first);
    QCOMPARE(loader.instance(), first);
}

void tst_DriverPlugin::createdDriverWorks()
{
    QTemporaryDir dir;
    auto *plugin = qobject_cast<QSqlDriverPlugin *>(loader.instance());
    QVERIFY(plugin);
    {
        // The connection takes ownership of the driver. The inner block destroys q and db before
        // removeDatabase, which would otherwise warn that the connection is still in use.
        QSqlDatabase db = QSqlDatabase::addDatabase(plugin->create(QStringLiteral("KSQLITE")),
                                                    QStringLiteral("plugin"));
        db.setDatabaseName(dir.filePath(QStringLiteral("plugin.db")));
        QVERIFY(db.open());
        QSqlQuery q(db);
        // One row exercises a driver-supplied function, the LOCALE collation (true reads back as
        // 1) and a bound value.
        QVERIFY(q.prepare("SELECT unicode_version(), 'a' < 'b' COLLATE LOCALE, ?"));
        q.addBindValue(QStringLiteral("bound"));
        QVERIFY(q.exec());
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toString(), QStringLiteral("5.1.0.12"));
        QCOMPARE(q.value(1).toInt(), 1);
        QCOMPARE(q.value(2).toString(), QStringLiteral("bound"));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("plugin"));
}

QTEST_GUILESS_MAIN(tst_DriverPlugin)
#include "tst_driverplugin.moc"
