/*
 * Turns WebDAV operations on a cloud folder into asynchronous HTTP requests and reports their
 * answers through one signal. The public operations funnel into send(), which builds the address,
 * the headers and the body; authorize() alone builds its own request for the OAuth endpoint. Both
 * kinds end in replyFinished(), connected once to the manager, which recovers the verb and path
 * from the request stored in the reply, so no table of pending requests is needed. An account has
 * to be set before the first request, since credentials and root folder are read as each request
 * is built.
 */
#include "services/yandex.h"

#include "core/settings.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkRequest>

namespace {
const char defaultBaseUrl[] = "https://webdav.yandex.ru";
const char defaultOAuthUrl[] = "https://oauth.yandex.ru/authorize";
const char defaultClientId[] = "7850bd3220830e9470c219accc4a717b";

// Upper-case digits pass as well, since each character is lowered before the test; the configured
// spelling itself is kept.
bool isClientId(const QString &text)
{
    if (text.size() != 32)
        return false;
    for (const QChar c : text) {
        const QChar l = c.toLower();
        if (!l.isDigit() && !(l >= QLatin1Char('a') && l <= QLatin1Char('f')))
            return false;
    }
    return true;
}

QString withoutTrailingSlash(QString url)
{
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return url;
}
} // namespace

Yandex::Yandex(QObject *parent)
    : QObject(parent)
    , manager(new QNetworkAccessManager(this))
    , base(baseUrl())
{
    // One connection on the manager covers every request, those of authorize() included, so the
    // senders connect no finished handler of their own.
    connect(manager, &QNetworkAccessManager::finished, this, &Yandex::replyFinished);
}

// Delegates first, so base and the reply connection stand before the account is stored.
Yandex::Yandex(const QString &login, const QString &password, const QString &folder,
               QObject *parent)
    : Yandex(parent)
{
    setAccount(login, password, folder);
}

Yandex::~Yandex()
{
    // Replies that the manager aborts on its way out are not reported to a dying owner.
    ignoreReplies = true;
}

QString Yandex::baseUrl()
{
    // A value of blanks only counts as not configured and gives the default.
    const QString configured = Settings::value(QStringLiteral("davUrl")).trimmed();
    return withoutTrailingSlash(configured.isEmpty() ? QString::fromLatin1(defaultBaseUrl)
                                                     : configured);
}

QString Yandex::oauthUrl()
{
    const QString configured = Settings::value(QStringLiteral("davOAuthUrl")).trimmed();
    return configured.isEmpty() ? QString::fromLatin1(defaultOAuthUrl) : configured;
}

QString Yandex::clientId()
{
    const QString configured = Settings::value(QStringLiteral("davClientId")).trimmed();
    return isClientId(configured) ? configured : QString::fromLatin1(defaultClientId);
}

void Yandex::setAccount(const QString &login, const QString &password, const QString &folder)
{
    // Requests read this when they are built, so a later account change does not touch those
    // already sent.
    credentials = login + QLatin1Char(':') + password;
    rootDir = folder;
    // "docs" becomes "/docs/"; an empty folder becomes "/", which already ends with a slash and
    // gets no second one.
    if (!rootDir.startsWith(QLatin1Char('/')))
        rootDir.prepend(QLatin1Char('/'));
    if (!rootDir.endsWith(QLatin1Char('/')))
        rootDir.append(QLatin1Char('/'));
}

void Yandex::propFind(const QString &path)
{
    send("PROPFIND", path, QByteArray());
}

void Yandex::propFindList(const QStringList &paths)
{
    // The requests overlap and their answers may come in any order; the file name in Finished
    // tells them apart.
    for (const QString &path : paths)
        propFind(path);
}

void Yandex::download(const QString &path)
{
    // Holds only the latest path, shared with preview(); with overlapping downloads, go by the
    // file name in Finished.
    downloadPath = path;
    send("GET", path, QByteArray());
}

void Yandex::preview(const QString &path)
{
    downloadPath = path;
    send("GET", path, QByteArray(), true);
}

bool Yandex::upload(const QString &localPath)
{
    QFile file(localPath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // The whole file is held in memory until its request is done.
    const QByteArray content = file.readAll();
    file.close();
    uploadPath = localPath;
    // Local folders are dropped: "/tmp/a/report.pdf" goes to "report.pdf" directly in rootDir.
    send("PUT", QFileInfo(localPath).fileName(), content);
    return true;
}

void Yandex::request(const QByteArray &verb)
{
    send(verb, QString(), QByteArray());
}

void Yandex::authorize()
{
    QUrl url(oauthUrl(), QUrl::TolerantMode);
    // Replaces any query the configured address carries.
    url.setQuery(QStringLiteral("response_type=code&client_id=") + clientId());
    QNetworkRequest req(url);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                     QNetworkRequest::ManualRedirectPolicy);
    req.setRawHeader("Accept", "*/*");
    req.setRawHeader("Authorization", authorization());
    req.setRawHeader("Content-Type", "application/json");
    // A plain get() sets no custom verb, so this answer reaches Finished with an empty verb and an
    // empty file name.
    QNetworkReply *reply = manager->get(req);
    connect(reply, &QNetworkReply::errorOccurred, this, &Yandex::replyError);
}

void Yandex::ignoreFurtherReplies()
{
    ignoreReplies = true;
}

void Yandex::writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    file.write(bytes);
}

QUrl Yandex::redirectUrl(const QUrl &possibleRedirect, const QUrl &oldRedirect)
{
    if (!possibleRedirect.isEmpty() && possibleRedirect != oldRedirect)
        return possibleRedirect;
    return QUrl();
}

QByteArray Yandex::authorization() const
{
    return "Basic " + credentials.toUtf8().toBase64();
}

QUrl Yandex::addressOf(const QString &path) const
{
    QUrl url(base, QUrl::TolerantMode);
    // rootDir begins and ends with "/", the base path ends without one; a path given with a
    // leading "/" (as the folder chooser gives it) is below rootDir all the same.
    int skip = 0;
    while (skip < path.size() && path.at(skip) == QLatin1Char('/'))
        ++skip;
    url.setPath(url.path(QUrl::FullyDecoded) + rootDir + path.mid(skip), QUrl::DecodedMode);
    return url;
}

void Yandex::send(const QByteArray &verb, const QString &path, const QByteArray &body, bool preview)
{
    // The request reads its body after send() has returned, so the buffer cannot be a local
    // object; the client owns it until the reply exists.
    auto *buffer = new QBuffer(this);
    QByteArray payload = body;

    QUrl url = addressOf(path);
    QNetworkRequest req;
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                     QNetworkRequest::ManualRedirectPolicy);
    // Carries the path along with the request, for replyFinished() to read back as the file name.
    req.setRawHeader("custom_filename", path.toUtf8());
    if (verb == "PUT" || verb == "DELETE" || verb == "PROPPATCH") {
        req.setRawHeader("Accept", "*/*");
        req.setRawHeader("Authorization", authorization());
        if (!payload.isEmpty()) {
            req.setRawHeader("Content-Type", "application/binary");
            req.setRawHeader("Expect", "100-continue");
            req.setHeader(QNetworkRequest::ContentLengthHeader, payload.size());
        }
    } else if (verb == "GET") {
        req.setRawHeader("Accept", "*/*");
        req.setRawHeader("Authorization", authorization());
        if (preview)
            url.setQuery(QStringLiteral("preview&size=94x94"));
    } else if (verb == "PROPFIND") {
        req.setRawHeader("Accept", "*/*");
        req.setRawHeader("Authorization", authorization());
        // Depth 1 asks for the folder itself and its direct members, not the whole tree below.
        req.setRawHeader("Depth", "1");
        // The body is XML; servers that check the type (lighttpd) refuse an untyped one.
        req.setRawHeader("Content-Type", "application/xml; charset=utf-8");
        payload =
            QStringLiteral("<propfind xmlns='DAV:'>%1</propfind>")
                .arg(QStringLiteral("<prop>%1</prop>").arg(QStringLiteral("<getlastmodified/>")))
                .toUtf8();
    }
    // Set only now, because the preview branch still adds its query to url.
    req.setUrl(url);
    // QBuffer takes new data only while closed, and the manager needs a device open for reading,
    // so this order matters.
    buffer->setData(payload);
    buffer->open(QIODevice::ReadOnly);

    QNetworkReply *reply = manager->sendCustomRequest(req, verb, buffer);
    // The body lives as long as the request needs it.
    buffer->setParent(reply);
    connect(reply, &QNetworkReply::errorOccurred, this, &Yandex::replyError);
}

void Yandex::replyError(QNetworkReply::NetworkError)
{
    // Failures reach the caller through replyFinished with their status.
}

void Yandex::replyFinished(QNetworkReply *reply)
{
    // Comes before the ignore test so that ignored replies are released too; deferred, because the
    // reply may not be deleted inside a slot of its finished signal.
    reply->deleteLater();
    if (ignoreReplies)
        return;
    // Without an HTTP answer the attribute is invalid and toInt() gives 0.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString verb = QString::fromLatin1(
        reply->request().attribute(QNetworkRequest::CustomVerbAttribute).toByteArray());
    // A 302, for example, is reported as 302 and its verb only; the defaults of the signal leave
    // the file name and body empty.
    if ((status >= 300 && status <= 399) || status == 429) {
        emit Finished(status, verb);
        return;
    }
    const QByteArray body = reply->readAll();
    const QString fileName = QString::fromUtf8(reply->request().rawHeader("custom_filename"));
    emit Finished(status, verb, fileName, body);
}
