#pragma once

// The pieces of the SMTP dialogue that need no connection: the command table, reply parsing,
// the keyword test on EHLO replies, Base64, the answers of the CRAM-MD5 and DIGEST-MD5
// mechanisms, and the text rules of the message (line breaks, dot-stuffing, the Date header,
// attachment names). CSmtp composes them; tests check them on their own.

#include <QDateTime>

#include <cstddef>
#include <string>
#include <vector>

// Ids of the command table.
enum SmtpCommandId {
    SmtpInit = 0,
    SmtpEhlo = 1,
    SmtpAuthPlain = 2,
    SmtpAuthLogin = 3,
    SmtpAuthCramMd5 = 4,
    SmtpAuthDigestMd5 = 5,
    SmtpDigestMd5 = 6,
    SmtpUser = 7,
    SmtpPassword = 8,
    SmtpMailFrom = 9,
    SmtpRcptTo = 10,
    SmtpData = 11,
    SmtpDataBlock = 12,
    SmtpDataEnd = 13,
    SmtpQuit = 14,
    SmtpStartTls = 15
};

// One exchange with the server: how long each wait may last while the command is written and
// while its reply is read (seconds), the reply code expected, and the error raised otherwise.
struct SmtpCommandEntry
{
    int command;
    int sendTimeout;
    int recvTimeout;
    int validReplyCode; // 0: no reply is read
    int error;
};

// The row with that id, or nullptr.
const SmtpCommandEntry *findSmtpCommand(int id);

// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string base64Encode(const unsigned char *data, std::size_t length);
std::string base64Encode(const std::string &bytes);
// Decodes up to the first "=" or the first character outside the alphabet.
std::string base64Decode(const std::string &text);

// True when keyword occurs in reply (ignoring case) not at its start, after a blank, "-" or
// "=", and before a blank, "=" or CR LF: "AUTH" in "250-AUTH LOGIN PLAIN\r\n".
bool isKeywordSupported(const std::string &reply, const std::string &keyword);

namespace smtp {

// Scans a reply line by line (lines end with CR LF) for its final line: longer than 4
// characters, three digits, then a blank or directly CR LF. Returns that line's code, or -1
// while only continuation lines ("250-...") or incomplete lines have arrived.
int finalReplyCode(const std::string &reply);

// The text with every CR and LF removed (header values and command arguments).
std::string withoutLineBreaks(const std::string &text);

// One body line as it goes on the wire: split at CR LF, lone CR or lone LF (a break at the very
// end adds no empty line), each piece dot-stuffed ("." in front of a leading ".") and ended with
// CR LF. A stored text can therefore never hold the end-of-data sequence.
std::vector<std::string> bodyWireLines(const std::string &line);
// The same pieces without dot-stuffing and without their CR LF.
std::vector<std::string> bodyTextLines(const std::string &line);

// RFC 5322 date: "05 Jan 2026 09:03:07 +0100" (local time with its numeric zone).
std::string rfc5322Date(const QDateTime &localTime);

// The file name of an attachment path: what follows its last "\" or "/".
std::string attachmentFileName(const std::string &path);
// "=?UTF-8?B?" + Base64 of the name + "?=".
std::string encodedWordUtf8(const std::string &text);

// True when every byte is below 0x80.
bool isAscii(const std::string &text);

// A header text as RFC 2047 encoded-words (UTF-8, "B"), folded so that no line exceeds 78
// characters: `used` characters of the first line are taken already (the field name and its
// colon and blank). Words end on character boundaries, so no UTF-8 sequence is split. On return
// `used` holds the length of the last line. ASCII text is returned unchanged.
std::string encodedHeaderText(const std::string &text, std::size_t &used);

// A mailbox for From, To or Cc: an ASCII display name is written as it is, directly before
// "<address>" when `tight`, else with one blank between; a non-ASCII name as encoded-words and
// one blank (or a fold) before "<address>". `used` as above.
std::string headerMailbox(const std::string &name, const std::string &address, bool tight,
                          std::size_t &used);

// How the body goes on the wire: 7bit for ASCII text (however long its lines); 8bit (with
// BODY=8BITMIME on MAIL FROM) when the server offers 8BITMIME and no line is longer than 998 bytes;
// otherwise Base64.
enum class BodyEncoding { SevenBit, EightBit, Base64 };
BodyEncoding chooseBodyEncoding(const std::vector<std::string> &lines, bool server8BitMime);
const char *transferEncodingName(BodyEncoding encoding);

// The body lines as one text with CR LF line ends (line breaks inside a line normalised as
// bodyWireLines does, without dot-stuffing), encoded as Base64 lines of 76 characters.
std::string base64BodyLines(const std::vector<std::string> &lines);

// CRAM-MD5 (RFC 2195): the 32 hex digits of HMAC-MD5(password, challenge).
std::string cramMd5Digest(const std::string &password, const std::string &challenge);

// DIGEST-MD5 (RFC 2831, qop "auth"): the response directives for the decoded challenge.
// Throws ECSmtp 207 when the challenge has no usable nonce, or a realm without its closing quote.
std::string digestMd5Response(const std::string &challenge, const std::string &login,
                              const std::string &password, const std::string &cnonce,
                              const std::string &digestUri);

} // namespace smtp
