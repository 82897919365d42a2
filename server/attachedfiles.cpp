/*
 * Answers requests about files kept on disk below a folder, one level for objId and one for rid. A
 * request's text passes through parseRequest into a Request, answer picks the operation by its
 * code, and toJson turns the resulting map back into text. The folder from filesDir is handed in
 * by the caller; an empty one is dealt with inside each operation, so the request still gets a
 * well-formed answer. Nothing is remembered in memory between calls: later calls find what store,
 * get and remove left on disk, thumbnails included.
 */
#include "server/attachedfiles.h"

#include "core/paths.h"
#include "core/safefile.h"
#include "core/usefulfunctions.h"
#include "services/lockkeepingfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace {

const QString kCode = QStringLiteral("code");
const QString kDb = QStringLiteral("db");
const QString kObjId = QStringLiteral("objId");
const QString kRid = QStringLiteral("rid");
const QString kFn = QStringLiteral("fn");
const QString kTh = QStringLiteral("th");
const QString kCont64 = QStringLiteral("cont64");
const QString kExist = QStringLiteral("exist");
const QString kError = QStringLiteral("error");
const QString kResult = QStringLiteral("result");

const QString errMissing = QStringLiteral("-1");
const QString errThumbnail = QStringLiteral("-2");
const QString errWrite = QStringLiteral("-3");

// Text that is no number, or one too large for an int, gives 0. For a request's code that means
// refusal, while an objId or rid simply becomes folder 0.
int decimal(const QString &text)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok ? value : 0;
}

// The ids are printed from the parsed numbers, not copied from the request: "007" comes back as
// "7".
QVariantMap head(const QString &code, int objId, int rid)
{
    QVariantMap answer;
    answer.insert(kCode, code);
    answer.insert(kObjId, QString::number(objId));
    answer.insert(kRid, QString::number(rid));
    return answer;
}

// Both ids are ints, so they cannot bring a separator or ".." into the path: 12 and 5 give
// filesDir/12/5. With an empty filesDir the result would start at the root, so callers test
// filesDir before they touch the path.
QString recordPath(const QString &filesDir, int objId, int rid)
{
    return filesDir + QLatin1Char('/') + QString::number(objId) + QLatin1Char('/') +
           QString::number(rid);
}

// Falls back on the formats Qt can write when there is no usefulFunctions instance. Those are
// lower-cased to compare equal with what suffixFormat returns.
QStringList imageFormats()
{
    if (usefulFunctions *uf = usefulFunctions::instance())
        return uf->imageFormats();
    QStringList names;
    const QList<QByteArray> formats = QImageWriter::supportedImageFormats();
    for (const QByteArray &format : formats)
        names << QString::fromLatin1(format).toLower();
    return names;
}

// Only the text after the last dot counts: "a.b.PNG" gives "png", a name without a dot gives an
// empty format.
QByteArray suffixFormat(const QString &fn)
{
    return QFileInfo(fn).suffix().toLower().toLatin1();
}

// The whole content of a regular file no larger than the content limit; empty otherwise (a file
// that large could not travel inside one answer).
// Read through LockKeepingFile: a file here may be a link to a database this process serves.
QByteArray readWhole(const QString &path)
{
    QByteArray content;
    QString why;
    if (!QFileInfo(path).isFile() ||
        !LockKeepingFile::readAll(path, AttachedFiles::maxContentSize, &content, &why))
        return {};
    return content;
}

// Lets the owner remove a read-only file: adds write permission, keeps the others. A link is
// left alone, so the permissions of whatever it points to never change.
void makeWritable(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists() || info.isSymLink())
        return;
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::WriteOwner |
                                    QFileDevice::WriteUser);
}

} // namespace

bool AttachedFiles::parseRequest(const QByteArray &json, Request *request)
{
    // Text that does not parse yields an empty object, which the key check below refuses, so no
    // separate parse error is needed.
    const QJsonObject object = QJsonDocument::fromJson(json).object();
    for (const QString &key : {kCode, kDb, kObjId, kRid, kFn}) {
        if (!object.contains(key))
            return false;
    }
    // Filled apart and copied out only at the end, so a refused request leaves the caller's
    // *request as it was.
    Request r;
    r.code = decimal(object.value(kCode).toString());
    r.db = object.value(kDb).toString();
    r.objId = decimal(object.value(kObjId).toString());
    r.rid = decimal(object.value(kRid).toString());
    r.fn = object.value(kFn).toString();
    r.cont64 = object.value(kCont64).toString();
    if (r.code < 1 || r.code > 4)
        return false;
    if (r.code == 1) {
        if (!object.contains(kTh))
            return false;
        r.thumbnail = decimal(object.value(kTh).toString()) != 0;
    }
    *request = r;
    return true;
}

bool AttachedFiles::isRelativeName(const QString &name)
{
    if (name.isEmpty() || name.contains(QChar(0)) || name.startsWith(QLatin1Char('/')) ||
        name.startsWith(QLatin1Char('\\')))
        return false;
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    if (drive.match(name).hasMatch())
        return false;
    // Both kinds of slash separate on every platform, so a ".." behind a backslash is found too.
    // Whole parts are compared: "a/../b" is refused, "a..b/c" passes.
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    const QStringList parts = name.split(separators);
    return !parts.contains(QStringLiteral(".."));
}

QString AttachedFiles::filesDir(const QString &projectsRoot, const QString &db)
{
    if (projectsRoot.isEmpty() || !Paths::isPlainName(db))
        return {};
    const QString project = projectsRoot + QLatin1Char('/') + db;
    if (!QFileInfo(project).isDir())
        return {};
    // Made by the first store only: reads and look-ups create nothing.
    return project + QStringLiteral("/_files");
}

bool AttachedFiles::decodeContent(const QString &cont64, QByteArray *content, qint64 maxSize)
{
    content->clear();
    // The limit rounds up to whole groups of four characters: a maxSize of 10 allows (10 + 2) / 3
    // * 4 = 16. Sixteen characters without padding decode to 12 bytes, which is why the decoded
    // size is tested again below.
    if (cont64.size() > maxBase64Size(maxSize))
        return false;
    *content = QByteArray::fromBase64(cont64.toLatin1());
    return qint64(content->size()) <= maxSize;
}

QVariantMap AttachedFiles::get(const QString &filesDir, int objId, int rid, const QString &fn,
                               bool thumbnail)
{
    QVariantMap answer = head(QStringLiteral("1"), objId, rid);
    answer.insert(kFn, thumbnail ? thumbnailName(fn) : fn);
    const QString dir = recordPath(filesDir, objId, rid);
    // The name is checked before it is joined to a path, and the folder is looked up only when
    // filesDir is not empty.
    if (filesDir.isEmpty() || !Paths::isPlainName(fn) || !QFileInfo(dir).isDir()) {
        answer.insert(kError, errMissing);
        return answer;
    }
    const QString path = dir + QLatin1Char('/') + fn;
    if (!thumbnail) {
        if (!QFileInfo::exists(path)) {
            answer.insert(kError, errMissing);
            return answer;
        }
        answer.insert(kCont64, QString::fromLatin1(readWhole(path).toBase64()));
        return answer;
    }
    const QString thumb = dir + QLatin1Char('/') + thumbnailName(fn);
    // A thumbnail already on disk is served without a look at the original; this relies on store
    // removing it when the content changes. A missing one is made now and stays beside the file
    // for later requests, so a get can write to the record's folder.
    if (!QFileInfo::exists(thumb)) {
        if (!QFileInfo::exists(path)) {
            answer.insert(kError, errMissing);
            return answer;
        }
        if (!usefulFunctions::saveScaledImage(path, thumb, thumbnailSide, suffixFormat(fn))) {
            answer.insert(kError, errThumbnail);
            return answer;
        }
    }
    answer.insert(kCont64, QString::fromLatin1(readWhole(thumb).toBase64()));
    return answer;
}

// The names are paths below filesDir, not below the record's folder, such as "12/5/a.png"; objId
// and rid are only echoed. Names that are refused are left out just like missing ones, and a
// folder counts as existing.
QVariantMap AttachedFiles::exist(const QString &filesDir, int objId, int rid,
                                 const QStringList &names)
{
    QVariantMap answer = head(QStringLiteral("2"), objId, rid);
    QStringList found;
    if (!filesDir.isEmpty()) {
        for (const QString &name : names) {
            if (isRelativeName(name) && QFileInfo::exists(filesDir + QLatin1Char('/') + name))
                found << name;
        }
    }
    answer.insert(kExist, found.join(QLatin1Char(':')));
    return answer;
}

QVariantMap AttachedFiles::store(const QString &filesDir, int objId, int rid, const QString &fn,
                                 const QByteArray &content, bool contentAccepted, Flavour flavour)
{
    QVariantMap answer = head(
        flavour == Flavour::FileServer ? QStringLiteral("1") : QStringLiteral("3"), objId, rid);
    answer.insert(kFn, fn);
    const QString dir = recordPath(filesDir, objId, rid);
    // mkpath comes last on purpose: a refused project, name or content stops the test earlier and
    // leaves no empty folders behind.
    if (filesDir.isEmpty() || !Paths::isPlainName(fn) || !contentAccepted || !QDir().mkpath(dir)) {
        answer.insert(kError, errWrite);
        return answer;
    }
    const QString path = dir + QLatin1Char('/') + fn;
    // Written beside the old file and renamed over it, so a failed write leaves the old content.
    if (!SafeFile::write(path, content)) {
        answer.insert(kError, errWrite);
        return answer;
    }
    // A thumbnail of the earlier content would otherwise be served for the new one.
    const QString thumb = dir + QLatin1Char('/') + thumbnailName(fn);
    if (QFileInfo(thumb).isFile())
        QFile::remove(thumb);
    const QByteArray format = suffixFormat(fn);
    // The file is already in place here, so "-2" reports only the missing thumbnail and does not
    // undo the store. A suffix that is not an image format is passed over without an error. A gif
    // gets no thumbnail here; get tries to make one when it is first asked for.
    if (!format.isEmpty() && format != "gif" &&
        imageFormats().contains(QString::fromLatin1(format)) &&
        !usefulFunctions::saveScaledImage(path, thumb, thumbnailSide, format))
        answer.insert(kError, errThumbnail);
    return answer;
}

QVariantMap AttachedFiles::remove(const QString &filesDir, int objId, int rid, const QString &fn,
                                  Flavour flavour)
{
    QVariantMap answer = head(QStringLiteral("4"), objId, rid);
    answer.insert(kFn, fn);
    const QString objDir = filesDir + QLatin1Char('/') + QString::number(objId);
    const QString dir = recordPath(filesDir, objId, rid);
    if (filesDir.isEmpty() || !Paths::isPlainName(fn) || !QFileInfo(objDir).isDir() ||
        !QFileInfo(dir).isDir()) {
        answer.insert(kError, errMissing);
        return answer;
    }
    const QString path = dir + QLatin1Char('/') + fn;
    // Only the project server's flavour stops here. The file server goes on, so a thumbnail whose
    // file is gone can still be removed.
    if (flavour == Flavour::ProjectServer && !QFileInfo::exists(path)) {
        answer.insert(kError, errMissing);
        return answer;
    }
    QStringList errors;
    bool removed = false;
    // The second removal is tried even if the first fails. "OK" needs one success and "error" one
    // failure, so an answer can carry both: deleting "a.txt" that has no thumbnail gives "OK" and
    // the error text for "a.txt~~".
    for (const QString &target : {path, dir + QLatin1Char('/') + thumbnailName(fn)}) {
        // Windows refuses to delete a read-only file, so write permission is added first.
        makeWritable(target);
        QFile file(target);
        if (file.remove())
            removed = true;
        else
            errors << file.errorString();
    }
    if (!errors.isEmpty())
        answer.insert(kError, errors.join(QStringLiteral(", ")));
    if (removed)
        answer.insert(kResult, QStringLiteral("OK"));
    return answer;
}

QVariantMap AttachedFiles::answer(const QString &filesDir, const Request &request, Flavour flavour)
{
    switch (request.code) {
    case 1:
        return get(filesDir, request.objId, request.rid, request.fn, request.thumbnail);
    case 2:
        return exist(filesDir, request.objId, request.rid, splitNames(request.fn));
    case 3: {
        QByteArray content;
        // A refusal is passed on to store instead of ending here, so that the answer still carries
        // the code, ids and name next to "-3".
        const bool accepted = decodeContent(request.cont64, &content);
        return store(filesDir, request.objId, request.rid, request.fn, content, accepted, flavour);
    }
    case 4:
        return remove(filesDir, request.objId, request.rid, request.fn, flavour);
    // parseRequest lets no other code through; a Request filled in by hand with one gets an empty
    // map.
    default:
        return {};
    }
}

// exist joins its answer with the same ":", so a name that itself contains one would be cut in
// two.
QStringList AttachedFiles::splitNames(const QString &fn)
{
    return fn.split(QLatin1Char(':'), Qt::SkipEmptyParts);
}

QByteArray AttachedFiles::toJson(const QVariantMap &answer)
{
    if (usefulFunctions *uf = usefulFunctions::instance())
        return uf->mapToJson(answer).toUtf8();
    return QJsonDocument(QJsonObject::fromVariantMap(answer)).toJson(QJsonDocument::Compact);
}
