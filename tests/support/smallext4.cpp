/*
 * Builds an ext4 image with outside programs (mkfs.ext4, mount, findmnt, e2fsck) and takes it
 * through mounting, filling, failing and repair. The constructor and remount() both end in
 * mountImage(), which also learns the loop device that turnReadOnly() needs. A constructor step
 * that fails before the mount leaves isMounted false and the reason in why; the destructor then
 * has only the image to remove.
 */
#include "tests/support/smallext4.h"

#include "tests/support/smalltmpfs.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#ifdef Q_OS_LINUX
#include <sys/mount.h>
#include <unistd.h>
#endif

namespace {

// Runs the program; its exit status 0, else false with what it said in *why.
bool run(const QString &program, const QStringList &arguments, QString *why,
         QByteArray *output = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        *why = QStringLiteral("%1 %2 failed: %3")
                   .arg(program, arguments.join(QLatin1Char(' ')),
                        QString::fromLocal8Bit(process.readAllStandardError().trimmed()));
        // A program that never started has nothing on standard error, so the message above would
        // end without a reason.
        if (process.error() == QProcess::FailedToStart)
            *why = QStringLiteral("%1 is not installed").arg(program);
        return false;
    }
    if (output)
        *output = process.readAllStandardOutput();
    return true;
}

} // namespace

SmallExt4::SmallExt4(const QString &imageFolder, const QString &folder, int kilobytes)
    : image(QDir(imageFolder).filePath(QStringLiteral("small.ext4")))
    , path(folder)
{
#ifdef Q_OS_LINUX
    if (::geteuid() != 0) {
        why = QStringLiteral("loop-mounting an ext4 image needs root");
        return;
    }
    if (!QDir().mkpath(folder) || !QDir().mkpath(imageFolder)) {
        why = QStringLiteral("cannot make %1").arg(folder);
        return;
    }
    QFile file(image);
    // The size is widened before the multiplication: 4194304 kilobytes are 4294967296 bytes, more
    // than a 32-bit int holds.
    if (!file.open(QIODevice::WriteOnly) || !file.resize(qint64(kilobytes) * 1024)) {
        why = QStringLiteral("cannot make the image %1").arg(image);
        return;
    }
    file.close();
    // No blocks kept for root: the tests run as root and must see the disk full.
    if (!run(QStringLiteral("mkfs.ext4"),
             {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-m"), QStringLiteral("0"),
              image},
             &why))
        return;
    mountImage();
#else
    Q_UNUSED(kilobytes);
    why = QStringLiteral("ext4 images are mounted on Linux only");
#endif
}

SmallExt4::~SmallExt4()
{
#ifdef Q_OS_LINUX
    if (isMounted)
        ::umount2(QFile::encodeName(path).constData(), MNT_DETACH);
#endif
    QFile::remove(image);
}

bool SmallExt4::mountImage()
{
    if (!run(QStringLiteral("mount"),
             {QStringLiteral("-t"), QStringLiteral("ext4"), QStringLiteral("-o"),
              QStringLiteral("loop,errors=remount-ro"), image, path},
             &why))
        return false;
    // Set before the device is looked up: should findmnt fail, the destructor still knows that
    // there is a mount to detach.
    isMounted = true;
    QByteArray source;
    if (!run(QStringLiteral("findmnt"),
             {QStringLiteral("-n"), QStringLiteral("-o"), QStringLiteral("SOURCE"), path}, &why,
             &source))
        return false;
    // From a source such as /dev/loop3 only loop3 is kept, the name of the folder under
    // /sys/fs/ext4.
    device = QFileInfo(QString::fromLocal8Bit(source.trimmed())).fileName();
    return true;
}

bool SmallExt4::fill(const QString &name)
{
    // Blocks that ext4 keeps back for its own use stay free; none is kept for root (mkfs -m 0).
    return SmallTmpfs::fillFolder(path, name);
}

bool SmallExt4::turnReadOnly()
{
    if (!isMounted || device.isEmpty())
        return false;
    // What was written so far reaches the disk first, as it would long before a real error.
    ::sync();
    QFile trigger(QStringLiteral("/sys/fs/ext4/%1/trigger_fs_error").arg(device));
    if (!trigger.open(QIODevice::WriteOnly)) {
        why = QStringLiteral("cannot open %1: %2").arg(trigger.fileName(), trigger.errorString());
        return false;
    }
    return trigger.write("test error") > 0;
}

bool SmallExt4::remount()
{
#ifdef Q_OS_LINUX
    if (isMounted) {
        // Not lazy, unlike the destructor: with files still open this has to fail, or e2fsck would
        // repair an image that is in use.
        if (::umount(QFile::encodeName(path).constData()) != 0) {
            why = QStringLiteral("%1 is still in use").arg(path);
            return false;
        }
        // Until mountImage() succeeds the object counts as unmounted, so after a failed check
        // remount() can be called again and goes straight to the repair.
        isMounted = false;
    }
    // e2fsck exits 1 when it repaired the file system.
    QProcess check;
    // -f checks even a file system that is marked clean; -y answers the repair questions, as
    // nobody is there to do it.
    check.start(QStringLiteral("e2fsck"), {QStringLiteral("-f"), QStringLiteral("-y"), image});
    if (!check.waitForFinished(60000) || check.exitCode() > 1) {
        why = QStringLiteral("e2fsck of %1 failed").arg(image);
        return false;
    }
    return mountImage();
#else
    return false;
#endif
}
