/*
 * Gathers helpers for the rest of the program: date formats fit for formulas, field names and
 * function calls picked out of templates, image copies and thumbnails, disk and column measures,
 * and thin calls to the trash and the firewall. Template scanning has two stages: the bracketed
 * references are collected first, then each is taken as a plain name or cut up according to the
 * function it calls. Images are encoded in memory, so a target file is written only from finished
 * bytes.
 */
#include "core/usefulfunctions.h"

#include "core/boundedimage.h"
#include "core/fixedkeys.h"
#include "core/safefile.h"
#include "platform/firewall.h"
#include "platform/trash.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QImageWriter>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QStorageInfo>

#include <cstdlib>

namespace {

const QString fallbackDateFormat = QStringLiteral("dd.MM.yyyy");

// References of a template: the texts between "[" and the next "]", duplicates removed.
QStringList templateReferences(const QString &text)
{
    QStringList refs;
    int from = 0;
    for (;;) {
        const int open = text.indexOf(QLatin1Char('['), from);
        if (open < 0)
            break;
        // Brackets do not nest: "[a[b]" gives the single reference "a[b". An opening bracket
        // without a closing one ends the scan.
        const int close = text.indexOf(QLatin1Char(']'), open + 1);
        if (close < 0)
            break;
        refs << text.mid(open + 1, close - open - 1);
        from = close + 1;
    }
    refs.removeDuplicates();
    return refs;
}

bool isPictureReference(const QString &ref)
{
    return ref.startsWith(QLatin1String("Image(")) || ref.startsWith(QLatin1String("Barcode(")) ||
           ref.startsWith(QLatin1String("Code128(")) || ref.startsWith(QLatin1String("Code25("));
}

// Text from the argument start up to index end (exclusive); nothing when end is missing.
void addUpTo(QStringList &names, const QString &ref, int argStart, int end)
{
    if (end >= argStart)
        names << ref.mid(argStart, end - argStart);
}

// Takes the operand before the first comparison sign and, on request, the two results of the
// condition. "String(Sum>=10?A:B)" gives "Sum", then "A" and "B" with branches. Without a
// comparison sign no operand is added, and without a "?" followed by a ":" no branches are.
void addStringCallNames(QStringList &names, const QString &ref, int argStart, bool withBranches)
{
    int op = -1;
    for (int i = argStart; i < ref.size(); ++i) {
        const QChar ch = ref.at(i);
        if (ch == QLatin1Char('=') || ch == QLatin1Char('>') || ch == QLatin1Char('<')) {
            op = i;
            break;
        }
    }
    if (op >= 0)
        names << ref.mid(argStart, op - argStart);
    if (!withBranches)
        return;
    const int question = ref.indexOf(QLatin1Char('?'));
    const int colon = ref.indexOf(QLatin1Char(':'));
    if (question < 0 || colon < question)
        return;
    names << ref.mid(question + 1, colon - question - 1);
    const int lastClose = ref.lastIndexOf(QLatin1Char(')'));
    if (lastClose > colon)
        names << ref.mid(colon + 1, lastClose - colon - 1);
}

// Where the argument ends depends on the function. "Fill(Total,8)" and "Week(Day,1)" are cut at
// the last comma, so a name may itself contain commas. Split is cut at the first comma followed by
// a quote, since its quoted separator may be a comma too. Other calls run to the last ")". A
// missing end mark gives -1, and addUpTo then adds nothing.
void addCallNames(QStringList &names, const QString &ref, bool withBranches)
{
    const int argStart = ref.indexOf(QLatin1Char('(')) + 1;
    if (ref.startsWith(QLatin1String("String(")))
        addStringCallNames(names, ref, argStart, withBranches);
    else if (ref.startsWith(QLatin1String("Fill(")))
        addUpTo(names, ref, argStart, ref.lastIndexOf(QLatin1Char(',')));
    else if (ref.startsWith(QLatin1String("Split(")))
        addUpTo(names, ref, argStart, ref.indexOf(QLatin1String(",\"")));
    else if (ref.startsWith(QLatin1String("Week("), Qt::CaseInsensitive))
        addUpTo(names, ref, argStart, ref.lastIndexOf(QLatin1Char(',')));
    else
        addUpTo(names, ref, argStart, ref.lastIndexOf(QLatin1Char(')')));
}

} // namespace

// dateTimeFormat is built from dateFormat, so dateFormat must stay declared before it in the
// class: members are initialised in declaration order, not in the order written here.
usefulFunctions::usefulFunctions(QObject *parent)
    : QObject(parent)
    , uSingleton<usefulFunctions>(this)
    , dateFormat(deriveDateFormat(QLocale().dateFormat(QLocale::ShortFormat)))
    , dateTimeFormat(dateFormat + QStringLiteral(" hh:mm:ss"))
    , iconSize(-1, -1)
    , toolButtonStyle(Qt::ToolButtonIconOnly)
    , scrambler(FixedKeys::scramblerKey)
{
    // randomInt draws from the runtime's generator, seeded from the clock together with the
    // program's scrambler.
    std::srand(unsigned(QDateTime::currentMSecsSinceEpoch()));
}

usefulFunctions::~usefulFunctions() = default;

// Reduces a locale's short format to numeric day, month and four-digit year. "dd.MM.yy" becomes
// "dd.MM.yyyy", while "M/d/yy" and "yyyy-MM-dd" contain operators and give the fallback.
QString usefulFunctions::deriveDateFormat(const QString &shortFormat)
{
    QString format = shortFormat;
    // The longer names go first: removing "ddd" from "dddd" would leave a stray "d" that looks
    // like a day number.
    format.remove(QLatin1String("dddd"));
    format.remove(QLatin1String("ddd"));
    format.remove(QLatin1String("MMMM"));
    format.remove(QLatin1String("MMM"));
    format = format.trimmed();
    // Without this test a format that already has "yyyy" would end up with eight letters, as
    // replace works on both pairs.
    if (!format.contains(QLatin1String("yyyy"), Qt::CaseInsensitive))
        format.replace(QLatin1String("yy"), QLatin1String("yyyy"));

    // A C/POSIX locale gives "d MMM yyyy", which leaves no month; a separator that is an
    // operator would cut dates apart inside formulas.
    const bool complete = format.contains(QLatin1Char('d')) && format.contains(QLatin1Char('M')) &&
                          format.contains(QLatin1Char('y'));
    const bool hasOperator = format.contains(QLatin1Char('*')) ||
                             format.contains(QLatin1Char('/')) ||
                             format.contains(QLatin1Char('+')) || format.contains(QLatin1Char('-'));
    return complete && !hasOperator ? format : fallbackDateFormat;
}

QString usefulFunctions::mapToJson(const QVariantMap &map) const
{
    return QString::fromUtf8(
        QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact));
}

QStringList usefulFunctions::templateFieldNames(const QString &templateText,
                                                bool withBranches) const
{
    QStringList names;
    const QStringList refs = templateReferences(templateText);
    for (const QString &ref : refs) {
        if (!ref.contains(QLatin1Char('('))) {
            names << ref;
            continue;
        }
        if (isPictureReference(ref) || !ref.contains(QLatin1Char(')')))
            continue;
        addCallNames(names, ref, withBranches);
    }
    // Different references can name the same field: "[Sum] [NumW(Sum)]" yields "Sum" twice before
    // this step.
    names.removeDuplicates();
    return names;
}

QStringList usefulFunctions::templateFunctionCalls(const QString &templateText) const
{
    QStringList calls;
    const QStringList refs = templateReferences(templateText);
    for (const QString &ref : refs) {
        if (ref.contains(QLatin1Char('(')) && !isPictureReference(ref) &&
            ref.contains(QLatin1Char(')')))
            calls << ref;
    }
    calls.removeDuplicates();
    return calls;
}

QByteArray usefulFunctions::squareThumbnail(const QString &path, int side) const
{
    if (!QFileInfo::exists(path))
        return {};
    // Cut and scaled while decoding; a picture above the pixel bound is not decoded.
    const QImage image = BoundedImage::readSquare(path, side);
    if (image.isNull())
        return {};
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // The thumbnail is encoded in the format named by the file's suffix, so a file without a
    // suffix, or with one Qt cannot write, gives an empty result.
    const QByteArray format = QFileInfo(path).suffix().toLatin1();
    if (format.isEmpty() || !image.save(&buffer, format.constData()))
        return {};
    return bytes;
}

QStringList usefulFunctions::imageFormats()
{
    // Concurrent first callers wait here until the list is filled. Afterwards the cache is only
    // read, so returning it needs no lock.
    std::call_once(imageFormatsOnce, [this] {
        QStringList names;
        const QList<QByteArray> formats = QImageWriter::supportedImageFormats();
        for (const QByteArray &format : formats)
            names << QString::fromLatin1(format).toLower();
        imageFormatCache = names;
    });
    return imageFormatCache;
}

QMap<QString, qint64> usefulFunctions::volumesFreeSpace() const
{
    QMap<QString, qint64> space;
    const QList<QStorageInfo> volumes = QStorageInfo::mountedVolumes();
    for (const QStorageInfo &volume : volumes) {
        // Entries without a device or a known size are left out. bytesAvailable is the space the
        // current user may use, which can be less than the free space.
        if (!volume.device().isEmpty() && volume.bytesTotal() > 0)
            space.insert(volume.rootPath(), volume.bytesAvailable());
    }
    return space;
}

int usefulFunctions::dateColumnWidth(const QString &fontFamily, int pointSize, bool wide) const
{
    QFont font(fontFamily, pointSize, QFont::Normal, false);
    const QFontMetrics metrics(font);
    // The four dashes reserve room beyond the date itself. With a text width of 90, density 1 and
    // rowHeight 20, the result is 92, or 122 when wide.
    double width = metrics.horizontalAdvance(QStringLiteral("09.09.2009----")) + 2.0 * density;
    if (wide)
        width += 1.5 * rowHeight;
    return static_cast<int>(width);
}

bool usefulFunctions::saveScaledImage(const QString &source, const QString &target, int maxSide,
                                      const QByteArray &format)
{
    QSize original;
    const QImage image = BoundedImage::readFitting(source, maxSide, &original, true);
    if (image.isNull())
        return false;
    // Written beside the target and renamed onto it only when complete, so a full disk leaves
    // no partial image behind.
    if (image.size() == original) {
        // A picture that fits is copied as it is, never onto an existing file.
        QFile in(source);
        if (QFileInfo::exists(target) || !in.open(QIODevice::ReadOnly))
            return false;
        return SafeFile::write(target, in.readAll());
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format.isEmpty() ? QFileInfo(target).suffix().toLatin1() : format);
    writer.setQuality(100);
    // The target is not touched when encoding fails, because the write runs only after the encoder
    // has succeeded.
    return writer.write(image) && SafeFile::write(target, bytes);
}

bool usefulFunctions::moveToRecycleBin(const QString &path)
{
    return Trash::moveToTrash(path);
}

void usefulFunctions::addFirewallRules()
{
    const QString program = QCoreApplication::applicationFilePath();
    // completeBaseName drops only the last suffix, so "tool.v2.exe" gives the rule name "tool.v2".
    Firewall::addAllowRule(QFileInfo(program).completeBaseName(),
                           QDir::toNativeSeparators(program));
}

// Both bounds are included and may come in either order; equal bounds give that value. For 3 and 7
// the span is 5, so a draw of 13 leaves 3 and returns 6.
int usefulFunctions::randomInt(int a, int b)
{
    if (b < a)
        std::swap(a, b);
    // 64-bit span: b - a + 1 overflows int for the widest ranges.
    const qint64 span = qint64(b) - qint64(a) + 1;
    return int(qint64(a) + qint64(std::rand()) % span);
}
