#pragma once

// A blocking SMTP client for notification e-mails: one object per message, filled in, sent with
// send(), destroyed. Every failure throws ECSmtp with a code (ECSmtp::errorText gives its text).
// Texts are UTF-8. Non-ASCII subjects and display names go out as RFC 2047 encoded-words; a
// non-ASCII body as 8bit (BODY=8BITMIME) when the server offers 8BITMIME, else as Base64; ASCII
// text exactly as given.
//
// Session states:
//   Created     no connection, connected false.
//   Connecting  inside connectServer(): TCP connect, TLS from the first byte (security 2), the
//               220 greeting, EHLO, STARTTLS and EHLO again (security 1), authentication.
//   Connected   connected true and the connection open (plain or TLS); send() runs MAIL FROM
//               ... end of data and stays here, so a second send() reuses the session.
//   Closed      disconnectServer() (QUIT when connected), or any error: the connection is
//               closed before the error reaches the caller. send() connects again.
// Transitions: connectServer() Created/Closed -> Connecting -> Connected (or Closed on error);
// send() connects first when there is no connection; disconnectServer()/destructor -> Closed.
// QUIT is sent only when connected, and not after a 530 reply during connectServer(), nor after
// a failure of the connection itself (time-out, closed, TLS), nor from inside DATA, where the
// server would read it as message text.
// Invariants (checkInvariants): connected implies an open connection; a TLS session exists only
// on an open connection; inData implies connected.
//
// Time-outs are those of the command table (smtpprotocol.h): up to 600 s for the end of data,
// 180 s for connecting and for each TLS handshake wait. Tests may cap every wait.

#include "services/ecsmtp.h"
#include "services/smtpconnection.h"
#include "services/smtpprotocol.h"

#include <cstdint>
#include <string>
#include <vector>

class CSmtp
{
public:
    struct Recipient
    {
        std::string name;
        std::string mail;
    };

    CSmtp();
    virtual ~CSmtp();
    CSmtp(const CSmtp &) = delete;
    CSmtp &operator=(const CSmtp &) = delete;

    // security 0 none, 1 STARTTLS, 2 TLS from the first byte, 3 keep securityType. An empty
    // login or password keeps the one set before.
    bool connectServer(const std::string &host, std::uint16_t port, int security = 3,
                       bool authenticate = true, const std::string &login = std::string(),
                       const std::string &password = std::string());
    void disconnectServer();

    // Transmits the message in one transaction; on return lastReplyOk is true and lastReply
    // holds the reply to the end of data.
    void send();

    // Recipients; an empty mail throws 209.
    void addRecipient(const std::string &mail, const std::string &name = std::string());
    void addCc(const std::string &mail, const std::string &name = std::string());
    void addBcc(const std::string &mail, const std::string &name = std::string());
    void clearTo() { to.clear(); }
    void clearCc() { cc.clear(); }
    void clearBcc() { bcc.clear(); }

    void setSenderMail(const std::string &text) { senderMail = text; }
    void setSenderName(const std::string &text) { senderName = text; }
    void setSubject(const std::string &text) { subject = text; }
    void setCharSet(const std::string &text) { charSet = text; }
    void setXMailer(const std::string &text) { xMailer = text; }
    void setReplyTo(const std::string &text) { replyTo = text; }
    void setReadReceipt(bool on) { readReceipt = on; }
    void setPriority(int value) { priority = value; }

    // Body lines, counted from 0; a line number that names no line throws 412.
    void addMessageLine(const std::string &text) { messageLines.push_back(text); }
    void deleteMessageLine(int n);
    void modifyMessageLine(int n, const char *text);
    void clearMessageLines() { messageLines.clear(); }

    void addAttachment(const std::string &path) { attachments.push_back(path); }
    void clearAttachments() { attachments.clear(); }

    // Empties recipients, attachments and body; sender, subject and other fields stay.
    void clearMessage();

    const std::string &getReplyTo() const { return replyTo; }
    const std::string &getSubject() const { return subject; }
    const std::string &getXMailer() const { return xMailer; }
    const std::string &getSenderMail() const { return senderMail; }
    const std::string &getSenderName() const { return senderName; }
    int getPriority() const { return priority; }
    int getLineCount() const { return int(messageLines.size()); }
    const std::string &getMessageLine(int n) const;
    int getRecipientCount() const { return int(to.size()); }
    int getCcRecipientCount() const { return int(cc.size()); }
    int getBccRecipientCount() const { return int(bcc.size()); }

    void setServer(const std::string &host, std::uint16_t port, bool authenticate = true);
    void setLogin(const std::string &text) { login = text; }
    void setPassword(const std::string &text) { password = text; }
    const std::string &getLocalHostName() const { return localHostName; }
    void setLocalHostName(const std::string &name) { localHostName = name; }
    // The code at the start of the last reply (0 when there is none).
    int getReplyCode() const;

    // What made the last connectServer() or send() fail, for the reader of a result text:
    // the reply that failed the check (never an earlier one that succeeded), or else the
    // error's text (with OpenSSL's reason for a TLS failure); transient for a 4xx reply, a
    // connection that failed, dropped or timed out; otherwise (a 5xx reply, TLS refused, a local
    // check) permanent. When the connection failed after the end of data went out and before
    // its reply came (a time-out, the server closing), the server may have taken the message:
    // deliveryUnknown, and the text says so.
    //
    // For the person who set the account up, the same in words: `cause` (a short English
    // phrase without a final stop, a key of the language tables: "connection refused", "no
    // such host", "TLS failed", "authentication refused", "the server refused the recipient",
    // ...) and `detail`, what the other side said (the failing reply, OpenSSL's reason), which
    // no table translates; empty when there is none.
    struct Failure
    {
        int code = 0;
        int replyCode = 0; // the failing reply's code; 0 when no reply failed
        bool transient = false;
        bool deliveryUnknown = false;
        std::string text;
        std::string cause;
        std::string detail;
    };
    Failure describeFailure(const ECSmtp &error) const;

    // Test hooks, process-wide. An extra trusted authority (PEM file) for every TLS handshake,
    // on top of the system's; and a cap in milliseconds on every wait (0: the table's times).
    static void setExtraTrustedCaFile(const std::string &pemFile);
    static void setWaitCapMs(int ms);

    // A flag another thread sets to end the dialogue at once (every wait fails with 402 within
    // 100 ms, and the destructor's QUIT too); it must outlive the object.
    void setCancelFlag(const std::atomic<bool> *flag) { connection.setCancelFlag(flag); }

    // Written by the caller before send(); read after it.
    int securityType = 0;
    std::string lastReply;
    bool lastReplyOk = false;

private:
    void sendQuit();
    void sendEhlo();
    void startTls();
    void authenticateSession();
    void authLogin();
    void authPlain();
    void authCramMd5();
    void authDigestMd5();
    void readReply(int row);
    void sendData(int row);
    void sendCommand(int row, const std::string &text);
    std::size_t receiveData(int row);
    void initOpenSsl();
    void openSslConnect();
    void cleanupOpenSsl();

    void sendMessage();
    void checkAttachments() const;
    std::string composeHeader(smtp::BodyEncoding encoding) const;
    void sendAttachment(const std::string &path);
    // After a failure: whether QUIT may still be sent, then close.
    void endSessionAfter(const ECSmtp &error);
    int waitMs(int seconds) const;
    void checkInvariants() const;

    std::string localHostName;
    std::string senderMail;
    std::string senderName;
    std::string subject;
    std::string charSet = "US-ASCII";
    std::string xMailer;
    std::string replyTo;
    bool readReceipt = false;
    std::string login;
    std::string password;
    std::string serverName;
    std::uint16_t port = 0;
    bool authenticate = true;
    int priority = 3;
    std::string sendBuffer; // the block being sent
    std::string recvBuffer; // after a complete reply: all its lines
    std::vector<char> receiveChunk;
    SmtpConnection connection;
    bool connected = false;
    bool inData = false;
    bool traceHidden = false;    // credentials are being exchanged
    bool server8BitMime = false; // the last EHLO reply offered 8BITMIME
    int failedReplyCode = 0;     // code of the reply that failed the call in progress
    bool dataEndSent = false;    // the end of data of the send in progress has gone out
    std::vector<Recipient> to;
    std::vector<Recipient> cc;
    std::vector<Recipient> bcc;
    std::vector<std::string> attachments;
    std::vector<std::string> messageLines;
    bool html = false;
};
