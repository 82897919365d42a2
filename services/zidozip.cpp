#include "services/zidozip.h"

#include "core/boundedzip.h"

#include <QFile>
#include <QLoggingCategory>

namespace {

Q_LOGGING_CATEGORY(zipLog, "zido.zip")

// zlib cannot make data much larger than this when it fails to compress it, so a compressed
// file beyond it cannot hold a text within the cap.
qint64 largestCompressedSize(qint64 maxSize)
{
    return 4 + maxSize + maxSize / 1000 + 64;
}

} // namespace

QString zidoZip::readCompressedText(const QString &path, qint64 maxSize)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(zipLog, "Compressed text file %s cannot be opened: %s", qUtf8Printable(path),
                  qUtf8Printable(file.errorString()));
        return QString();
    }
    if (file.size() > largestCompressedSize(maxSize)) {
        qCWarning(zipLog, "Compressed text file %s is too large (%lld bytes)", qUtf8Printable(path),
                  file.size());
        return QString();
    }
    const QByteArray data = file.readAll();
    bool ok = false;
    const QByteArray bytes = qUncompressBounded(data, maxSize, &ok);
    if (!ok) {
        qCWarning(zipLog,
                  "Compressed text file %s is truncated, corrupt or holds more than %lld bytes",
                  qUtf8Printable(path), maxSize);
        return QString();
    }
    const int end = bytes.indexOf('\0');
    return QString::fromUtf8(bytes.constData(), end < 0 ? bytes.size() : end);
}

bool zidoZip::writeCompressedText(const QString &path, const QString &text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray data = qCompress(text.toUtf8(), 9);
    const bool written = file.write(data) == data.size();
    file.close();
    return written && file.error() == QFile::NoError;
}
