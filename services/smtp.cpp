/*
 * Sends one mail over an encrypted Qt socket, driven by the server's replies. The credentials must
 * be set first, as sendMail() reads host, port and user when it connects and builds the message.
 * The event loop then delivers reply lines to readyRead(), which gathers them until a reply is
 * whole and hands its code to handleReply(), where the state moves on and the next command goes
 * out. Each ending goes through finish(), which reports once and schedules the object's deletion,
 * so one object serves one message.
 */
#include "services/smtp.h"

#include "services/smtptrace.h"

#include <QSslSocket>
#include <QStringList>
#include <QTextStream>

Smtp::Smtp(int formId, int recId, int timeout)
    : timeout(timeout)
    , formId(formId)
    , recId(recId)
{
    socket = new QSslSocket(this);
    connect(socket, &QIODevice::readyRead, this, &Smtp::readyRead);
    connect(socket, &QAbstractSocket::connected, this, &Smtp::connected);
    connect(socket, &QAbstractSocket::errorOccurred, this, &Smtp::errorReceived);
    connect(socket, &QAbstractSocket::stateChanged, this, &Smtp::stateChanged);
    connect(socket, &QAbstractSocket::disconnected, this, &Smtp::disconnected);
    port = 0;
}

Smtp::~Smtp()
{
    // The stream goes first because its destructor may still flush into the socket. The socket is
    // then cut off from this object's slots and parent, so that it outlives the destructor and the
    // event loop frees it.
    delete textStream;
    if (socket) {
        socket->disconnect(this);
        socket->setParent(nullptr);
        socket->deleteLater();
    }
}

void Smtp::setCredentials(const QString &u, const QString &p, const QString &h, int pt)
{
    user = u;
    pass = p;
    host = h;
    port = pt;
}

void Smtp::sendMail(const QString &to, const QString &subject, const QString &body)
{
    if (to.isEmpty())
        return;
    // Header values carry no line breaks (no injected header or command); an empty line ends
    // the header; every body line that starts with "." gets one more, so the text cannot end
    // DATA early.
    auto oneLine = [](QString text) {
        text.remove(QLatin1Char('\r'));
        text.remove(QLatin1Char('\n'));
        return text;
    };
    rcpt = oneLine(to);
    user = oneLine(user);
    QString text = body;
    // The pair is replaced before the lone CR: the other way round, one CR LF would turn into two
    // line ends and add an empty line.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines) {
        if (line.startsWith(QLatin1Char('.')))
            line.prepend(QLatin1Char('.'));
    }
    message = QStringLiteral("To: ") + rcpt + QStringLiteral("\r\nFrom: ") + user +
              QStringLiteral("\r\nSubject: ") + oneLine(subject) + QStringLiteral("\r\n\r\n") +
              lines.join(QStringLiteral("\r\n"));
    state = Init;
    socket->connectToHostEncrypted(host, quint16(port));
    // Blocks the calling thread for at most timeout milliseconds. errorReceived() may have
    // reported the failure by the time this returns, and fail() then does nothing.
    if (!socket->waitForConnected(timeout)) {
        fail(socket->errorString());
        return;
    }
    textStream = new QTextStream(socket);
    textStream->setCodec("UTF-8");
}

void Smtp::checkState() const
{
    Q_ASSERT(!reported || state == Close);
    Q_ASSERT(state < Auth || state == Close || socket->isEncrypted());
}

void Smtp::stateChanged(QAbstractSocket::SocketState) {}

void Smtp::connected() {}

void Smtp::errorReceived(QAbstractSocket::SocketError)
{
    if (state == Close && !reported) {
        finish(true, acceptedReply); // the server closed instead of answering QUIT
        return;
    }
    fail(socket->errorString());
}

void Smtp::disconnected()
{
    if (state == Close && !reported)
        finish(true, acceptedReply);
    else
        fail(tr("Connection closed by the SMTP server"));
}

void Smtp::write(const QString &text)
{
    if (!textStream)
        return;
    *textStream << text;
    textStream->flush();
}

void Smtp::finish(bool sent, const QString &text)
{
    if (reported)
        return;
    // Set before the signal and the abort: abort() can raise disconnected(), whose call of fail()
    // must find the outcome already reported. deleteLater() keeps the object valid for callers
    // still on the stack, such as the loop in readyRead().
    reported = true;
    state = Close;
    emit SendStatus(sent, formId, recId, text);
    socket->abort();
    deleteLater();
}

void Smtp::fail(const QString &why)
{
    if (reported)
        return;
    qCWarning(smtpTrace).noquote() << why;
    state = Close;
    // What the server has said since the last step is told in place of the local reason, which the
    // trace keeps.
    finish(false, response.isEmpty() ? why : response);
}

void Smtp::readyRead()
{
    // finish() can run inside the loop, so reported is tested before each line. "250-SIZE" only
    // adds to response, "250 OK" ends the reply and passes "250" on, and a half-received line
    // stays in the socket until more arrives.
    while (!reported && socket->canReadLine()) {
        const QString line = QString::fromUtf8(socket->readLine());
        response += line;
        // A final line has a blank (or the line end) after its three digits; "250-" goes on.
        if (line.size() > 3 && line[3] != QLatin1Char('-'))
            handleReply(line.left(3));
    }
}

void Smtp::handleReply(const QString &responseLine)
{
    qCDebug(smtpTrace).noquote() << "<<" << response.trimmed();
    if (state == Init && responseLine == QLatin1String("220")) {
        write(QStringLiteral("EHLO localhost\r\n"));
        state = HandShake;
    } else if (state == HandShake && responseLine == QLatin1String("250")) {
        if (!socket->isEncrypted()) {
            socket->startClientEncryption();
            if (!socket->waitForEncrypted(timeout)) {
                fail(tr("TLS did not come up: %1").arg(socket->errorString()));
                return;
            }
        }
        // The second EHLO of the session, sent whether or not a handshake was needed above, so two
        // 250 replies lie between the greeting and AUTH LOGIN.
        write(QStringLiteral("EHLO localhost\r\n"));
        state = Auth;
    } else if (state == Auth && responseLine == QLatin1String("250")) {
        write(QStringLiteral("AUTH LOGIN\r\n"));
        state = User;
    } else if (state == User && responseLine == QLatin1String("334")) {
        write(QString::fromLatin1(user.toUtf8().toBase64()) + QStringLiteral("\r\n"));
        state = Pass;
    } else if (state == Pass && responseLine == QLatin1String("334")) {
        write(QString::fromLatin1(pass.toUtf8().toBase64()) + QStringLiteral("\r\n"));
        state = Mail;
    } else if (state == Mail && responseLine == QLatin1String("235")) {
        write(QStringLiteral("MAIL FROM:<") + user + QStringLiteral(">\r\n"));
        state = Rcpt;
    } else if (state == Rcpt && responseLine == QLatin1String("250")) {
        write(QStringLiteral("RCPT TO:<") + rcpt + QStringLiteral(">\r\n"));
        state = Data;
    } else if (state == Data && responseLine == QLatin1String("250")) {
        write(QStringLiteral("DATA\r\n"));
        state = Body;
    } else if (state == Body && responseLine == QLatin1String("354")) {
        write(message + QStringLiteral("\r\n.\r\n"));
        state = Quit;
    } else if (state == Quit && responseLine == QLatin1String("250")) {
        // The message counts as sent from here. Its reply is kept apart because response is
        // cleared below, and in Close even a socket error reports success with this text.
        acceptedReply = response;
        write(QStringLiteral("QUIT\r\n"));
        state = Close;
    } else if (state == Close) {
        finish(true, acceptedReply); // the QUIT reply
        return;
    } else {
        qCWarning(smtpTrace).noquote() << tr("Unexpected reply from SMTP server:\n\n") + response;
        finish(false, response);
        return;
    }
    response.clear();
    checkState();
}
