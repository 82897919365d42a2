#include "services/csmtp.h"

#include "core/clock.h"
#include "services/smtpprotocol.h"
#include "services/smtptrace.h"

#include <QString>
#include <QtGlobal>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>

namespace {

constexpr std::size_t bufferSize = 10240;
constexpr std::size_t textLimit = bufferSize - 1;
// A reply longer than this is not an SMTP reply (a peer streaming continuation lines).
constexpr std::size_t replyLimit = 1024 * 1024;
constexpr int connectTimeoutSeconds = 180;
constexpr int tlsWaitSeconds = 180;
constexpr std::int64_t attachmentLimit = 26215423;
constexpr int attachmentFlushBytes = 5119;
const char *const boundary = "__MESSAGE__ID__54yg6f6h6y456345";

std::mutex hookMutex;
std::string extraCaFile;
std::atomic<int> waitCap{0};

std::string trustedCaFile()
{
    std::lock_guard<std::mutex> lock(hookMutex);
    return extraCaFile;
}

bool isConnectionFailure(int code)
{
    switch (code) {
    case 102: // send failed
    case 103: // recv failed
    case 109: // poll failed, connect failed
    case 400: // peer closed
    case 402: // time-out
    case 408: // reply too long
    case 414: // TLS
        return true;
    default:
        return false;
    }
}

// Failures of the network that a later attempt may not meet: the connection refused, dropped,
// timed out or the name not resolved. A refused certificate or an oversized reply is not one.
bool isTransientFailure(int code)
{
    switch (code) {
    case 102:
    case 103:
    case 104:
    case 105:
    case 109:
    case 400:
    case 402:
    case 403:
        return true;
    default:
        return false;
    }
}

// What a failure code means in words (see CSmtp::Failure): with a failing reply, what the
// server refused; without one, what went wrong on the way. A code of a local check keeps its
// own text.
std::string failureCause(int code, bool replied)
{
    if (replied) {
        switch (code) {
        case 402:
            return "the server refused the session";
        case 301:
            return "the server refused the greeting (EHLO)";
        case 302:
        case 303:
        case 304:
        case 305:
        case 306:
        case 406:
        case 407:
            return "authentication refused";
        case 300:
            return "the server refused the sender";
        case 309:
            return "the server refused the recipient";
        case 307:
        case 310:
            return "the server refused the message";
        case 413:
            return "the server refused STARTTLS";
        default:
            return "the server's reply";
        }
    }
    switch (code) {
    case 104:
    case 109:
        return "connection failed";
    case 105:
        return "no such host";
    case 403:
        return "connection timed out";
    case 402:
        return "the server did not answer in time";
    case 400:
        return "the server closed the connection";
    case 102:
    case 103:
        return "the connection broke";
    case 408:
        return "the server's reply is too long";
    case 414:
        return "TLS failed";
    case 416:
        return "the server does not offer STARTTLS";
    case 417:
        return "the server offers no login method the manager knows";
    case 201:
        return "the account has no sender address";
    case 203:
    case 209:
        return "the recipient has no e-mail address";
    case 204:
        return "the account has no login";
    case 205:
        return "the account has no password";
    default:
        return ECSmtp::errorText(code);
    }
}

void traceText(const char *direction, const std::string &text)
{
    if (smtpTrace().isDebugEnabled())
        qCDebug(smtpTrace).noquote()
            << direction << QString::fromUtf8(text.data(), int(text.size()));
}

// "Name: " and the recipients, each name directly before "<address>" (encoded-words and a
// blank for a non-ASCII name), joined by ",".
std::string recipientField(const char *name, const std::vector<CSmtp::Recipient> &list)
{
    std::string text = std::string(name) + ": ";
    std::size_t used = text.size();
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) {
            text += ',';
            ++used;
        }
        text += smtp::headerMailbox(list[i].name, list[i].mail, true, used);
    }
    return text + "\r\n";
}

} // namespace

void CSmtp::setExtraTrustedCaFile(const std::string &pemFile)
{
    std::lock_guard<std::mutex> lock(hookMutex);
    extraCaFile = pemFile;
}

void CSmtp::setWaitCapMs(int ms)
{
    waitCap = ms;
}

CSmtp::CSmtp()
    : receiveChunk(bufferSize)
{
    char name[255] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        throw ECSmtp(107);
    localHostName = name;
    sendBuffer.reserve(bufferSize);
    recvBuffer.reserve(bufferSize);
}

CSmtp::~CSmtp()
{
    if (connected) {
        try {
            disconnectServer();
        } catch (const ECSmtp &) {
            // The server's answer to QUIT changes nothing any more.
        }
    }
    cleanupOpenSsl();
}

void CSmtp::checkInvariants() const
{
    Q_ASSERT(!connected || connection.isOpen());
    Q_ASSERT(!connection.isEncrypted() || connection.isOpen());
    Q_ASSERT(!inData || connected);
}

int CSmtp::waitMs(int seconds) const
{
    const int ms = seconds * 1000;
    const int cap = waitCap;
    return cap > 0 && cap < ms ? cap : ms;
}

// ---- Session ----------------------------------------------------------------------------------

bool CSmtp::connectServer(const std::string &host, std::uint16_t serverPort, int security,
                          bool authenticateOn, const std::string &loginText,
                          const std::string &passwordText)
{
    checkInvariants();
    connected = false;
    inData = false;
    failedReplyCode = 0;
    dataEndSent = false;
    server8BitMime = false;
    try {
        traceText("connect", host + ":" + std::to_string(serverPort));
        connection.open(host, serverPort, waitMs(connectTimeoutSeconds));
        serverName = host;
        if (security != 3)
            securityType = security;
        if (securityType == 1 || securityType == 2)
            initOpenSsl();
        if (securityType == 2)
            openSslConnect();
        readReply(SmtpInit);
        sendEhlo();
        if (securityType == 1) {
            startTls();
            sendEhlo();
        }
        if (authenticateOn && isKeywordSupported(recvBuffer, "AUTH")) {
            if (!loginText.empty())
                login = loginText;
            if (login.empty())
                throw ECSmtp(204);
            if (!passwordText.empty())
                password = passwordText;
            if (password.empty())
                throw ECSmtp(205);
            authenticateSession();
        }
    } catch (const ECSmtp &error) {
        traceHidden = false;
        if (recvBuffer.compare(0, 3, "530") == 0)
            connected = false;
        endSessionAfter(error);
        throw;
    }
    checkInvariants();
    return true;
}

void CSmtp::endSessionAfter(const ECSmtp &error)
{
    // A 421 announces that the server closes the connection: no QUIT behind it.
    if (inData || isConnectionFailure(error.getErrorNum()) || failedReplyCode == 421)
        connected = false;
    inData = false;
    // The caller reads the reply that made the call fail, not the answer to the QUIT after it.
    const std::string failedReply = lastReply;
    const bool failedReplyOk = lastReplyOk;
    try {
        disconnectServer();
    } catch (const ECSmtp &) {
        lastReply = failedReply;
        lastReplyOk = failedReplyOk;
        throw;
    }
    lastReply = failedReply;
    lastReplyOk = failedReplyOk;
}

void CSmtp::disconnectServer()
{
    checkInvariants();
    try {
        if (connected)
            sendQuit();
    } catch (const ECSmtp &) {
        cleanupOpenSsl();
        throw;
    }
    cleanupOpenSsl();
}

void CSmtp::sendQuit()
{
    connected = false;
    inData = false;
    sendCommand(SmtpQuit, "QUIT\r\n");
    readReply(SmtpQuit);
}

void CSmtp::sendEhlo()
{
    sendCommand(SmtpEhlo, "EHLO " + smtp::withoutLineBreaks(localHostName) + "\r\n");
    readReply(SmtpEhlo);
    connected = true;
    server8BitMime = isKeywordSupported(recvBuffer, "8BITMIME");
}

void CSmtp::startTls()
{
    if (!isKeywordSupported(recvBuffer, "STARTTLS"))
        throw ECSmtp(416);
    sendCommand(SmtpStartTls, "STARTTLS\r\n");
    readReply(SmtpStartTls);
    openSslConnect();
}

void CSmtp::initOpenSsl()
{
    connection.initTls(trustedCaFile());
}

void CSmtp::openSslConnect()
{
    if (!connection.hasTlsContext())
        throw ECSmtp(414);
    try {
        connection.startTls(serverName, waitMs(tlsWaitSeconds));
    } catch (const ECSmtp &) {
        traceText("TLS failed:", connection.tlsFailure());
        throw;
    }
    traceText("TLS", "established");
}

void CSmtp::cleanupOpenSsl()
{
    // The TLS session and its context belong to the connection and end with it.
    connection.close();
    connected = false;
    inData = false;
}

// ---- Authentication ---------------------------------------------------------------------------

void CSmtp::authenticateSession()
{
    traceHidden = true;
    if (isKeywordSupported(recvBuffer, "LOGIN"))
        authLogin();
    else if (isKeywordSupported(recvBuffer, "PLAIN"))
        authPlain();
    else if (isKeywordSupported(recvBuffer, "CRAM-MD5"))
        authCramMd5();
    else if (isKeywordSupported(recvBuffer, "DIGEST-MD5"))
        authDigestMd5();
    else
        throw ECSmtp(417);
    traceHidden = false;
    traceText("<<", recvBuffer);
}

void CSmtp::authLogin()
{
    sendCommand(SmtpAuthLogin, "AUTH LOGIN\r\n");
    readReply(SmtpAuthLogin);
    sendCommand(SmtpUser, base64Encode(login) + "\r\n");
    readReply(SmtpUser);
    sendCommand(SmtpPassword, base64Encode(password) + "\r\n");
    readReply(SmtpPassword);
}

void CSmtp::authPlain()
{
    const std::string credentials = login + '\0' + login + '\0' + password;
    sendCommand(SmtpAuthPlain, "AUTH PLAIN " + base64Encode(credentials) + "\r\n");
    readReply(SmtpAuthPlain);
}

void CSmtp::authCramMd5()
{
    sendCommand(SmtpAuthCramMd5, "AUTH CRAM-MD5\r\n");
    readReply(SmtpAuthCramMd5);
    const std::string challenge = base64Decode(recvBuffer.size() > 4 ? recvBuffer.substr(4) : "");
    const std::string answer = login + " " + smtp::cramMd5Digest(password, challenge);
    sendCommand(SmtpPassword, base64Encode(answer) + "\r\n");
    readReply(SmtpPassword);
}

void CSmtp::authDigestMd5()
{
    sendCommand(SmtpAuthDigestMd5, "AUTH DIGEST-MD5\r\n");
    readReply(SmtpAuthDigestMd5);
    const std::string challenge = base64Decode(recvBuffer.size() > 4 ? recvBuffer.substr(4) : "");
    const std::string peer = connection.peerAddress();
    if (peer.empty())
        throw ECSmtp(208);
    char cnonce[32];
    std::snprintf(cnonce, sizeof cnonce, "%llx",
                  static_cast<unsigned long long>(Clock::now().toSecsSinceEpoch()));
    const std::string response =
        smtp::digestMd5Response(challenge, login, password, cnonce, "smtp/" + peer);
    sendCommand(SmtpDigestMd5, base64Encode(response) + "\r\n");
    readReply(SmtpDigestMd5);
    sendCommand(SmtpPassword, "\r\n");
    readReply(SmtpPassword);
}

// ---- Commands and replies ---------------------------------------------------------------------

void CSmtp::sendCommand(int row, const std::string &text)
{
    sendBuffer.assign(text, 0, textLimit);
    sendData(row);
}

void CSmtp::sendData(int row)
{
    const SmtpCommandEntry *entry = findSmtpCommand(row);
    Q_ASSERT(entry);
    connection.sendAll(sendBuffer.data(), sendBuffer.size(), waitMs(entry->sendTimeout));
    if (traceHidden) {
        if (row == SmtpAuthLogin || row == SmtpAuthCramMd5 || row == SmtpAuthDigestMd5)
            traceText(">>", sendBuffer);
        else if (row == SmtpAuthPlain)
            traceText(">>", "AUTH PLAIN (credentials not shown)\r\n");
        else
            traceText(">>", "(authentication data not shown)\r\n");
    } else {
        traceText(">>", sendBuffer);
    }
}

std::size_t CSmtp::receiveData(int row)
{
    const SmtpCommandEntry *entry = findSmtpCommand(row);
    Q_ASSERT(entry);
    if (receiveChunk.empty())
        throw ECSmtp(410);
    return connection.receive(receiveChunk.data(), textLimit, waitMs(entry->recvTimeout));
}

void CSmtp::readReply(int row)
{
    const SmtpCommandEntry *entry = findSmtpCommand(row);
    Q_ASSERT(entry);
    std::string reply;
    int code = -1;
    while (code < 0) {
        const std::size_t n = receiveData(row);
        reply.append(receiveChunk.data(), n);
        if (reply.size() > replyLimit)
            throw ECSmtp(408);
        code = smtp::finalReplyCode(reply);
    }
    recvBuffer.assign(reply, 0, textLimit);
    if (!traceHidden)
        traceText("<<", recvBuffer);
    lastReplyOk = code == entry->validReplyCode;
    lastReply = reply;
    if (!lastReplyOk) {
        failedReplyCode = code;
        throw ECSmtp(entry->error);
    }
}

CSmtp::Failure CSmtp::describeFailure(const ECSmtp &error) const
{
    Failure failure;
    failure.code = error.getErrorNum();
    failure.replyCode = failedReplyCode;
    failure.text = error.errorText();
    failure.cause = failureCause(failure.code, failedReplyCode != 0);
    if (failedReplyCode != 0) {
        // The reply that failed the call: a 4xx asks to try again later, a 5xx refuses.
        std::string reply = lastReply;
        while (!reply.empty() && (reply.back() == '\r' || reply.back() == '\n'))
            reply.pop_back();
        failure.text = reply;
        failure.detail = reply;
        failure.transient = failedReplyCode >= 400 && failedReplyCode < 500;
    } else {
        if (!connection.failureCause().empty() && (failure.code == 104 || failure.code == 105 ||
                                                   failure.code == 109 || failure.code == 403))
            failure.cause = connection.failureCause();
        if (failure.code == 414)
            failure.detail = connection.tlsFailure();
        // The two connection codes without a text of their own read as their neighbours.
        if (failure.code == 109)
            failure.text = ECSmtp::errorText(104);
        else if (failure.code == 403)
            failure.text = ECSmtp::errorText(402);
        if (failure.code == 414 && !connection.tlsFailure().empty())
            failure.text += ": " + connection.tlsFailure();
        failure.transient = isTransientFailure(failure.code);
        failure.deliveryUnknown = dataEndSent && isConnectionFailure(failure.code);
        if (failure.deliveryUnknown)
            failure.text += " after the end of the message: delivery unknown (the message may "
                            "have been delivered)";
    }
    return failure;
}

int CSmtp::getReplyCode() const
{
    if (recvBuffer.size() < 3)
        return 0;
    int code = 0;
    for (int i = 0; i < 3; ++i) {
        const char c = recvBuffer[std::size_t(i)];
        if (c < '0' || c > '9')
            return 0;
        code = code * 10 + (c - '0');
    }
    return code;
}

void CSmtp::setServer(const std::string &host, std::uint16_t serverPort, bool authenticateOn)
{
    serverName = host;
    port = serverPort;
    authenticate = authenticateOn;
}

// ---- Message ----------------------------------------------------------------------------------

void CSmtp::addRecipient(const std::string &mail, const std::string &name)
{
    if (mail.empty())
        throw ECSmtp(209);
    to.push_back({name, mail});
}

void CSmtp::addCc(const std::string &mail, const std::string &name)
{
    if (mail.empty())
        throw ECSmtp(209);
    cc.push_back({name, mail});
}

void CSmtp::addBcc(const std::string &mail, const std::string &name)
{
    if (mail.empty())
        throw ECSmtp(209);
    bcc.push_back({name, mail});
}

void CSmtp::deleteMessageLine(int n)
{
    if (n < 0 || n >= getLineCount())
        throw ECSmtp(412);
    messageLines.erase(messageLines.begin() + n);
}

void CSmtp::modifyMessageLine(int n, const char *text)
{
    if (n < 0 || n >= getLineCount())
        throw ECSmtp(412);
    if (text)
        messageLines[std::size_t(n)] = text;
}

const std::string &CSmtp::getMessageLine(int n) const
{
    if (n < 0 || n >= getLineCount())
        throw ECSmtp(412);
    return messageLines[std::size_t(n)];
}

void CSmtp::clearMessage()
{
    to.clear();
    cc.clear();
    bcc.clear();
    attachments.clear();
    messageLines.clear();
}

void CSmtp::send()
{
    failedReplyCode = 0;
    dataEndSent = false;
    if (!connection.isOpen())
        connectServer(serverName, port, securityType, authenticate);
    try {
        sendMessage();
    } catch (const ECSmtp &error) {
        endSessionAfter(error);
        throw;
    }
    checkInvariants();
}

void CSmtp::checkAttachments() const
{
    std::int64_t total = 0;
    for (const std::string &path : attachments) {
        std::ifstream file(path, std::ios::binary | std::ios::ate);
        if (!file)
            throw ECSmtp(404);
        total += std::int64_t(file.tellg());
        if (total > attachmentLimit)
            throw ECSmtp(405);
    }
}

void CSmtp::sendMessage()
{
    checkAttachments();
    if (senderMail.empty())
        throw ECSmtp(201);
    const smtp::BodyEncoding encoding = smtp::chooseBodyEncoding(messageLines, server8BitMime);
    sendCommand(SmtpMailFrom,
                "MAIL FROM:<" + smtp::withoutLineBreaks(senderMail) + ">" +
                    (encoding == smtp::BodyEncoding::EightBit ? " BODY=8BITMIME" : "") + "\r\n");
    readReply(SmtpMailFrom);
    if (to.empty())
        throw ECSmtp(203);
    for (const std::vector<Recipient> *list : {&to, &cc, &bcc}) {
        for (const Recipient &r : *list) {
            sendCommand(SmtpRcptTo, "RCPT TO:<" + smtp::withoutLineBreaks(r.mail) + ">\r\n");
            readReply(SmtpRcptTo);
        }
    }
    sendCommand(SmtpData, "DATA\r\n");
    readReply(SmtpData);
    inData = true;

    sendBuffer = composeHeader(encoding);
    sendData(SmtpDataBlock);

    if (messageLines.empty()) {
        sendBuffer = " \r\n";
        sendData(SmtpDataBlock);
    }
    if (encoding == smtp::BodyEncoding::Base64) {
        sendBuffer = smtp::base64BodyLines(messageLines);
        sendData(SmtpDataBlock);
    }
    for (const std::string &line :
         encoding == smtp::BodyEncoding::Base64 ? std::vector<std::string>() : messageLines) {
        // A stored line is sent whole, however long: the buffer grows rather than cut it.
        sendBuffer.clear();
        for (const std::string &piece : smtp::bodyWireLines(line))
            sendBuffer += piece;
        sendData(SmtpDataBlock);
    }
    for (const std::string &path : attachments)
        sendAttachment(path);
    if (!attachments.empty()) {
        sendBuffer = std::string("\r\n--") + boundary + "--\r\n";
        sendData(SmtpDataBlock);
    }
    sendBuffer = "\r\n.\r\n";
    sendData(SmtpDataEnd);
    dataEndSent = true;
    inData = false; // whatever the reply, the server has left DATA
    readReply(SmtpDataEnd);
}

std::string CSmtp::composeHeader(smtp::BodyEncoding encoding) const
{
    const QDateTime now = Clock::now();
    if (now.toSecsSinceEpoch() <= 0)
        throw ECSmtp(409);
    if (to.empty())
        throw ECSmtp(203);
    if (senderMail.empty())
        throw ECSmtp(201);
    using smtp::withoutLineBreaks;
    std::string header = "Date: " + smtp::rfc5322Date(now) + "\r\n";
    if (smtp::isAscii(senderName)) {
        header += "From: " + withoutLineBreaks(senderName) + " <" + withoutLineBreaks(senderMail) +
                  ">\r\n";
    } else {
        std::size_t used = 6;
        header += "From: " + smtp::headerMailbox(senderName, senderMail, false, used) + "\r\n";
    }
    if (!xMailer.empty())
        header += "X-Mailer: " + withoutLineBreaks(xMailer) + "\r\n";
    if (!replyTo.empty())
        header += "Reply-To: " + withoutLineBreaks(replyTo) + "\r\n";
    if (readReceipt) {
        header += "Disposition-Notification-To: " +
                  withoutLineBreaks(replyTo.empty() ? senderMail : replyTo) + "\r\n";
    }
    if (priority == 2)
        header += "X-Priority: 2 (High)\r\n";
    else if (priority == 4)
        header += "X-Priority: 4 (Low)\r\n";
    else
        header += "X-Priority: 3 (Normal)\r\n";
    header += recipientField("To", to);
    if (!cc.empty())
        header += recipientField("Cc", cc);
    if (!bcc.empty())
        header += "Bcc: \r\n";
    if (!subject.empty()) {
        std::size_t used = 9;
        header += "Subject: " + smtp::encodedHeaderText(withoutLineBreaks(subject), used) + "\r\n";
    } else
        header += "Subject:  \r\n";
    header += "MIME-Version: 1.0\r\n";
    std::string charset = withoutLineBreaks(charSet);
    // 8-bit text is never labelled ASCII: the system passes UTF-8.
    if (encoding != smtp::BodyEncoding::SevenBit && charset == "US-ASCII")
        charset = "UTF-8";
    const std::string transfer = std::string("Content-Transfer-Encoding: ") +
                                 smtp::transferEncodingName(encoding) + "\r\n\r\n";
    if (attachments.empty()) {
        if (html)
            header += "Content-Type: text/html; charset=\"" + charset + "\"\r\n";
        else
            header += "Content-type: text/plain; charset=\"" + charset + "\"\r\n";
        header += transfer;
    } else {
        header +=
            std::string("Content-Type: multipart/mixed; boundary=\"") + boundary + "\"\r\n\r\n";
        header += std::string("--") + boundary + "\r\n";
        header += std::string(html ? "Content-type: text/html; charset="
                                   : "Content-type: text/plain; charset=") +
                  charset + "\r\n";
        header += transfer;
    }
    if (header.size() > textLimit)
        header.resize(textLimit);
    return header;
}

void CSmtp::sendAttachment(const std::string &path)
{
    const std::string name = smtp::encodedWordUtf8(smtp::attachmentFileName(path));
    sendBuffer = std::string("--") + boundary + "\r\n";
    sendBuffer += "Content-Type: application/x-msdownload; name=\"" + name + "\"\r\n";
    sendBuffer += "Content-Transfer-Encoding: base64\r\n";
    sendBuffer += "Content-Disposition: attachment; filename=\"" + name + "\"\r\n\r\n";
    sendData(SmtpDataBlock);

    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file)
        throw ECSmtp(404);
    const std::int64_t size = std::int64_t(file.tellg());
    file.seekg(0);
    const std::int64_t reads = size / 54 + 1;
    unsigned char chunk[54];
    int counter = 0;
    bool fresh = true;
    for (std::int64_t i = 0; i < reads; ++i) {
        file.read(reinterpret_cast<char *>(chunk), sizeof chunk);
        const std::size_t got = file.gcount() > 0 ? std::size_t(file.gcount()) : 0;
        const std::string line = base64Encode(chunk, got) + "\r\n";
        if (fresh)
            sendBuffer = line;
        else
            sendBuffer += line;
        fresh = false;
        counter += int(got) + 2;
        if (counter > attachmentFlushBytes) {
            sendData(SmtpDataBlock);
            counter = 0;
            fresh = true;
        }
    }
    if (counter != 0)
        sendData(SmtpDataBlock);
}
