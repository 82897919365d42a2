// Loading a project: log table, database connection, structure, templates, users, lock,
// resources, chat database.

#include "server/dbmanager.h"

#include "core/constants.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/projectaccess.h"
#include "core/translator.h"
#include "forms/omform.h"
#include "model/omfields.h"
#include "model/omobject.h"
#include "server/nightlyjob.h"
#include "server/pagecache.h"
#include "services/zidozip.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include <cerrno>
#include <sys/stat.h>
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

// What an interrupted zido-archive restore into the folder left: its staging folder inside
// the folder (".zido-restore"), or beside it (".zido-restore-NAME") for a folder that did not
// exist yet. Empty when neither is there.
QString restoreLeftover(const QString &folder)
{
    const QFileInfo info(folder);
    const QString inside = QDir(folder).filePath(QStringLiteral(".zido-restore"));
    const QString beside = info.dir().filePath(QStringLiteral(".zido-restore-") + info.fileName());
    struct stat st;
    for (const QString &left : {inside, beside})
        if (::lstat(QFile::encodeName(left).constData(), &st) == 0)
            return QDir::toNativeSeparators(left);
    return QString();
}

// The message of a project folder or database that is not there, naming the restore that was
// interrupted there when it left its staging folder.
QString missingFailure(const QString &project, ProjectAccess::Part part, const QString &folder,
                       const QString &path)
{
    const QString left = restoreLeftover(folder);
    if (left.isEmpty())
        return ProjectAccess::loadFailure(project, part, path, ENOENT);
    const QString shownFolder = QDir::toNativeSeparators(folder);
    if (part == ProjectAccess::Part::Folder)
        return Translator::tr(
                   QStringLiteral("Project %1 cannot be loaded: its folder %2 is missing: a "
                                  "restore into it was interrupted and left %3. Run zido-archive "
                                  "restore ARCHIVE %2 again with the archive of that restore, "
                                  "then Launch the project."))
            .arg(project, shownFolder, left);
    return Translator::tr(
               QStringLiteral("Project %1 cannot be loaded: its database %2 is missing: a "
                              "restore into its folder was interrupted and left %3. Run "
                              "zido-archive restore --replace ARCHIVE %4 again with the archive "
                              "of that restore, then Launch the project."))
        .arg(project, path, left, shownFolder);
}
} // namespace

void DBManager::Load()
{
    log(QStringLiteral("Load"));

    QString failure;
    loadFailure.clear();
    const auto failed = [this, &failure](const QString &what) {
        dbLoaded = false;
        loadFailure = failure;
        reportFailure(failure, what);
        emit DbLoadFinished(name, false);
    };
    if (!openProjectDb(&failure)) {
        failed(Translator::tr(QStringLiteral("Load project failed")));
        return;
    }
    // The log table lies in the project folder, opened once the folder and its database are
    // found: a folder without its database (a restore setting it aside) gets no file of the
    // load's.
    logger.open(name, QDir(QDir(projectsRoot).filePath(name)).filePath(logFile));
    if (!loadStructure(&failure)) {
        failed(Translator::tr(QStringLiteral("Load structure failed")));
        return;
    }
    collectTemplateIds();
    if (!setUsersOid(project.usersObjId)) {
        // Taken as none, the object would open the project to every login with every form.
        failure =
            Translator::tr(
                QStringLiteral("Project %1 cannot be loaded: its settings file %2 names the "
                               "users object %3, which its structure file %4 lacks. Choose "
                               "the users object (or none) in the project's properties, "
                               "then Launch the project."))
                .arg(name,
                     QDir::toNativeSeparators(
                         projectDir(name, false).filePath(Const::iniFileName())),
                     QString::number(project.usersObjId),
                     QDir::toNativeSeparators(projectDir(name, false).filePath(structureFile)));
        failed(Translator::tr(QStringLiteral("Load project failed")));
        return;
    }
    QString info;
    if (!lockDatabase(&failure, &info)) {
        failed(info);
        return;
    }
    dbLoaded = true;
    collectResources();
    monitor(Translator::tr(QStringLiteral("Database loaded")));
    autoBackup_RecalcAll_ForToday();
    if (!openChatDb())
        reportFailure(Translator::tr(QStringLiteral("Cannot load chat database")),
                      QDir::toNativeSeparators(projectDir(name, false).filePath(chatFile)));
    // The schedule of today's e-mail notifications; the nightly job builds it again each day.
    checkEmailNotifications();
    emit DbLoadFinished(name, true);
}

void DBManager::reportFailure(const QString &text, const QString &what)
{
    monitor(text, what);
    Logger::failure(name, text);
}

bool DBManager::openProjectDb(QString *failure)
{
    using Access = ProjectAccess;
    const QString folder = QDir::toNativeSeparators(
        QDir(projectsRoot.isEmpty() ? Paths::inProgramDir(QStringLiteral("Project")) : projectsRoot)
            .absoluteFilePath(name));
    const auto fail = [this, failure, &folder](Access::Part part, const QString &path, int error) {
        if (failure)
            *failure = error == ENOENT ? missingFailure(name, part, folder, path)
                                       : Access::loadFailure(name, part, path, error);
        return false;
    };
    if (projectsRoot.isEmpty())
        return fail(Access::Part::Folder, folder, ENOENT);
    // Asked of the system: a folder the manager may not list, enter or write is named with the
    // system's reason, as is a database it may not read and write (or a folder in its place).
    if (const int error = Access::check(folder, Access::Need::Folder))
        return fail(Access::Part::Folder, folder, error);
    const QString path = QDir(folder).filePath(databaseFile);
    if (const int error = Access::check(path, Access::Need::WriteFile))
        return fail(Access::Part::Database, QDir::toNativeSeparators(path), error);
    if (!dbConnectionName.isEmpty())
        closeProjectDb();
    forgetTableTotals();
    dbConnectionName = QUuid::createUuid().toString();
    db = QSqlDatabase::addDatabase(QStringLiteral("KSQLITE"), dbConnectionName);
    db.setDatabaseName(path);
    // Opened only as it is: a database missing at the open (a restore setting it aside) is a
    // failure, never an empty one made in its place.
    db.setConnectOptions(
        QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1;QSQLITE_OPEN_EXISTING").arg(busyTimeoutMs));
    return true;
}

void DBManager::closeProjectDb()
{
    // A backup reading through the connection ends before it closes, whoever closes it (a stop,
    // the destructor, a second open); its archive is left unwritten.
    if (nightly)
        nightly->stopBackup();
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

bool DBManager::loadStructure(QString *failure)
{
    clearStructure();
    QDir folder = projectDir(name, false);
    if (!folder.exists(Str::resource()))
        folder.mkdir(Str::resource());

    const QString path = QDir::toNativeSeparators(folder.filePath(structureFile));
    if (const int error = ProjectAccess::check(path, ProjectAccess::Need::ReadFile)) {
        if (failure)
            *failure =
                ProjectAccess::loadFailure(name, ProjectAccess::Part::Structure, path, error);
        return false;
    }
    // Whatever of the contents is wrong, the message is the same: the file is not a structure
    // this manager reads.
    if (failure)
        *failure = ProjectAccess::unreadableContents(
            name, ProjectAccess::Part::Structure, path,
            Translator::tr(
                QStringLiteral("it is damaged, or not a structure of version 6.0 with objects")));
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
    if (objects.isEmpty())
        return false;
    if (failure)
        failure->clear();
    return true;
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

bool DBManager::setUsersOid(int oid)
{
    loginFieldId = -1;
    passwordFieldId = -1;
    usersOid = oid;
    userFieldNames.clear();
    userFieldPaths.clear();

    if (oid == -1)
        return true;
    // An object the structure lacks keeps its id with no login field: every login is refused.
    // Object 0 is never the users object (the properties never offer it), and it is the id a
    // settings value that is no number reads as: refused like a missing one, even where the
    // structure holds an object 0.
    const omObject *users = oid == 0 ? nullptr : objectById(oid);
    if (!users)
        return false;
    if (users->fields.isEmpty())
        return true;
    const omStringField *first = asStringField(users->fields.first());
    if (!first || first->sub != 1)
        return true;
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
    return true;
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

bool DBManager::lockDatabase(QString *failure, QString *info)
{
    if (db.isOpen())
        return true;
    const QString file = db.databaseName();
    const QString path = QDir::toNativeSeparators(file);
    if (info)
        *info = Translator::tr(QStringLiteral("Load project failed"));
    const auto locked = [this, failure, info, &path](const QString &cause) {
        if (info)
            *info = Translator::tr(QStringLiteral("Project is locked"));
        if (failure)
            *failure = Translator::tr(
                           QStringLiteral("Project %1 cannot be loaded: its database %2 is used by "
                                          "another program, which holds its lock (%3). Close that "
                                          "program, then Launch the project."))
                           .arg(name, path, cause);
        return false;
    };
    // The served mark (servedprojectlock.h) first, on the file as it is now: refused while a
    // tool replaces the project's files (it holds the mark exclusive), which SQLite's error
    // would not name.
    switch (servedLock.take(file, false)) {
    case ServedProjectLock::Result::Held:
        break;
    case ServedProjectLock::Result::Busy:
        servedLock.release();
        return locked(Translator::tr(QStringLiteral(
            "a tool replaces its files (zido-archive restore or make_demo_project)")));
    case ServedProjectLock::Result::Failed: {
        const int error = errno;
        servedLock.release();
        if (failure)
            *failure =
                error == ENOENT
                    ? missingFailure(name, ProjectAccess::Part::Database,
                                     QFileInfo(file).absolutePath(), path)
                    : ProjectAccess::loadFailure(name, ProjectAccess::Part::Database, path, error);
        return false;
    }
    }
    if (!db.open()) {
        const QSqlError error = db.lastError();
        servedLock.release();
        if (failure)
            *failure = QFileInfo::exists(file)
                           ? ProjectAccess::unreadableContents(name, ProjectAccess::Part::Database,
                                                               path, error.text())
                           : missingFailure(name, ProjectAccess::Part::Database,
                                            QFileInfo(file).absolutePath(), path);
        return false;
    }
    QSqlQuery q(db);
    q.exec(QStringLiteral("PRAGMA locking_mode = EXCLUSIVE"));
    // The exclusive locking mode keeps the lock taken here until the connection closes, so no
    // other program can read or write the database while the server runs.
    const bool ok = q.exec(QStringLiteral("BEGIN EXCLUSIVE")) && q.exec(QStringLiteral("COMMIT"));
    // Read before the query is cleared, which clears its error too.
    const QSqlError error = q.lastError();
    // The connection must hold the very file marked: one renamed into the path between the
    // mark and the open is not the project this server marked as served.
    const bool same = ok && servedLock.isFileAt(file) &&
                      servedLock.sqliteHolder() == ServedProjectLock::SqliteHolder::Here;
    if (same) {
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
    if (!ok)
        return locked(error.databaseText().isEmpty() ? error.text() : error.databaseText());
    if (info)
        *info = Translator::tr(QStringLiteral("Project is locked"));
    if (failure)
        *failure = Translator::tr(
                       QStringLiteral("Project %1 cannot be loaded: its database %2 was replaced "
                                      "by another file while it was opened. Launch the project "
                                      "again once the program that replaces it is done."))
                       .arg(name, path);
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
