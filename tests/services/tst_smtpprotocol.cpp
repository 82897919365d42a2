// The connection-free pieces of the SMTP client: final reply lines, the EHLO keyword test,
// Base64, the CRAM-MD5 and DIGEST-MD5 answers against published vectors, body lines, the Date
// header, attachment names and the error texts.

#include "services/ecsmtp.h"
#include "services/smtpprotocol.h"

#include <QtTest>

#include <string>
#include <vector>

// Table-driven checks: each _data slot fills named rows, and the slot of the same name without the
// suffix fetches one row, calls one function and compares the result. Byte inputs are kept as
// QByteArray and turned into the std::string the functions take by bytes(); results come back
// through QByteArray::fromStdString, so a mismatch is printed readably. The slots share no state
// and may run in any order or alone. Most expectations are exact strings, while
// encodedHeaderText() takes the output apart and checks the rules each line must keep.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::vector<std::string>)

namespace {

// The size is passed explicitly, so NUL bytes inside the data survive; building from constData()
// alone would stop at the first one.
std::string bytes(const QByteArray &b)
{
    return std::string(b.constData(), std::size_t(b.size()));
}

} // namespace

class tst_smtpprotocol : public QObject
{
    Q_OBJECT

private slots:
    void finalReplyCode_data();
    void finalReplyCode();
    void keywordTest_data();
    void keywordTest();
    void base64_data();
    void base64();
    void base64DecodeStops_data();
    void base64DecodeStops();
    void cramMd5Digest_data();
    void cramMd5Digest();
    void digestMd5Rfc2831Vector();
    void digestMd5WithoutRealm();
    void digestMd5BadChallenge_data();
    void digestMd5BadChallenge();
    void bodyWireLines_data();
    void bodyWireLines();
    void rfc5322Date_data();
    void rfc5322Date();
    void attachmentFileName_data();
    void attachmentFileName();
    void errorTexts();
    void encodedHeaderText_data();
    void encodedHeaderText();
};

void tst_smtpprotocol::finalReplyCode_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("code");
    QTest::newRow("one line") << QByteArray("250 OK\r\n") << 250;
    QTest::newRow("three digits and CR LF are final") << QByteArray("221\r\n") << 221;
    // A dash after the three digits announces more lines, so there is no final code yet and -1
    // tells the caller to go on reading.
    QTest::newRow("continuation only") << QByteArray("250-localhost\r\n") << -1;
    QTest::newRow("continuations then final")
        << QByteArray("250-localhost\r\n250-AUTH LOGIN PLAIN\r\n250 OK\r\n") << 250;
    // The last line already looks final, but until its CR LF has arrived the reply may be only
    // partly received, so the answer is still -1.
    QTest::newRow("final line without its CR LF yet") << QByteArray("250-a\r\n250 OK") << -1;
    QTest::newRow("too short") << QByteArray("25\r\n") << -1;
    QTest::newRow("no digits") << QByteArray("abc def\r\n") << -1;
    // The fourth character must end the number. Taking the first three digits of 2500 as the code
    // 250 would turn a malformed reply into a success.
    QTest::newRow("fourth character a digit") << QByteArray("2500\r\n") << -1;
    // Reply text is data. Conversions such as %s and %n must have no effect on the result, which
    // is just the 554.
    QTest::newRow("percent signs kept") << QByteArray("554 100% %s %n\r\n") << 554;
}

void tst_smtpprotocol::finalReplyCode()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, code);
    QCOMPARE(smtp::finalReplyCode(bytes(reply)), code);
}

void tst_smtpprotocol::keywordTest_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("keyword");
    QTest::addColumn<bool>("found");
    const QByteArray ehlo("250-localhost\r\n250-AUTH LOGIN PLAIN\r\n250 STARTTLS\r\n");
    QTest::newRow("AUTH after a dash") << ehlo << QByteArray("AUTH") << true;
    // An equals sign separates words as a blank or a dash does, so LOGIN is found here as a word
    // of its own.
    QTest::newRow("AUTH=LOGIN") << QByteArray("250-AUTH=LOGIN\r\n") << QByteArray("LOGIN") << true;
    QTest::newRow("AUTH before an equals sign")
        << QByteArray("250-AUTH=LOGIN\r\n") << QByteArray("AUTH") << true;
    QTest::newRow("PLAIN at the end of a line") << ehlo << QByteArray("PLAIN") << true;
    QTest::newRow("any letter case") << ehlo << QByteArray("starttls") << true;
    // A keyword needs a separator before it, and at offset 0 there is none. In a real reply the
    // code and its dash or blank come first.
    QTest::newRow("not at the first character")
        << QByteArray("AUTH LOGIN\r\n") << QByteArray("AUTH") << false;
    // LOGIN is followed by an S, so it is only the beginning of LOGINS and does not count.
    QTest::newRow("part of a longer word")
        << QByteArray("250-XAUTH LOGINS\r\n") << QByteArray("LOGIN") << false;
    QTest::newRow("prefix of a longer word")
        << QByteArray("250-AUTHX LOGIN\r\n") << QByteArray("AUTH") << false;
    // A separator is needed after the keyword too. PLAIN is the last thing in the text, so nothing
    // shows that the word is complete; in the row with CR LF the same word is found.
    QTest::newRow("at the very end without CR LF")
        << QByteArray("250 AUTH PLAIN") << QByteArray("PLAIN") << false;
    QTest::newRow("CRAM-MD5 among others")
        << QByteArray("250-AUTH PLAIN CRAM-MD5\r\n") << QByteArray("CRAM-MD5") << true;
    // The reply has 3 bytes and the keyword 8. A search bound computed as 3 - 8 in unsigned sizes
    // would wrap to a huge number and read past the end.
    QTest::newRow("shorter than the keyword")
        << QByteArray("250") << QByteArray("STARTTLS") << false;
    QTest::newRow("empty reply") << QByteArray() << QByteArray("AUTH") << false;
}

void tst_smtpprotocol::keywordTest()
{
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, keyword);
    QFETCH(bool, found);
    QCOMPARE(isKeywordSupported(bytes(reply), bytes(keyword)), found);
}

void tst_smtpprotocol::base64_data()
{
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<QByteArray>("encoded");
    // RFC 4648 section 10.
    QTest::newRow("empty") << QByteArray() << QByteArray();
    // One byte, 0x66, is 01100110: the first six bits give Z (25), the other two with four zero
    // bits give g (32), and two equals signs fill the group of four.
    QTest::newRow("f") << QByteArray("f") << QByteArray("Zg==");
    QTest::newRow("fo") << QByteArray("fo") << QByteArray("Zm8=");
    QTest::newRow("foo") << QByteArray("foo") << QByteArray("Zm9v");
    QTest::newRow("foob") << QByteArray("foob") << QByteArray("Zm9vYg==");
    QTest::newRow("fooba") << QByteArray("fooba") << QByteArray("Zm9vYmE=");
    QTest::newRow("foobar") << QByteArray("foobar") << QByteArray("Zm9vYmFy");
    // The explicit length 5 keeps the NUL bytes; without it QByteArray would stop at the first one
    // and hold only "a".
    QTest::newRow("NUL bytes") << QByteArray("a\0b\0c", 5) << QByteArray("YQBiAGM=");
}

void tst_smtpprotocol::base64()
{
    QFETCH(QByteArray, plain);
    QFETCH(QByteArray, encoded);
    // Each row is used in both directions, so encoder and decoder are checked against the fixed
    // text and not merely against each other.
    QCOMPARE(QByteArray::fromStdString(base64Encode(bytes(plain))), encoded);
    QCOMPARE(QByteArray::fromStdString(base64Decode(bytes(encoded))), plain);
}

void tst_smtpprotocol::base64DecodeStops_data()
{
    QTest::addColumn<QByteArray>("encoded");
    QTest::addColumn<QByteArray>("plain");
    // Decoding ends at the first character outside the alphabet, so a reply line can be passed
    // with its CR LF, and the Zm9v after it adds nothing.
    QTest::newRow("at CR LF") << QByteArray("Zm9vYmFy\r\nZm9v") << QByteArray("foobar");
    QTest::newRow("at a blank") << QByteArray("Zm9v YmFy") << QByteArray("foo");
    // Padding ends the data as well: Zm9v gives foo, Yg gives b, and the second Zm9v is ignored.
    QTest::newRow("at an equals sign") << QByteArray("Zm9vYg==Zm9v") << QByteArray("foob");
}

void tst_smtpprotocol::base64DecodeStops()
{
    QFETCH(QByteArray, encoded);
    QFETCH(QByteArray, plain);
    QCOMPARE(QByteArray::fromStdString(base64Decode(bytes(encoded))), plain);
}

void tst_smtpprotocol::cramMd5Digest_data()
{
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("challenge");
    QTest::addColumn<QByteArray>("digest");
    // RFC 2195 section 2.
    QTest::newRow("RFC 2195") << QByteArray("tanstaaftanstaaf")
                              << QByteArray("<1896.697170952@postoffice.reston.mci.net>")
                              << QByteArray("b913a602c7eda7a495b4e6e7334d3890");
    // RFC 2202 test case 6: a key longer than the block is hashed first.
    QTest::newRow("RFC 2202 key of 80 bytes")
        << QByteArray(80, char(0xaa))
        << QByteArray("Test Using Larger Than Block-Size Key - Hash Key First")
        << QByteArray("6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");
    // RFC 2202 test case 2: a short key.
    QTest::newRow("RFC 2202 short key")
        << QByteArray("Jefe") << QByteArray("what do ya want for nothing?")
        << QByteArray("750c783e6ab0b503eaa86e310a5db738");
}

void tst_smtpprotocol::cramMd5Digest()
{
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, challenge);
    QFETCH(QByteArray, digest);
    // The digest is HMAC-MD5 of the challenge with the password as key, in lower-case hex. That is
    // why the plain HMAC vectors of RFC 2202 serve here beside the CRAM-MD5 example. The challenge
    // is passed already decoded from Base64.
    QCOMPARE(QByteArray::fromStdString(smtp::cramMd5Digest(bytes(password), bytes(challenge))),
             digest);
}

void tst_smtpprotocol::digestMd5Rfc2831Vector()
{
    // RFC 2831 section 4, with its digest-uri; the response value is the RFC's.
    const std::string challenge = "realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\","
                                  "qop=\"auth\",algorithm=md5-sess,charset=utf-8";
    // The client nonce is an argument, which makes the response reproducible; with a random one no
    // fixed value could be compared.
    const std::string text = smtp::digestMd5Response(challenge, "chris", "secret", "OA6MHXh6VqTrRk",
                                                     "imap/elwood.innosoft.com");
    // The whole string is compared, so the order of the directives and their quoting count too:
    // nc, response and qop stand without quotes.
    QCOMPARE(QByteArray::fromStdString(text),
             QByteArray("charset=utf-8,username=\"chris\",realm=\"elwood.innosoft.com\","
                        "nonce=\"OA6MG9tEQGm2hh\",nc=00000001,cnonce=\"OA6MHXh6VqTrRk\","
                        "digest-uri=\"imap/elwood.innosoft.com\","
                        "response=d388dad90d4bbd760a152321f2143af7,qop=auth"));
}

void tst_smtpprotocol::digestMd5WithoutRealm()
{
    // The response is computed with an empty realm, and the realm directive is left out.
    // Expected value from Python's hashlib with the same inputs.
    const std::string text = smtp::digestMd5Response("nonce=\"abc123\",qop=\"auth\"", "user",
                                                     "pass", "5f5e100", "smtp/127.0.0.1");
    // The answer starts with charset=utf-8 although this challenge names no charset, so that
    // directive does not depend on the server having sent it.
    QCOMPARE(QByteArray::fromStdString(text),
             QByteArray("charset=utf-8,username=\"user\",nonce=\"abc123\",nc=00000001,"
                        "cnonce=\"5f5e100\",digest-uri=\"smtp/127.0.0.1\","
                        "response=d8322122b33296558c8ad7771d52f2f6,qop=auth"));
}

void tst_smtpprotocol::digestMd5BadChallenge_data()
{
    QTest::addColumn<QByteArray>("challenge");
    QTest::newRow("no nonce") << QByteArray("realm=\"x\",qop=\"auth\"");
    QTest::newRow("nonce without closing quote") << QByteArray("qop=auth,nonce=\"abc");
    // The text ends right after the name, with no equals sign or quote behind it, so the parser
    // must not step over them unchecked.
    QTest::newRow("nonce at the very end") << QByteArray("qop=auth,nonce");
    // The nonce is good here, so the error comes from the realm alone: it may be absent, as in
    // digestMd5WithoutRealm(), but not cut short.
    QTest::newRow("realm without closing quote") << QByteArray("nonce=\"abc\",realm=\"x");
}

void tst_smtpprotocol::digestMd5BadChallenge()
{
    QFETCH(QByteArray, challenge);
    try {
        smtp::digestMd5Response(bytes(challenge), "u", "p", "1", "smtp/127.0.0.1");
        // Reached only when the call returned normally. QFAIL records the failure and leaves the
        // slot, so a challenge accepted by mistake cannot pass.
        QFAIL("no error raised");
    } catch (const ECSmtp &e) {
        // All rows expect the same number, 207, whichever directive was at fault.
        QCOMPARE(e.getErrorNum(), 207);
    }
}

void tst_smtpprotocol::bodyWireLines_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QStringList>("wire");
    QTest::newRow("plain line") << QByteArray("Hello") << QStringList{"Hello\r\n"};
    // An empty line still gives one piece, because a blank line in the body has to reach the
    // server.
    QTest::newRow("empty line") << QByteArray() << QStringList{"\r\n"};
    // A line with a single dot ends the DATA phase in SMTP. The sender doubles a leading dot and
    // the receiver removes one, so the text arrives unchanged.
    QTest::newRow("a lone dot is doubled") << QByteArray(".") << QStringList{"..\r\n"};
    QTest::newRow("a leading dot is doubled") << QByteArray(".x") << QStringList{"..x\r\n"};
    QTest::newRow("a leading pair becomes three") << QByteArray("..") << QStringList{"...\r\n"};
    QTest::newRow("a dot inside stays") << QByteArray("a.b") << QStringList{"a.b\r\n"};
    // Sent as it is, this text would end the message after x and have RSET read as a command. It
    // is split first, and then the dot is doubled in the middle piece.
    QTest::newRow("end of data inside a line")
        << QByteArray("x\r\n.\r\nRSET") << QStringList{"x\r\n", "..\r\n", "RSET\r\n"};
    QTest::newRow("lone CR breaks") << QByteArray("a\rb") << QStringList{"a\r\n", "b\r\n"};
    // Stuffing is applied to each piece after splitting, not just to the start of the input, so
    // the dot behind the LF is doubled.
    QTest::newRow("lone LF breaks and stuffs")
        << QByteArray("a\n.b") << QStringList{"a\r\n", "..b\r\n"};
    // A break at the end closes the line and opens no new one, unlike the wholly empty input
    // above, which gives one CR LF.
    QTest::newRow("trailing CR adds no line") << QByteArray("abc\r") << QStringList{"abc\r\n"};
    QTest::newRow("trailing CR LF adds no line") << QByteArray("abc\r\n") << QStringList{"abc\r\n"};
    QTest::newRow("UTF-8 kept") << QByteArray("Привет") << QStringList{"Привет\r\n"};
}

void tst_smtpprotocol::bodyWireLines()
{
    QFETCH(QByteArray, line);
    QFETCH(QStringList, wire);
    QStringList got;
    for (const std::string &piece : smtp::bodyWireLines(bytes(line)))
        got << QString::fromStdString(piece);
    QCOMPARE(got, wire);
}

void tst_smtpprotocol::rfc5322Date_data()
{
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QByteArray>("text");
    // Single digits are padded to two, and the offset of 3600 seconds becomes +0100. Fixed offsets
    // keep the rows independent of the time zone of the machine.
    QTest::newRow("padded day and time, east")
        << QDateTime(QDate(2026, 1, 5), QTime(9, 3, 7), Qt::OffsetFromUTC, 3600)
        << QByteArray("05 Jan 2026 09:03:07 +0100");
    // The offset is -19800 seconds, that is 330 minutes: 5 hours and 30 minutes with one minus
    // sign in front. Hours and minutes must be split from the absolute value, or the sign would
    // appear twice.
    QTest::newRow("half-hour zone west")
        << QDateTime(QDate(2025, 12, 31), QTime(23, 59, 59), Qt::OffsetFromUTC, -(5 * 3600 + 1800))
        << QByteArray("31 Dec 2025 23:59:59 -0530");
    QTest::newRow("UTC") << QDateTime(QDate(2024, 2, 29), QTime(0, 0, 0), Qt::UTC)
                         << QByteArray("29 Feb 2024 00:00:00 +0000");
}

void tst_smtpprotocol::rfc5322Date()
{
    QFETCH(QDateTime, time);
    QFETCH(QByteArray, text);
    QCOMPARE(QByteArray::fromStdString(smtp::rfc5322Date(time)), text);
}

void tst_smtpprotocol::attachmentFileName_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("cut at a backslash")
        << QByteArray("C:\\Reports\\May.xlsx") << QByteArray("May.xlsx");
    QTest::newRow("cut at a slash")
        << QByteArray("/srv/zido/report.pdf") << QByteArray("report.pdf");
    // The separators stand at offsets 1, 3 and 5, and the last one decides whichever kind it is.
    // Looking for a slash alone would leave c\d.txt.
    QTest::newRow("cut at the last of both") << QByteArray("a\\b/c\\d.txt") << QByteArray("d.txt");
    QTest::newRow("no separator") << QByteArray("plain.txt") << QByteArray("plain.txt");
}

void tst_smtpprotocol::attachmentFileName()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, name);
    QCOMPARE(QByteArray::fromStdString(smtp::attachmentFileName(bytes(path))), name);
}

void tst_smtpprotocol::errorTexts()
{
    // Code 0 gives an empty text, not the "Undefined error id" that unknown codes get.
    QCOMPARE(QString::fromStdString(ECSmtp::errorText(0)), QString());
    QCOMPARE(QString::fromStdString(ECSmtp::errorText(403)), QStringLiteral("Undefined error id"));
    QCOMPARE(QString::fromStdString(ECSmtp::errorText(109)), QStringLiteral("Undefined error id"));
    QCOMPARE(QString::fromStdString(ECSmtp(417).errorText()),
             QStringLiteral("AUTH LOGIN is not supported by the server"));
    // what() is called on a temporary, which lives until the end of the full expression, so the
    // text is copied before the object is gone.
    QCOMPARE(QString::fromUtf8(ECSmtp(203).what()),
             QStringLiteral("Undefined at least one reciepent"));
    int withText = 0;
    for (int code = 0; code < 1000; ++code) {
        // Code 0 is counted as well, since its empty text differs from the fallback. The 49 below
        // is therefore 48 error texts plus code 0, and it has to change whenever a text is added
        // or removed.
        if (ECSmtp::errorText(code) != "Undefined error id")
            ++withText;
    }
    QCOMPARE(withText, 49);
}

void tst_smtpprotocol::encodedHeaderText_data()
{
    QTest::addColumn<QString>("text");
    // Columns already taken on the first line by the field name; "Subject: ", for instance, takes
    // 9.
    QTest::addColumn<int>("used");
    QTest::newRow("ASCII stays as it is") << QStringLiteral("Weekly report") << 9;
    QTest::newRow("short Cyrillic") << QString::fromUtf8("Привет") << 9;
    QTest::newRow("long Cyrillic")
        << QString::fromUtf8("Очень длинная тема письма, которая не помещается в одну строку "
                             "заголовка и должна быть разбита на несколько слов")
        << 9;
    // Each character takes four bytes in UTF-8, while Base64 works in groups of three, so a split
    // made by byte count alone would cut characters in half.
    QTest::newRow("four-byte characters")
        << QString::fromUtf8("😀😁😂🤣😃😄😅😆😉😊😋😎😍😘🥰😗😙")
        << 9;
    // With 60 columns used, 18 are left of 78. The markers of an encoded word take 12, which
    // leaves room for a single Base64 group of 4 characters, or 3 bytes.
    QTest::newRow("mixed, after a long field name")
        << QString::fromUtf8("Zürich — 東京 — Москва — 😀 — done") << 60;
}

void tst_smtpprotocol::encodedHeaderText()
{
    QFETCH(QString, text);
    QFETCH(int, used);
    const std::string utf8 = text.toStdString();
    // Passed in as the columns used so far and changed by the call to the columns used on the last
    // line, which the final check compares.
    std::size_t length = std::size_t(used);
    const QByteArray out = QByteArray::fromStdString(smtp::encodedHeaderText(utf8, length));
    if (smtp::isAscii(utf8)) {
        QCOMPARE(out, QByteArray::fromStdString(utf8));
        return;
    }
    const QList<QByteArray> lines = out.split('\n');
    QByteArray decoded;
    for (int i = 0; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (line.endsWith('\r'))
            line.chop(1);
        // Only the first line shares its space with the field name. 78 is the line length RFC 5322
        // recommends, not counting CR LF.
        QVERIFY2((i == 0 ? used : 0) + line.size() <= 78, line.constData());
        if (i == 0 && line.isEmpty())
            continue; // no room after the field name: the first word starts a folded line
        // A continuation line must start with white space, or a mail reader would take it for a
        // new header field.
        if (i > 0)
            QVERIFY(line.startsWith(' '));
        line = line.trimmed();
        QVERIFY(line.startsWith("=?UTF-8?B?") && line.endsWith("?="));
        // The opening marker has 10 characters and the closing one 2, hence the start at 10 and
        // the length less 12.
        const QByteArray word = QByteArray::fromBase64(line.mid(10, line.size() - 12));
        // Each word is whole UTF-8 on its own.
        QCOMPARE(QString::fromUtf8(word).toUtf8(), word);
        // fromUtf8 puts U+FFFD in place of malformed bytes, so finding one means that a character
        // was split between two words.
        QVERIFY(!QString::fromUtf8(word).contains(QChar::ReplacementCharacter));
        // Joined without a blank: readers drop the white space between neighbouring encoded words,
        // so blanks of the text must be inside the words.
        decoded += word;
    }
    QCOMPARE(QString::fromUtf8(decoded), text);
    // After folding, the count starts afresh on the last line and includes its leading blank;
    // without folding, the columns of the field name are still part of it.
    QCOMPARE(int(length), lines.size() == 1 ? used + lines.last().size() : lines.last().size());
}

QTEST_GUILESS_MAIN(tst_smtpprotocol)
#include "tst_smtpprotocol.moc"
