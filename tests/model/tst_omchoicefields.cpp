/*
 * Exercises how the choice, link and computed fields read and write their JSON and XML forms. Most
 * tests fill a field through the readJson or readXml helper, or by setting members, then look at
 * the members and at the output of toJson and toXml. Much of what is pinned down is conditional:
 * some keys are read or written only when another member such as f or res allows it, some flags
 * are set by a key's mere presence, and the two forms do not always carry the same keys. Round
 * trips read into another field object, so that values come from the text.
 */
#include "core/constants.h"
#include "model/omfields.h"

#include <QDomDocument>
#include <QJsonDocument>
#include <QtTest>

// The choice, link and computed field classes: Radio, Combi, ObjLink, FieldLink, Composite,
// Calc, Period and File.
class tst_omchoicefields : public QObject
{
    Q_OBJECT

    template<class T> static void readJson(T &field, const char *text)
    {
        const QJsonObject o = QJsonDocument::fromJson(QByteArray(text)).object();
        // The common reader and fromJson each take their own keys from the same object, so a field
        // is complete only after both calls. The common part goes first.
        omField::readJsonCommon(&field, o);
        field.fromJson(o);
    }
    template<class T> static void readXml(T &field, const QString &text)
    {
        QDomDocument doc;
        // On a parse failure the macro records the text and returns from this helper only; the
        // calling test continues with the field as it was.
        QVERIFY2(doc.setContent(text), qPrintable(text));
        omField::readXmlCommon(&field, doc.documentElement());
        field.fromXml(doc.documentElement());
    }

private slots:
    void variantLists_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QStringList>("radio");
        QTest::addColumn<QStringList>("combi");
        // Without var, Radio holds one empty variant while Combi holds none. An empty text and a
        // value of the wrong kind, in the rows below, end the same way.
        QTest::newRow("absent") << QByteArray("{}") << QStringList{""} << QStringList{};
        QTest::newRow("empty") << QByteArray(R"({"var":""})") << QStringList{""} << QStringList{};
        // Radio keeps the empty middle item, giving three variants; Combi drops it, giving two.
        QTest::newRow("a,,b") << QByteArray(R"({"var":"a,,b"})") << QStringList{"a", "", "b"}
                              << QStringList{"a", "b"};
        QTest::newRow("not a text")
            << QByteArray(R"({"var":3})") << QStringList{""} << QStringList{};
    }
    void variantLists()
    {
        QFETCH(QByteArray, json);
        QFETCH(QStringList, radio);
        QFETCH(QStringList, combi);
        omRadioField r(1, QStringLiteral("r"));
        readJson(r, json.constData());
        QCOMPARE(r.var, radio);
        omCombiField c(1, QStringLiteral("c"));
        readJson(c, json.constData());
        QCOMPARE(c.var, combi);
        // Both forms give the same lists back.
        omRadioField rx(1, QStringLiteral("r"));
        // A fresh field reads the written XML, so a list that was not read cannot pass by keeping
        // its earlier contents.
        readXml(rx, r.toXml());
        QCOMPARE(rx.var, radio);
        omCombiField cx(1, QStringLiteral("c"));
        readXml(cx, c.toXml());
        QCOMPARE(cx.var, combi);
        // The JSON form joins the variants with commas, so "a", "", "b" becomes "a,,b" again and
        // the empty item survives.
        QCOMPARE(r.toJson().value(QStringLiteral("var")).toString(), radio.join(','));
    }

    void radioKeysGatedByF()
    {
        omRadioField without(1, QStringLiteral("r"));
        // Without the key f, the reader skips both fini and p_in.
        readJson(without, R"({"fini":"x","p_in":"y"})");
        QVERIFY(without.fini.isEmpty());
        QVERIFY(without.p_in.isEmpty());

        omRadioField zero(1, QStringLiteral("r"));
        // For reading, the presence of f is enough, even with the value 0. Writing looks at the
        // value instead, as the check below shows.
        readJson(zero, R"({"f":0,"fini":"x","p_in":"y"})");
        QCOMPARE(zero.fini, QStringLiteral("x"));
        // Written with f 0, the gated keys are lost.
        QVERIFY(!zero.toJson().contains(QStringLiteral("fini")));

        omRadioField three(1, QStringLiteral("r"));
        // The empty fini was given and is written again, while p_in was never given and is left
        // out. Replacing a missing text with an empty one would blur that difference.
        readJson(three, R"({"f":3,"fini":""})");
        QJsonObject o = three.toJson();
        QCOMPARE(o.value(QStringLiteral("f")).toInt(), 3);
        QVERIFY(o.contains(QStringLiteral("fini")));
        QVERIFY(!o.contains(QStringLiteral("p_in")));
        QVERIFY(three.toXml().contains(QStringLiteral(" f=\"3\" ini=\"\"")));

        // In XML "ini" carries fini, in base64.
        omRadioField x(1, QStringLiteral("r"));
        readXml(x, QStringLiteral(R"(<F id="1" t="8" f="1" ini="%1"/>)")
                       .arg(Util::toBase64(QStringLiteral("first, second"))));
        QCOMPARE(x.fini, QStringLiteral("first, second"));
        // Radio also has a member called ini, which the attribute of that name must not fill.
        QVERIFY(x.ini.isEmpty());
    }

    void combiLogic_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("logic");
        // Once f is present, logic is true only for a JSON true, so a missing key gives false
        // here.
        QTest::newRow("f present, no logic") << QByteArray(R"({"f":1})") << false;
        // Without f the logic key is not looked at, so the field's initial true survives an
        // explicit false.
        QTest::newRow("no f keeps true") << QByteArray(R"({"logic":false})") << true;
        QTest::newRow("logic 1 is not true") << QByteArray(R"({"f":1,"logic":1})") << false;
        QTest::newRow("logic true") << QByteArray(R"({"f":1,"logic":true})") << true;
    }
    void combiLogic()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, logic);
        omCombiField field(1, QStringLiteral("c"));
        readJson(field, json.constData());
        QCOMPARE(field.logic, logic);
    }

    void combiWritesIniWhenEmpty()
    {
        omCombiField field(1, QStringLiteral("c"));
        // Only f is set, so the ini and logic found in the output come from the field's initial
        // state.
        field.f = 2;
        QJsonObject o = field.toJson();
        QVERIFY(o.contains(QStringLiteral("ini")));
        QCOMPARE(o.value(QStringLiteral("logic")), QJsonValue(true));
        QVERIFY(field.toXml().endsWith(QStringLiteral(" f=\"2\" ini=\"\" logic=\"1\"/>")));
        omCombiField back(1, QStringLiteral("c"));
        readXml(back, field.toXml());
        QVERIFY(back.logic);
        // The reused field still holds true from the first read, so the false must come from
        // reading the second text.
        field.logic = false;
        readXml(back, field.toXml());
        QVERIFY(!back.logic);
    }

    void objLink()
    {
        omObjLinkField field(1, QStringLiteral("l"));
        readJson(field, R"({"in_link":false,"oid":4})");
        // The key's presence sets in_link, even though its value is false. It is written back as
        // the number 1, not as a boolean.
        QVERIFY(field.in_link);
        QJsonObject o = field.toJson();
        QCOMPARE(o.value(QStringLiteral("in_link")), QJsonValue(1));
        // A linked field writes def even when it is empty, whereas ini appears only once f is set,
        // as shown on the unlinked field below.
        QCOMPARE(o.value(QStringLiteral("def")), QJsonValue(QString()));
        QVERIFY(!o.contains(QStringLiteral("ini")));

        omObjLinkField unlinked(1, QStringLiteral("l"));
        o = unlinked.toJson();
        QVERIFY(!o.contains(QStringLiteral("oid")) && !o.contains(QStringLiteral("def")));
        unlinked.f = 1;
        QVERIFY(unlinked.toJson().contains(QStringLiteral("ini")));

        omObjLinkField x(1, QStringLiteral("l"));
        readXml(x, QStringLiteral(R"(<F id="1" t="10" oid="2" def="%1" p_in="p"/>)")
                       .arg(Util::toBase64(QStringLiteral("default link"))));
        QCOMPARE(x.oid, 2);
        QCOMPARE(x.def, QStringLiteral("default link"));
        QVERIFY(x.p_in.isEmpty()); // gated by f
        // An oid in the XML is not enough to make the field linked.
        QVERIFY(!x.in_link);
    }

    void fieldLinkWritesBothIdsOrNone()
    {
        omFieldLinkField field(1, QStringLiteral("fl"));
        field.olfid = 5;
        // With olfid 5 and no fidlo, neither id is written, in JSON or XML. Setting fidlo to 2
        // makes both appear.
        QVERIFY(!field.toJson().contains(QStringLiteral("olfid")));
        QVERIFY(!field.toXml().contains(QStringLiteral("olfid")));
        field.fidlo = 2;
        QCOMPARE(field.toJson().value(QStringLiteral("fidlo")).toInt(), 2);
        QVERIFY(field.toXml().endsWith(QStringLiteral(" olfid=\"5\" fidlo=\"2\"/>")));
    }

    void calcDecimals_data()
    {
        QTest::addColumn<int>("res");
        QTest::addColumn<int>("dec");
        QTest::addColumn<bool>("written");
        // A dec of 3 is set, yet it is not written because res is 2. With res 1 it is written
        // unless it is 0, as the next two rows show.
        QTest::newRow("date result") << 2 << 3 << false;
        QTest::newRow("no decimals") << 1 << 0 << false;
        QTest::newRow("number with decimals") << 1 << 2 << true;
    }
    void calcDecimals()
    {
        QFETCH(int, res);
        QFETCH(int, dec);
        QFETCH(bool, written);
        omCalcField field(1, QStringLiteral("c"));
        field.res = res;
        field.dec = dec;
        QCOMPARE(field.toJson().contains(QStringLiteral("dec")), written);
        QCOMPARE(field.toXml().contains(QStringLiteral(" dec=")), written);
    }

    void calcFlags()
    {
        omCalcField field(1, QStringLiteral("c"));
        readJson(field, R"({"sc":false,"fla":"[a]+1"})");
        // As with in_link, the presence of sc sets the flag whatever its value, and the number 1
        // is written.
        QVERIFY(field.sc);
        QCOMPARE(field.toJson().value(QStringLiteral("sc")), QJsonValue(1));
        omCalcField x(1, QStringLiteral("c"));
        readXml(x, field.toXml());
        QVERIFY(x.sc);
        QCOMPARE(x.fla, QStringLiteral("[a]+1"));
    }

    void formulaArguments_data()
    {
        QTest::addColumn<QString>("formula");
        QTest::addColumn<QStringList>("arguments");
        // A repeated name is listed once, at its first place, and [b(1)] is dropped as a function
        // call, leaving a and c.
        QTest::newRow("repeats once") << "[a]+[a]+[b(1)]+[c]" << QStringList{"a", "c"};
        QTest::newRow("price and qty") << "[Price]*[Qty]+[Price]" << QStringList{"Price", "Qty"};
        // A name runs from an opening bracket to the next closing one, so the second opening
        // bracket becomes part of the name: a[b.
        QTest::newRow("nested bracket") << "[a[b]" << QStringList{"a[b"};
        QTest::newRow("function call dropped") << "[x(1)] + [y]" << QStringList{"y"};
        // An empty pair yields one empty name, unlike an empty formula, which yields no names.
        QTest::newRow("empty pair") << "[]" << QStringList{""};
        QTest::newRow("no closing bracket") << "1+[a" << QStringList{};
        QTest::newRow("empty formula") << "" << QStringList{};
    }
    void formulaArguments()
    {
        QFETCH(QString, formula);
        QFETCH(QStringList, arguments);
        omCalcField field(1, QStringLiteral("c"));
        field.fla = formula;
        QCOMPARE(field.getFormulaArguments(), arguments);
        // Collecting the names must leave the formula itself unchanged.
        QCOMPARE(field.fla, formula);
    }

    void periodAndComposite()
    {
        omPeriodField period(1, QStringLiteral("p"));
        readJson(period, R"({"perd":"3","df1":"~today"})");
        // The text "3" is not a JSON number, so perd becomes 0 and is still written as such.
        QCOMPARE(period.perd, 0);
        // The marker ~today is kept and written as text; it is not replaced by a calendar date.
        QCOMPARE(period.df1, Str::today());
        QVERIFY(period.toXml().endsWith(QStringLiteral(" df1=\"~today\" perd=\"0\"/>")));

        omCompositeField composite(1, QStringLiteral("c"));
        // Ampersand and quotes would break the attribute if written raw, so this formula tests the
        // encoding along with the round trip.
        composite.fla = QStringLiteral("[a] & \"b\"");
        composite.f = 2;
        omCompositeField back(1, QStringLiteral("c"));
        readXml(back, composite.toXml());
        QCOMPARE(back.fla, composite.fla);
        QCOMPARE(back.f, 2);
    }

    void fileCommonKeys()
    {
        omFileField field(1, QStringLiteral("f"));
        field.pr = QStringLiteral("p");
        field.gr = 3;
        field.tip = QStringLiteral("tip");
        field.sl = true;
        const QJsonObject o = field.toJson();
        QVERIFY(o.contains(QStringLiteral("pr")) && o.contains(QStringLiteral("sl")));
        // For a File field the JSON form leaves out gr and tip although both are set. The XML form
        // leaves out only gr.
        QVERIFY(!o.contains(QStringLiteral("gr")) && !o.contains(QStringLiteral("tip")));
        const QString xml = field.toXml();
        // The tip goes out in base64, dGlw being "tip", while pr is written plainly.
        QVERIFY(xml.contains(QStringLiteral(" pr=\"p\" tip=\"dGlw\" sl=\"1\"")));
        QVERIFY(!xml.contains(QStringLiteral(" gr=")));
    }
};

QTEST_GUILESS_MAIN(tst_omchoicefields)
#include "tst_omchoicefields.moc"
