// HTML and SMS forms.

#include "forms/omformhtml.h"
#include "forms/omformsms.h"

#include "core/constants.h"
#include "tests/support/formfixture.h"

#include <QtTest>

namespace {

using FormFixture::element;
using FormFixture::json;

} // namespace

// The HTML slots check what the form ignores or loses; the SMS slots check which keys are held
// back.
class tst_omformhtmlsms : public QObject
{
    Q_OBJECT

private slots:
    void htmlFormHasNoObject();
    void htmlVersionHasNoXmlForm();
    void htmlSourceDecoding_data();
    void htmlSourceDecoding();
    void smsRelatedFieldsNeedRoid();
    void smsWritesOnlyWhatIsSet();
};

void tst_omformhtmlsms::htmlFormHasNoObject()
{
    // The id -1 passed in becomes 1. The object stays -1 and is written in neither format, and v
    // goes into the JSON but not the XML.
    omFormHtml form(-1, "Card");
    QCOMPARE(form.id, 1);
    QCOMPARE(form.t, 4);
    QCOMPARE(form.oid, -1);
    QCOMPARE(form.toJson(), json(R"({"t": 4, "id": 1, "n": "Card", "v": 1})"));
    QCOMPARE(form.toXml(), QStringLiteral(R"(<FR t="4" id="1" n="Card" ></FR>)"));
    // None of the three keys is taken over: oid stays -1, hrc stays off and lp stays on.
    form.fromJson(json(R"({"oid": 5, "hrc": 1, "lp": false})"));
    QCOMPARE(form.oid, -1);
    QVERIFY(!form.hrc);
    QVERIFY(form.lp);
}

void tst_omformhtmlsms::htmlVersionHasNoXmlForm()
{
    omFormHtml form(2, "Card");
    // Going through XML keeps src and pr, but v falls back to 1 because only the JSON carries it.
    form.fromJson(json(R"({"v": 3, "src": "<b>x</b>", "pr": "P."})"));
    QCOMPARE(form.v, 3);
    omFormHtml reread(2, "Card");
    reread.fromXml(element(form.toXml()));
    QCOMPARE(reread.v, 1);
    QCOMPARE(reread.src, QStringLiteral("<b>x</b>"));
    QCOMPARE(reread.pr, QStringLiteral("P."));
}

void tst_omformhtmlsms::htmlSourceDecoding_data()
{
    QTest::addColumn<QString>("attribute");
    QTest::addColumn<QString>("src");
    // The source is decoded only if it looks like base64.
    QTest::newRow("base64 decoded") << Util::toBase64("<p>Hi</p>") << "<p>Hi</p>";
    // The XML parser has already turned the entities into markup; its angle brackets and space are
    // not base64, so the text is kept.
    QTest::newRow("markup kept") << "&lt;p&gt;Hi there&lt;/p&gt;"
                                 << "<p>Hi there</p>";
    // "abcd" is plain text but also valid base64, so it is decoded to three bytes. The expected
    // value is computed the same way.
    QTest::newRow("four letters pass the test")
        << "abcd" << QString::fromUtf8(QByteArray::fromBase64("abcd"));
}

void tst_omformhtmlsms::htmlSourceDecoding()
{
    QFETCH(QString, attribute);
    QFETCH(QString, src);
    omFormHtml form;
    // The text is pasted into the attribute unescaped, so each row has to supply it already
    // escaped.
    form.fromXml(element(QStringLiteral(R"(<FR src="%1" />)").arg(attribute)));
    QCOMPARE(form.src, src);
}

void tst_omformhtmlsms::smsRelatedFieldsNeedRoid()
{
    // rpfid and rgfid depend on roid: without it they are neither written nor read, in either
    // format.
    omFormSMS form(1, "S", 2);
    form.rpfid = 4;
    form.rgfid = 5;
    QVERIFY(!form.toJson().contains("rpfid"));
    QVERIFY(!form.toXml().contains("rpfid"));
    omFormSMS read;
    read.fromJson(json(R"({"rpfid": 4})"));
    QCOMPARE(read.rpfid, -1);
    read.fromXml(element(R"(<FR rgfid="4" />)"));
    QCOMPARE(read.rgfid, -1);
    // With roid present rgfid is accepted. A timeFid that is not a number reads as 0, not as the
    // unset value -1.
    read.fromXml(element(R"(<FR roid="3" rgfid="4" timeFid="x" />)"));
    QCOMPARE(read.rgfid, 4);
    QCOMPARE(read.timeFid, 0);
    form.roid = 3;
    QCOMPARE(
        form.toXml(),
        QStringLiteral(R"(<FR t="5" id="1" n="S" oid="2" roid="3" rpfid="4" rgfid="5" ></FR>)"));
}

void tst_omformhtmlsms::smsWritesOnlyWhatIsSet()
{
    omFormSMS form(1, "S", 2);
    QCOMPARE(form.toJson(), json(R"({"t": 5, "id": 1, "n": "S", "oid": 2})"));
    form.pr = QStringLiteral("P.");
    // Setting hrc leaves no trace in the output, while a non-empty pr is written.
    form.hrc = true;
    QCOMPARE(form.toJson(), json(R"({"t": 5, "id": 1, "n": "S", "oid": 2, "pr": "P."})"));
}

QTEST_GUILESS_MAIN(tst_omformhtmlsms)
#include "tst_omformhtmlsms.moc"
