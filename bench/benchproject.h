#pragma once

// A project server in a benchmark's own process: the record-writes fixture's structure and a
// database of the given statements, written into a temporary program folder, loaded and working,
// its datagrams paced as the protocol has it. The server lives as long as the object.

#include "core/paths.h"
#include "core/settings.h"
#include "model/omobject.h"
#include "server/dbmanager.h"
#include "sqlitecipher/sqlitecipherdriver.h"
#include "tests/requests/recordwritesfixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class BenchProject
{
public:
    // False when the project's files could not be written (nothing is served then).
    bool open(const QStringList &statements)
    {
        Paths::setProgramDir(dir.path());
        QDir(dir.path()).mkdir(QStringLiteral("Project"));
        SQLiteCipherDriver::registerDriver();
        registerSharedMetaTypes();
        folder =
            ProjectFixture::write(dir.filePath(QStringLiteral("Project")), QStringLiteral("Bench"),
                                  RecordWritesFixture::structureJson(), false);
        if (!ProjectFixture::writeDatabase(QDir(folder).filePath(QStringLiteral("Zodi6_0.kdb")),
                                           statements))
            return false;
        dbOwn project;
        project.name = QStringLiteral("Bench");
        project.usersObjId = 1;
        server = std::make_unique<DBManager>(project, fileStorage(), 0, settings);
        server->Load();
        server->setUsersOid(-1);
        server->work();
        server->datagramQueue()->paced = true;
        return true;
    }

    // The template folder of the object, made when missing; empty for an unknown object.
    QString templateFolder(int objectId) const
    {
        const omObject *object = server ? server->objectById(objectId) : nullptr;
        if (!object)
            return QString();
        const QString path = QDir(folder).filePath(object->fullName());
        QDir().mkpath(path);
        return path;
    }

    // Writes `bytes` as the template `name` of the object and gives back the SHA-256 of them in
    // hex, or nothing when the file could not be written. The caller's copy is let go of, so
    // that the process holds only what the server reads.
    QByteArray writeTemplate(int objectId, const QString &name, QByteArray &bytes) const
    {
        const QString templates = templateFolder(objectId);
        QFile file(templates + QLatin1Char('/') + name);
        if (templates.isEmpty() || !file.open(QIODevice::WriteOnly) ||
            file.write(bytes) != bytes.size())
            return QByteArray();
        file.close();
        const QByteArray digest =
            QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
        bytes.clear();
        bytes.squeeze();
        return digest;
    }

    ~BenchProject()
    {
        if (server)
            server->preparingToDie();
    }

    QTemporaryDir dir;
    QString folder;
    Settings settings;
    std::unique_ptr<DBManager> server;
};
