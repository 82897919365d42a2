/*
 * Checks what is special to the field classes that lay out or act rather than hold plain values:
 * how label names are encoded, which keys each class reads and writes in JSON and XML, and which
 * common keys it leaves out. The two template helpers read a field as a loader would, first the
 * common keys and then those of the class. Most slots set members or read a short literal, write
 * the field again and look at the result. Several keys are read but not written back, so the two
 * directions are checked apart.
 */
#include "core/constants.h"
#include "model/omfields.h"
#include "model/omobject.h"

#include <QDomDocument>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

// The layout and action field classes: Label, Paint, Hint, Group, SMS, Exec and Condition.
class tst_omlayoutfields : public QObject
{
    Q_OBJECT

    template<class T> static void readJson(T &field, const char *text)
    {
        const QJsonObject o = QJsonDocument::fromJson(QByteArray(text)).object();
        // The common reader fills the shared members only; fromJson must follow for the keys of
        // the class itself.
        omField::readJsonCommon(&field, o);
        field.fromJson(o);
    }
    template<class T> static void readXml(T &field, const QString &text)
    {
        QDomDocument doc;
        // If the text does not parse, the check records the failure and leaves this helper only;
        // the calling slot carries on with the field unread.
        QVERIFY2(doc.setContent(text), qPrintable(text));
        omField::readXmlCommon(&field, doc.documentElement());
        field.fromXml(doc.documentElement());
    }
    // A label name through an object's JSON: written and read back as the structure file does.
    static QString labelNameThroughJson(const QString &name)
    {
        omObject obj(1, QStringLiteral("o"), -1);
        auto *label = new omLabelField(1, QString());
        // The name is assigned after construction, because the constructor decodes names that look
        // like base64 and "Memo" would not be held as given.
        label->n = name;
        obj.fields << label;
        omObject back(-1, QString(), -1);
        back.fromJson(obj.toJson());
        // The marker makes a lost field show up as a readable mismatch, where first() on an empty
        // list would stop the program.
        return back.fields.isEmpty() ? QStringLiteral("(lost)") : back.fields.first()->n;
    }

private slots:
    void labelNameDecoding_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("held");
        QTest::newRow("base64 of a word") << Util::toBase64(QStringLiteral("Заметка")) << "Заметка";
        QTest::newRow("with a blank") << "Contact data"
                                      << "Contact data";
        QTest::newRow("three letters") << "abc"
                                       << "abc";
        // Four letters of the base64 alphabet form a complete group, so the constructor cannot
        // tell this word from an encoded name.
        QTest::newRow("a plain four-letter word is decoded too")
            << "Memo" << Util::fromBase64(QStringLiteral("Memo"));
    }
    void labelNameDecoding()
    {
        QFETCH(QString, given);
        QFETCH(QString, held);
        QCOMPARE(omLabelField(1, given).n, held);
    }

    void labelNameSurvivesJson_data()
    {
        QTest::addColumn<QString>("name");
        // Names of 4 or 8 base64 characters are the hard case: written as they are, the reader
        // would decode them into something else, so the writer has to encode them first.
        QTest::newRow("looks like base64") << "Memo";
        QTest::newRow("longer base64-like") << "Address1";
        QTest::newRow("plain") << "Contact data";
        QTest::newRow("empty") << "";
        QTest::newRow("non-ASCII") << "Заметка";
    }
    void labelNameSurvivesJson()
    {
        QFETCH(QString, name);
        QCOMPARE(labelNameThroughJson(name), name);
        // Names that do not look like base64 stay readable in the file.
        omLabelField label(1, QString());
        label.n = name;
        const QString written = label.toJson().value(QStringLiteral("n")).toString();
        // The written name equals the held one just when it does not look like base64: "Contact
        // data" stays as it is, "Memo" is encoded.
        QCOMPARE(written == name, !Util::isBase64(name));
    }

    void labelQuotes()
    {
        omLabelField xmlLabel(1, QStringLiteral("say \"hi\""));
        const QString xml = xmlLabel.toXml();
        // In XML a label name is always base64, so quotes need no replacing and the held name
        // stays unchanged.
        QVERIFY(xml.contains(QStringLiteral(" n=\"%1\"").arg(Util::toBase64("say \"hi\""))));
        QCOMPARE(xmlLabel.n, QStringLiteral("say \"hi\""));
        QDomDocument doc;
        QVERIFY(doc.setContent(xml));
        // The constructor does the decoding, so the raw attribute can be passed in as it stands.
        QCOMPARE(omLabelField(1, doc.documentElement().attribute("n")).n, xmlLabel.n);

        // JSON takes the other way: a name that does not look like base64 is written as text, and
        // its quotes become apostrophes.
        omLabelField jsonLabel(1, QStringLiteral("say \"hi\""));
        QCOMPARE(jsonLabel.toJson().value(QStringLiteral("n")).toString(),
                 QStringLiteral("say ''hi''"));
    }

    void labelCommonKeys()
    {
        omLabelField label(1, QStringLiteral("a label"));
        label.tip = QStringLiteral("tip");
        label.gr = 2;
        label.sl = true;
        label.col = QStringLiteral("red");
        const QJsonObject o = label.toJson();
        // A label has no tip in its JSON even when one is set, while gr and sl are written.
        QVERIFY(!o.contains(QStringLiteral("tip")));
        QVERIFY(o.contains(QStringLiteral("gr")) && o.contains(QStringLiteral("sl")));
        // Comparing the end of the text fixes the order gr, col, sl and shows that no further
        // attribute follows.
        QVERIFY(label.toXml().endsWith(QStringLiteral(" gr=\"2\" col=\"red\" sl=\"1\"/>")));
    }

    void paintOldRuleOnlyWithFid()
    {
        omPaintField field(1, QStringLiteral("p"));
        readXml(field, QStringLiteral(R"(<F id="1" t="23" cond="2" val="x"/>)"));
        // Without "fid" the attributes "cond" and "val" are ignored: cond becomes 5 instead of 2
        // and val stays empty.
        QCOMPARE(field.cond, 5);
        QVERIFY(field.val.isEmpty());
        // The same field is read again, so this also shows that the second reading replaces the 5
        // from the first.
        readXml(field, QStringLiteral(R"(<F id="1" t="23" fid="4" cond="2" val="x"/>)"));
        QCOMPARE(field.fid, 4);
        QCOMPARE(field.cond, 2);
        QCOMPARE(field.val, QStringLiteral("x"));
        // The old rule is read but never written back: after one load and save, fid and cond are
        // gone from both forms.
        const QString xml = field.toXml();
        QVERIFY(!xml.contains(QStringLiteral("fid=")) && !xml.contains(QStringLiteral("val=")));
        QVERIFY(!xml.contains(QStringLiteral(" cond=")));
        const QJsonObject o = field.toJson();
        QVERIFY(!o.contains(QStringLiteral("fid")) && !o.contains(QStringLiteral("cond")));
    }

    void execCons_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("cons");
        QTest::newRow("absent") << QByteArray("{}") << false;
        // The key "cons" counts by its presence, so false turns the member on.
        QTest::newRow("false is present") << QByteArray(R"({"cons":false})") << true;
    }
    void execCons()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, cons);
        omExecField field(1, QStringLiteral("e"));
        // The member starts as true, so the "absent" row proves that reading turns it off when the
        // key is missing.
        QVERIFY(field.cons);
        readJson(field, json.constData());
        QCOMPARE(field.cons, cons);
        // "mode" is written as 0 although the input has no such key.
        QCOMPARE(field.toJson().value(QStringLiteral("mode")), QJsonValue(0));
        // The writer mirrors the reader: the key appears only when the member is true, since its
        // presence alone means true.
        QCOMPARE(field.toJson().contains(QStringLiteral("cons")), cons);
    }

    void conditionKinds()
    {
        omConditionField two(1, QStringLiteral("c"));
        two.ass_to = QStringLiteral("kept to");
        two.ass_val = QStringLiteral("kept val");
        two.b_m = QStringLiteral("old");
        // With et 2 only b_m belongs to the condition. It is missing here and so is emptied, while
        // the reader leaves ass_to and ass_val alone.
        readJson(two, R"({"et":2})");
        QVERIFY(two.b_m.isEmpty());
        QCOMPARE(two.ass_to, QStringLiteral("kept to"));
        QCOMPARE(two.ass_val, QStringLiteral("kept val"));
        QJsonObject o = two.toJson();
        // The writer follows et as well: the kept ass_to is still in memory but does not reach the
        // file.
        QVERIFY(o.contains(QStringLiteral("b_m")) && !o.contains(QStringLiteral("ass_to")));

        omConditionField three(1, QStringLiteral("c"));
        // With et 3 none of the three keys is used, so the given values are neither read nor
        // written.
        readJson(three, R"({"et":3,"ass_to":"a","b_m":"b"})");
        QVERIFY(three.ass_to.isEmpty() && three.b_m.isEmpty());
        o = three.toJson();
        QVERIFY(!o.contains(QStringLiteral("ass_to")) && !o.contains(QStringLiteral("ass_val")) &&
                !o.contains(QStringLiteral("b_m")));

        // et 1 writes both assignment keys, also when empty.
        omConditionField one(1, QStringLiteral("c"));
        QVERIFY(one.toXml().endsWith(QStringLiteral(" et=\"1\" ass_to=\"\" ass_val=\"\"/>")));
    }

    void conditionFlag_data()
    {
        QTest::addColumn<QString>("form");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("a");
        QTest::newRow("json true") << "json"
                                   << "true" << true;
        // JSON accepts only a real true; the number 1 counts as false.
        QTest::newRow("json 1 is not true") << "json"
                                            << "1" << false;
        QTest::newRow("json false") << "json"
                                    << "false" << false;
        QTest::newRow("xml 1") << "xml"
                               << "1" << true;
        // XML takes the attribute as an integer, and "yes" converts to 0.
        QTest::newRow("xml yes is 0") << "xml"
                                      << "yes" << false;
        QTest::newRow("xml 0") << "xml"
                               << "0" << false;
    }
    void conditionFlag()
    {
        QFETCH(QString, form);
        QFETCH(QString, value);
        QFETCH(bool, a);
        omConditionField field(1, QStringLiteral("c"));
        // The value goes into the JSON without quotes, so it is a literal true or number there,
        // but it is a quoted attribute in the XML.
        if (form == QLatin1String("json"))
            readJson(field, QStringLiteral(R"({"a":%1})").arg(value).toUtf8().constData());
        else
            readXml(field, QStringLiteral(R"(<F id="1" t="30" a="%1"/>)").arg(value));
        QCOMPARE(field.a, a);
        QCOMPARE(field.toJson().value(QStringLiteral("a")), QJsonValue(a));
        // A false flag is written out as a="0" and not left off.
        QCOMPARE(field.toXml().contains(QStringLiteral(" a=\"0\"")), !a);
    }

    void conditionTextInXmlIsFla()
    {
        omConditionField field(1, QStringLiteral("c"));
        field.cond = QStringLiteral("[Sum]>=10");
        const QString xml = field.toXml();
        // The condition is stored under "fla" and in base64, so its ">" and brackets need no
        // escaping.
        QVERIFY(xml.contains(QStringLiteral(" fla=\"%1\"").arg(Util::toBase64(field.cond))));
        omConditionField back(1, QStringLiteral("c"));
        readXml(back, xml);
        QCOMPARE(back.cond, field.cond);
        // The common keys: JSON pr only; XML none but n.
        field.pr = QStringLiteral("p");
        field.gr = 3;
        QVERIFY(field.toJson().contains(QStringLiteral("pr")));
        QVERIFY(!field.toJson().contains(QStringLiteral("gr")));
        QVERIFY(!field.toXml().contains(QStringLiteral(" pr=")));
    }

    void smsCommonKeys()
    {
        omSMSField field(1, QStringLiteral("s"));
        field.gr = 4;
        field.pr = QStringLiteral("p");
        field.sl = true;
        const QJsonObject o = field.toJson();
        QCOMPARE(o.value(QStringLiteral("gr")).toInt(), 4);
        QCOMPARE(o.value(QStringLiteral("pr")).toString(), QStringLiteral("p"));
        // An SMS field keeps gr and pr in JSON but drops sl; in XML only gr of the three is left.
        QVERIFY(!o.contains(QStringLiteral("sl")));
        const QString xml = field.toXml();
        QVERIFY(xml.contains(QStringLiteral(" gr=\"4\"")));
        QVERIFY(!xml.contains(QStringLiteral(" pr=")) && !xml.contains(QStringLiteral(" sl=")));
    }

    void hintAndGroup()
    {
        omHintField hint(1, QStringLiteral("h"));
        // The angle brackets check that a formula with markup characters comes back whole from
        // XML.
        hint.fla = QStringLiteral("[a] <b>");
        hint.gr = 2;
        omHintField hintBack(1, QStringLiteral("h"));
        readXml(hintBack, hint.toXml());
        QCOMPARE(hintBack.fla, hint.fla);
        QVERIFY(!hint.toJson().contains(QStringLiteral("gr")));

        omGroupField group(1, QStringLiteral("g"));
        readJson(group, R"({"col":"white","cnd_bg":"[a]=1","cnd_bl":2})");
        QCOMPARE(group.cnd_bg, QStringLiteral("[a]=1"));
        // cnd_bl was given as a number and not as text, so it reads as empty, and the XML below
        // then has no attribute for it.
        QVERIFY(group.cnd_bl.isEmpty());
        QVERIFY(group.toXml().endsWith(QStringLiteral(" col=\"white\" cnd_bg=\"[a]=1\"/>")));
    }
};

// No GUI application is started, so nothing called from these tests may need a screen.
QTEST_GUILESS_MAIN(tst_omlayoutfields)
#include "tst_omlayoutfields.moc"
