#pragma once

// Whether the manager can use a project folder and its files, asked of the system itself, and
// the message that tells a user why a project cannot be loaded and what to do about it.
//
// A check opens the folder or file as the server uses it and gives the system's error number
// (0: usable):
//   Folder     listed (opendir), then entered and written (access R_OK | W_OK | X_OK): the
//              server lists it, makes its resource folder and the database's journal in it.
//   ReadFolder listed and entered only (the scan of the projects folder reads it).
//   ReadFile   opened for reading; a folder in the file's place is EISDIR (the settings file).
//   WriteFile  opened for reading and writing; a folder in its place is EISDIR (the database).
// The check says nothing of a file's contents.
//
// The message (loadFailure) is put together in one step from the project's name, what cannot
// be used (its folder, settings file, database or structure file), the path, the system's cause
// (strerror, translated where the language table knows it) and the advice for that cause,
// so that no name or path it carries is read as a place-holder.
//
// Tests replace the system's answer (setCheck) to give errors a privileged user never meets;
// the replacement holds for the whole process until it is reset with an empty function. Any
// thread may check; the replacement is set while no check runs.

#include <QString>

#include <functional>

class ProjectAccess
{
public:
    enum class Need { Folder, ReadFolder, ReadFile, WriteFile };
    // What the message names.
    enum class Part { Folder, Settings, Database, Structure };

    // The system's error number for the path as `need` uses it; 0 when it can be used.
    static int check(const QString &path, Need need);
    // The same, asked of the system whatever setCheck installed. Calls nothing but the C
    // library, so that a forked child may use it.
    static int systemCheck(const char *path, Need need);

    using Check = std::function<int(const QString &path, Need need)>;
    static void setCheck(Check replacement);

    // The system's text for an error number, translated where the language table has it.
    static QString cause(int error);
    // What a user can do about the error on the part.
    static QString advice(int error, Part part);
    // "Project NAME cannot be loaded: its PART PATH cannot be ...: CAUSE. ADVICE"
    static QString loadFailure(const QString &project, Part part, const QString &path, int error);
    // The same for a file that opens but is not what the manager reads (a damaged structure).
    static QString unreadableContents(const QString &project, Part part, const QString &path,
                                      const QString &why);
    // The login of the user the manager runs as.
    static QString userName();
};
