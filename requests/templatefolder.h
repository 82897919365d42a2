#pragma once

// The office templates of a form or an object: the folder named by the owner's full name inside
// the project folder, with its templates and those of its sub-folders (one level deep). A
// template is a file whose name matches one of Util::officeTemplateMasks.
//
// Names: the owner's name comes from the structure file and the sub-folder and file names from
// the client; each must be one plain path component (TemplateFolder::isPlainName), so nothing
// outside the project's template folders is ever listed or opened.
//
// State: none but the pause of the listing (5 ms by default, the thread sleeps), which tests
// replace to observe it instead of waiting.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>

class RequestHost;

class TemplateFolder
{
public:
    // The owner of an id: the form with that id, else the object, else none (empty name).
    TemplateFolder(const RequestHost *host, int ownerId);

    QString ownerName() const { return owner; }
    // The folder exists and its name is a plain name inside an existing project folder.
    bool exists() const;
    QString path() const { return folder; }

    // "name:time" for a template of the folder itself, "name:time:sub" for one of a sub-folder;
    // the sub-folders' templates first, every listing by name without regard to case.
    QStringList entries() const;

    // One path component: not empty, not "." or "..", no separator, ":" or control character.
    static bool isPlainName(const QString &name);
    // A file's modification time in local time as "yyyyMMddHHmmss".
    static QString timeText(const QDateTime &modified);

    // The pause of the listing request; pause() runs it.
    static void setPause(std::function<void(int)> function);
    static void pause(int ms);

private:
    QString owner;
    QString folder;
};
