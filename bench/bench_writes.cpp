// Record writes: inserts (code 9), edits (code 10) and deletions (code 11) through the whole
// path - request text, processRequest, the batch, the committed row, the data-log row and the
// change notification cut into datagrams - against the same statements run directly: the same
// write in its own transaction on the project database, then the same data-log row committed
// through the server's own data-log connection (write-ahead, no sync of its own), so both sides
// make the same commits and syncs and change one row each (the direct edit and deletion touch other
// records than the whole path, never rewriting values already there). Both run alternately in one
// benchmark, so the counters give both rates and their ratio from one run.

#include "core/paths.h"
#include "core/settings.h"
#include "platform/memorypolicy.h"
#include "server/dbmanager.h"
#include "server/packetudp.h"
#include "server/virtclient.h"
#include "sqlitecipher/sqlitecipherdriver.h"
#include "tests/support/projectfixture.h"

#include <QCoreApplication>
#include <QDate>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTime>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

QByteArray structureJson()
{
    using ProjectFixture::field;
    const QJsonArray users{field(1, 1, "Login"), field(2, 1, "Password")};
    const QJsonArray orders{field(1, 1, "Name"), field(2, 1, "City"), field(3, 2, "Amount")};
    const QJsonObject root{
        {"ver", "6.0"},
        {"OO", QJsonObject{{"seq", "1,5"},
                           {"OL", QJsonArray{ProjectFixture::object(1, "Users", users),
                                             ProjectFixture::object(5, "Orders", orders)}}}}};
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

struct Server
{
    QTemporaryDir dir;
    Settings settings;
    std::unique_ptr<DBManager> dbm;
    qint64 datagrams = 0;

    bool open(const QString &name)
    {
        Paths::setProgramDir(dir.path());
        const QString root = dir.filePath("Project");
        QDir().mkpath(root);
        const QString folder = ProjectFixture::write(root, name, structureJson(), false);
        if (!ProjectFixture::writeDatabase(
                QDir(folder).filePath("Zodi6_0.kdb"),
                {"CREATE TABLE t1 (f0 INTEGER PRIMARY KEY AUTOINCREMENT, f1 TEXT, f2 TEXT)",
                 "CREATE TABLE t5 (f0 INTEGER PRIMARY KEY AUTOINCREMENT, f1 TEXT, f2 TEXT, f3 "
                 "TEXT)",
                 "INSERT INTO t1 (f1, f2) VALUES ('admin', 'a')"}))
            return false;
        dbOwn project;
        project.name = name;
        project.usersObjId = 1;
        dbm = std::make_unique<DBManager>(project, fileStorage(), 0, settings);
        dbm->Load();
        for (quint8 id : {quint8(2), quint8(3)}) {
            auto *client = new VirtClient(id, "127.0.0.1", 5000, dbm.get());
            client->login = id == 2 ? "admin" : "clerk";
            dbm->addLanClient(id, client);
        }
        // Client 3 views the orders and is told of every write of client 2.
        dbm->subscribe(3, false, 5);
        dbm->setDatagramTap([this](DBManager::DatagramPath, const packetUdp &packet,
                                   const QString &, quint16, quint8 interval,
                                   const QList<quint16> &parts) {
            datagrams += packet.toDatagrams(interval, 50, parts).size();
        });
        return dbm->databaseLoaded();
    }
};

// log_share: the part of the direct time spent committing the data-log row.
void report(benchmark::State &state, double wholeSeconds, double directSeconds,
            double directLogSeconds)
{
    const double n = double(state.iterations());
    state.counters["whole_per_s"] = n / wholeSeconds;
    state.counters["direct_per_s"] = n / directSeconds;
    state.counters["whole_over_direct"] = wholeSeconds / directSeconds;
    state.counters["log_share"] = directLogSeconds / directSeconds;
}

// The data-log row the whole path writes for the same action, as its own commit.
bool directLogRow(QSqlQuery &log, int action, const QString &recKey)
{
    log.prepare("INSERT INTO log (date1, time1, action, device, user, address, obj, recKey, doc, "
                "timeout) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    log.addBindValue(QDate::currentDate().toJulianDay());
    log.addBindValue(QTime::currentTime().toString("HH:mm"));
    log.addBindValue(action);
    log.addBindValue(QStringLiteral("LAN"));
    log.addBindValue(QStringLiteral("admin"));
    log.addBindValue(QStringLiteral("127.0.0.1"));
    log.addBindValue(QStringLiteral("Orders"));
    log.addBindValue(recKey);
    log.addBindValue(QString());
    log.addBindValue(qint64(0));
    const bool ok = log.exec();
    log.finish();
    return ok;
}

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

void BM_Insert(benchmark::State &state)
{
    Server server;
    if (!server.open("BenchInsert")) {
        state.SkipWithError("the project did not load");
        return;
    }
    QSqlDatabase db = server.dbm->database();
    QSqlQuery q(db);
    QSqlQuery log(server.dbm->dataLogDatabase());
    Clock::duration whole{};
    Clock::duration direct{};
    Clock::duration directLog{};
    int i = 0;
    for (auto _ : state) {
        ++i;
        const QString n = QString::number(i);
        const QByteArray request =
            QStringLiteral("5||;t5||;1||,Order %1||:2||,Paris||:3||,%1||;||;No %1").arg(n).toUtf8();
        const auto t0 = Clock::now();
        server.dbm->processRequest(2, false, 9, 1, request);
        const auto t1 = Clock::now();
        db.transaction();
        q.prepare("INSERT INTO t5 (f1, f2, f3) VALUES (?, ?, ?)");
        q.addBindValue("Order " + n);
        q.addBindValue(QStringLiteral("Paris"));
        q.addBindValue(n);
        q.exec();
        q.exec("SELECT last_insert_rowid()");
        q.next();
        q.finish();
        db.commit();
        const auto tLog = Clock::now();
        if (!directLogRow(log, 9, "No " + n))
            state.SkipWithError("direct data-log row failed");
        const auto t2 = Clock::now();
        whole += t1 - t0;
        direct += t2 - t1;
        directLog += t2 - tLog;
        state.SetIterationTime(seconds(t1 - t0));
    }
    report(state, seconds(whole), seconds(direct), seconds(directLog));
}
BENCHMARK(BM_Insert)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_Edit(benchmark::State &state)
{
    Server server;
    if (!server.open("BenchEdit")) {
        state.SkipWithError("the project did not load");
        return;
    }
    QSqlDatabase db = server.dbm->database();
    QSqlQuery q(db);
    const int records = 1000;
    db.transaction();
    for (int r = 0; r < records; ++r)
        q.exec("INSERT INTO t5 (f1, f2, f3) VALUES ('a', 'b', '0')");
    db.commit();
    QSqlQuery log(server.dbm->dataLogDatabase());
    Clock::duration whole{};
    Clock::duration direct{};
    Clock::duration directLog{};
    int i = 0;
    for (auto _ : state) {
        ++i;
        const QString n = QString::number(i);
        // The whole path edits record r, the direct update the record half the table away, so
        // neither writes values the other has just written.
        const QString rec = QString::number(i % records + 1);
        const int directRec = (i + records / 2) % records + 1;
        const QByteArray request =
            QStringLiteral("5||;t5||;1||,Order %1||:3||,%1||;||;No %1||;%2").arg(n, rec).toUtf8();
        const auto t0 = Clock::now();
        server.dbm->processRequest(2, false, 10, 1, request);
        const auto t1 = Clock::now();
        if (!db.transaction())
            state.SkipWithError("direct transaction refused");
        q.prepare("UPDATE t5 SET f1 = ?, f3 = ? WHERE f0 = ?");
        q.addBindValue("Order " + n);
        q.addBindValue(n);
        q.addBindValue(directRec);
        if (!q.exec() || q.numRowsAffected() != 1)
            state.SkipWithError("direct update failed");
        q.finish();
        if (!db.commit())
            state.SkipWithError("direct commit failed");
        const auto tLog = Clock::now();
        if (!directLogRow(log, 10, "No " + n))
            state.SkipWithError("direct data-log row failed");
        const auto t2 = Clock::now();
        whole += t1 - t0;
        direct += t2 - t1;
        directLog += t2 - tLog;
        state.SetIterationTime(seconds(t1 - t0));
    }
    report(state, seconds(whole), seconds(direct), seconds(directLog));
}
BENCHMARK(BM_Edit)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_Delete(benchmark::State &state)
{
    Server server;
    if (!server.open("BenchDelete")) {
        state.SkipWithError("the project did not load");
        return;
    }
    QSqlDatabase db = server.dbm->database();
    QSqlQuery q(db);
    QSqlQuery log(server.dbm->dataLogDatabase());
    // Records 2k+1 are deleted through the whole path, records 2k+2 directly; the table is
    // refilled outside the timed part when it runs out.
    const int batch = 2000;
    int next = 0; // records 1..next are gone or taken
    int filled = 0;
    auto refill = [&] {
        db.transaction();
        for (int r = 0; r < batch; ++r)
            q.exec("INSERT INTO t5 (f1, f2, f3) VALUES ('a', 'b', '0')");
        db.commit();
        filled += batch;
    };
    Clock::duration whole{};
    Clock::duration direct{};
    Clock::duration directLog{};
    for (auto _ : state) {
        if (next + 2 > filled) {
            state.PauseTiming();
            refill();
            state.ResumeTiming();
        }
        const QString wholeRec = QString::number(++next);
        const int directRec = ++next;
        const QByteArray request =
            QStringLiteral("5||;t5||;%1||;||;No %1||;").arg(wholeRec).toUtf8();
        const auto t0 = Clock::now();
        server.dbm->processRequest(2, false, 11, 1, request);
        const auto t1 = Clock::now();
        if (!db.transaction())
            state.SkipWithError("direct transaction refused");
        if (!q.exec(QStringLiteral("DELETE FROM t5 WHERE f0 IN (%1)").arg(directRec)) ||
            q.numRowsAffected() != 1)
            state.SkipWithError("direct delete failed");
        q.finish();
        if (!db.commit())
            state.SkipWithError("direct commit failed");
        const auto tLog = Clock::now();
        if (!directLogRow(log, 11, QString::number(directRec)))
            state.SkipWithError("direct data-log row failed");
        const auto t2 = Clock::now();
        whole += t1 - t0;
        direct += t2 - t1;
        directLog += t2 - tLog;
        state.SetIterationTime(seconds(t1 - t0));
    }
    // Every whole-path deletion took its row away.
    q.exec(QStringLiteral("SELECT COUNT(*) FROM t5 WHERE f0 <= %1").arg(next));
    if (q.next() && q.value(0).toInt() != 0)
        state.SkipWithError("a whole-path deletion left its row");
    q.finish();
    report(state, seconds(whole), seconds(direct), seconds(directLog));
}
BENCHMARK(BM_Delete)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    MemoryPolicy::returnLargeBlocks(); // as the manager runs
    QCoreApplication app(argc, argv);
    SQLiteCipherDriver::registerDriver();
    registerSharedMetaTypes();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
