// Builds a demo project folder from the readable fixtures in tools/demo: the database
// "Zodi6_0.kdb", the compressed structure "Zodi6_0.rst" and the properties "Zodi6_0.ini".
//
//   make_demo_project --fixtures <dir> --out <project folder> [--orders <count>] [--replace]
//                     [--settings <program settings file>]
//
// A --out folder that holds a project already (a database, structure or settings file) is left
// as it is, with a line on standard error and exit status 3, unless --replace is given. A
// project that a manager serves is never replaced: its database's served mark is taken
// exclusive first, as zido-archive restore takes it (platform/servedprojectlock.h), and a
// manager holding it, or another program holding SQLite's lock on the database, refuses the run
// with status 3. The new database is made under a hidden name beside the old one, marked, and
// renamed into its place, so a manager starting meanwhile finds either file marked.
//   make_demo_project --fixtures <dir> --settings <program settings file>
//
// With --settings, the demo's mail account (mail-account.json of the fixtures, a local SMTP
// server on 127.0.0.1) is written into the program's settings when they hold no account yet;
// without --out no project is made. Its password
// is written in the plain form of older versions; the manager protects it when it first reads it.
//
// The old database's -journal, -wal and -shm (beside it, or left beside its name without it)
// are its state, which SQLite would roll back or replay into a new file of its name: they go
// with it. Before the new database takes the name they are moved into the hidden folder
// ".making-Zodi6_0.kdb-aside" beside it, after a record "made" of the new database's identity
// (file system and inode) is written and synced there; once the new database has the name they
// are removed, and a rename that fails puts them back. A run killed in between is told by the
// next run that goes on into the folder, from what is in place:
//   - the database in place is the recorded file: the demo took its place, so what was set
//     aside belonged to the database it replaced, and is removed;
//   - the recorded file still stands under its hidden name: it never took the place, so each
//     file set aside goes back beside the old database (a file standing in its place stops the
//     run, nothing moved);
//   - no whole record and nothing set aside: the folder is removed;
//   - else where the files belong cannot be told: nothing is moved or removed, and the run says
//     so (status 1).
// A test hook: ZIDO_DEMO_FAULT="kill:N" kills the run (SIGKILL) at the N-th write, sync,
// rename or removal of that replacement or of its recovery; a run that never reaches step N
// says so on standard error, with the number of steps it made.
//
// The records come from a seeded generator, so every build makes the same database. Every
// object becomes the table "t<id>" with the record id "f0" and one text column "f<id>" per
// field; "t0_<users id>" holds the users' form rights (form id, user record id).

#include "core/safefile.h"
#include "core/settingsedit.h"
#include "platform/servedprojectlock.h"
#include "services/neverpacked.h"
#include "services/zidozip.h"
#include "sqlitecipher/sqlitecipherdriver.h"
#include "tools/projectfolder.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QTextStream>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString connectionName = QStringLiteral("demo");

// splitmix64: small, fast and the same on every platform.
class Generator
{
public:
    explicit Generator(quint64 seed)
        : state(seed)
    {}
    quint64 next()
    {
        quint64 z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // A number from 0 to bound - 1.
    int below(int bound) { return int(next() % quint64(bound)); }
    QString pick(const QStringList &list) { return list.at(below(list.size())); }

private:
    quint64 state;
};

struct Failure
{
    QString text;
};

QJsonObject readJson(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Failure{QStringLiteral("cannot read %1").arg(path)};
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (!doc.isObject())
        throw Failure{QStringLiteral("%1: %2").arg(path, error.errorString())};
    return doc.object();
}

QStringList strings(const QJsonValue &value)
{
    QStringList list;
    for (const QJsonValue &v : value.toArray())
        list << v.toString();
    if (list.isEmpty())
        throw Failure{QStringLiteral("a word list of data.json is empty")};
    return list;
}

void exec(QSqlQuery &q, const QString &sql)
{
    if (!q.exec(sql))
        throw Failure{QStringLiteral("%1: %2").arg(sql, q.lastError().text())};
}

// Inserts rows of texts into t<objectId> (columns f1..fN in the given order).
class TableWriter
{
public:
    TableWriter(QSqlDatabase &db, int objectId, const QList<int> &fieldIds)
        : query(db)
    {
        QStringList columns, markers;
        for (int id : fieldIds) {
            columns << QStringLiteral("f%1").arg(id);
            markers << QStringLiteral("?");
        }
        const QString sql =
            QStringLiteral("INSERT INTO t%1 (%2) VALUES (%3)")
                .arg(objectId)
                .arg(columns.join(QStringLiteral(", ")), markers.join(QStringLiteral(", ")));
        if (!query.prepare(sql))
            throw Failure{QStringLiteral("%1: %2").arg(sql, query.lastError().text())};
    }
    void insert(const QStringList &values)
    {
        for (int i = 0; i < values.size(); ++i)
            query.bindValue(i, values.at(i));
        if (!query.exec())
            throw Failure{query.lastError().text()};
    }

private:
    QSqlQuery query;
};

QString money(qint64 cents)
{
    return QStringLiteral("%1.%2").arg(cents / 100).arg(cents % 100, 2, 10, QLatin1Char('0'));
}

void createTables(QSqlDatabase &db, const QJsonObject &structure, int usersObjectId)
{
    QSqlQuery q(db);
    const QJsonArray objects = structure.value("OO").toObject().value("OL").toArray();
    for (const QJsonValue &o : objects) {
        QStringList columns{QStringLiteral("f0 INTEGER PRIMARY KEY AUTOINCREMENT")};
        for (const QJsonValue &f : o.toObject().value("FF").toObject().value("FL").toArray())
            columns << QStringLiteral("f%1 TEXT").arg(f.toObject().value("id").toInt());
        exec(q, QStringLiteral("CREATE TABLE t%1 (%2)")
                    .arg(o.toObject().value("id").toInt())
                    .arg(columns.join(QStringLiteral(", "))));
    }
    exec(q, QStringLiteral("CREATE TABLE t0_%1 (f0 INTEGER PRIMARY KEY AUTOINCREMENT, f1 TEXT, "
                           "f2 TEXT)")
                .arg(usersObjectId));
}

// Users from users.csv ("login;password;full name;phone;e-mail" after a header line), each allowed
// every form.
int writeUsers(QSqlDatabase &db, const QString &csvPath, const QJsonObject &structure)
{
    QFile file(csvPath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        throw Failure{QStringLiteral("cannot read %1").arg(csvPath)};
    QTextStream in(&file);
    in.setCodec("UTF-8");
    in.readLine();
    TableWriter users(db, 1, {1, 2, 3, 4, 5});
    QSqlQuery grant(db);
    grant.prepare(QStringLiteral("INSERT INTO t0_1 (f1, f2) VALUES (?, ?)"));
    int count = 0;
    while (!in.atEnd()) {
        const QStringList cells = in.readLine().split(QLatin1Char(';'));
        if (cells.size() != 5)
            continue;
        users.insert(cells);
        ++count;
        for (const QJsonValue &form : structure.value("VF").toArray()) {
            grant.bindValue(0, QString::number(form.toObject().value("id").toInt()));
            grant.bindValue(1, QString::number(count));
            if (!grant.exec())
                throw Failure{grant.lastError().text()};
        }
    }
    if (count == 0)
        throw Failure{QStringLiteral("%1 holds no user").arg(csvPath)};
    return count;
}

struct Product
{
    qint64 priceCents;
};

void writeRecords(QSqlDatabase &db, const QJsonObject &data, int userCount, int orders)
{
    Generator gen(quint64(data.value("seed").toDouble()));
    const QDate firstDate = QDate::fromString(data.value("firstDate").toString(), Qt::ISODate);
    const int span = qMax(1, data.value("dateSpanDays").toInt());
    if (!firstDate.isValid())
        throw Failure{QStringLiteral("data.json: firstDate is not a date")};
    const QStringList companyWords = strings(data.value("companyWords"));
    const QStringList companyKinds = strings(data.value("companyKinds"));
    const QStringList cities = strings(data.value("cities"));
    const QStringList productWords = strings(data.value("productWords"));
    const QStringList productGrades = strings(data.value("productGrades"));
    const int customers = qMax(1, data.value("customers").toInt());
    const int products = qMax(1, data.value("products").toInt());

    auto julian = [&](int offset) {
        return QString::number(firstDate.addDays(offset).toJulianDay());
    };

    TableWriter customerTable(db, 2, {1, 2, 3, 4, 5});
    for (int i = 1; i <= customers; ++i) {
        const QString name =
            QStringLiteral("%1 %2 %3").arg(gen.pick(companyWords), gen.pick(companyKinds)).arg(i);
        customerTable.insert({name, gen.pick(cities), julian(gen.below(span)),
                              money(qint64(gen.below(500) + 1) * 100000),
                              QString::number(gen.below(userCount) + 1)});
    }

    TableWriter productTable(db, 3, {1, 2, 3});
    QList<Product> productList;
    for (int i = 1; i <= products; ++i) {
        const qint64 price = qint64(gen.below(99900)) + 100;
        productList.append({price});
        productTable.insert(
            {QStringLiteral("%1 %2-%3").arg(gen.pick(productWords), gen.pick(productGrades)).arg(i),
             money(price), QString::number(gen.below(1000))});
    }

    // Amount is the calculated field [Quantity]*[Price], stored as the recalculation writes it;
    // Age (a period from the order date to today) and the field link are left to the server.
    TableWriter orderTable(db, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    for (int i = 1; i <= orders; ++i) {
        const int product = gen.below(products);
        const int quantity = gen.below(50) + 1;
        const qint64 price = productList.at(product).priceCents;
        orderTable.insert({QStringLiteral("ORD-%1").arg(i, 6, 10, QLatin1Char('0')),
                           QString::number(gen.below(customers) + 1), QString::number(product + 1),
                           julian(gen.below(span)), QString::number(quantity), money(price),
                           money(price * quantity), QString(), QString()});
    }

    // One reminder to the first user; request 45 ("6||;1") mails it at once.
    TableWriter reminders(db, 5, {1, 2, 3, 4, 5, 6, 7});
    reminders.insert({QStringLiteral("Call the supplier"), julian(0), QStringLiteral("0930"),
                      QStringLiteral("Supplier call"),
                      QStringLiteral("Call the supplier about the delivery.\nAsk for the invoice."),
                      QStringLiteral("1"), QStringLiteral("open")});
}

// Removes the file when it is there.
void removeFile(const QString &path)
{
    if (QFileInfo(path).isSymLink() || QFileInfo::exists(path)) {
        if (!QFile::remove(path))
            throw Failure{QStringLiteral("cannot remove %1").arg(QDir::toNativeSeparators(path))};
    }
}

// Renames from over to in one step; false with errno set.
bool moveFile(const QString &from, const QString &to)
{
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// ---- the test hook ---------------------------------------------------------------------------

qint64 killAt = 0;
qint64 stepsMade = 0;

// One write, sync, rename or removal of the replacement: the hook kills the run at its N-th.
void step()
{
    if (++stepsMade == killAt)
        ::raise(SIGKILL);
}

// ---- the old database's side files -----------------------------------------------------------

QString shownPath(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool lexists(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// Which file stands at path: "device:inode", empty for none.
QByteArray identityOf(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QByteArray();
    return QByteArray::number(quint64(st.st_dev)) + ':' + QByteArray::number(quint64(st.st_ino));
}

// Syncs the file or folder at path (a step); false with errno set.
bool syncEntry(const QString &path)
{
    step();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

void syncOrFail(const QString &path)
{
    if (!syncEntry(path))
        throw Failure{QStringLiteral("cannot sync %1: %2").arg(shownPath(path), errorText(errno))};
}

// Moves from to to (a step), never over an entry; false with errno set.
bool moveAside(const QString &from, const QString &to)
{
    step();
    if (lexists(to)) {
        errno = EEXIST;
        return false;
    }
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// Removes the file or the empty folder at path (a step); false with errno set.
bool removeEntry(const QString &path, bool folder)
{
    step();
    const QByteArray name = QFile::encodeName(path);
    return (folder ? ::rmdir(name.constData()) : ::unlink(name.constData())) == 0 ||
           errno == ENOENT;
}

// The folder that holds the old database's side files while the new database takes its name.
QString asideFolder(const QString &made)
{
    return made + QStringLiteral("-aside");
}

const QString recordName = QStringLiteral("made");

// The side files (their names) standing in the aside folder.
QStringList setAsideIn(const QString &aside)
{
    QStringList names;
    const QString database = ProjectFolder::databaseName();
    for (const QString &suffix : NeverPacked::sideSuffixes())
        if (lexists(QDir(aside).filePath(database + suffix)))
            names << database + suffix;
    return names;
}

// Removes the side files set aside, the record and the folder.
void removeAside(const QString &aside)
{
    const QStringList names = setAsideIn(aside) << recordName;
    for (const QString &name : names) {
        const QString path = QDir(aside).filePath(name);
        if (!removeEntry(path, false))
            throw Failure{
                QStringLiteral("cannot remove %1: %2").arg(shownPath(path), errorText(errno))};
    }
    if (!removeEntry(aside, true))
        throw Failure{
            QStringLiteral("cannot remove %1: %2").arg(shownPath(aside), errorText(errno))};
}

// Puts the side files set aside back beside the database (after checking that each place is
// free), then removes the record and the folder.
void putBack(const QString &aside, const QString &folder)
{
    const QStringList names = setAsideIn(aside);
    for (const QString &name : names)
        if (lexists(QDir(folder).filePath(name)))
            throw Failure{
                QStringLiteral("%1 stands where the file %2 set aside from it goes back; "
                               "nothing is moved or removed: move one of them away, then run "
                               "again")
                    .arg(shownPath(QDir(folder).filePath(name)),
                         shownPath(QDir(aside).filePath(name)))};
    for (const QString &name : names)
        if (!moveAside(QDir(aside).filePath(name), QDir(folder).filePath(name)))
            throw Failure{QStringLiteral("cannot move %1 back: %2")
                              .arg(shownPath(QDir(aside).filePath(name)), errorText(errno))};
    if (!names.isEmpty())
        syncOrFail(folder);
    removeAside(aside);
}

// What an interrupted run left in the aside folder, decided from what is in place (see the top
// of the file). Says what it did on standard output.
void recoverAside(const QString &folder, const QString &database, const QString &made)
{
    const QString aside = asideFolder(made);
    if (!lexists(aside))
        return;
    QByteArray recorded;
    {
        QFile record(QDir(aside).filePath(recordName));
        if (record.open(QIODevice::ReadOnly))
            recorded = record.read(128);
    }
    const bool whole = recorded.endsWith('\n') && recorded.count('\n') == 1;
    recorded.chop(1);
    const QString shownFolder = shownPath(folder);
    if (whole && identityOf(database) == recorded) {
        removeAside(aside);
        std::printf("make_demo_project: an earlier run into %s was interrupted once the demo's "
                    "database had its name: the old database's journals it had set aside are "
                    "removed\n",
                    qPrintable(shownFolder));
    } else if (whole && identityOf(made) == recorded) {
        putBack(aside, folder);
        std::printf("make_demo_project: an earlier run into %s was interrupted before the "
                    "demo's database had its name: the old database's journals are back beside "
                    "it\n",
                    qPrintable(shownFolder));
    } else if (setAsideIn(aside).isEmpty()) {
        removeAside(aside);
    } else {
        throw Failure{
            QStringLiteral("an earlier run into %1 was interrupted, and whether the "
                           "journals it set aside in %2 belong to %3 cannot be told "
                           "(neither it nor %4 is the database the run recorded); "
                           "nothing is moved or removed. Put them back beside %3 if "
                           "it is the database they came from, else remove them; then "
                           "remove %2")
                .arg(shownFolder, shownPath(aside), shownPath(database), shownPath(made))};
    }
    std::fflush(stdout);
}

// Gives the made database the database's name, the old database's side files set aside first
// and removed once it has it; a rename that fails puts them back.
void replaceDatabase(const QString &folder, const QString &database, const QString &made)
{
    const QString aside = asideFolder(made);
    step();
    if (::mkdir(QFile::encodeName(aside).constData(), 0700) != 0)
        throw Failure{QStringLiteral("cannot make %1: %2").arg(shownPath(aside), errorText(errno))};
    {
        const QString path = QDir(aside).filePath(recordName);
        const QByteArray line = identityOf(made) + '\n';
        step();
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        bool ok = fd >= 0 && ::write(fd, line.constData(), size_t(line.size())) == line.size();
        step();
        ok = ok && ::fsync(fd) == 0;
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        if (!ok) {
            ::unlink(QFile::encodeName(path).constData());
            ::rmdir(QFile::encodeName(aside).constData());
            throw Failure{
                QStringLiteral("cannot write %1: %2").arg(shownPath(path), errorText(error))};
        }
    }
    syncOrFail(aside);
    bool moved = false;
    for (const QString &suffix : NeverPacked::sideSuffixes()) {
        const QString side = database + suffix;
        struct stat st;
        if (::lstat(QFile::encodeName(side).constData(), &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        const QString to = QDir(aside).filePath(ProjectFolder::databaseName() + suffix);
        if (!moveAside(side, to)) {
            const int error = errno;
            putBack(aside, folder);
            throw Failure{
                QStringLiteral("cannot set %1 aside: %2").arg(shownPath(side), errorText(error))};
        }
        moved = true;
    }
    if (moved) {
        syncOrFail(aside);
        syncOrFail(folder);
    }
    step();
    if (!moveFile(made, database)) {
        const int error = errno;
        putBack(aside, folder);
        throw Failure{QStringLiteral("cannot rename %1 to %2: %3")
                          .arg(shownPath(made), shownPath(database), errorText(error))};
    }
    syncOrFail(folder);
    removeAside(aside);
}

void makeDatabase(const QString &path, const QJsonObject &structure, const QJsonObject &data,
                  const QString &usersCsv, int orders)
{
    // What an interrupted run left under the same name.
    removeFile(path);
    for (const QString &suffix : NeverPacked::sideSuffixes())
        removeFile(path + suffix);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("KSQLITE"), connectionName);
    db.setDatabaseName(path);
    if (!db.open())
        throw Failure{db.lastError().text()};
    if (!db.transaction())
        throw Failure{db.lastError().text()};
    createTables(db, structure, 1);
    const int users = writeUsers(db, usersCsv, structure);
    writeRecords(db, data, users, orders);
    if (!db.commit())
        throw Failure{db.lastError().text()};
    db.close();
}

// The old file stays until the copy is whole and synced: a project left without its settings
// file would be read with the defaults, no users object among them.
void copyReplacing(const QString &from, const QString &to)
{
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly))
        throw Failure{QStringLiteral("cannot read %1: %2").arg(from, source.errorString())};
    QString why;
    if (!SafeFile::write(to, source.readAll(), &why))
        throw Failure{QStringLiteral("cannot copy %1 to %2: %3").arg(from, to, why)};
    QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                  QFile::ReadOther);
}

// Takes the served mark of the database exclusive; false (after saying why) when a manager
// serves the project or another program holds the database.
bool claimDatabase(ServedProjectLock &mark, const QString &path, const QString &out)
{
    const auto served = [&out] {
        std::fprintf(stderr,
                     "make_demo_project: %s is served by a running manager: stop the project "
                     "first (Stop in the menu of its row, or Exit), then make the demo; nothing "
                     "replaced\n",
                     qPrintable(QDir::toNativeSeparators(out)));
        return false;
    };
    switch (mark.take(path, true)) {
    case ServedProjectLock::Result::Held:
        break;
    case ServedProjectLock::Result::Busy:
        return served();
    case ServedProjectLock::Result::Failed:
        throw Failure{
            QStringLiteral("cannot lock %1: %2")
                .arg(QDir::toNativeSeparators(path), QString::fromLocal8Bit(std::strerror(errno)))};
    }
    // A manager of an earlier version, or another program that holds the database open in a
    // transaction, holds SQLite's own lock instead.
    switch (mark.sqliteHolder()) {
    case ServedProjectLock::SqliteHolder::None:
        return true;
    case ServedProjectLock::SqliteHolder::Here:
    case ServedProjectLock::SqliteHolder::Elsewhere:
        return served();
    case ServedProjectLock::SqliteHolder::Unknown:
        break;
    }
    throw Failure{
        QStringLiteral("cannot tell whether a program holds %1: %2")
            .arg(QDir::toNativeSeparators(path), QString::fromLocal8Bit(std::strerror(errno)))};
}

int run(const QString &fixtures, const QString &out, int orders, bool replace)
{
    const QString held = ProjectFolder::projectFileIn(out);
    if (!held.isEmpty() && !replace) {
        std::fprintf(stderr,
                     "make_demo_project: %s holds a project (%s): left as it is; --replace "
                     "makes the demo there in its place\n",
                     qPrintable(QDir::toNativeSeparators(out)), qPrintable(held));
        return 3;
    }
    const QString database = QDir(out).filePath(ProjectFolder::databaseName());
    // Held until the run ends: the database it is on, and the new one before it takes its
    // place.
    ServedProjectLock oldMark;
    ServedProjectLock newMark;
    if ((QFileInfo::exists(database) || QFileInfo(database).isSymLink()) &&
        !claimDatabase(oldMark, database, out))
        return 3;
    if (QFileInfo(out).isDir())
        recoverAside(
            out, database,
            QDir(out).filePath(QStringLiteral(".making-") + ProjectFolder::databaseName()));
    const QDir in(fixtures);
    const QJsonObject structure = readJson(in.filePath(QStringLiteral("structure.json")));
    const QJsonObject data = readJson(in.filePath(QStringLiteral("data.json")));
    if (orders < 0)
        orders = qMax(0, data.value("orders").toInt());
    if (!QDir().mkpath(out))
        throw Failure{QStringLiteral("cannot make %1").arg(out)};
    const QDir target(out);

    const QString made =
        target.filePath(QStringLiteral(".making-") + ProjectFolder::databaseName());
    try {
        makeDatabase(made, structure, data, in.filePath(QStringLiteral("users.csv")), orders);
    } catch (const Failure &) {
        QFile::remove(made);
        for (const QString &suffix : NeverPacked::sideSuffixes())
            QFile::remove(made + suffix);
        throw;
    }
    if (!claimDatabase(newMark, made, out)) {
        QFile::remove(made);
        return 3;
    }
    // The old database's journals would be played into the new file: they are set aside, not
    // removed, until the new file has taken the name, and put back when the rename fails, so
    // that the old database never loses them while it stands.
    replaceDatabase(out, database, made);
    const QString text = QString::fromUtf8(QJsonDocument(structure).toJson(QJsonDocument::Compact));
    if (!zidoZip::writeCompressedText(target.filePath(QStringLiteral("Zodi6_0.rst")), text))
        throw Failure{QStringLiteral("cannot write the structure file")};
    copyReplacing(in.filePath(QStringLiteral("properties.ini")),
                  target.filePath(QStringLiteral("Zodi6_0.ini")));
    return 0;
}

// The settings key "EA": the compressed JSON list of accounts {"EE": [...]}.
// Whether it was written: settings that hold an account are left alone.
bool writeMailAccount(const QString &accountPath, const QString &settingsPath)
{
    SettingsEdit edit(settingsPath);
    QSettings &settings = edit.settings();
    if (settings.contains(QStringLiteral("EA")))
        return false;
    QJsonObject account = readJson(accountPath);
    account.insert(QStringLiteral("p"), account.take(QStringLiteral("password")));
    const QJsonObject root{{QStringLiteral("EE"), QJsonArray{account}}};
    settings.setValue(QStringLiteral("EA"),
                      qCompress(QJsonDocument(root).toJson(QJsonDocument::Compact)));
    if (!edit.commit())
        throw Failure{edit.errorString()};
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Builds the demo project folder (--out) from the fixtures, and/or writes the demo's mail\n"
        "account (mail-account.json of the fixtures) into a program settings file (--settings)\n"
        "when it holds no account yet."));
    parser.addHelpOption();
    const QCommandLineOption fixturesOption(QStringLiteral("fixtures"),
                                            QStringLiteral("Folder of the demo fixtures."),
                                            QStringLiteral("dir"));
    const QCommandLineOption outOption(
        QStringLiteral("out"), QStringLiteral("Project folder to write."), QStringLiteral("dir"));
    const QCommandLineOption ordersOption(QStringLiteral("orders"),
                                          QStringLiteral("Number of orders (default: data.json)."),
                                          QStringLiteral("count"));
    const QCommandLineOption settingsOption(
        QStringLiteral("settings"),
        QStringLiteral("Program settings file that receives the demo mail account."),
        QStringLiteral("file"));
    const QCommandLineOption replaceOption(
        QStringLiteral("replace"),
        QStringLiteral("Replace the project that the --out folder holds (its database, structure "
                       "and settings file); without it such a folder is left alone. A project "
                       "that a running manager serves is never replaced."));
    parser.addOptions({fixturesOption, outOption, ordersOption, settingsOption, replaceOption});
    parser.process(app);
    if (!parser.isSet(fixturesOption) ||
        (!parser.isSet(outOption) && !parser.isSet(settingsOption))) {
        std::fprintf(stderr, "make_demo_project: --fixtures is required, with --out (the project "
                             "folder to make), --settings (the settings file that receives the "
                             "mail account) or both; --help lists the options\n");
        return 2;
    }
    if (parser.isSet(ordersOption) && !parser.isSet(outOption)) {
        std::fprintf(stderr, "make_demo_project: --orders needs --out\n");
        return 2;
    }
    int orders = -1;
    if (parser.isSet(ordersOption)) {
        bool ok = false;
        orders = parser.value(ordersOption).toInt(&ok);
        if (!ok || orders < 0) {
            std::fprintf(stderr, "make_demo_project: --orders needs a count\n");
            return 2;
        }
    }

    const QString fault = qEnvironmentVariable("ZIDO_DEMO_FAULT");
    if (fault.startsWith(QLatin1String("kill:")))
        killAt = fault.mid(5).toLongLong();
    SQLiteCipherDriver::registerDriver();
    int code = 1;
    try {
        code = parser.isSet(outOption) ? run(parser.value(fixturesOption), parser.value(outOption),
                                             orders, parser.isSet(replaceOption))
                                       : 0;
        if (code == 0 && parser.isSet(settingsOption)) {
            const bool written =
                writeMailAccount(QDir(parser.value(fixturesOption)).filePath("mail-account.json"),
                                 parser.value(settingsOption));
            if (!parser.isSet(outOption))
                std::printf("make_demo_project: %s\n",
                            written ? "mail account written"
                                    : "the settings hold an account already: left as they are");
        }
    } catch (const Failure &failure) {
        std::fprintf(stderr, "make_demo_project: %s\n", qPrintable(failure.text));
        code = 1;
    }
    QSqlDatabase::removeDatabase(connectionName);
    if (killAt > 0 && stepsMade < killAt)
        std::fprintf(stderr,
                     "make_demo_project: test hook: step %lld was not reached, the run made %lld "
                     "steps\n",
                     static_cast<long long>(killAt), static_cast<long long>(stepsMade));
    return code;
}
