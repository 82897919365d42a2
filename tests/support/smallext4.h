#pragma once

#include <QString>

// A small ext4 file system in an image file, loop-mounted on a folder for the life of the object,
// for tests of full disks and of a file system that turns read-only under a running program.
// ext4 with errors=remount-ro is what a disk does after an I/O error: turnReadOnly() raises
// such an error (the kernel's trigger_fs_error), and from then on every write fails with EROFS
// while files stay open and readable. Only root can mount; where that or the loop device is not
// to be had, mounted() is false and error() says why, so that the test can skip with that
// message.
//
// States: unmounted (error() says why) -> mounted (read-write) -> read-only (turnReadOnly) ->
// mounted again (remount(): only once no file on it is open; the image is checked and repaired
// first, as after a real error) -> unmounted (the destructor; lazily, should files still be open).
class SmallExt4
{
public:
    // The image lies in imageFolder (never on the mount itself), the mount on folder.
    SmallExt4(const QString &imageFolder, const QString &folder, int kilobytes);
    ~SmallExt4();
    SmallExt4(const SmallExt4 &) = delete;
    SmallExt4 &operator=(const SmallExt4 &) = delete;

    bool mounted() const { return isMounted; }
    QString error() const { return why; }
    QString folder() const { return path; }

    // Writes the file name in the folder until the file system has no byte left; false when the
    // file could not be made.
    bool fill(const QString &name = QStringLiteral("filler"));
    // An error of the file system: it turns read-only at once. False when that fails.
    bool turnReadOnly();
    // Unmounts, repairs and mounts the image read-write again; false when a step fails (a file
    // on it still open, say).
    bool remount();

private:
    bool mountImage();

    QString image;
    QString path;
    QString device; // the loop device's name ("loop3"), for the kernel's ext4 folder
    bool isMounted = false;
    QString why;
};
