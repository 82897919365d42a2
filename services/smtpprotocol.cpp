/*
 * Builds and reads the text of an SMTP dialogue without doing any I/O: reply codes and keywords,
 * header fields, body lines and the answers to CRAM-MD5 and DIGEST-MD5 challenges. Body text is
 * split by bodyTextLines(), on which both the plain wire form and the Base64 form rest;
 * chooseBodyEncoding() measures the wire form to pick between encodings. The header functions pass
 * along a column count, used, so that a field built by several calls still folds at the right
 * place. Results depend on the arguments and constant tables alone.
 */
#include "services/smtpprotocol.h"

#include "core/md5.h"
#include "services/ecsmtp.h"

#include <QByteArray>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

const SmtpCommandEntry commandTable[] = {
    {SmtpInit, 0, 300, 220, 402},          {SmtpEhlo, 300, 300, 250, 301},
    {SmtpAuthPlain, 300, 300, 235, 302},   {SmtpAuthLogin, 300, 300, 334, 303},
    {SmtpAuthCramMd5, 300, 300, 334, 304}, {SmtpAuthDigestMd5, 300, 300, 334, 305},
    {SmtpDigestMd5, 300, 300, 334, 306},   {SmtpUser, 300, 300, 334, 407},
    {SmtpPassword, 300, 300, 235, 406},    {SmtpMailFrom, 300, 300, 250, 300},
    {SmtpRcptTo, 300, 300, 250, 309},      {SmtpData, 300, 120, 354, 307},
    {SmtpDataBlock, 180, 0, 0, 415},       {SmtpDataEnd, 180, 600, 250, 310},
    {SmtpQuit, 300, 300, 221, 308},        {SmtpStartTls, 300, 300, 220, 413},
};

// Compares with the ASCII range directly, so neither the locale nor a negative char can affect the
// result.
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isBase64Char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '+' || c == '/';
}

// Gives the digest as bytes, the form that the nested hashes below take as input; finalize() has
// to come before the digest is read.
std::string md5Raw(const std::string &bytes)
{
    MD5 md5;
    md5.update(reinterpret_cast<const unsigned char *>(bytes.data()),
               static_cast<unsigned int>(bytes.size()));
    md5.finalize();
    return md5.raw_digest().toStdString();
}

std::string md5Hex(const std::string &bytes)
{
    MD5 md5;
    md5.update(reinterpret_cast<const unsigned char *>(bytes.data()),
               static_cast<unsigned int>(bytes.size()));
    md5.finalize();
    return md5.hex_digest().toStdString();
}

// The quoted value of a directive: starts 7 characters after the directive's name (past
// name, "=" and the opening quote) and runs to the next quote. False without that quote.
bool quotedDirective(const std::string &challenge, std::size_t at, std::string *value)
{
    // at is the index of the name's first letter, and 7 is five letters plus =", so this fits only
    // five-letter names such as nonce and realm. With nonce="abc" at 0, the value runs from 7 up
    // to the quote at 10.
    const std::size_t start = at + 7;
    if (start > challenge.size())
        return false;
    const std::size_t end = challenge.find('"', start);
    if (end == std::string::npos)
        return false;
    *value = challenge.substr(start, end - start);
    return true;
}

} // namespace

// Returns a pointer into the static table, valid for the whole run, or null for an id that has no
// row.
const SmtpCommandEntry *findSmtpCommand(int id)
{
    for (const SmtpCommandEntry &entry : commandTable) {
        if (entry.command == id)
            return &entry;
    }
    return nullptr;
}

std::string base64Encode(const unsigned char *data, std::size_t length)
{
    // fromRawData() does not copy, so data must stay alive until toBase64() has built its own
    // array.
    return QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(length))
        .toBase64()
        .toStdString();
}

std::string base64Encode(const std::string &bytes)
{
    return base64Encode(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

// Decodes only the leading run of Base64 characters, so padding and a trailing CR LF are dropped
// first: "YWI=\r\n" is cut to "YWI" and gives "ab". Text that starts with any other character
// gives an empty string.
std::string base64Decode(const std::string &text)
{
    std::size_t n = 0;
    while (n < text.size() && isBase64Char(text[n]))
        ++n;
    return QByteArray::fromBase64(QByteArray(text.data(), int(n))).toStdString();
}

// Looks for the keyword as a whole word, ignoring case. It must follow a space, '-' or '=' and be
// followed by a space, '=' or CR LF; so "TLS" is not found in "250-STARTTLS\r\n", where a T
// precedes it.
bool isKeywordSupported(const std::string &reply, const std::string &keyword)
{
    if (reply.empty() || keyword.empty() || reply.size() < keyword.size())
        return false;
    auto lower = [](std::string s) {
        for (char &c : s)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    const std::string text = lower(reply);
    const std::string word = lower(keyword);
    // Starts at 1 so that text[at - 1] exists for every match.
    for (std::size_t at = text.find(word, 1); at != std::string::npos;
         at = text.find(word, at + 1)) {
        const char before = text[at - 1];
        if (before != ' ' && before != '-' && before != '=')
            continue;
        const std::size_t after = at + word.size();
        if (after < text.size() && (text[after] == ' ' || text[after] == '='))
            return true;
        // after is at most text.size(), which compare() accepts; a keyword at the very end without
        // CR LF does not count.
        if (text.compare(after, 2, "\r\n") == 0)
            return true;
    }
    return false;
}

namespace smtp {

// Returns the code of the first complete line that ends a reply, or -1 when there is none. In
// "250-SIZE\r\n250 OK\r\n" the first line has '-' after its digits and is passed over, and the
// second gives 250.
int finalReplyCode(const std::string &reply)
{
    std::size_t start = 0;
    while (start < reply.size()) {
        const std::size_t end = reply.find("\r\n", start);
        if (end == std::string::npos)
            return -1;
        const std::size_t length = end + 2 - start; // with CR LF
        const char *line = reply.data() + start;
        // A length of 5 is a bare code such as "250\r\n", with no room for the space.
        if (length > 4 && isDigit(line[0]) && isDigit(line[1]) && isDigit(line[2]) &&
            (length == 5 || line[3] == ' ')) {
            return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
        }
        start = end + 2;
    }
    return -1;
}

std::string withoutLineBreaks(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\r' && c != '\n')
            out += c;
    }
    return out;
}

std::vector<std::string> bodyWireLines(const std::string &line)
{
    std::vector<std::string> pieces = bodyTextLines(line);
    for (std::string &text : pieces) {
        // A line holding a single dot ends the message in SMTP, so a leading dot is doubled and
        // the server removes it again. The split comes first, so dots after inner breaks are
        // caught too: "a\n.b" gives "a\r\n" and "..b\r\n".
        if (!text.empty() && text[0] == '.')
            text.insert(text.begin(), '.');
        text += "\r\n";
    }
    return pieces;
}

// Splits at CR LF, a lone CR or a lone LF. A break at the end adds no empty piece, but an empty
// line still counts as one: "a\r\n" gives "a", "a\n\nb" gives "a", "" and "b", and "" gives one
// empty piece.
std::vector<std::string> bodyTextLines(const std::string &line)
{
    std::vector<std::string> pieces;
    std::string piece;
    auto finish = [&pieces](std::string &text) {
        pieces.push_back(text);
        text.clear();
    };
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\r' || c == '\n') {
            // Skips the LF of a pair, which would otherwise yield an extra empty line.
            if (c == '\r' && i + 1 < line.size() && line[i + 1] == '\n')
                ++i;
            finish(piece);
        } else {
            piece += c;
        }
    }
    const bool endsWithBreak = !line.empty() && (line.back() == '\r' || line.back() == '\n');
    if (!endsWithBreak)
        finish(piece);
    return pieces;
}

std::string rfc5322Date(const QDateTime &localTime)
{
    // Header dates need English month names, whatever the locale.
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDate date = localTime.date();
    const QTime time = localTime.time();
    const int offsetMinutes = localTime.offsetFromUtc() / 60;
    // The sign is printed apart from the digits, as / and % would each give a negative part: -210
    // minutes becomes 210, then "-0330".
    const int absOffset = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    char text[64];
    std::snprintf(text, sizeof text, "%02d %s %04d %02d:%02d:%02d %c%02d%02d", date.day(),
                  months[date.month() - 1], date.year(), time.hour(), time.minute(), time.second(),
                  offsetMinutes < 0 ? '-' : '+', absOffset / 60, absOffset % 60);
    return text;
}

std::string attachmentFileName(const std::string &path)
{
    // Cuts at either kind of separator on every platform; a path that ends in one gives an empty
    // name.
    const std::size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string encodedWordUtf8(const std::string &text)
{
    return "=?UTF-8?B?" + base64Encode(text) + "?=";
}

bool isAscii(const std::string &text)
{
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

namespace {

constexpr std::size_t headerLineLimit = 78;
// "=?UTF-8?B?" and "?=" around the Base64 of each word.
constexpr std::size_t encodedWordFrame = 12;

// The byte count of the UTF-8 sequence that starts with lead (1 for a stray byte).
std::size_t sequenceLength(unsigned char lead)
{
    if (lead >= 0xF0 && lead < 0xF8)
        return 4;
    // Bytes from 0xF8 up also get here and count as stray.
    if (lead >= 0xE0)
        return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0)
        return 2;
    return 1;
}

} // namespace

// used holds the columns already taken on the current line and is updated for whatever follows.
// ASCII text passes unchanged and unfolded; other text becomes encoded words, each holding whole
// UTF-8 sequences so that it decodes by itself. Decoders drop the folding between adjacent encoded
// words, so it adds no space to the text.
std::string encodedHeaderText(const std::string &text, std::size_t &used)
{
    if (isAscii(text)) {
        used += text.size();
        return text;
    }
    std::string out;
    std::size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        // A word starts a folded line unless it is the first and fits after the field name.
        if (!first || used + encodedWordFrame + 8 > headerLineLimit) {
            out += "\r\n ";
            used = 1;
        }
        first = false;
        // Dividing first leaves whole Base64 groups, 4 characters for 3 bytes. With used at 9: 57
        // / 4 * 3 = 42 bytes, which make 56 characters, 68 with the frame, ending at column 77.
        // The fold above guarantees room for 8 characters, or 6 bytes, so a 4-byte sequence fits,
        // the loop advances and the subtraction cannot wrap.
        const std::size_t maxBytes = (headerLineLimit - used - encodedWordFrame) / 4 * 3;
        std::size_t n = 0;
        while (pos + n < text.size()) {
            std::size_t length = sequenceLength(static_cast<unsigned char>(text[pos + n]));
            // Keeps a sequence cut off at the end of the text from reaching past it.
            length = std::min(length, text.size() - pos - n);
            if (n + length > maxBytes)
                break;
            n += length;
        }
        const std::string word = encodedWordUtf8(text.substr(pos, n));
        out += word;
        used += word.size();
        pos += n;
    }
    return out;
}

std::string headerMailbox(const std::string &name, const std::string &address, bool tight,
                          std::size_t &used)
{
    // Line breaks are removed so that an address cannot begin a header line of its own.
    const std::string mailbox = "<" + withoutLineBreaks(address) + ">";
    std::string out;
    if (isAscii(name)) {
        out = withoutLineBreaks(name) + (tight || name.empty() ? "" : " ");
        used += out.size();
    } else {
        out = encodedHeaderText(withoutLineBreaks(name), used);
        // Folds when the space and the mailbox would pass the limit; the space added next then
        // opens the continuation line, so used restarts at 0.
        if (used + 1 + mailbox.size() > headerLineLimit) {
            out += "\r\n";
            used = 0;
        }
        out += ' ';
        ++used;
    }
    used += mailbox.size();
    return out + mailbox;
}

// Tests the cheapest form first: ASCII goes as 7bit, other text as 8bit if the server takes it and
// the lines are short enough, and the rest as Base64.
BodyEncoding chooseBodyEncoding(const std::vector<std::string> &lines, bool server8BitMime)
{
    bool ascii = true;
    bool shortLines = true;
    for (const std::string &line : lines) {
        ascii = ascii && isAscii(line);
        // Measured with the doubled dot: a 998-byte line that starts with '.' comes to 1001 and
        // rules out 8bit.
        for (const std::string &piece : bodyWireLines(line))
            shortLines = shortLines && piece.size() <= 1000; // 998 and CR LF
    }
    if (ascii) // as it always went, a long line included
        return BodyEncoding::SevenBit;
    if (server8BitMime && shortLines)
        return BodyEncoding::EightBit;
    return BodyEncoding::Base64;
}

const char *transferEncodingName(BodyEncoding encoding)
{
    switch (encoding) {
    case BodyEncoding::EightBit:
        return "8bit";
    case BodyEncoding::Base64:
        return "base64";
    case BodyEncoding::SevenBit:
        break;
    }
    return "7bit";
}

// Encodes the whole body as one stream, its breaks normalised to CR LF, so padding can occur only
// at the end. Dots are not doubled, as the Base64 alphabet has none.
std::string base64BodyLines(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines) {
        for (const std::string &piece : bodyTextLines(line))
            text += piece + "\r\n";
    }
    const std::string encoded = base64Encode(text);
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); i += 76)
        out += encoded.substr(i, 76) + "\r\n";
    return out;
}

// HMAC-MD5 of the challenge, keyed with the password, in hex. The challenge is hashed as given, so
// any Base64 decoding has to come before.
std::string cramMd5Digest(const std::string &password, const std::string &challenge)
{
    // A key of exactly 64 bytes is kept; a longer one shrinks to its digest. Both are then padded
    // with zeros to the block size that the loop indexes.
    std::string key = password.size() > 64 ? md5Raw(password) : password;
    key.resize(64, '\0');
    std::string innerPad(64, '\0');
    std::string outerPad(64, '\0');
    for (int i = 0; i < 64; ++i) {
        innerPad[i] = char(key[i] ^ 0x36);
        outerPad[i] = char(key[i] ^ 0x5C);
    }
    return md5Hex(outerPad + md5Raw(innerPad + challenge));
}

// Builds the answer before any Base64 encoding. A nonce is required, and a missing one throws 207,
// as does a nonce or realm without its closing quote; a missing realm is allowed and is hashed as
// empty.
std::string digestMd5Response(const std::string &challenge, const std::string &login,
                              const std::string &password, const std::string &cnonce,
                              const std::string &digestUri)
{
    std::string nonce;
    const std::size_t nonceAt = challenge.find("nonce");
    if (nonceAt == std::string::npos || !quotedDirective(challenge, nonceAt, &nonce))
        throw ECSmtp(207);
    std::string realm;
    const std::size_t realmAt = challenge.find("realm");
    if (realmAt != std::string::npos && !quotedDirective(challenge, realmAt, &realm))
        throw ECSmtp(207);

    // nc and qop are both hashed and sent, and the server repeats the hash from the text sent, so
    // the two uses must match.
    const std::string nc = "00000001";
    const std::string qop = "auth";
    // The inner digest goes in as raw bytes, while ha1 itself and ha2 enter the response as hex.
    const std::string ha1 =
        md5Hex(md5Raw(login + ":" + realm + ":" + password) + ":" + nonce + ":" + cnonce);
    const std::string ha2 = md5Hex("AUTHENTICATE:" + digestUri);
    const std::string response =
        md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);

    std::string text = "charset=utf-8,username=\"" + login + "\"";
    if (!realm.empty())
        text += ",realm=\"" + realm + "\"";
    text += ",nonce=\"" + nonce + "\",nc=" + nc + ",cnonce=\"" + cnonce + "\",digest-uri=\"" +
            digestUri + "\",response=" + response + ",qop=" + qop;
    return text;
}

} // namespace smtp
