/*
 * Reads a project's dbOwn from its properties file and converts its password to and from the
 * stored form. read sets some defaults first and then takes the keys of the group one by one. The
 * password passes through storedPassword on its way to the file and through readPassword on its
 * way back, which also accepts a compressed older form. writePassword hands SettingsEdit the
 * single key to change.
 */
#include "core/projectsettings.h"

#include "core/boundedzip.h"
#include "core/constants.h"
#include "core/settingsedit.h"
#include "platform/dataprotection.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace {
// Limit of 65536 passed to qUncompressBounded for a stored password that is not in the protected
// form.
constexpr qint64 maxPasswordSize = 64 * 1024;
} // namespace

int ProjectSettings::intSetting(const QSettings &settings, const QString &key, int absent)
{
    if (!settings.contains(key))
        return absent;
    // QVariant's own conversion of a text to int truncates a 64-bit number into range.
    bool number = false;
    // Goes through the text because toInt then reports failure instead of cutting the number down:
    // " 12 " gives 12, while "12x" and 4294967297 give 0.
    const int value = settings.value(key).toString().trimmed().toInt(&number);
    return number ? value : 0;
}

QString ProjectSettings::fileName(const QString &projectDir)
{
    return QDir(projectDir).filePath(Const::iniFileName());
}

QByteArray ProjectSettings::storedPassword(const QString &password)
{
    if (password.isEmpty())
        return QByteArray();
    return DataProtection::protect(password).toLatin1();
}

QString ProjectSettings::readPassword(const QByteArray &stored)
{
    if (stored.isEmpty())
        return QString();
    const QString text = QString::fromLatin1(stored);
    // Asked first, since a value without the protected form is handed to decompression as it is.
    if (DataProtection::isProtected(text))
        return DataProtection::unprotect(text);
    return QString::fromUtf8(qUncompressBounded(stored, maxPasswordSize));
}

void ProjectSettings::writePassword(const QString &projectDir, const QString &password)
{
    QString why;
    // The caller gets no result, so a failed write shows only as this warning. The text goes
    // through "%s" so that a percent sign in it is not read as a format.
    if (!SettingsEdit::write(fileName(projectDir),
                             {{QStringLiteral("Properties/Dw"), storedPassword(password)}}, &why))
        qWarning("%s", qPrintable(why));
}

dbOwn ProjectSettings::read(const QString &projectDir)
{
    dbOwn p;
    p.chat = true;
    // Stands when the file has no "Inactivity" key.
    p.inactivity = 60;
    p.usersObjId = -1;
    p.pageSize = 500;
    // cleanPath drops a trailing slash, which would leave fileName empty: "Project/Demo/" gives
    // "Demo".
    p.name = QFileInfo(QDir::cleanPath(projectDir)).fileName();

    QSettings s(fileName(projectDir), QSettings::IniFormat);
    s.beginGroup(QStringLiteral("Properties"));
    p.type = intSetting(s, QStringLiteral("Type"), 0);
    p.pageSize = intSetting(s, QStringLiteral("PageSize"), 500);
    p.chat = s.value(QStringLiteral("Chat"), false).toBool();
    if (s.contains(QStringLiteral("Inactivity"))) {
        p.inactivity =
            quint16(s.value(QStringLiteral("Inactivity")).toString().trimmed().toLongLong());
        // Keeps the value between 1 and 720: text that is no number converts to 0 and becomes 1,
        // and 1000 becomes 720.
        if (p.inactivity == 0)
            p.inactivity = 1;
        else if (p.inactivity > 720)
            p.inactivity = 720;
    }
    p.usersObjId = intSetting(s, QStringLiteral("UsersObj"), -1);
    p.usersObjName = s.value(QStringLiteral("UsersObjName")).toString();
    p.login = s.value(QStringLiteral("Login")).toString();
    p.password = readPassword(s.value(QStringLiteral("Dw")).toByteArray());
    // This key and "PortM" are taken only when present; otherwise the field keeps what dbOwn
    // starts with.
    if (s.contains(QStringLiteral("SN")))
        p.storageName = s.value(QStringLiteral("SN")).toString();
    if (s.contains(QStringLiteral("PortM")))
        p.port = s.value(QStringLiteral("PortM")).toInt();
    p.lastRelayIndex = intSetting(s, QStringLiteral("LMI"), 0);
    s.endGroup();
    return p;
}
