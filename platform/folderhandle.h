#pragma once

// An open handle of one folder, held while a project server works on it, that tells what a path
// names now: that same folder, nothing, or another folder. The folder is known by its device and
// inode, read from the open handle; while the handle is open the system keeps that inode for the
// folder even after the folder is removed, so a folder made anew under the same name (a restore
// into a removed project's place) is never taken for the one held.
//
// States: closed (nothing held: where() says Unknown) -> open (open() succeeded) -> closed
// (close(), a failed open(), the destructor). open() on an open handle closes it first.

#include <QString>

class FolderHandle
{
public:
    enum class Where {
        Same,   // the path names the folder held
        Gone,   // nothing is at the path (or a part of it is no folder)
        Other,  // the path names something else than the folder held
        Unknown // closed, or the path cannot be asked about (errno of the failed call)
    };

    FolderHandle() = default;
    ~FolderHandle();
    FolderHandle(const FolderHandle &) = delete;
    FolderHandle &operator=(const FolderHandle &) = delete;

    // Opens the folder (no write, no lock): false, and closed, when it cannot be opened as a
    // folder; errno tells why.
    bool open(const QString &folder);
    void close();
    bool isOpen() const { return fd >= 0; }

    Where where(const QString &path) const;

private:
    int fd = -1;
};
