// Office templates: the list of the templates of a form or object with their modification times
// (code 19) and one template file, sent whole (code 20). The folders and their rules are
// TemplateFolder's; a request naming anything but a plain name gets no answer and opens nothing.

#include "requests/germ.h"

#include "core/constants.h"
#include "core/logger.h"
#include "requests/requesthost.h"
#include "requests/templatefolder.h"
#include "requests/timelimit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <limits>

namespace {

// Files of this size or more are not sent.
constexpr qint64 sizeLimit = Q_INT64_C(4294967296);
// The most bytes one answer can hold: a byte array's size is an int, less its own bookkeeping.
constexpr qint64 answerLimit = std::numeric_limits<int>::max() - 64;

} // namespace

void Germ::ListTemplates(RequestHost *host, uchar clientId, bool isInet, uchar clientPN,
                         const QByteArray &payload)
{
    const int id = SqlNames::toInt(QString::fromUtf8(payload.constData(), payload.size()));
    const QStringList entries = TemplateFolder(host, id).entries();
    TemplateFolder::pause(5);
    host->answer(clientId, isInet, clientPN, 19,
                 QString::number(id) + Str::sepField() + entries.join(Str::sepRow()));
}

void Germ::LoadTemplate(RequestHost *host, uchar clientId, bool isInet, uchar clientPN,
                        const QByteArray &payload)
{
    constexpr int code = 20;
    const QStringList fields =
        QString::fromUtf8(payload.constData(), payload.size()).split(Str::sepField());
    if (fields.size() != 4)
        return;
    const TimeLimit limit;
    const TemplateFolder templates(host, SqlNames::toInt(fields.at(0)));
    if (templates.ownerName().isEmpty()) {
        host->answerBytes(clientId, isInet, clientPN, code, QByteArray());
        return;
    }
    const QString &sub = fields.at(1);
    const QString &fileName = fields.at(2);
    if ((!sub.isEmpty() && !TemplateFolder::isPlainName(sub)) ||
        !TemplateFolder::isPlainName(fileName))
        return;
    if (!templates.exists())
        return;
    QDir dir(templates.path());
    if (!sub.isEmpty() && (!QFileInfo(dir.filePath(sub)).isDir() || !dir.cd(sub)))
        return;
    const QFileInfo info(dir.filePath(fileName));
    if (!info.isFile())
        return;
    // The answer: the header, and the file's bytes behind it, read by the host (a large file
    // away from the project's thread).
    const QByteArray header = (sub + QLatin1Char(':') + fileName + Str::sepCommand() +
                               TemplateFolder::timeText(info.lastModified()) + Str::sepCommand())
                                  .toUtf8();
    const qint64 fileSize = info.size();
    if (fileSize >= sizeLimit || fileSize > answerLimit - header.size()) {
        host->answerBytes(clientId, isInet, clientPN, code, QByteArray());
        return;
    }
    if (limit.exceeded()) {
        if (host->logEnabled())
            Logger::write(host->projectName(),
                          QStringLiteral("LoadTemplate %1").arg(limit.elapsedMs()));
        limit.finish(host, clientId, isInet, clientPN, code, templates.ownerName());
        return;
    }
    host->answerFile(clientId, isInet, clientPN, code, header, info.filePath(), fileSize);
    host->logAction(clientId, isInet, 20, templates.ownerName(), fields.at(3), fileName, 0);
}
