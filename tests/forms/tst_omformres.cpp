// Results forms: readers and writers of the form, its columns, terms, post-calculations and
// field settings, and the queries through which the request processor evaluates a form.

#include "forms/omformres.h"

#include "core/constants.h"
#include "model/omobject.h"
#include "tests/support/formfixture.h"

#include <QtTest>

#include <memory>

namespace {

using FormFixture::element;
using FormFixture::json;

// Feeds small JSON and XML texts to the results form and its parts, then compares the members they
// fill or the text they write back. The two helpers return a new form that has read one text;
// columns, terms, post-calculations and settings are also built alone on the stack. The parsing
// tests are table driven: a _data slot fills rows, and the slot of the same name runs once per
// row. The class has no members, so no slot depends on what an earlier one left behind.
std::unique_ptr<omFormRes> resFromJson(const char *text)
{
    auto form = std::make_unique<omFormRes>(1, "R", 1);
    form->fromJson(json(text));
    return form;
}

// A text the reader takes only in part still yields a form, so callers judge the outcome by the
// members: columnsNeedNrfid sees rt stay 1 although its text says 3.
std::unique_ptr<omFormRes> resFromXml(const QString &xml)
{
    auto form = std::make_unique<omFormRes>(1, "R", 1);
    form->fromXml(element(xml));
    return form;
}

} // namespace

// QtTest finds the slots through the meta-object and pairs x_data with x by name. Renaming one of
// a pair alone leaves QFETCH without its table.
class tst_omformres : public QObject
{
    Q_OBJECT

private slots:
    void columnsNeedFieldSettings();
    void columnsNeedNrfid();
    void emptyListsAreWritten();
    void pcfTravelsAsBase64InXml();
    void partsWithoutRequiredKeysAreDropped();
    void columnVisibility();
    void termBase64AndPlus();
    void postCalcFormulaIsPlainInXml();

    void splitCondition_data();
    void splitCondition();
    void conditionList_data();
    void conditionList();
    void postConditionsRefuseMalformedText_data();
    void postConditionsRefuseMalformedText();
    void formulaRefs_data();
    void formulaRefs();
    void dateFieldRef_data();
    void dateFieldRef();
    void lookUps();
    void columnNames();

    void settingFactory_data();
    void settingFactory();
    void numberTotalOfHiddenColumn();
    void numberModeGatesInitialValues();
    void objectLinkSetting();
    void fieldLinkSetting();
};

// In JSON an empty "FF" array keeps both "RF" and "PC" from being read, whatever they hold. In XML
// an empty FF element is enough for the columns to load.
void tst_omformres::columnsNeedFieldSettings()
{
    // These parts are complete, with ids, names and an nrfid, so the empty "FF" put in front of
    // them is what accounts for the empty lists below.
    const char *columns = R"("RF": {"nrfid": 2, "rt": 3, "pcf": "[a]>1",
                             "RL": [{"id": 1, "n": "a"}, {"id": 2, "n": "b"}]},
                             "PC": [{"id": 1, "n": "p"}])";
    // The joined QByteArray is a temporary that lives until the end of this statement, long enough
    // for the reader to use its characters.
    auto empty = resFromJson(QByteArray(R"({"FF": [], )" + QByteArray(columns) + "}").constData());
    QVERIFY(empty->RL.isEmpty());
    QVERIFY(empty->PC.isEmpty());
    // The text says 3; the 1 is the value the form had before reading.
    QCOMPARE(empty->rt, 1);
    QVERIFY(empty->pcf.isEmpty());
    auto xml =
        resFromXml(R"(<FR><FF></FF><RF nrfid="2"><C id="1" n="a"/><C id="2" n="b"/></RF></FR>)");
    QCOMPARE(xml->RL.size(), 2);
    // Columns are children of the form that read them, so they are deleted with it and their
    // pointers must not outlive it.
    QCOMPARE(xml->RL.at(1)->parent(), xml.get());
}

// With field settings present, a missing nrfid still stops the rest: rt keeps its 1, and the
// columns and even the post-calculations outside "RF" stay unread. The XML reader applies the same
// rule to rt and the columns.
void tst_omformres::columnsNeedNrfid()
{
    auto form =
        resFromJson(R"({"FF": [{"id": 1, "t": 1}], "RF": {"rt": 3, "RL": [{"id": 1, "n": "a"}]},
                                "PC": [{"id": 1, "n": "p"}]})");
    QCOMPARE(form->rt, 1);
    QVERIFY(form->RL.isEmpty() && form->PC.isEmpty());
    // The reverse case: nrfid without a column list is accepted, and the 7 is written back
    // unchanged.
    auto counted = resFromJson(R"({"FF": [{"id": 1, "t": 1}], "RF": {"nrfid": 7}})");
    QCOMPARE(counted->nrfid, 7);
    QCOMPARE(counted->toJson().value("RF").toObject().value("nrfid"), QJsonValue(7));
    auto xml = resFromXml(R"(<FR><FF/><RF rt="3"><C id="1" n="a"/></RF></FR>)");
    QCOMPARE(xml->rt, 1);
    QVERIFY(xml->RL.isEmpty());
}

// Empty lists keep their keys in the JSON, btn and etabs as empty strings and the others as empty
// arrays, while "lp" is left out altogether.
void tst_omformres::emptyListsAreWritten()
{
    omFormRes form(3, "R", 1);
    const QJsonObject o = form.toJson();
    QCOMPARE(o.value("btn"), QJsonValue(""));
    QCOMPARE(o.value("etabs"), QJsonValue(""));
    QCOMPARE(o.value("PC"), QJsonValue(QJsonArray()));
    QCOMPARE(o.value("FF"), QJsonValue(QJsonArray()));
    QCOMPARE(o.value("RF").toObject(), json(R"({"nrfid": 1, "rt": 1, "RL": []})"));
    QVERIFY(!o.contains("lp"));
    // Both readers skip the empty piece and the "x", which is no number. They differ on repeats:
    // from "3,,3,x,5" btn keeps 3, 3, 5 and etabs keeps 3, 5.
    auto lists = resFromJson(R"({"btn": "3,,3,x,5", "etabs": "3,,3,x,5"})");
    QCOMPARE(lists->btn, (QList<int>{3, 3, 5}));
    QCOMPARE(lists->etabs, (QList<int>{3, 5}));
}

// The post-condition text is Base64 in the XML attribute but plain in JSON, so the two writers
// cannot share one representation.
void tst_omformres::pcfTravelsAsBase64InXml()
{
    omFormRes form;
    form.pcf = QStringLiteral("[Sum]>0");
    const QString xml = form.toXml();
    QVERIFY(xml.contains(QStringLiteral("pcf=\"%1\"").arg(Util::toBase64(form.pcf))));
    QCOMPARE(resFromXml(xml)->pcf, form.pcf);
    // The XML reader also takes an attribute that is not encoded: after the parser turns &gt; into
    // >, the text is kept as it stands.
    QCOMPARE(resFromXml(R"(<FR><FF/><RF nrfid="1" pcf="[Sum]&gt;0"/></FR>)")->pcf, form.pcf);
    QCOMPARE(form.toJson().value("RF").toObject().value("pcf").toString(), form.pcf);
}

// An incomplete entry is dropped by itself and its neighbours are still read, so list positions
// can differ from those in the text.
void tst_omformres::partsWithoutRequiredKeysAreDropped()
{
    auto form = resFromJson(R"({"FF": [{"id": 1, "t": 5}, {"id": 2, "t": 22}, {"id": 3, "t": 25},
                                       {"id": 4, "t": 4}, {"id": 5, "t": 1}],
        "RF": {"nrfid": 1, "RL": [{"id": 1}, {"id": 2, "n": "b"},
                                  {"id": 3, "n": "c", "CA": [{"oid": 1, "lfid": 2},
                                                             {"oid": 1, "lfid": 2, "sfid": 3}]}]},
        "PC": [{"n": "x"}, {"id": 2, "n": "y"}]})");
    // Types 5, 22, 25 and 4 have no setting class in the factory, so of the five entries just the
    // one with id 5 and type 1 remains.
    QCOMPARE(form->FF.size(), 1);
    QCOMPARE(form->FF.first()->id, 5);
    // The column without a name is gone, which moves id 2 to position 0 and id 3 to position 1.
    QCOMPARE(form->RL.size(), 2);
    QVERIFY(form->RL.at(0)->CA.isEmpty()); // no "CA": kept without terms
    // The first term lacks "sfid" and is dropped; the second has all three ids and stays.
    QCOMPARE(form->RL.at(1)->CA.size(), 1);
    QCOMPARE(form->RL.at(1)->CA.first()->parent(), form->RL.at(1));
    // The entry without an id is dropped, although it has a name.
    QCOMPARE(form->PC.size(), 1);
    QCOMPARE(form->PC.first()->n, QStringLiteral("y"));
}

// A missing "l" means hidden in JSON but visible in XML. Giving both readers one default would
// change which columns appear for texts that omit it.
void tst_omformres::columnVisibility()
{
    omFormResResField fromJson;
    QVERIFY(fromJson.fromJson(json(R"({"id": 1, "n": "a"})")));
    QVERIFY(!fromJson.l);
    omFormResResField fromXml;
    QVERIFY(fromXml.fromXml(element(R"(<C id="1" n="a" />)")));
    QVERIFY(fromXml.l);
    // The same object is read a second time to show that an explicit 0 overrides the visible state
    // left by the first read.
    QVERIFY(fromXml.fromXml(element(R"(<C id="1" n="a" l="0" />)")));
    QVERIFY(!fromXml.l);
    QVERIFY(fromXml.toXml().contains(R"(l="0" )"));
    fromXml.l = true;
    // Whole-text comparison fixes the attribute order, the blank before the closing bracket and
    // the CA element, which is written even without terms.
    QCOMPARE(fromXml.toXml(),
             QStringLiteral(R"(<C id="1" n="a" l="1" cd="1" cp="1" ><CA></CA></C>)"));
    // The id is required, so the reader reports failure instead of keeping the 1 from the earlier
    // read as a success.
    QVERIFY(!fromXml.fromXml(element(R"(<C n="a" />)")));
}

// A new term starts with plus set, yet reading JSON that has no such key clears it. The XML
// expected below then carries no attribute for it.
void tst_omformres::termBase64AndPlus()
{
    omFormResResFieldCalc term;
    QVERIFY(term.plus);
    QVERIFY(term.fromJson(json(R"({"oid": 1, "lfid": 2, "sfid": 3, "cond": "[Amount]>0"})")));
    QVERIFY(!term.plus);
    QCOMPARE(term.toJson().value("cond").toString(), QStringLiteral("[Amount]>0"));
    const QString xml = term.toXml();
    // As with the form's pcf, the condition is encoded for XML and plain in JSON; rereading the
    // XML has to give the plain text again.
    QCOMPARE(xml, QStringLiteral(R"(<S oid="1" lfid="2" sfid="3" cond="%1" />)")
                      .arg(Util::toBase64("[Amount]>0")));
    omFormResResFieldCalc reread;
    QVERIFY(reread.fromXml(element(xml)));
    QCOMPARE(reread.cond, QStringLiteral("[Amount]>0"));
    // Keys are taken in the order oid, lfid, sfid and reading stops at the first one missing. Here
    // lfid is absent, so sfid keeps -1 although the text gives 3. A term whose reader returned
    // false is thus half filled and must not be used.
    omFormResResFieldCalc partial;
    QVERIFY(!partial.fromJson(json(R"({"oid": 4, "sfid": 3})")));
    QCOMPARE(partial.oid, 4); // read before the missing key
    QCOMPARE(partial.sfid, -1);
}

// Unlike conditions, the formula is not Base64 in XML. It relies on escaping alone, so &, quotes
// and < in the name or formula must survive the round trip.
void tst_omformres::postCalcFormulaIsPlainInXml()
{
    omFormResPostCalc post;
    post.id = 1;
    post.n = QStringLiteral("Sum & \"more\"");
    post.fla = QStringLiteral("[A]+[B]<[C]");
    QCOMPARE(
        post.toXml(),
        QStringLiteral(R"(<PC id="1" n="Sum &amp; &quot;more&quot;" fla="[A]+[B]&lt;[C]" />)"));
    omFormResPostCalc reread;
    QVERIFY(reread.fromXml(element(post.toXml())));
    QCOMPARE(reread.fla, post.fla);
    QCOMPARE(reread.n, post.n);
}

// The three parts are name, operator and value. Splitting always gives three strings, so the
// separate malformed flag is what tells a usable condition from a refused one.
void tst_omformres::splitCondition_data()
{
    QTest::addColumn<QString>("condition");
    QTest::addColumn<QStringList>("parts");
    QTest::addColumn<bool>("malformed");
    // Trying > before >= would give the value "=100" instead of 100.
    QTest::newRow("two-character operator wins")
        << "[Sum]>=100" << QStringList{"Sum", ">=", "100"} << false;
    QTest::newRow("<> splits as < with the value >5")
        << "[a]<>5" << QStringList{"a", "<", ">5"} << true;
    QTest::newRow("not equal") << "[a]!=x" << QStringList{"a", "!=", "x"} << false;
    // The operator has to follow the closing bracket directly. Otherwise the operator part is
    // empty and all the remaining text, blanks included, lands in the value.
    QTest::newRow("blank before the operator") << "[a] = 5" << QStringList{"a", "", " = 5"} << true;
    QTest::newRow("no operator") << "[a]" << QStringList{"a", "", ""} << true;
    QTest::newRow("no brackets") << "x=1" << QStringList{"", "", ""} << true;
    QTest::newRow("empty") << "" << QStringList{"", "", ""} << true;
    // The first = is taken as the operator and the second opens the value. A value that begins
    // with an operator character marks the condition as malformed.
    QTest::newRow("double equals") << "[a]==1" << QStringList{"a", "=", "=1"} << true;
    QTest::newRow("reversed >=") << "[a]=>1" << QStringList{"a", "=", ">1"} << true;
    // Comparing with nothing is allowed, whereas an empty name, a few rows below, is not.
    QTest::newRow("empty value") << "[a]=" << QStringList{"a", "=", ""} << false;
    QTest::newRow("value kept untrimmed") << "[a]= 1 " << QStringList{"a", "=", " 1 "} << false;
    QTest::newRow("text before [ ignored") << "x[a]<2" << QStringList{"a", "<", "2"} << false;
    QTest::newRow("empty name") << "[]=1" << QStringList{"", "=", "1"} << true;
    QTest::newRow("bracket inside the name") << "[[a]=1" << QStringList{"[a", "=", "1"} << true;
    QTest::newRow("value holding a reference")
        << "[a]>[b]" << QStringList{"a", ">", "[b]"} << false;
}

// The two functions are checked on the same text because they can disagree in appearance: "[a]<>5"
// splits into three filled parts and is still malformed.
void tst_omformres::splitCondition()
{
    QFETCH(QString, condition);
    QFETCH(QStringList, parts);
    QFETCH(bool, malformed);
    omFormRes form;
    QCOMPARE(form.splitCondition(condition), parts);
    QCOMPARE(omFormRes::isMalformedCondition(condition), malformed);
}

// A list is cut into conditions at the brackets, not simply at commas. A condition without its
// operator empties the whole list, so the flag is needed to tell that from a text with no
// conditions.
void tst_omformres::conditionList_data()
{
    QTest::addColumn<QString>("cond");
    QTest::addColumn<QStringList>("conditions");
    QTest::addColumn<bool>("malformed");
    QTest::newRow("two conditions") << "[a]=1,[b]>2" << QStringList{"[a]=1", "[b]>2"} << false;
    // Repeats are compared after trimming, so the blank after the comma does not make the second
    // one different.
    QTest::newRow("repeat removed") << "[a]=1, [a]=1" << QStringList{"[a]=1"} << false;
    QTest::newRow("blank before operator") << "[a] =1" << QStringList{} << true;
    QTest::newRow("last without operator") << "[a]=1,[b]" << QStringList{} << true;
    // The stretch from the comma to the next bracket is dropped: "[a]=1,5,[b]=2" gives [a]=1, and
    // the 5 is lost without the text counting as malformed.
    QTest::newRow("text between comma and [ ignored")
        << "[a]=1,5,[b]=2" << QStringList{"[a]=1", "[b]=2"} << false;
    QTest::newRow("reference as last value") << "[a]>[b]" << QStringList{"[a]>[b]"} << false;
    // The comparison accepted in the row above gives nothing once another condition follows it,
    // because [b] is then followed by a comma and not by an operator.
    QTest::newRow("reference as inner value") << "[a]>[b],[c]=1" << QStringList{} << true;
    QTest::newRow("no brackets") << "x" << QStringList{} << true;
    // Empty and blank texts give an empty list that is well formed; "x" gives the same empty list
    // but is malformed.
    QTest::newRow("empty") << "" << QStringList{} << false;
    QTest::newRow("blank") << "  " << QStringList{} << false;
    QTest::newRow("trimmed") << " [a]=1 , [b]<2 " << QStringList{"[a]=1", "[b]<2"} << false;
    // Here the list is filled and the flag is set as well, so a filled list does not prove that
    // the text was well formed.
    QTest::newRow("<> inside a list") << "[a]=1,[b]<>5" << QStringList{"[a]=1", "[b]<>5"} << true;
}

// The same text goes through a term's cond and a form's pcf, which have to be read by the same
// rules.
void tst_omformres::conditionList()
{
    QFETCH(QString, cond);
    QFETCH(QStringList, conditions);
    QFETCH(bool, malformed);
    omFormResResFieldCalc term;
    term.cond = cond;
    QCOMPARE(term.conditions(), conditions);
    QCOMPARE(term.hasMalformedConditions(), malformed);
    omFormRes form;
    form.pcf = cond;
    QCOMPARE(form.postConditions(), conditions);
    QCOMPARE(form.hasMalformedPostConditions(), malformed);
}

void tst_omformres::postConditionsRefuseMalformedText_data()
{
    QTest::addColumn<QString>("pcf");
    QTest::addColumn<bool>("refused");
    // An empty list alone cannot tell "no filter" from "a filter that could not be read".
    QTest::newRow("no post-conditions") << "" << false;
    QTest::newRow("well formed") << "[Balance]>0" << false;
    QTest::newRow("operator missing") << "[Balance]" << true;
    QTest::newRow("no bracket at all") << "Balance>0" << true;
    QTest::newRow("unknown operator") << "[Balance]<>0" << true;
    // The first condition is good by itself; the second one's blank is enough to have the text
    // refused.
    QTest::newRow("blank before the operator drops all") << "[a]>0,[b] <3" << true;
}

void tst_omformres::postConditionsRefuseMalformedText()
{
    QFETCH(QString, pcf);
    QFETCH(bool, refused);
    omFormRes form;
    form.pcf = pcf;
    QCOMPARE(form.hasMalformedPostConditions(), refused);
}

// References come back without brackets, in order of first appearance and once each.
void tst_omformres::formulaRefs_data()
{
    QTest::addColumn<QString>("fla");
    QTest::addColumn<QStringList>("refs");
    QTest::newRow("repeats removed") << "[a]+[b]*[a]" << QStringList{"a", "b"};
    // A bracketed text with a call inside, such as Sum(x), is not a column reference and is left
    // out, while [c] after it is still found.
    QTest::newRow("function references dropped") << "[Sum(x)]+[c]" << QStringList{"c"};
    QTest::newRow("unclosed") << "[a" << QStringList{};
    // A closing bracket with no opening one before it is passed over and does not swallow the
    // reference that follows.
    QTest::newRow("stray closing bracket") << "x]+[y]" << QStringList{"y"};
    QTest::newRow("empty") << "" << QStringList{};
    QTest::newRow("no references") << "1+2" << QStringList{};
    QTest::newRow("dotted paths") << "[Client.Name]&[Name]" << QStringList{"Client.Name", "Name"};
}

void tst_omformres::formulaRefs()
{
    QFETCH(QString, fla);
    QFETCH(QStringList, refs);
    omFormResPostCalc post;
    post.fla = fla;
    QCOMPARE(post.formulaRefs(), refs);
}

// The result is the content of the last complete bracket pair, or an empty string if there is
// none.
void tst_omformres::dateFieldRef_data()
{
    QTest::addColumn<QString>("date_f");
    QTest::addColumn<QString>("ref");
    QTest::newRow("one reference") << "[Date]"
                                   << "Date";
    QTest::newRow("last pair wins") << "[A][B]"
                                    << "B";
    QTest::newRow("bare word") << "Date"
                               << "";
    // The open [B has no end, so the result falls back to the pair before it, A.
    QTest::newRow("unclosed last") << "[A][B"
                                   << "A";
    QTest::newRow("empty") << ""
                           << "";
}

void tst_omformres::dateFieldRef()
{
    QFETCH(QString, date_f);
    QFETCH(QString, ref);
    omFormResResFieldCalc term;
    term.date_f = date_f;
    QCOMPARE(term.dateFieldRef(), ref);
}

// Look-ups by name use the prefix joined directly to the name, with no separator added: "A." and
// "Sum" give A.Sum, but "A" and "Total" give ATotal.
void tst_omformres::lookUps()
{
    auto form = resFromJson(R"({"FF": [{"id": 1, "t": 1}, {"id": 2, "t": 2}, {"id": 3, "t": 1}],
        "RF": {"nrfid": 1, "RL": [{"id": 4, "n": "Sum", "pr": "A."}, {"id": 5, "n": "Sum"}]},
        "PC": [{"id": 1, "n": "Total", "pr": "A"}, {"id": 2, "n": "Twice"}, {"id": 3, "n": "Twice"}]})");
    QCOMPARE(form->filterFieldById(2)->t, 2);
    QVERIFY(!form->filterFieldById(9));
    QCOMPARE(form->fieldsByType(1).size(), 2);
    // Two settings have type 1 and one has type 2, so asking for both types finds all three.
    QCOMPARE(form->fieldsByTypes({2, 1}).size(), 3);
    QCOMPARE(form->resultFieldById(5)->fullName(), QStringLiteral("Sum"));
    QVERIFY(!form->resultFieldById(1));
    QCOMPARE(form->resultFieldByName("A.Sum")->id, 4);
    QCOMPARE(form->resultFieldByName("Sum")->id, 5);
    // Names are matched with regard to case.
    QVERIFY(!form->resultFieldByName("a.sum"));
    // The bare name does not find an entry that has a prefix.
    QVERIFY(!form->postCalcByName("Total"));
    QCOMPARE(form->postCalcByName("ATotal")->id, 1);
    // When two entries share a name, the first one in the list answers.
    QCOMPARE(form->postCalcByName("Twice")->id, 2);
    // A form with nothing in it returns null, so callers must test the pointer.
    QVERIFY(!omFormRes().postCalcByName("Twice"));
}

// The order is the object's fields, then the result columns, then the post-calculations, with
// prefixes joined on. Names are not made unique: "a" appears once for the object's field and once
// for the column.
void tst_omformres::columnNames()
{
    omObject object(-1, QString(), -1);
    object.fromJson(json(R"({"id": 1, "n": "O", "t": 1, "FF": {"nid": 3,
        "FL": [{"id": 1, "n": "a", "t": 1}, {"id": 2, "n": "b", "t": 2, "pr": "x."}]}})"));
    // Guards the set-up: if the object had failed to load its fields, the name lists below would
    // fail for a misleading reason.
    QCOMPARE(object.fields.size(), 2);
    auto form = resFromJson(R"({"FF": [{"id": 1, "t": 1}],
        "RF": {"nrfid": 1, "RL": [{"id": 1, "n": "c"}, {"id": 2, "n": "a"}]},
        "PC": [{"id": 1, "n": "d", "pr": "P."}]})");
    QCOMPARE(form->columnNames(&object), (QStringList{"a", "x.b", "c", "a", "P.d"}));
    // A null object is accepted and simply contributes no names.
    QCOMPARE(form->columnNames(nullptr), (QStringList{"c", "a", "P.d"}));
}

// An empty class name stands for a type code for which the factory returns null.
void tst_omformres::settingFactory_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("className");
    const QList<QPair<int, QString>> rows = {{1, "omFormResStringField"},
                                             {2, "omFormResNumberField"},
                                             {3, "omFormResDateField"},
                                             {8, "omFormResRadioField"},
                                             {9, "omFormResCompositeField"},
                                             {10, "omFormResObjField"},
                                             {21, "omFormResCombiField"},
                                             {24, "omFormResCalcField"},
                                             {26, "omFormResFLinkField"},
                                             {4, ""},
                                             {5, ""},
                                             {20, ""},
                                             {22, ""},
                                             {25, ""},
                                             {29, ""},
                                             {0, ""}};
    for (const auto &row : rows)
        QTest::addRow("code %d", row.first) << row.first << row.second;
}

// Create hands ownership to the caller, as does clone, hence the smart pointers around both.
void tst_omformres::settingFactory()
{
    QFETCH(int, type);
    QFETCH(QString, className);
    std::unique_ptr<omFormResField> setting(omFormResField::create(type, 7));
    if (className.isEmpty()) {
        QVERIFY(!setting);
        return;
    }
    QCOMPARE(QString::fromLatin1(setting->metaObject()->className()), className);
    QCOMPARE(setting->t, type);
    QCOMPARE(setting->id, 7);
    // A value set after creation shows that the clone carries the current state and is not just a
    // new setting of the same type; both writers must then agree.
    setting->f = 2;
    std::unique_ptr<omFormResField> copy(omFormResField::clone(setting.get()));
    QCOMPARE(QString::fromLatin1(copy->metaObject()->className()), className);
    QCOMPARE(copy->toXml(), setting->toXml());
    QCOMPARE(copy->toJson(), setting->toJson());
    // A new link setting has no inner setting until one is read or set.
    if (type == 26)
        QVERIFY(!static_cast<omFormResFLinkField *>(setting.get())->inner());
    // The time, file and period classes exist, but only for XML and never through the factory.
    omFormResTimeField time(3);
    // This class writes nothing to JSON but does write XML, and clone returns null for it, so a
    // caller copying settings must expect null.
    QVERIFY(time.toJson().isEmpty());
    QCOMPARE(time.toXml(), QStringLiteral(R"(<F id="3" t="5" l="1" />)"));
    QVERIFY(!omFormResField::clone(&time));
}

// A number's total survives reading just when the column is shown. In JSON a missing "l" counts as
// hidden, so tot 2 becomes 0; with "l" 1 it stays 2. The calculated field has no such rule.
void tst_omformres::numberTotalOfHiddenColumn()
{
    omFormResNumberField hidden;
    hidden.fromJson(json(R"({"tot": 2})"));
    QCOMPARE(hidden.tot, 0);
    omFormResNumberField shown;
    shown.fromJson(json(R"({"tot": 2, "l": 1})"));
    QCOMPARE(shown.tot, 2);
    omFormResCalcField calc;
    calc.fromJson(json(R"({"tot": 2})"));
    QCOMPARE(calc.tot, 2);
    // For the total, the XML reader also treats a missing "l" as hidden.
    omFormResNumberField xml;
    xml.fromXml(element(R"(<F tot="2" />)"));
    QCOMPARE(xml.tot, 0);
}

// The initial values are read when "f" is present. With f 1, fini1_t becomes 3 and the absent
// fini1_v becomes 0; without f, the 3 is ignored and fini1_t stays -1.
void tst_omformres::numberModeGatesInitialValues()
{
    omFormResNumberField number;
    number.fromJson(json(R"({"id": 4, "t": 2, "f": 1, "fini1_t": 3})"));
    QCOMPARE(number.fini1_t, 3);
    QCOMPARE(number.fini1_v, 0);
    omFormResNumberField noMode;
    noMode.fromJson(json(R"({"id": 4, "t": 2, "fini1_t": 3})"));
    QCOMPARE(noMode.fini1_t, -1);
    // Setting the mode in memory does not bring the initial values into the JSON while they are
    // still unset.
    noMode.f = 1;
    const QJsonObject o = noMode.toJson();
    QCOMPARE(o.value("f"), QJsonValue(1));
    QVERIFY(!o.contains("fini1_t") && !o.contains("fini1_v"));
    // For a date, "f" is neither read from JSON nor written to it: the 2 in the text leaves 0, and
    // a 2 set by hand is missing from the output.
    omFormResDateField date;
    date.fromJson(json(R"({"f": 2})"));
    QCOMPARE(date.f, 0);
    date.f = 2;
    QVERIFY(!date.toJson().contains("f"));
}

// The same setting is read three times in a row, so members whose keys are missing show what a
// repeated read leaves alone.
void tst_omformres::objectLinkSetting()
{
    omFormResObjField obj;
    obj.fromJson(json(R"({"goto": 4, "fini_usr": "User"})"));
    QCOMPARE(obj.goto_, 4);
    QVERIFY(obj.fini_usr.isEmpty());
    // Brackets are added when the name has none; the next read shows that a name already bracketed
    // is not wrapped again.
    obj.fromJson(json(R"({"f": 1, "fini_usr": "User"})"));
    QCOMPARE(obj.fini_usr, QStringLiteral("[User]"));
    obj.fromJson(json(R"({"f": 1, "fini_usr": "[Me]"})"));
    QCOMPARE(obj.fini_usr, QStringLiteral("[Me]"));
    // The goto of 4 comes from the first read, since the two later texts do not mention it.
    QCOMPARE(obj.toXml(), QStringLiteral(R"(<F id="-1" t="10" goto="4" f="1" fini_usr="[Me]" />)"));
    omFormResStringField hidden;
    hidden.fromJson(json(R"({"f": 1})"));
    QVERIFY(!hidden.l);
}

// A link setting wraps an inner setting whose type comes from "it", and the inner one's own keys
// sit in the same JSON object as the wrapper's.
void tst_omformres::fieldLinkSetting()
{
    auto form = resFromJson(R"({"FF": [{"id": 6, "t": 26, "it": 8, "l": 1, "f": 3, "fini": "x"},
                                       {"id": 7, "t": 26, "it": 2}, {"id": 8, "t": 26, "it": 5}]})");
    QCOMPARE(form->FF.size(), 3);
    auto *radio = static_cast<omFormResFLinkField *>(form->FF.at(0));
    QCOMPARE(radio->toJson(), json(R"({"id": 6, "t": 26, "it": 8, "l": 1, "f": 3, "fini": "x"})"));
    QCOMPARE(
        QString(
            static_cast<omFormResFLinkField *>(form->FF.at(1))->inner()->metaObject()->className()),
        "omFormResNumberField");
    // The wrapper itself is kept even when the inner type has no setting class, so inner() has to
    // be tested for null.
    QVERIFY(!static_cast<omFormResFLinkField *>(form->FF.at(2))->inner()); // 5 has no setting

    omFormResFLinkField wrapper(1);
    auto *first = wrapper.setInner(new omFormResStringField(1));
    first->l = true;
    first->f = 2;
    // Replacing the inner setting carries the visibility and mode over: the values put on the
    // first one, true and 2, turn up on the second.
    auto *second = wrapper.setInner(new omFormResRadioField(1));
    QVERIFY(second->l);
    QCOMPARE(second->f, 2);
    wrapper.l = false;
    wrapper.f = 5;
    // Without a new inner setting the wrapper keeps its own values, false and 5, and does not take
    // over the true and 2 of the one being removed.
    wrapper.setInner(nullptr);
    QVERIFY(!wrapper.l);
    QCOMPARE(wrapper.f, 5);
}

// Supplies a main without a GUI application, so the tests need no display. The moc output is
// included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(tst_omformres)
#include "tst_omformres.moc"
