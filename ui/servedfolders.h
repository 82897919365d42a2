#pragma once

// The folders of the projects the window serves, and what became of each on disk.
//
// Each served project's folder is held open from its server's start to its stop
// (platform/folderhandle.h), so that the folder the server works on is known whatever happens to
// its name. At every scan of the projects folder (check) each project gets its mark:
//   none      its path names the folder held and the scan lists it, or it is not held;
//   gone      the scan does not list its name: the folder was removed or renamed, or no longer
//             holds a project; the window keeps its row, so that it can still be stopped;
//   replaced  the scan lists its name, but the path names another folder than the one held (a
//             folder made anew in its place, a restore into a removed project's place): its
//             server still serves the former files.
// A project goes: not held -> held (hold, at its server's start) -> marked at each check ->
// not held (release, at its stop; its mark stays until the next check, which drops it, so that
// a stopped project whose folder is gone leaves the table at the next scan).

#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>

class FolderHandle;

class ServedFolders
{
public:
    enum class Mark { None, Gone, Replaced };

    ServedFolders();
    ~ServedFolders();
    ServedFolders(const ServedFolders &) = delete;
    ServedFolders &operator=(const ServedFolders &) = delete;

    // Holds the folder of the project's server (a folder that cannot be opened is held by no
    // handle: it gets no mark, as nothing can be told of it).
    void hold(const QString &name, const QString &folder);
    void release(const QString &name);
    bool holds(const QString &name) const { return handles.contains(name); }

    // The marks of every held project, from the names the scan of root lists; the marks of
    // projects no longer held are dropped.
    void check(const QString &root, const QStringList &listed);
    Mark mark(const QString &name) const { return marks.value(name, Mark::None); }
    void clearMark(const QString &name) { marks.remove(name); }
    void setMark(const QString &name, Mark m);

    // Whether the path names now another folder than the one held for the project (false when
    // not held or when it cannot be told).
    bool replaced(const QString &name, const QString &path) const;
    // The held project, other than `name`, whose folder the path names (a served folder
    // renamed); empty when there is none.
    QString holderOf(const QString &path, const QString &name) const;

private:
    QMap<QString, std::shared_ptr<FolderHandle>> handles;
    QMap<QString, Mark> marks;
};
