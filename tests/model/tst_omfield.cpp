/*
 * Checks what the field classes share through omField: building by type code, cloning, reading the
 * common keys from JSON and XML, escaping on writing, and sorting fields by type. Table-driven
 * slots take their rows from the _data slot of the same name, which Qt Test runs first. The class
 * has no data members, so each slot builds its own fields and can run alone or in another order.
 * The common readers are called on a field that already has its id and name, because those come in
 * through the constructor or the factory.
 */
#include "core/constants.h"
#include "model/omfields.h"

#include <QDomDocument>
#include <QJsonDocument>
#include <QtTest>

#include <memory>

// The field base: the factory and clone, the common readers and writers, the type predicates.
class tst_omfield : public QObject
{
    Q_OBJECT

    static QJsonObject json(const char *text)
    {
        // Text that is not valid JSON gives an empty object here, so a typo in a literal looks the
        // same as input without keys.
        return QJsonDocument::fromJson(QByteArray(text)).object();
    }
    // The document belongs to the caller, which keeps the tree alive while the element is being
    // read.
    static QDomElement element(const QString &text, QDomDocument &doc)
    {
        doc.setContent(text);
        return doc.documentElement();
    }

private slots:
    void factory_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("className");
        // The codes are not contiguous: they run 1 to 5, 8 to 10 and 20 to 31. A new field class
        // needs a row here.
        const QList<QPair<int, const char *>> table{
            {1, "omStringField"},     {2, "omNumberField"},   {3, "omDateField"},
            {4, "omTextField"},       {5, "omTimeField"},     {8, "omRadioField"},
            {9, "omCompositeField"},  {10, "omObjLinkField"}, {20, "omLabelField"},
            {21, "omCombiField"},     {22, "omFileField"},    {23, "omPaintField"},
            {24, "omCalcField"},      {25, "omPeriodField"},  {26, "omFieldLinkField"},
            {27, "omSMSField"},       {28, "omExecField"},    {29, "omHintField"},
            {30, "omConditionField"}, {31, "omGroupField"},
        };
        for (const auto &row : table)
            QTest::addRow("%d", row.first) << row.first << QString::fromLatin1(row.second);
        // These codes lie in the gaps (6, 7, 11, 19), just outside both ends (0, 32) or further
        // off. An empty class name tells the test to expect null.
        for (const int code : {6, 7, 0, 11, 19, 32, -1, 40})
            QTest::addRow("%d has no class", code) << code << QString();
    }
    void factory()
    {
        QFETCH(int, code);
        QFETCH(QString, className);
        // The factory hands over a raw pointer that the caller must delete, hence the unique_ptr.
        std::unique_ptr<omField> field(omField::create(code, 7, QStringLiteral("name")));
        if (className.isEmpty()) {
            QVERIFY(!field);
            return;
        }
        QVERIFY(field);
        QCOMPARE(field->t, code);
        QCOMPARE(field->id, 7);
        // The text of typeid is up to the compiler and may carry extra characters, such as a
        // length in front, so the class name is only searched for.
        QVERIFY(QString::fromLatin1(typeid(*field).name()).contains(className));
        // Every field class reports omField here, so className() cannot tell one from another. Use
        // the type code, typeid or dynamic_cast instead.
        QCOMPARE(QString::fromLatin1(field->metaObject()->className()), QStringLiteral("omField"));

        // A clone is of the same class, equal in both forms, and owns nothing of the original.
        field->pr = QStringLiteral("p.");
        field->tip = QStringLiteral("tip text");
        std::unique_ptr<omField> copy(omField::clone(field.get()));
        QVERIFY(copy);
        QCOMPARE(typeid(*copy), typeid(*field));
        QCOMPARE(copy->toXml(), field->toXml());
        QCOMPARE(copy->toJson(), field->toJson());
        // The text is kept as a value because the original is deleted before the last comparison.
        // A clone that leaned on the original's data would show there.
        const QString xml = field->toXml();
        field.reset();
        QCOMPARE(copy->toXml(), xml);
    }

    void cloneRefusesUnknownOrForeignCodes()
    {
        omStringField field(1, QStringLiteral("s"));
        // Code 7 has no class, so there is nothing to build even though the object itself is a
        // whole omStringField. Clone goes by t as well as by the object.
        field.t = 7;
        QVERIFY(!omField::clone(&field));
        // A code of another class is not copied through that class.
        field.t = 2;
        QVERIFY(!omField::clone(&field));
        QVERIFY(!omField::clone(nullptr));
    }

    void constructorsAndCopies()
    {
        // A default field has -1 for id, type and gr, while d and tab start at 1.
        omField plain;
        QCOMPARE(plain.id, -1);
        QCOMPARE(plain.t, -1);
        QCOMPARE(plain.d, 1);
        QCOMPARE(plain.tab, 1);
        QCOMPARE(plain.gr, -1);
        omField named(3, QStringLiteral("n"));
        named.pr = QStringLiteral("p");
        named.f = 4;
        named.sl = true;
        omField assigned;
        // Assignment carries over the prefix, the name and plain members alike; the full name "pn"
        // is the prefix "p" followed by the name "n".
        assigned = named;
        QCOMPARE(assigned.fullName(), QStringLiteral("pn"));
        QCOMPARE(assigned.f, 4);
        QVERIFY(assigned.sl);
        // The plain base field writes nothing in either form, so a field that is to be saved must
        // be one of the derived classes.
        QVERIFY(plain.toJson().isEmpty());
        QVERIFY(plain.toXml().isEmpty());
        // Label, SMS and Exec start with d 2, the others with 1.
        QCOMPARE(omLabelField(1, "a b").d, 2);
        QCOMPARE(omSMSField(1, "a").d, 2);
        QCOMPARE(omExecField(1, "a").d, 2);
        QCOMPARE(omStringField(1, "a").d, 1);
    }

    void readJsonCommon()
    {
        omNumberField field(1, QStringLiteral("n"));
        // These three are set beforehand to show that missing keys are treated in two ways: pr is
        // reset, while f and tip keep what they held.
        field.f = 5;
        field.tip = QStringLiteral("kept");
        field.pr = QStringLiteral("gone");
        omField::readJsonCommon(&field, QJsonObject());
        // Reading an empty object is not the same as a new field: d becomes 2 and tab 0, where a
        // default-constructed omField has 1 for both.
        QCOMPARE(field.d, 2);
        QCOMPARE(field.tab, 0);
        QCOMPARE(field.pr, QString());
        QCOMPARE(field.gr, -1);
        QVERIFY(!field.sl);
        QCOMPARE(field.f, 5);
        QCOMPARE(field.tip, QStringLiteral("kept"));

        // Values of the wrong kind count as 0 or empty: d is a text, tab is 3.5 and not whole, pr
        // is a number. The values for f and gr are whole numbers and are taken.
        omField::readJsonCommon(
            &field, json(R"({"d":"1","tab":3.5,"f":2,"pr":7,"gr":4,"tip":"VGVzdA==","sl":false})"));
        QCOMPARE(field.d, 0);
        QCOMPARE(field.tab, 0);
        QCOMPARE(field.f, 2);
        QCOMPARE(field.pr, QString());
        QCOMPARE(field.gr, 4);
        QCOMPARE(field.tip, QStringLiteral("VGVzdA==")); // JSON tips are not decoded
        // The key "sl" counts by its presence, not its value, so even false sets the member.
        QVERIFY(field.sl);
    }

    void readXmlCommonTip_data()
    {
        QTest::addColumn<QString>("attribute");
        QTest::addColumn<QString>("tip");
        QTest::newRow("base64 decoded") << Util::toBase64("a tip") << "a tip";
        // Whether a tip is decoded depends on its form alone. "Test" is four characters of the
        // base64 alphabet, a complete group, so it is decoded although it is a readable word; "a
        // tip" has a blank and "abc" is one character short.
        QTest::newRow("plain word that looks like base64 is decoded")
            << "Test" << Util::fromBase64("Test");
        QTest::newRow("blank stays") << "a tip"
                                     << "a tip";
        QTest::newRow("three letters stay") << "abc"
                                            << "abc";
    }
    void readXmlCommonTip()
    {
        QFETCH(QString, attribute);
        QFETCH(QString, tip);
        QDomDocument doc;
        // The attribute d="x" is no number and reads as 0, tab is absent and also gives 0, and
        // sl="0" still sets the flag because only its presence counts.
        const QDomElement e = element(
            QStringLiteral(R"(<F id="1" t="2" tip="%1" d="x" gr="3" sl="0"/>)").arg(attribute),
            doc);
        omNumberField field(1, QStringLiteral("n"));
        omField::readXmlCommon(&field, e);
        QCOMPARE(field.tip, tip);
        QCOMPARE(field.d, 0);
        QCOMPARE(field.tab, 0);
        QCOMPARE(field.gr, 3);
        QVERIFY(field.sl);
    }

    void quotesInNamesBecomeApostrophes()
    {
        omDateField field(1, QStringLiteral("say \"hi\""));
        // Writing has a side effect: the quotes are replaced in the field's own name too, so n
        // differs after toJson() from what the constructor was given.
        const QJsonObject o = field.toJson();
        QCOMPARE(o.value(QStringLiteral("n")).toString(), QStringLiteral("say ''hi''"));
        QCOMPARE(field.n, QStringLiteral("say ''hi''"));
        // A fresh field is needed, since the first one no longer has quotes and would not show
        // that toXml() replaces them by itself.
        omDateField other(1, QStringLiteral("\"q\""));
        QVERIFY(other.toXml().contains(QStringLiteral(" n=\"''q''\"")));
        QCOMPARE(other.n, QStringLiteral("''q''"));
    }

    void namesAndPrefixesAreEscapedInXml()
    {
        omCalcField field(1, QStringLiteral("a<b & c>d"));
        field.pr = QStringLiteral("\"x\"&<");
        const QString xml = field.toXml();
        // Only "<" and "&" are escaped in this name; ">" stays, which XML allows inside an
        // attribute value.
        QVERIFY(xml.contains(QStringLiteral(" n=\"a&lt;b &amp; c>d\"")));
        // A prefix keeps its double quotes as &quot;, unlike a name, where they turn into
        // apostrophes.
        QVERIFY(xml.contains(QStringLiteral(" pr=\"&quot;x&quot;&amp;&lt;\"")));
        QDomDocument doc;
        QVERIFY(doc.setContent(xml));
        const QDomElement e = doc.documentElement();
        // Reading takes three steps: the factory gets type and name from the attributes,
        // readXmlCommon fills the shared members, and fromXml reads what belongs to the class.
        std::unique_ptr<omField> back(omField::create(e.attribute(QStringLiteral("t")).toInt(), 1,
                                                      e.attribute(QStringLiteral("n"))));
        omField::readXmlCommon(back.get(), e);
        back->fromXml(e);
        QCOMPARE(back->n, field.n);
        QCOMPARE(back->pr, field.pr);
        QCOMPARE(back->toXml(), xml);
    }

    void fullName()
    {
        omTextField field(1, QStringLiteral("Name"));
        QCOMPARE(field.fullName(), QStringLiteral("Name"));
        field.pr = QStringLiteral("Cust.");
        // Prefix and name are joined without a separator, so the dot has to be part of the prefix.
        QCOMPARE(field.fullName(), QStringLiteral("Cust.Name"));
    }

    void typePredicates_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("exportable");
        QTest::addColumn<bool>("mainField");
        QTest::addColumn<bool>("formulaArgument");
        QTest::addColumn<bool>("filterable");
        QTest::addColumn<bool>("fitsTable");
        QTest::addColumn<bool>("fitsResults");
        QTest::addColumn<bool>("fitsBalance");
        QTest::newRow("1") << 1 << true << true << false << true << true << true << true;
        QTest::newRow("2") << 2 << true << true << true << true << true << true << false;
        QTest::newRow("4") << 4 << true << true << false << false << false << false << false;
        QTest::newRow("10") << 10 << true << true << true << true << true << true << true;
        QTest::newRow("20") << 20 << false << false << false << false << false << false << false;
        QTest::newRow("22") << 22 << true << true << false << false << true << false << false;
        QTest::newRow("24") << 24 << true << true << true << false << true << true << false;
        QTest::newRow("26") << 26 << true << false << false << false << true << true << false;
        QTest::newRow("28") << 28 << true << true << false << false << false << false << false;
        QTest::newRow("30") << 30 << false << false << false << false << false << false << false;
        // Codes without a class, here -1 and 40, still pass as exportable and as main field but
        // fail the other checks. A new code therefore needs a decision in each predicate.
        QTest::newRow("-1") << -1 << true << true << false << false << false << false << false;
        QTest::newRow("40") << 40 << true << true << false << false << false << false << false;
    }
    void typePredicates()
    {
        QFETCH(int, code);
        QFETCH(bool, exportable);
        QFETCH(bool, mainField);
        QFETCH(bool, formulaArgument);
        QFETCH(bool, filterable);
        QFETCH(bool, fitsTable);
        QFETCH(bool, fitsResults);
        QFETCH(bool, fitsBalance);
        QCOMPARE(omField::isExportable(code), exportable);
        QCOMPARE(omField::canBeMainField(code), mainField);
        QCOMPARE(omField::isFormulaArgument(code), formulaArgument);
        // isFilterable() reads t of the object, so a plain omField with the code set is enough;
        // the other predicates take the code itself.
        omField field;
        field.t = code;
        QCOMPARE(field.isFilterable(), filterable);
        QCOMPARE(omField::fitsFormType(1, code), fitsTable);
        QCOMPARE(omField::fitsFormType(2, code), fitsResults);
        QCOMPARE(omField::fitsFormType(3, code), fitsBalance);
        // Form types 1, 2 and 3 are the table, results and balance columns; form type 4 accepts
        // none of the codes listed.
        QVERIFY(!omField::fitsFormType(4, code));
    }

    void listPredicates()
    {
        // The codes are spelled out in the names. Each predicate is tried with one code from its
        // list and one outside it, and a change to a list must change the name too.
        QVERIFY(!omField::isNotType20_23_30_31(23));
        QVERIFY(omField::isNotType20_23_30_31(22));
        QVERIFY(!omField::isNotType22_23_29_30_31(29));
        QVERIFY(omField::isNotType22_23_29_30_31(20));
        QVERIFY(!omField::isNotType4_20_22_23_29_30_31(4));
        QVERIFY(omField::isNotType4_20_22_23_29_30_31(-5));
        QVERIFY(!omField::isNotType23_29_30_31(31));
        QVERIFY(omField::isNotType23_29_30_31(20));
        QVERIFY(!omFileField(1, "f").isNotType20_22_23_29_30_31());
        QVERIFY(omStringField(1, "s").isNotType20_22_23_29_30_31());
        QVERIFY(omField::isType1_2_3_4_5_8_10_21(21));
        QVERIFY(!omField::isType1_2_3_4_5_8_10_21(9));
        QVERIFY(omField::isType1_2_3_5_8_9_10_22_24(22));
        QVERIFY(!omField::isType1_2_3_5_8_9_10_22_24(4));
    }

    void memberPredicates()
    {
        omCalcField calc(1, "c");
        QVERIFY(omField::isType2_8_9_10OrCalcRes1(&calc));
        // The type stays the same and only res changes, so for calculated fields the answer hangs
        // on the member as well as the type.
        calc.res = 2;
        QVERIFY(!omField::isType2_8_9_10OrCalcRes1(&calc));

        omRadioField radio(1, "r");
        QVERIFY(omField::isType2_8_9_10OrCalcRes1(&radio));
        // The second argument makes the check strict for radio fields: with false the type is
        // enough, with true v must be 1 as well.
        QVERIFY(omField::isType1_4_9_10_20_21_22_25_27_28OrRadio(&radio, false));
        QVERIFY(!omField::isType1_4_9_10_20_21_22_25_27_28OrRadio(&radio, true));
        radio.v = 1;
        QVERIFY(omField::isType1_4_9_10_20_21_22_25_27_28OrRadio(&radio, true));
        QVERIFY(!omField::isType1_4_9_10_20_21_22_25_27_28OrRadio(&calc, false));
        QVERIFY(!omField::isType1_4_9_10_20_21_22_25_27_28OrRadio(nullptr, false));

        omObjLinkField link(1, "l");
        QVERIFY(!omField::isInLinkField(&link));
        link.in_link = true;
        QVERIFY(omField::isInLinkField(&link));
        QVERIFY(!omField::isInLinkField(nullptr));

        omTextField text(1, "t");
        omExecField exec(2, "e");
        // Text and Exec fields both start with lc 0. A calculated field fails below because of its
        // type.
        QVERIFY(omField::isTextOrExecWithLc0(&text));
        QVERIFY(omField::isTextOrExecWithLc0(&exec));
        text.lc = 1;
        exec.lc = 2;
        QVERIFY(!omField::isTextOrExecWithLc0(&text));
        QVERIFY(!omField::isTextOrExecWithLc0(&exec));
        QVERIFY(!omField::isTextOrExecWithLc0(&calc));
    }
};

// The tests run on a core application without a GUI. The moc file is included because the Q_OBJECT
// class is defined in this source and not in a header.
QTEST_GUILESS_MAIN(tst_omfield)
#include "tst_omfield.moc"
