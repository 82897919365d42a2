/*
 * Exercises the Serial helpers that carry numbers, texts, flags and lists between JSON or XML and
 * plain members. The slots ending in _data fill a table, and Qt Test runs the slot of the same
 * base name once per row. Two rules recur: a value of the wrong kind turns into zero or empty text
 * instead of an error, while an absent key returns false and leaves the member alone. The XML
 * helpers are also tested by writing an element, parsing it with QDomDocument and comparing what
 * comes back.
 */
#include "core/constants.h"
#include "model/serial.h"

#include <QDomDocument>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

// The reading and writing helpers shared by the model classes.
class tst_modelserial : public QObject
{
    Q_OBJECT
private slots:
    void jsonInt_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("expected");
        QTest::newRow("whole") << QByteArray("42") << 42;
        QTest::newRow("negative") << QByteArray("-7") << -7;
        QTest::newRow("whole as double") << QByteArray("3.0") << 3;
        // A fraction is refused rather than rounded or cut: 3.5 gives 0, while 3.0 above is whole
        // and gives 3.
        QTest::newRow("fraction") << QByteArray("3.5") << 0;
        // The value column is raw JSON, so the escaped quotes make this the string "3" and not the
        // number.
        QTest::newRow("text") << QByteArray("\"3\"") << 0;
        QTest::newRow("bool") << QByteArray("true") << 0;
        QTest::newRow("null") << QByteArray("null") << 0;
        QTest::newRow("too large") << QByteArray("1e30") << 0;
        QTest::newRow("int max") << QByteArray("2147483647") << 2147483647;
        // One past the largest int gives 0; it is neither clamped to 2147483647 nor wrapped to a
        // negative number.
        QTest::newRow("above int max") << QByteArray("2147483648") << 0;
        QTest::newRow("int min") << QByteArray("-2147483648") << int(-2147483647 - 1);
    }
    void jsonInt()
    {
        QFETCH(QByteArray, value);
        QFETCH(int, expected);
        const QJsonObject o = QJsonDocument::fromJson("{\"k\":" + value + "}").object();
        QCOMPARE(Serial::toInt(o.value(QStringLiteral("k"))), expected);
        int member = 99;
        // The return value says whether the key exists, not whether its value was usable. For the
        // "text" row the call returns true and replaces 99 with 0. No row expects 99, so a member
        // left unwritten would show.
        QVERIFY(Serial::readInt(o, QStringLiteral("k"), member));
        QCOMPARE(member, expected);
        QVERIFY(!Serial::readInt(o, QStringLiteral("other"), member));
        QCOMPARE(member, expected);
    }

    void jsonTextAndFlags()
    {
        const QJsonObject o =
            QJsonDocument::fromJson(R"({"s":"x","n":5,"t":true,"one":1})").object();
        QString text = QStringLiteral("kept");
        // The key exists but holds the number 5, so the call succeeds and "kept" gives way to
        // empty text.
        QVERIFY(Serial::readText(o, QStringLiteral("n"), text));
        QCOMPARE(text, QString());
        QCOMPARE(Serial::toText(o.value(QStringLiteral("s"))), QStringLiteral("x"));
        QVERIFY(Serial::isTrue(o.value(QStringLiteral("t"))));
        // Only a JSON true counts as true; the number 1 and an absent key do not.
        QVERIFY(!Serial::isTrue(o.value(QStringLiteral("one"))));
        QVERIFY(!Serial::isTrue(o.value(QStringLiteral("missing"))));
    }

    void escapesExactlyThree()
    {
        // The > and ' stay as they are, because attr puts its values in double quotes and neither
        // character can end such a value.
        QCOMPARE(Serial::escape(QStringLiteral("a&b<c\"d>e'f")),
                 QStringLiteral("a&amp;b&lt;c&quot;d>e'f"));
        // The result begins with a space, so calls can be chained straight after a tag name, as
        // attributesRoundTrip does.
        QCOMPARE(Serial::attr(QStringLiteral("n"), QStringLiteral("<\"&\">")),
                 QStringLiteral(" n=\"&lt;&quot;&amp;&quot;>\""));
        QCOMPARE(Serial::attr(QStringLiteral("id"), -3), QStringLiteral(" id=\"-3\""));
    }

    void attributesRoundTrip_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("markup") << "<b>bold</b> & \"quoted\" 'single'";
        // Text that already looks like entities must come back literally, so its ampersands are
        // escaped once more: &amp; is written as &amp;amp;.
        QTest::newRow("entity text") << "&amp;&lt;&quot;";
        QTest::newRow("non-ASCII") << "Привет > мир";
    }
    void attributesRoundTrip()
    {
        QFETCH(QString, text);
        // The line break is only put through base64Attr: an XML parser turns a raw line break in
        // an attribute value into a space, so it would not survive in plain form.
        const QString xml = QStringLiteral("<F") + Serial::attr(QStringLiteral("a"), text) +
                            Serial::base64Attr(QStringLiteral("b"), text + "\nline") +
                            QStringLiteral("/>");
        QDomDocument doc;
        QVERIFY(doc.setContent(xml));
        const QDomElement e = doc.documentElement();
        QString a, b;
        QVERIFY(Serial::readAttrText(e, QStringLiteral("a"), a));
        QVERIFY(Serial::readAttrBase64(e, QStringLiteral("b"), b));
        QCOMPARE(a, text);
        QCOMPARE(b, text + "\nline");
    }

    void xmlNumbers()
    {
        QDomDocument doc;
        QVERIFY(doc.setContent(QStringLiteral(R"(<F a="12" b="x" c="1.5" d=" 7 "/>)")));
        const QDomElement e = doc.documentElement();
        QCOMPARE(Serial::attrInt(e, QStringLiteral("a")), 12);
        QCOMPARE(Serial::attrInt(e, QStringLiteral("b")), 0);
        // As in JSON, 1.5 is not an int and gives 0, although readAttrDouble below reads the same
        // attribute as 1.5.
        QCOMPARE(Serial::attrInt(e, QStringLiteral("c")), 0);
        QCOMPARE(Serial::attrInt(e, QStringLiteral("missing")), 0);
        int member = 5;
        QVERIFY(!Serial::readAttrInt(e, QStringLiteral("missing"), member));
        QCOMPARE(member, 5);
        double value = 0;
        QVERIFY(Serial::readAttrDouble(e, QStringLiteral("c"), value));
        QCOMPARE(value, 1.5);
    }

    void base64Detection()
    {
        QCOMPARE(Serial::decodeIfBase64(Util::toBase64(QStringLiteral("text"))),
                 QStringLiteral("text"));
        // Text that does not look like base64 is handed back unchanged, so a reader can accept
        // both encoded and plain values.
        QCOMPARE(Serial::decodeIfBase64(QStringLiteral("not base64")),
                 QStringLiteral("not base64"));
        QCOMPARE(Serial::decodeIfBase64(QString()), QString());
    }

    void integerLists()
    {
        QCOMPARE(Serial::joinInts({3, -1, 20}), QStringLiteral("3,-1,20"));
        QCOMPARE(Serial::joinInts({}), QString());
        // The empty item, x and 1.5 are dropped, not read as 0, which leaves 3, 4, 3 in their old
        // order.
        QCOMPARE(Serial::splitInts(QStringLiteral("3,,x,4,3,1.5")), (QList<int>{3, 4, 3}));
        // With the flag set, a repeated number keeps its first place only, so the second 3
        // disappears.
        QCOMPARE(Serial::splitInts(QStringLiteral("3,,x,4,3"), true), (QList<int>{3, 4}));
        QCOMPARE(Serial::splitInts(QString()), QList<int>{});
    }

    void numberText_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("million in full") << 1000000.0 << "1000000";
        QTest::newRow("large whole") << 123456789012.0 << "123456789012";
        // Whole numbers are written in full, but one with a fraction gets six significant digits,
        // so 1234567.5 loses precision on the way out.
        QTest::newRow("fraction, six digits") << 1234567.5 << "1.23457e+06";
        QTest::newRow("12.5") << 12.5 << "12.5";
        QTest::newRow("negative") << -3.0 << "-3";
    }
    void numberText()
    {
        QFETCH(double, value);
        QFETCH(QString, text);
        QCOMPARE(Serial::numberText(value), text);
    }
};

QTEST_GUILESS_MAIN(tst_modelserial)
#include "tst_modelserial.moc"
