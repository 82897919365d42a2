/*
 * Exercises how the data fields read and write their JSON and XML forms. The readJson and readXml
 * helpers run the common reader and then the field's own, after which the tests inspect the
 * members and the written output. A mode member (sub for String, ni for Number, v for Time)
 * decides which other keys are taken and which are written, so one member can hold a value that
 * the output leaves out. Values of the wrong kind fall back to zero or empty text, and several
 * cases show where JSON and XML differ for the same member.
 */
#include "core/constants.h"
#include "model/omfields.h"

#include <QDomDocument>
#include <QJsonDocument>
#include <QtTest>

// The data field classes: String, Number, Date, Text and Time.
class tst_omdatafields : public QObject
{
    Q_OBJECT

    static QJsonObject json(const char *text)
    {
        // Text that does not parse gives an empty object rather than an error, so a typing slip in
        // a test's JSON looks like absent keys.
        return QJsonDocument::fromJson(QByteArray(text)).object();
    }
    // Reads a field as the object reader does: common keys first, then the class's own.
    template<class T> static void readJson(T &field, const char *text)
    {
        const QJsonObject o = json(text);
        omField::readJsonCommon(&field, o);
        field.fromJson(o);
    }
    template<class T> static void readXml(T &field, const QString &text)
    {
        QDomDocument doc;
        QVERIFY2(doc.setContent(text), qPrintable(text));
        omField::readXmlCommon(&field, doc.documentElement());
        field.fromXml(doc.documentElement());
    }

private slots:
    void stringPasswordKindWritesNoF()
    {
        omStringField field(1, QStringLiteral("s"));
        // With sub 6 the String reader passes over afit but still takes unq, and f arrives through
        // the common reader.
        readJson(field, R"({"sub":6,"f":5,"afit":true,"unq":1,"mask":"m"})");
        QCOMPARE(field.f, 5); // the common reader took it
        QVERIFY(!field.afit);
        QVERIFY(field.unq);
        QJsonObject o = field.toJson();
        // The member f still holds 5; the writer leaves it out because of sub, not because the
        // value is missing.
        QVERIFY(!o.contains(QStringLiteral("f")));
        QVERIFY(!o.contains(QStringLiteral("afit")));
        // In JSON unq is written as the text "1", whereas afit further down is written as a
        // boolean.
        QCOMPARE(o.value(QStringLiteral("unq")), QJsonValue(QStringLiteral("1")));
        QString xml = field.toXml();
        QVERIFY(!xml.contains(QStringLiteral(" f=")));
        QVERIFY(xml.contains(QStringLiteral(" unq=\"1\"")));

        // The writer looks at sub on each call: after the change to 1, the f of 5 read earlier
        // appears in both forms.
        field.sub = 1;
        field.afit = true;
        o = field.toJson();
        QCOMPARE(o.value(QStringLiteral("f")).toInt(), 5);
        QCOMPARE(o.value(QStringLiteral("afit")), QJsonValue(true));
        QVERIFY(field.toXml().contains(QStringLiteral(" sub=\"1\" f=\"5\"")));
    }

    void stringFlagsByPresence()
    {
        omStringField field(1, QStringLiteral("s"));
        // Both flags are set by the presence of their keys, so even false and null turn them on.
        readJson(field, R"({"unq":false,"afit":null})");
        QVERIFY(field.unq);
        QVERIFY(field.afit);
        omStringField kind2(1, QStringLiteral("s"));
        // With sub 2 the reader skips unq and mask although the keys are present, and the writer
        // omits them too.
        readJson(kind2, R"({"sub":2,"unq":1,"mask":"m","regex":"r"})");
        QVERIFY(!kind2.unq);
        QVERIFY(kind2.mask.isEmpty());
        const QJsonObject o = kind2.toJson();
        QVERIFY(!o.contains(QStringLiteral("mask")) && !o.contains(QStringLiteral("unq")));
    }

    void stringColumnWidth_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("xml");
        QTest::addColumn<int>("cw");
        // JSON keeps the low 16 bits: 70000 - 65536 = 4464. The XML reader refuses the same number
        // and gives 0.
        QTest::newRow("70000: low 16 bits in JSON, out of range in XML")
            << QByteArray(R"({"cw":70000})") << "70000" << 4464;
        QTest::newRow("120") << QByteArray(R"({"cw":120})") << "120" << 120;
        // In JSON the quotes make 120 a text, so it reads as 0; the XML column uses a word that is
        // no number for the same result.
        QTest::newRow("text") << QByteArray(R"({"cw":"120"})") << "wide" << 0;
    }
    void stringColumnWidth()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, xml);
        QFETCH(int, cw);
        omStringField fromJson(1, QStringLiteral("s"));
        readJson(fromJson, json.constData());
        QCOMPARE(int(fromJson.cw), cw);
        omStringField fromXml(1, QStringLiteral("s"));
        readXml(fromXml, QStringLiteral(R"(<F id="1" t="1" cw="%1"/>)").arg(xml));
        // The cw column states the JSON result. Only the 4464 row differs in XML, so it is mapped
        // to 0 here instead of having a column of its own.
        QCOMPARE(int(fromXml.cw), cw == 4464 ? 0 : cw);
    }

    void stringBase64Members()
    {
        omStringField field(1, QStringLiteral("s"));
        // The values mix markup characters, quotes and a backslash, so the round trip fails if any
        // of them is damaged in the attribute.
        field.def = QStringLiteral("Anon & <co>");
        field.mask = QStringLiteral("99-99");
        field.regex = QStringLiteral("^\\d+\"$");
        field.copy = QStringLiteral("a&b");
        const QString xml = field.toXml();
        QVERIFY(xml.contains(b64Attr("def", field.def)));
        omStringField back(1, QStringLiteral("s"));
        readXml(back, xml);
        QCOMPARE(back.def, field.def);
        QCOMPARE(back.mask, field.mask);
        QCOMPARE(back.regex, field.regex);
        QCOMPARE(back.copy, field.copy);
        // A plain def that does not look like base64 is taken as it stands.
        omStringField plain(1, QStringLiteral("s"));
        readXml(plain, QStringLiteral(R"(<F id="1" t="1" def="no base64"/>)"));
        QCOMPARE(plain.def, QStringLiteral("no base64"));
    }

    void numberNumberingModes()
    {
        omNumberField numbered(1, QStringLiteral("n"));
        // With ni 1 the reader ignores niv, which stays 0, and takes max_dep. The writer makes the
        // same choice.
        readJson(numbered, R"({"ni":1,"niv":7,"max_dep":3})");
        QCOMPARE(numbered.niv, 0.0);
        QCOMPARE(numbered.max_dep, 3);
        QJsonObject o = numbered.toJson();
        QCOMPARE(o.value(QStringLiteral("ni")).toInt(), 1);
        QVERIFY(!o.contains(QStringLiteral("niv")));
        QCOMPARE(o.value(QStringLiteral("max_dep")).toInt(), 3);

        omNumberField plain(1, QStringLiteral("n"));
        // With ni 0 it is the other way round: max_dep is ignored and stays -1, its value for not
        // set. The output has niv, even though it is 0, but no ni.
        readJson(plain, R"({"ni":0,"max_dep":3})");
        QCOMPARE(plain.max_dep, -1);
        o = plain.toJson();
        QVERIFY(!o.contains(QStringLiteral("ni")));
        QCOMPARE(o.value(QStringLiteral("niv")), QJsonValue(0));

        omNumberField other(1, QStringLiteral("n"));
        // The members are set directly, bypassing the reader's checks, to show that the writer
        // alone leaves out max_dep and niv when ni is 2.
        other.ni = 2;
        other.max_dep = 4;
        o = other.toJson();
        QCOMPARE(o.value(QStringLiteral("ni")).toInt(), 2);
        QVERIFY(!o.contains(QStringLiteral("max_dep")) && !o.contains(QStringLiteral("niv")));
        // Matching the end of the element also proves that no further attribute follows ni.
        QVERIFY(other.toXml().endsWith(QStringLiteral(" ni=\"2\"/>")));
    }

    void numberXmlValue_data()
    {
        QTest::addColumn<int>("dec");
        QTest::addColumn<double>("niv");
        QTest::addColumn<QString>("text");
        QTest::newRow("dec 2") << 2 << 12.5 << "12.5";
        // With dec 8 the value is written in fixed form with eight decimals, but dec 2 above gives
        // 12.5 and not 12.50.
        QTest::newRow("dec 8: fixed") << 8 << 12.5 << "12.50000000";
        // A fraction keeps only six significant digits, so 3.14159265 comes back from XML as
        // 3.14159. Whole numbers, as in the next row, keep all their digits.
        QTest::newRow("six significant digits") << 0 << 3.14159265 << "3.14159";
        QTest::newRow("whole numbers in full") << 0 << 1234567.0 << "1234567";
        QTest::newRow("small magnitude") << 0 << 0.0000125 << "1.25e-05";
        // The sign of a negative zero is dropped, so it is written like an ordinary 0.
        QTest::newRow("negative zero") << 0 << -0.0 << "0";
    }
    void numberXmlValue()
    {
        QFETCH(int, dec);
        QFETCH(double, niv);
        QFETCH(QString, text);
        omNumberField field(1, QStringLiteral("n"));
        field.dec = dec;
        field.niv = niv;
        const QString xml = field.toXml();
        QVERIFY2(xml.contains(QStringLiteral(" niv=\"%1\"").arg(text)), qPrintable(xml));
        omNumberField back(1, QStringLiteral("n"));
        readXml(back, xml);
        // The two texts are compared instead of niv, because rounding on the first write may
        // change the number; a second write must then give the same text.
        QCOMPARE(back.toXml(), xml);
    }

    void numberWrongKinds()
    {
        omNumberField field(1, QStringLiteral("n"));
        // Numbers given as text are not converted, so both become 0, and a number given for the
        // text member suf becomes empty.
        readJson(field, R"({"dec":"2","niv":"5","suf":3})");
        QCOMPARE(field.dec, 0);
        QCOMPARE(field.niv, 0.0);
        QCOMPARE(field.suf, QString());
        readXml(field, QStringLiteral(R"(<F id="1" t="2" dec="two" niv="x"/>)"));
        QCOMPARE(field.dec, 0);
        QCOMPARE(field.niv, 0.0);
        // A huge number of decimals does not make a huge text.
        field.dec = 2000000000;
        // Used as it stands, dec would ask for two thousand million digits in fixed form. The
        // limit on the size shows that the writer does not follow it.
        QVERIFY(field.toXml().size() < 400);
    }

    void dateAndText()
    {
        omDateField date(1, QStringLiteral("d"));
        readJson(date, R"({"f":2,"copy":"c"})");
        QJsonObject o = date.toJson();
        // The key v is written as 0 although the input had none.
        QCOMPARE(o.value(QStringLiteral("v")).toInt(), 0);
        QCOMPARE(o.value(QStringLiteral("f")).toInt(), 2);
        QVERIFY(date.toXml().endsWith(QStringLiteral(" v=\"0\" f=\"2\" copy=\"c\"/>")));

        omTextField text(1, QStringLiteral("t"));
        readJson(text, R"({"f":3})");
        QCOMPARE(text.toJson().value(QStringLiteral("f")).toInt(), 3);
        QVERIFY(text.toXml().contains(QStringLiteral(" f=\"3\"")));
        omTextField fromXml(1, QStringLiteral("t"));
        // The line break survives because def travels in base64; a raw one in the attribute would
        // be read as a space.
        readXml(fromXml, QStringLiteral(R"(<F id="1" t="4" def="%1"/>)")
                             .arg(Util::toBase64(QStringLiteral("line one\nline two"))));
        QCOMPARE(fromXml.def, QStringLiteral("line one\nline two"));
    }

    void timeFormats_data()
    {
        QTest::addColumn<QString>("min");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("written");
        QTest::newRow("0800") << "0800" << true << "0800";
        // The format wants exactly four digits and no colon. A text that does not match leaves an
        // invalid time, which is written as empty text.
        QTest::newRow("8:00 is not HHmm") << "8:00" << false << "";
        // Four digits alone are not enough: 24 is no hour and 60 no minute.
        QTest::newRow("2460") << "2460" << false << "";
    }
    void timeFormats()
    {
        QFETCH(QString, min);
        QFETCH(bool, valid);
        QFETCH(QString, written);
        omTimeField field(1, QStringLiteral("t"));
        QJsonObject o;
        o.insert(QStringLiteral("min"), min);
        // The object holds only min, a key of the Time class, so the common reader is not needed
        // here.
        field.fromJson(o);
        QCOMPARE(field.min.isValid(), valid);
        QCOMPARE(field.toJson().value(QStringLiteral("min")).toString(), written);
        // The test never sets max, so 2359 is the field's initial value, and an invalid min does
        // not disturb it.
        QVERIFY(field.toXml().contains(QStringLiteral(" min=\"%1\" max=\"2359\"").arg(written)));
    }

    void timeModes()
    {
        omTimeField list(1, QStringLiteral("t"));
        // With v 3 the list is taken without its empty item, while ivl 9 is ignored and keeps its
        // initial 5. The spaces around ini are trimmed.
        readJson(list, R"({"v":3,"list":"a,,b","ivl":9,"ini":"  10:00 "})");
        QCOMPARE(list.list, (QStringList{"a", "b"}));
        QCOMPARE(list.ivl, 5);
        QCOMPARE(list.ini, QStringLiteral("10:00"));
        QJsonObject o = list.toJson();
        QCOMPARE(o.value(QStringLiteral("list")).toString(), QStringLiteral("a,b"));
        QVERIFY(!o.contains(QStringLiteral("ivl")));
        QCOMPARE(o.value(QStringLiteral("ini")).toString(), QStringLiteral("10:00"));
        // The XML form has no ini.
        const QString xml = list.toXml();
        QVERIFY(!xml.contains(QStringLiteral("ini")));
        QVERIFY(xml.endsWith(QStringLiteral(" list=\"a,b\"/>")));

        omTimeField interval(1, QStringLiteral("t"));
        // With v 2 the choice is reversed: ivl is taken and list ignored. The ini attribute is not
        // read from XML at all, though JSON carries it.
        readXml(interval,
                QStringLiteral(R"(<F id="1" t="5" v="2" ivl="15" list="x" ini="09:00"/>)"));
        QCOMPARE(interval.ivl, 15);
        QVERIFY(interval.list.isEmpty());
        QVERIFY(interval.ini.isEmpty());
        QVERIFY(interval.toXml().endsWith(QStringLiteral(" ivl=\"15\"/>")));
    }

private:
    static QString b64Attr(const char *name, const QString &text)
    {
        // Base64 text contains no character that needs escaping in XML, so it can stand between
        // the quotes as it is.
        return QStringLiteral(" %1=\"%2\"").arg(QLatin1String(name), Util::toBase64(text));
    }
};

QTEST_GUILESS_MAIN(tst_omdatafields)
#include "tst_omdatafields.moc"
