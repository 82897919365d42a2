#pragma once

#include <QString>

// A small tmpfs mounted on a folder for the life of the object, for tests of full disks. Only
// root can mount; on other systems, or when the mount fails, mounted() is false and error() says
// why, so that the test can skip with that message.
class SmallTmpfs
{
public:
    SmallTmpfs(const QString &folder, int kilobytes);
    ~SmallTmpfs();
    SmallTmpfs(const SmallTmpfs &) = delete;
    SmallTmpfs &operator=(const SmallTmpfs &) = delete;

    bool mounted() const { return isMounted; }
    QString error() const { return why; }

    // Writes the file name in the folder until the file system has no byte left; false when the
    // file could not be made.
    bool fill(const QString &name = QStringLiteral("filler"));
    // The same for any folder: writes the file there until its file system has no byte left.
    static bool fillFolder(const QString &folder, const QString &name);
    // Mounts the file system again read-only, or read-write again; false when that fails.
    bool setReadOnly(bool readOnly);

private:
    QString path;
    bool isMounted = false;
    QString why;
};
