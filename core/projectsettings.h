#pragma once

#include "core/types.h"

#include <QByteArray>
#include <QString>

class QSettings;

// A project's properties file: "Zodi6_0.ini" in the project folder, group "Properties".
class ProjectSettings
{
public:
    // The properties file of a project folder.
    static QString fileName(const QString &projectDir);

    // Builds a project's dbOwn from its folder: the name is the folder's name, the rest comes
    // from the properties file (defaults for a missing file).
    static dbOwn read(const QString &projectDir);

    // A whole-number key of the settings' current group as its text says: absent when the key
    // is missing, 0 when its text is no number in int's range. Never a value wrapped into
    // range: "UsersObj=4294967295" is no -1 (no users object, every login accepted), nor
    // 4294967297 the object 1.
    static int intSetting(const QSettings &settings, const QString &key, int absent);

    // The stored form of the "Dw" password: the protected text as a byte array (empty for an
    // empty password).
    static QByteArray storedPassword(const QString &password);
    // The password of a stored "Dw" value: the protected form is unprotected; any other
    // non-empty value is the compressed UTF-8 form of earlier versions; empty gives empty.
    static QString readPassword(const QByteArray &stored);
    // Writes "Dw" in the protected form.
    static void writePassword(const QString &projectDir, const QString &password);
};
