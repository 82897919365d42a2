/*
 * Walks a folder tree depth-first and builds a list of what an archive can pack, with a reason for
 * what is left out. walk() keeps a stack of frames, one per folder from the walked one down to the
 * one being read. readFolder() lists the top frame's folder, putting files and odd entries
 * straight into the list and subfolders into the frame, so a folder's files come before the
 * contents of its subfolders. walk() then takes those subfolders one at a time, using reach() to
 * get a descriptor of the parent. Folders below the root are opened by name relative to a
 * descriptor and compared by device and inode with what was recorded, so a rename or swap during
 * the walk is noticed.
 */
#include "services/folderwalk.h"

#include "core/systemerror.h"
#include "core/translator.h"
#include "services/neverpacked.h"
#include "services/zidozip.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The English text is the translation key, so callers fill %1 and %2 after this returns, not
// before.
QString text(const char *source)
{
    return Translator::tr(QString::fromUtf8(source));
}

QString systemError(int code)
{
    return SystemError::text(code);
}

// Holds the hook in a function-local static, built on first use; the reference returned lets the
// setter replace it. Walks read it without a lock, so set it while none is running.
std::function<int(const QString &)> &folderOpenHook()
{
    static std::function<int(const QString &)> hook;
    return hook;
}

// The length of the valid UTF-8 sequence at data[at], or 0 when the byte there starts none
// (overlong forms, surrogates and code points beyond U+10FFFF are no UTF-8).
int utf8Sequence(const QByteArray &data, int at)
{
    const auto byte = [&](int i) { return uchar(data.at(i)); };
    const uchar first = byte(at);
    if (first < 0x80)
        return 1;
    // Example: C3 A9 matches the two-byte pattern, leaving code 0x03; the second byte gives (0x03
    // << 6) | 0x29 = 0xE9, which is above the two-byte minimum of 0x80, so the result is 2.
    int length = 0;
    uint code = 0;
    if ((first & 0xe0) == 0xc0) {
        length = 2;
        code = first & 0x1f;
    } else if ((first & 0xf0) == 0xe0) {
        length = 3;
        code = first & 0x0f;
    } else if ((first & 0xf8) == 0xf0) {
        length = 4;
        code = first & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the name is refused here, before the loop below would read
    // past the data.
    if (at + length > data.size())
        return 0;
    for (int i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80)
            return 0;
        code = (code << 6) | (byte(at + i) & 0x3f);
    }
    // Smallest code point that needs each length, indexed by length. C0 AF decodes to 0x2F, below
    // 0x80, so it is an overlong form and refused.
    static const uint least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return length;
}

// One directory entry as readFolder() saw it, kept until the whole listing is read and sorted.
struct Listed
{
    // The raw bytes from the listing; system calls use these, since the decoded form may be
    // escaped and then names no file.
    QByteArray name;
    QString decoded; // the name as UTF-8, or escaped when it is none
    bool utf8 = false;
    // Filled in only when statError is 0.
    struct stat status;
    int statError = 0;
};

} // namespace

// The hook gets the shown path of a subfolder before walk() opens it. It returns 0 to go on, or an
// errno value that is handled as if the open had failed with it. It is not called for the walked
// folder itself.
void FolderWalk::setFolderOpenHook(std::function<int(const QString &)> hook)
{
    folderOpenHook() = std::move(hook);
}

// An empty name counts as valid.
bool FolderWalk::isUtf8(const QByteArray &name)
{
    for (int at = 0; at < name.size();) {
        const int length = utf8Sequence(name, at);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

// Valid sequences are kept and other bytes become \x and two hex digits: the bytes 61 FF 62 give
// a\xFFb. This cannot be reversed, as a name really spelled with those characters looks the same.
QString FolderWalk::escaped(const QByteArray &name)
{
    QString shown;
    for (int at = 0; at < name.size();) {
        const int length = utf8Sequence(name, at);
        if (length == 0) {
            shown += QStringLiteral("\\x") +
                     QString::number(uint(uchar(name.at(at))), 16).toUpper().rightJustified(2, '0');
            ++at;
            continue;
        }
        shown += QString::fromUtf8(name.constData() + at, length);
        at += length;
    }
    return shown;
}

// Type::Link can come out only if the mode was read without following links, as readFolder() does.
FolderWalk::Type FolderWalk::typeOf(mode_t mode)
{
    if (S_ISREG(mode))
        return Type::File;
    if (S_ISDIR(mode))
        return Type::Folder;
    if (S_ISLNK(mode))
        return Type::Link;
    if (S_ISFIFO(mode))
        return Type::Pipe;
    if (S_ISSOCK(mode))
        return Type::Socket;
    if (S_ISCHR(mode))
        return Type::CharacterDevice;
    if (S_ISBLK(mode))
        return Type::BlockDevice;
    return Type::Unknown;
}

// The phrases carry their article because typeWhy() puts them after "it is".
QString FolderWalk::typeName(Type type)
{
    switch (type) {
    case Type::File:
        return text("a regular file");
    case Type::Folder:
        return text("a folder");
    case Type::Link:
        return text("a symbolic link");
    case Type::Pipe:
        return text("a named pipe");
    case Type::Socket:
        return text("a socket");
    case Type::CharacterDevice:
        return text("a character device");
    case Type::BlockDevice:
        return text("a block device");
    default:
        return text("an entry of a type the system does not tell");
    }
}

// linkTarget is used for links alone; other types ignore it.
QString FolderWalk::typeWhy(Type type, const QString &linkTarget)
{
    if (type == Type::Link)
        return text("it is a symbolic link to %1; an archive holds regular files only and "
                    "follows no link")
            .arg(linkTarget);
    return text("it is %1; an archive holds regular files only and opens nothing else")
        .arg(typeName(type));
}

QString FolderWalk::tooLargeWhy(qint64 size, qint64 maxSize)
{
    return text("it is %1 bytes, more than the %2 an archive holds of a file")
        .arg(QString::number(size), QString::number(maxSize));
}

// Without a cancel flag the walk cannot be stopped.
bool FolderWalk::stopped() const
{
    return cancel && cancel->load();
}

// Returns false when the walked folder cannot be opened or the walk was stopped. Trouble further
// down does not fail the walk: it becomes a LeftOut entry and the walk goes on.
bool FolderWalk::walk(const QString &folder)
{
    list.clear();
    error.clear();
    // Byte length of the absolute path on disk, the base for the path length check in
    // readFolder().
    rootBytes = QFile::encodeName(QFileInfo(folder).absoluteFilePath()).size();
    // The walked folder itself as the caller names it (links in its path are the caller's);
    // nothing below it is reached through a link.
    root = ::open(QFile::encodeName(folder).constData(),
                  O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (root < 0) {
        // errno is saved first, since the calls that build the message may change it.
        const int code = errno;
        error = code == ENOENT ? text("Folder %1 does not exist").arg(folder)
                               : text("Cannot read folder %1: %2").arg(folder, systemError(code));
        return false;
    }
    struct stat status;
    if (::fstat(root, &status) != 0) {
        const int code = errno;
        ::close(root);
        root = -1;
        error = text("Cannot read folder %1: %2").arg(folder, systemError(code));
        return false;
    }
    Frame top;
    // The root's identity lets reach() check it when it climbs back up to depth 0.
    top.device = status.st_dev;
    top.inode = status.st_ino;
    frames.clear();
    frames.push_back(top);
    // current is closed and replaced as the walk moves, while root stays open so that reach() can
    // start again from it; hence two descriptors.
    const int first = ::dup(root);
    if (first < 0) {
        const int code = errno;
        ::close(root);
        root = -1;
        error = text("Cannot read folder %1: %2").arg(folder, systemError(code));
        return false;
    }
    current = first;
    currentDepth = 0;
    // readFolder() works on the last frame through current, so both must mean the same folder
    // before it is called.
    readFolder();

    while (!frames.empty() && !stopped()) {
        Frame &frame = frames.back();
        if (frame.next >= frame.folders.size()) {
            // Reported once the frame's subfolders are done, and before the pop, because pathOf()
            // reads the name from the frame. For the walked folder itself the parts are empty and
            // it is shown as ".".
            if (frame.listError != 0) {
                // A listing cut by the system: what was listed stands, the rest is named as
                // unread.
                QList<QByteArray> parts;
                QStringList names;
                pathOf(int(frames.size()) - 1, &parts, &names);
                Entry entry;
                entry.parts = parts;
                entry.path = names.join(QLatin1Char('\\'));
                entry.shown = parts.isEmpty() ? QStringLiteral(".") : names.join(QLatin1Char('/'));
                entry.type = Type::Folder;
                entry.device = frame.device;
                entry.inode = frame.inode;
                entry.verdict = Verdict::LeftOut;
                entry.why = text("it is a folder whose listing failed part-way (%1); what it "
                                 "holds beyond what was listed is not packed")
                                .arg(systemError(frame.listError));
                list << entry;
            }
            frames.pop_back();
            continue;
        }
        Entry entry = frame.folders.at(frame.next).entry;
        const QString decoded = frame.folders.at(frame.next).decoded;
        // Advanced before any of the exits below; otherwise a folder that is skipped would be
        // taken again without end.
        ++frame.next;
        if (entry.verdict == Verdict::LeftOut) {
            list << entry; // a folder whose name or path cannot be stored
            continue;
        }
        int code = 0;
        if (const auto &hook = folderOpenHook())
            code = hook(entry.shown);
        // The subfolder is opened relative to its parent, and current may still be deep inside the
        // previous sibling, so it is brought back first.
        const int parent = code == 0 ? reach(int(frames.size()) - 1) : -1;
        if (code == 0 && parent < 0) {
            entry.verdict = Verdict::LeftOut;
            entry.why = text("its folder was moved or replaced while the backup read it; "
                             "nothing in it is packed");
            list << entry;
            continue;
        }
        int sub = -1;
        if (code == 0) {
            // Never through a link (it may have become one since the look), and never waiting.
            sub = ::openat(parent, entry.parts.constLast().constData(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            if (sub < 0)
                code = errno;
        }
        if (code == 0 && ::fstat(sub, &status) != 0) {
            code = errno;
            ::close(sub);
            sub = -1;
        }
        if (code == ENOENT)
            continue; // gone since the listing
        if (code != 0) {
            entry.verdict = Verdict::LeftOut;
            // With these open flags, a link or a file now under the name gives ELOOP or ENOTDIR,
            // which means the entry changed; other codes mean the folder itself could not be read.
            entry.why = code == ELOOP || code == ENOTDIR
                            ? text("it was a folder when listed and is no longer one; nothing "
                                   "in it is packed")
                            : text("it is a folder that cannot be read (%1); nothing in it is "
                                   "packed")
                                  .arg(systemError(code));
            list << entry;
            continue;
        }
        // status now describes the opened descriptor, not the name, so a later rename cannot alter
        // the result of this comparison.
        if (status.st_dev != entry.device || status.st_ino != entry.inode) {
            // Another folder renamed into its place since the listing looked at it.
            ::close(sub);
            entry.verdict = Verdict::LeftOut;
            entry.why = text("it was replaced by another folder after it was listed; nothing in "
                             "it is packed");
            list << entry;
            continue;
        }
        Frame next;
        next.name = entry.parts.constLast();
        next.decoded = decoded;
        next.device = entry.device;
        next.inode = entry.inode;
        // The frame is pushed first, then current and currentDepth follow it, so readFolder()
        // finds all three in step. The old current is closed only now because sub was opened
        // through it. The frame reference taken at the top of the loop must not be used after the
        // push.
        frames.push_back(next);
        ::close(current);
        current = sub;
        currentDepth = int(frames.size()) - 1;
        readFolder();
    }
    // current is -1 here when the last reach() failed.
    if (current >= 0)
        ::close(current);
    current = -1;
    ::close(root);
    root = -1;
    // Asked once, before the frames are dropped. A stop that arrives after the last folder still
    // discards the list, so a caller does not get a partial one.
    const bool cut = stopped();
    frames.clear();
    if (cut) {
        list.clear();
        error = text("stopped");
        return false;
    }
    return true;
}

// Starts at level 1 because frame 0 is the walked folder, which has no name of its own in the
// paths. Depth 2 gives the names of frames 1 and 2.
void FolderWalk::pathOf(int depth, QList<QByteArray> *parts, QStringList *names) const
{
    parts->clear();
    names->clear();
    for (int level = 1; level <= depth; ++level) {
        *parts << frames.at(std::size_t(level)).name;
        *names << frames.at(std::size_t(level)).decoded;
    }
}

// Makes current the folder of the frame at this depth and returns it, or -1. The descriptor still
// belongs to current, so callers must not close it. After reading a/b/c (depth 3), a next folder
// inside a needs depth 1, so ".." is opened twice.
int FolderWalk::reach(int depth)
{
    // Up through "..": the folder reached is checked to be the one listed (the folders passed
    // on the way are only a way to it). A folder moved meanwhile is reached again from the
    // walked one, by name, each level checked the same way.
    const Frame &target = frames.at(std::size_t(depth));
    struct stat status;
    while (current >= 0 && currentDepth > depth) {
        const int up = ::openat(
            current, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        ::close(current);
        current = up;
        --currentDepth;
    }
    // Checked even when no climb was needed. After a move, ".." leads to the new parent, whose
    // device and inode do not match the frame.
    if (current >= 0 && currentDepth == depth &&
        (::fstat(current, &status) != 0 || status.st_dev != target.device ||
         status.st_ino != target.inode)) {
        ::close(current);
        current = -1;
    }
    if (current >= 0 && currentDepth == depth)
        return current;
    if (current >= 0)
        ::close(current);
    // If this fails, current stays -1 and the next call starts from root again.
    current = ::dup(root);
    currentDepth = 0;
    for (int level = 1; current >= 0 && level <= depth; ++level) {
        const Frame &frame = frames.at(std::size_t(level));
        const int down =
            ::openat(current, frame.name.constData(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        ::close(current);
        current = down;
        currentDepth = level;
        // A mismatch at one level ends the descent, since names below another folder would lead to
        // the wrong place.
        if (current >= 0 && (::fstat(current, &status) != 0 || status.st_dev != frame.device ||
                             status.st_ino != frame.inode)) {
            ::close(current);
            current = -1;
        }
    }
    return current;
}

// Lists the last frame's folder through current. Failures are left in the frame's listError, which
// walk() turns into an entry later.
void FolderWalk::readFolder()
{
    Frame &frame = frames.back();
    const int fd = current;
    // The names from the walked folder down to this one: the archive's parts are the shown ones
    // too ("\\" between them there, "/" when shown), as every folder walked has a storable name.
    QList<QByteArray> parts;
    QStringList names;
    pathOf(int(frames.size()) - 1, &parts, &names);
    const QStringList &shownParts = names;
    // The listing reads through a descriptor of its own, closed with the listing (and its
    // buffer) before any folder below is opened: the walk holds the same few descriptors and
    // buffers whatever the depth.
    const int listing = ::dup(fd);
    DIR *dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (!dir) {
        // The fallback keeps listError from being 0, which would read as a complete listing.
        frame.listError = errno != 0 ? errno : EBADF;
        // A failed fdopendir() does not take over the descriptor, so it is closed here; after a
        // success closedir() closes it.
        if (listing >= 0)
            ::close(listing);
        return;
    }
    std::vector<Listed> listed;
    // readdir() returns null both at the end and on an error, and only errno tells them apart. It
    // is cleared again after each look, as fstatat() may have set it.
    errno = 0;
    int seen = 0;
    while (const dirent *found = ::readdir(dir)) {
        if (std::strcmp(found->d_name, ".") == 0 || std::strcmp(found->d_name, "..") == 0)
            continue;
        // The flag is looked at once per 256 entries, so a huge folder can be stopped midway;
        // walk() then throws the partial list away.
        if (++seen % 256 == 0 && stopped())
            break;
        Listed item;
        item.name = QByteArray(found->d_name);
        item.utf8 = isUtf8(item.name);
        item.decoded = item.utf8 ? QString::fromUtf8(item.name) : escaped(item.name);
        // The entry's own type, never following a link: a look that opens nothing.
        if (::fstatat(fd, found->d_name, &item.status, AT_SYMLINK_NOFOLLOW) != 0)
            item.statError = errno;
        listed.push_back(std::move(item));
        errno = 0;
    }
    // Read before closedir(), which may overwrite errno.
    frame.listError = errno;
    ::closedir(dir);
    // Ignores case, then falls back to the raw bytes, so names differing only in case, such as
    // A.txt and a.txt, keep a fixed order whatever order the system lists them in.
    std::sort(listed.begin(), listed.end(), [](const Listed &a, const Listed &b) {
        const int c = QString::compare(a.decoded, b.decoded, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a.name < b.name;
    });

    // An entry that could not be looked at gets size -1 and type Unknown. The device and inode
    // stored here are what walk() later compares with the folder it opens.
    auto entryOf = [&](const Listed &item) {
        Entry entry;
        entry.parts = parts;
        entry.parts << item.name;
        QStringList archiveParts = names;
        archiveParts << item.decoded;
        entry.path = archiveParts.join(QLatin1Char('\\'));
        QStringList shown = shownParts;
        shown << item.decoded;
        entry.shown = shown.join(QLatin1Char('/'));
        entry.type = item.statError == 0 ? typeOf(item.status.st_mode) : Type::Unknown;
        entry.size = item.statError == 0 ? qint64(item.status.st_size) : -1;
        if (item.statError == 0) {
            entry.device = quint64(item.status.st_dev);
            entry.inode = quint64(item.status.st_ino);
        }
        return entry;
    };
    // Matches a single name at any depth, for files and folders alike. Names that are not UTF-8
    // are not compared, so they get reported instead of silently dropped.
    auto passedOver = [&](const Listed &item) {
        return item.utf8 && (NeverPacked::matches(item.decoded) ||
                             skip.contains(item.decoded, Qt::CaseInsensitive));
    };
    // Why the archive cannot store this name or path, said of a file or of a folder; empty
    // when it can.
    auto unstorable = [&](const Listed &item, bool folder) {
        if (!item.utf8)
            return folder ? text("it is a folder whose name is not UTF-8, which an archive "
                                 "cannot store")
                          : text("its name is not UTF-8, which an archive cannot store");
        QString why;
        if (!zidoZip::storablePath(names + QStringList{item.decoded}, &why, folder))
            return why;
        // One byte per separator plus the name: a root of 10 bytes, a folder "a" and a file
        // "b.txt" give 10 + 2 + 6 = 18. PATH_MAX counts the terminating null, so a path of exactly
        // that many bytes is already too long.
        qint64 bytes = rootBytes;
        for (const QByteArray &part : parts)
            bytes += 1 + part.size();
        bytes += 1 + item.name.size();
        if (bytes >= PATH_MAX)
            return (folder ? text("it is a folder whose path on disk is %1 bytes, longer than "
                                  "the system takes in one call; a restore could not write it")
                           : text("its path on disk is %1 bytes, longer than the system takes "
                                  "in one call; a restore could not write it"))
                .arg(bytes);
        return QString();
    };

    for (const Listed &item : listed) {
        if (item.statError == ENOENT || passedOver(item))
            continue; // gone since the listing, or never packed
        Entry entry = entryOf(item);
        if (item.statError != 0) {
            entry.verdict = Verdict::LeftOut;
            entry.why = text("it cannot be looked at (%1)").arg(systemError(item.statError));
            list << entry;
            continue;
        }
        if (entry.type == Type::Folder) {
            // A folder that cannot be stored still goes into the frame, marked LeftOut; walk()
            // lists it in its sorted turn among its siblings and does not open it.
            const QString why = unstorable(item, true);
            if (!why.isEmpty()) {
                entry.verdict = Verdict::LeftOut;
                entry.why = text("%1; nothing in it is packed").arg(why);
            }
            frame.folders.push_back({entry, item.decoded});
            continue;
        }
        if (entry.type != Type::File) {
            QString target;
            if (entry.type == Type::Link) {
                // readlinkat() adds no terminator and cuts a long target silently, so the returned
                // length decides how much is used. The size is clamped to 1..65536 to bound the
                // allocation. The target serves only the message, hence "?" on failure and
                // escaping for bytes that are not UTF-8.
                QByteArray bytes(int(qBound<qint64>(1, item.status.st_size + 1, 65536)), '\0');
                const ssize_t got =
                    ::readlinkat(fd, item.name.constData(), bytes.data(), size_t(bytes.size()));
                target = got < 0 ? QStringLiteral("?") : escaped(bytes.left(int(got)));
            }
            entry.verdict = Verdict::LeftOut;
            entry.why = typeWhy(entry.type, target);
            list << entry;
            continue;
        }
        // Checked before the size, so an empty file with an unstorable name is still reported,
        // while an empty file with a good name is not added to the list. A file of exactly
        // maxFileSize bytes is packed.
        const QString why = unstorable(item, false);
        if (!why.isEmpty()) {
            entry.verdict = Verdict::LeftOut;
            entry.why = why;
        } else if (entry.size == 0) {
            entry.verdict = Verdict::PassedOver;
            continue;
        } else if (entry.size > maxFileSize) {
            entry.verdict = Verdict::LeftOut;
            entry.why = tooLargeWhy(entry.size, maxFileSize);
        } else {
            entry.verdict = Verdict::Packed;
        }
        list << entry;
    }
}
