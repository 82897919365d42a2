// Loading a project: log table, database connection, structure, templates, users, lock,
// resources, chat database.

#include "server/dbmanager.h"

#include "core/constants.h"
#include "core/translator.h"
#include "forms/omform.h"
#include "model/omfields.h"
#include "model/omobject.h"
#include "server/pagecache.h"
#include "services/zidozip.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSqlQuery>
#include <QUuid>

#include <unistd.h>

namespace {
const QString databaseFile = QStringLiteral("Zodi6_0.kdb");
const QString structureFile = QStringLiteral("Zodi6_0.rst");
const QString logFile = QStringLiteral("Zodi6_0.log");
const QString chatFile = QStringLiteral("Zodi6_0.chat");

// Whether the folder holds an entry matching the office template masks.
bool holdsTemplates(const QDir &dir, QDir::Filters filters)
{
    return !dir.entryList(Util::officeTemplateMasks(), filters).isEmpty();
}

// How many template folders the folder `folderName` of the project folder stands for: one when
// it holds templates itself, else one per subfolder holding template files.
int templateFolderCount(const QDir &projectFolder, const QString &folderName)
{
    // Names come from the structure file: only a single plain folder name is looked at.
    if (!omForm::isSafePathComponent(folderName))
        return 0;
    QDir folder(projectFolder.filePath(folderName));
    if (!folder.exists())
        return 0;
    if (holdsTemplates(folder,
                       QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
        return 1;
    int count = 0;
    const QStringList subfolders =
        folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QString &sub : subfolders)
        if (holdsTemplates(QDir(folder.filePath(sub)), QDir::Files | QDir::Hidden))
            ++count;
    return count;
}

omStringField *asStringField(omField *field)
{
    return field && field->t == 1 ? dynamic_cast<omStringField *>(field) : nullptr;
}
} // namespace

void DBManager::Load()
{
    log(QStringLiteral("Load"));
    // The log table lies in the project folder; a missing folder makes the open fail (and
    // leaves no stray file in the projects folder).
    logger.open(name, QDir(QDir(projectsRoot).filePath(name)).filePath(logFile));

    if (!openProjectDb()) {
        dbLoaded = false;
        emit DbLoadFinished(name, false);
        monitor(Translator::tr(QStringLiteral("Load project failed")));
        return;
    }
    if (!loadStructure()) {
        dbLoaded = false;
        emit DbLoadFinished(name, false);
        monitor(Translator::tr(QStringLiteral("Load structure failed")));
        return;
    }
    collectTemplateIds();
    setUsersOid(project.usersObjId);
    if (!lockDatabase()) {
        dbLoaded = false;
        emit DbLoadFinished(name, false);
        monitor(Translator::tr(QStringLiteral("Project is locked")));
        return;
    }
    dbLoaded = true;
    collectResources();
    monitor(Translator::tr(QStringLiteral("Database loaded")));
    autoBackup_RecalcAll_ForToday();
    if (!openChatDb())
        monitor(Translator::tr(QStringLiteral("Cannot load chat database")));
    // The schedule of today's e-mail notifications; the nightly job builds it again each day.
    checkEmailNotifications();
    emit DbLoadFinished(name, true);
}

bool DBManager::openProjectDb()
{
    const QDir root(projectsRoot);
    if (!root.exists(name) || !QFileInfo(root.filePath(name)).isDir())
        return false;
    const QString path = QDir(root.filePath(name)).filePath(databaseFile);
    // Asked without opening the file: closing a descriptor of it would drop the locks of a
    // connection of this process still open on it (lockkeepingfile.h).
    if (!QFileInfo(path).isFile() || ::access(QFile::encodeName(path).constData(), R_OK) != 0)
        return false;
    if (!dbConnectionName.isEmpty())
        closeProjectDb();
    forgetTableTotals();
    dbConnectionName = QUuid::createUuid().toString();
    db = QSqlDatabase::addDatabase(QStringLiteral("KSQLITE"), dbConnectionName);
    db.setDatabaseName(path);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMs));
    return true;
}

void DBManager::closeProjectDb()
{
    if (!dbConnectionName.isEmpty()) {
        if (db.isOpen())
            db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(dbConnectionName);
        dbConnectionName.clear();
    }
    // Only once SQLite's connection is closed: closing the mark's descriptor drops the
    // process's POSIX locks on the file, SQLite's own among them.
    servedLock.release();
    closeChatDb();
}

void DBManager::closeChatDb()
{
    if (chatConnectionName.isEmpty())
        return;
    if (chatDb.isOpen())
        chatDb.close();
    chatDb = QSqlDatabase();
    QSqlDatabase::removeDatabase(chatConnectionName);
    chatConnectionName.clear();
}

void DBManager::clearStructure()
{
    qDeleteAll(objects);
    objects.clear();
    qDeleteAll(forms);
    forms.clear();
    objectSeq.clear();
}

bool DBManager::loadStructure()
{
    clearStructure();
    QDir folder = projectDir(name, false);
    if (!folder.exists(Str::resource()))
        folder.mkdir(Str::resource());

    structureText = zidoZip::readCompressedText(folder.filePath(structureFile));
    if (structureText.isEmpty())
        return false;
    const QJsonObject root = QJsonDocument::fromJson(structureText.toUtf8()).object();

    const QJsonValue ver = root.value(QStringLiteral("ver"));
    if ((ver.isNull() ? QStringLiteral("6.0") : ver.toString()) != QLatin1String("6.0"))
        return false;

    const QJsonObject oo = root.value(QStringLiteral("OO")).toObject();
    const QJsonValue seq = oo.value(QStringLiteral("seq"));
    if (seq.isNull())
        return false;
    objectSeq = seq.toString().split(QLatin1Char(','), Qt::SkipEmptyParts);

    const QJsonArray ol = oo.value(QStringLiteral("OL")).toArray();
    for (const QJsonValue &element : ol) {
        auto *object = new omObject(-1, QString(), -1);
        object->fromJson(element.toObject());
        objects.append(object);
    }

    const QJsonArray vf = root.value(QStringLiteral("VF")).toArray();
    for (const QJsonValue &element : vf) {
        const QJsonObject f = element.toObject();
        const int t = f.value(QStringLiteral("t")).toInt(-1);
        const int id = f.value(QStringLiteral("id")).toInt(-1);
        const int oid = f.value(QStringLiteral("oid")).toInt(-1);
        const QString n = f.value(QStringLiteral("n")).toString();
        if (t == -1 || id == -1 || n.isEmpty())
            continue;
        if (omForm *form = omForm::create(t, id, n, oid)) {
            form->fromJson(f);
            forms.append(form);
        }
    }
    return !objects.isEmpty();
}

void DBManager::collectTemplateIds()
{
    templateIds.clear();
    const QDir folder = projectDir(name, false);
    for (const omObject *object : qAsConst(objects))
        for (int i = templateFolderCount(folder, object->fullName()); i > 0; --i)
            templateIds.append(QString::number(object->id));
    for (const omForm *form : qAsConst(forms))
        for (int i = templateFolderCount(folder, form->fullName()); i > 0; --i)
            templateIds.append(QString::number(form->id));
}

void DBManager::setUsersOid(int oid)
{
    loginFieldId = -1;
    passwordFieldId = -1;
    usersOid = oid;
    userFieldNames.clear();
    userFieldPaths.clear();

    const omObject *users = objectById(oid);
    if (!users) {
        usersOid = -1;
        return;
    }
    if (users->fields.isEmpty())
        return;
    const omStringField *first = asStringField(users->fields.first());
    if (!first || first->sub != 1)
        return;
    loginFieldId = first->id;
    const QList<omField *> strings = omObject::getFieldsByType(users, 1);
    for (omField *f : strings) {
        const omStringField *s = asStringField(f);
        if (s && s->sub == 6) {
            passwordFieldId = s->id;
            break;
        }
    }
    log(QStringLiteral("setUsersOid %1/%2").arg(loginFieldId).arg(passwordFieldId));

    userFieldNames.append(QStringLiteral("~f0"));
    userFieldPaths.append(QString::number(users->id) + Str::sepDot() + QLatin1Char('0'));
    const QList<omField *> data = omObject::getFieldsByTypes(users, {1, 9, 8, 10});
    for (omField *f : data) {
        if (f->t == 1) {
            const omStringField *s = asStringField(f);
            if (!s || s->sub != 1)
                continue;
        }
        userFieldNames.append(userFieldName(f));
        userFieldPaths.append(userFieldPath(users, f));
    }
}

QString DBManager::userFieldName(const omField *field) const
{
    QString caption = field->fullName();
    if (field->t == 10) {
        if (const auto *link = dynamic_cast<const omObjLinkField *>(field)) {
            const omObject *linked = objectById(link->oid);
            if (linked && linked->id != 0) {
                if (const omField *shown = omObject::getFirstNonLabelField(linked))
                    caption += QLatin1Char('.') + shown->fullName();
            }
        }
    }
    return caption;
}

QString DBManager::userFieldPath(const omObject *users, const omField *field) const
{
    QString table = QString::number(users->id);
    if (users->t == 2) {
        const QList<omField *> inLinks = omObject::getInLinkFields(users);
        if (inLinks.size() != 2)
            return QString();
        const auto *a = dynamic_cast<const omObjLinkField *>(inLinks.at(0));
        const auto *b = dynamic_cast<const omObjLinkField *>(inLinks.at(1));
        if (!a || !b)
            return QString();
        table = QStringLiteral("%1_%2").arg(qMin(a->oid, b->oid)).arg(qMax(a->oid, b->oid));
    }
    const QString step = table + Str::sepDot() + QString::number(field->id);
    if (field->t != 10)
        return step;
    const auto *link = dynamic_cast<const omObjLinkField *>(field);
    const omObject *linked = link ? objectById(link->oid) : nullptr;
    if (!linked)
        return QString();
    if (linked->id == 0)
        return step;
    const int mainField = omObject::getMainFieldId(linked);
    if (mainField == -1)
        return QString();
    return step + Str::sepColumn() + QString::number(linked->id) + Str::sepDot() +
           QString::number(mainField);
}

bool DBManager::lockDatabase()
{
    if (db.isOpen())
        return true;
    if (!db.open())
        return false;
    QSqlQuery q(db);
    q.exec(QStringLiteral("PRAGMA locking_mode = EXCLUSIVE"));
    // The exclusive locking mode keeps the lock taken here until the connection closes, so no
    // other program can read or write the database while the server runs.
    // The served mark (servedprojectlock.h): refused while a tool replaces the project's files.
    const bool marked =
        servedLock.take(db.databaseName(), false) != ServedProjectLock::Result::Busy;
    if (marked && q.exec(QStringLiteral("BEGIN EXCLUSIVE")) && q.exec(QStringLiteral("COMMIT"))) {
        // Sized once the lock is held, so that asking the page size never waits on another
        // program.
        if (!PageCache::apply(db, pageCacheLimitBytes))
            log(QStringLiteral("The page cache could not be sized; SQLite's default stays"));
        return true;
    }
    // The connection first: the mark's descriptor closed under it would drop its locks.
    q.clear();
    db.close();
    servedLock.release();
    monitor(Translator::tr(
        QStringLiteral("Database is used by another application. Connection is impossible.")));
    return false;
}

void DBManager::collectResources()
{
    resources.clear();
    QDir folder = projectDir(name, false);
    if (!folder.exists(Str::resource()))
        folder.mkdir(Str::resource());
    const QDir resourceDir(folder.filePath(Str::resource()));
    const QFileInfoList files = resourceDir.entryInfoList(
        Util::imageFileMasks(), QDir::Files | QDir::Hidden, QDir::Unsorted);
    for (const QFileInfo &file : files) {
        if (file.size() > 65535 || file.fileName().startsWith(QLatin1Char('~')))
            continue;
        resources.insert(file.fileName(),
                         file.lastModified().toString(QStringLiteral("yyyyMMddHHmmss")));
    }
}

bool DBManager::openChatDb()
{
    const QDir folder = projectDir(name, false);
    {
        QSettings ini(folder.filePath(Const::iniFileName()), QSettings::IniFormat);
        ini.beginGroup(QStringLiteral("Properties"));
        if (!ini.value(QStringLiteral("Chat"), false).toBool())
            return true;
    }
    const QString path = folder.filePath(chatFile);
    // A connection still open on the file is closed before the file is tried: closing the try's
    // descriptor would drop that connection's locks.
    if (!chatConnectionName.isEmpty())
        closeChatDb();
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadWrite))
            return false;
    }
    chatConnectionName = QUuid::createUuid().toString();
    chatDb = QSqlDatabase::addDatabase(QStringLiteral("KSQLITE"), chatConnectionName);
    chatDb.setDatabaseName(path);
    chatDb.open();
    QSqlQuery q(chatDb);
    return q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS chat (dt_utc TIMESTAMP DEFAULT "
                                 "CURRENT_TIMESTAMP NOT NULL, user TEXT, msg TEXT)"));
}
