#pragma once

// An asynchronous WebDAV client for the cloud disk a project offers its clients as a file
// storage. Every operation sends one HTTP request with Basic authorisation; every answer, good
// or bad, is reported once through Finished with its HTTP status (0 when no HTTP answer came).
//
// The service's base address, the OAuth authorisation endpoint and the OAuth client id are
// program settings ("davUrl", "davOAuthUrl", "davClientId"), read when the client is made.
//
// State: `rootDir` starts and ends with "/" (set by setAccount); `credentials` is login ":"
// password and is never logged. `ignoreReplies` starts false; ignoreFurtherReplies sets it and
// nothing clears it, after which no reply is reported. Requests run concurrently with no queue,
// time-out or retry; a reply is released once it has been handled (reported or ignored), and
// replies still pending die with the client. Redirections are not followed; they and 429 are
// reported with no file name and no body. A PROPFIND carries its XML body typed as
// "application/xml; charset=utf-8" (servers that check the type refuse an untyped body).
//
// GUI thread (the thread that made the object) only.

#include <QByteArray>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

class QNetworkAccessManager;

class Yandex : public QObject
{
    Q_OBJECT
public:
    explicit Yandex(QObject *parent = nullptr);
    Yandex(const QString &login, const QString &password, const QString &folder,
           QObject *parent = nullptr);
    ~Yandex() override;

    void setAccount(const QString &login, const QString &password, const QString &folder);

    void propFind(const QString &path);
    void propFindList(const QStringList &paths);
    void download(const QString &path);
    void preview(const QString &path);
    // PUTs the local file under its own name in rootDir; false (nothing sent) when it cannot
    // be read.
    bool upload(const QString &localPath);
    // A body-less request with the given method on rootDir itself.
    void request(const QByteArray &verb);
    void authorize();
    // From now on no reply is reported (for a caller that is going away).
    void ignoreFurtherReplies();

    static void writeFile(const QString &path, const QByteArray &bytes);
    // The redirect target to follow next: possibleRedirect when it is not empty and differs
    // from the one followed last, else an empty address.
    static QUrl redirectUrl(const QUrl &possibleRedirect, const QUrl &oldRedirect);

    // The configured values, with their defaults.
    static QString baseUrl();
    static QString oauthUrl();
    // 32 hexadecimal digits; a configured value of another form gives the default.
    static QString clientId();

    QString root() const { return rootDir; }
    bool ignoring() const { return ignoreReplies; }
    QString lastUploadPath() const { return uploadPath; }
    QString lastDownloadPath() const { return downloadPath; }

signals:
    void Finished(int errorCode, QString verb, QString fileName = QString(),
                  QByteArray output = QByteArray());

public slots:
    void replyFinished(QNetworkReply *reply);
    void replyError(QNetworkReply::NetworkError error);

private:
    // The address base + rootDir + path, the path taken literally (a "%" in a name is a "%")
    // and joined with single slashes: leading "/" of the path are dropped.
    QUrl addressOf(const QString &path) const;
    void send(const QByteArray &verb, const QString &path, const QByteArray &body,
              bool preview = false);
    QByteArray authorization() const;

    QNetworkAccessManager *manager = nullptr;
    // baseUrl() when the client was made.
    const QString base;
    QString rootDir = QStringLiteral("/");
    QString credentials;
    bool ignoreReplies = false;
    QString uploadPath;
    QString downloadPath;
};
