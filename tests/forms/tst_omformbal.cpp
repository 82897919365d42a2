// Balance forms: headers with translated defaults, balance objects, extra columns and the
// filter settings of their fields.

#include "forms/omformbal.h"

#include "core/translator.h"
#include "tests/support/formfixture.h"

#include <QtTest>

#include <memory>

namespace {

using FormFixture::element;
using FormFixture::json;

// Hands the JSON to a form that has already been constructed, so a test sees both the
// constructor's values and what the reader does to them when a key is absent.
std::unique_ptr<omFormBal> balFromJson(const char *text)
{
    auto form = std::make_unique<omFormBal>(1, "B", 2);
    form->fromJson(json(text));
    return form;
}

// XML counterpart of balFromJson with the same constructor arguments, so differences between the
// two results come from the readers.
std::unique_ptr<omFormBal> balFromXml(const QString &xml)
{
    auto form = std::make_unique<omFormBal>(1, "B", 2);
    form->fromXml(element(xml));
    return form;
}

} // namespace

// Qt Test runs each private slot as a test of its own, except that settingFactory_data only
// supplies the rows for settingFactory.
class tst_omformbal : public QObject
{
    Q_OBJECT

private slots:
    void headersDefaultToTranslations();
    void headersInTheCurrentLanguage();
    void flags();
    void listsNeedNid();
    void xmlListsAndNid();
    void balanceObjectsByPosition();
    void balanceObjectPairs();
    void extraColumns();
    void settingFactory_data();
    void settingFactory();
    void settingModeGatesTexts();
};

void tst_omformbal::headersDefaultToTranslations()
{
    // Only "oh" is given, so the other headers must come from the defaults. The writer leaves out
    // a header that equals its default, which is why just "oh" appears in the output.
    auto form = balFromJson(R"({"oh": "Op"})");
    QCOMPARE(form->oh, QStringLiteral("Op"));
    QCOMPARE(form->dh, QStringLiteral("Date"));
    QCOMPARE(form->bh, QStringLiteral("Balance"));
    const QJsonObject written = form->toJson();
    QCOMPARE(written.value("oh"), QJsonValue("Op"));
    for (const char *key : {"dh", "ih", "eh", "bh"})
        QVERIFY2(!written.contains(key), key);
    QCOMPARE(balFromXml(R"(<FR eh="Out" />)")->eh, QStringLiteral("Out"));
    QCOMPARE(balFromXml(R"(<FR eh="Out" />)")->ih, QStringLiteral("Income"));
}

void tst_omformbal::headersInTheCurrentLanguage()
{
    // The language is set up before a form is built because the header defaults are already in
    // place after construction: ih is the Russian word here without anything having been read.
    Translator translator(QStringLiteral("ru"));
    translator.setupLanguages();
    omFormBal form(1, "B", 2);
    QCOMPARE(form.ih, QString::fromUtf8("Приход"));
    QVERIFY(!form.toJson().contains("ih"));
    // "Income" is the default in the untranslated case but differs from the Russian default, so it
    // now counts as a real value and is written. The comparison is with the current language's
    // default, not with a fixed English text.
    form.ih = QStringLiteral("Income");
    QCOMPARE(form.toJson().value("ih"), QJsonValue("Income"));
    QVERIFY(form.toXml().contains(R"(ih="Income" )"));
    QCOMPARE(balFromJson("{}")->oh, QString::fromUtf8("Операция"));
}

void tst_omformbal::flags()
{
    // The constructor switches these three flags on, while reading switches off each one whose key
    // is absent. An empty object therefore gives a different form from a fresh one.
    omFormBal fresh;
    QVERIFY(fresh.ov && fresh.dsa && fresh.bv);
    QCOMPARE(fresh.t, 3);
    auto none = balFromJson("{}");
    QVERIFY(!none->ov && !none->dsa && !none->bv);
    // Presence of the key sets the flag; the value 0 does not clear it.
    QVERIFY(balFromJson(R"({"ov": 0})")->ov);
    QVERIFY(!none->toJson().contains("ov"));
    QVERIFY(!none->toJson().contains("lp"));
}

void tst_omformbal::listsNeedNid()
{
    // Every entry here is complete, but FF has no nid. That alone drops the extra columns, the
    // balance objects and the field settings, and nid ends up as 1.
    auto form = balFromJson(R"({"FF": {"FL": [{"id": 1, "t": 2}]},
                                "BOO": [{"oid": 1, "lfid": 2}], "FIF": [{"id": 1, "t": 1}]})");
    QVERIFY(form->FL.isEmpty() && form->BOO.isEmpty() && form->FIF.isEmpty());
    QCOMPARE(form->nid, 1);
    // The same three lists with nid 4 added: each now keeps its single entry.
    auto full = balFromJson(R"({"FF": {"nid": 4, "FL": [{"id": 1, "t": 2}]},
                                "BOO": [{"oid": 1, "lfid": 2}], "FIF": [{"id": 1, "t": 1}]})");
    QCOMPARE(full->nid, 4);
    QCOMPARE(full->FL.size(), 1);
    QCOMPARE(full->BOO.size(), 1);
    QCOMPARE(full->FIF.size(), 1);
    QCOMPARE(balFromJson(R"({"FF": [1, 2]})")->nid, 1); // not an object: an empty one
}

void tst_omformbal::xmlListsAndNid()
{
    // XML is less strict than JSON about a missing FF: the balance objects and field settings are
    // still read.
    auto noFF = balFromXml(R"(<FR><BOO><BO oid="1" lfid="2" /></BOO><FIF><F t="1" /></FIF></FR>)");
    QCOMPARE(noFF->BOO.size(), 1);
    QCOMPARE(noFF->FIF.size(), 1);
    QCOMPARE(noFF->FIF.first()->id, -1); // no id: still built
    // An FF element that is present but lacks nid does block the extra columns and the balance
    // objects.
    auto noNid =
        balFromXml(R"(<FR><FF><F id="1" t="2" /></FF><BOO><BO oid="1" lfid="2" /></BOO></FR>)");
    QVERIFY(noNid->FL.isEmpty() && noNid->BOO.isEmpty());
    // One entry survives: id 1 has no type, id 2 has type -1, and type 2 of id 3 is not one the
    // setting factory builds. Type 10 of id 4 is.
    auto fif = balFromXml(
        R"(<FR><FIF><F id="1" /><F id="2" t="-1" /><F id="3" t="2" /><F id="4" t="10" /></FIF></FR>)");
    QCOMPARE(fif->FIF.size(), 1);
    QCOMPARE(fif->FIF.first()->id, 4);
    // The XML comment between the elements must be skipped without ending the list, and the second
    // column is dropped because it has no type.
    auto extra = balFromXml(
        R"(<FR><FF nid="5"><!-- note --><F id="1" t="2" h="X" /><F id="2" /></FF></FR>)");
    QCOMPARE(extra->nid, 5);
    QCOMPARE(extra->FL.size(), 1);
    QCOMPARE(extra->FL.first()->h, QStringLiteral("X"));
}

void tst_omformbal::balanceObjectsByPosition()
{
    // 5 and 2 keep their input order, while 0 and then -3 go to the front, giving -3, 0, 5, 2.
    // This is not a sort by oid. The entry with oid 7 is dropped because it has no lfid.
    auto form = balFromJson(R"({"FF": {"nid": 1}, "BOO": [{"oid": 5, "lfid": 1},
        {"oid": 2, "lfid": 1}, {"oid": 0, "lfid": 1}, {"oid": 7}, {"oid": -3, "lfid": 1}]})");
    QList<int> order;
    for (const omFormBalObj *object : form->BOO)
        order << object->oid;
    QCOMPARE(order, (QList<int>{-3, 0, 5, 2}));
    // balanceObjAt takes a position in the list and gives null outside it, whereas
    // hasBalanceObject takes an oid. Position 2 holds oid 5; oid 2 sits at position 3.
    QVERIFY(!form->balanceObjAt(-1));
    QVERIFY(!form->balanceObjAt(form->BOO.size()));
    QCOMPARE(form->balanceObjAt(2)->oid, 5);
    QVERIFY(form->hasBalanceObject(2));
    QVERIFY(!form->hasBalanceObject(7));
}

void tst_omformbal::balanceObjectPairs()
{
    omFormBalObj object;
    // Pairs are split at ";" and then at ":". The empty part, "x" and the three-part "6:1:2" are
    // skipped, while "5:a" is kept with 0 because its second half is not a number.
    QVERIFY(object.fromXml(element(R"(<BO oid="1" lfid="2" ofid_ex="4:7;;x;5:a;6:1:2" />)")));
    QCOMPARE(object.ofid_ex, (QMap<int, int>{{4, 7}, {5, 0}}));
    // Only the two accepted pairs are written back, in key order, and the ids that were never set
    // are written as -1.
    QCOMPARE(
        object.toXml(),
        QStringLiteral(
            R"(<BO oid="1" lfid="2" ofid_d="-1" ofid_i="-1" ofid_e="-1" ofid_ex="4:7;5:0" />)"));
    omFormBalObj fromJson;
    // A repeated fid keeps the last oid, so 3 maps to 5 and not 4. An entry without fid is
    // skipped, and one without oid maps to 0.
    QVERIFY(fromJson.fromJson(json(
        R"({"oid": 1, "lfid": 2, "ofid_ex": [{"fid": 3, "oid": 4}, {"oid": 9}, {"fid": 3, "oid": 5}, {"fid": 6}]})")));
    QCOMPARE(fromJson.ofid_ex, (QMap<int, int>{{3, 5}, {6, 0}}));
    // The readers return false when either id is missing: the JSON lacks oid and the XML lacks
    // lfid.
    QVERIFY(!omFormBalObj().fromJson(json(R"({"lfid": 2})")));
    QVERIFY(!omFormBalObj().fromXml(element(R"(<BO oid="1" />)")));
}

void tst_omformbal::extraColumns()
{
    // The first entry has no type and is dropped, so the second entry with id 3 is the one kept.
    // Its h stays empty, which shows that nothing carries over from the dropped entry. An id of -1
    // or no id also rules an entry out.
    auto form = balFromJson(R"({"FF": {"nid": 2, "FL": [{"id": 3, "h": "X"}, {"id": 3, "t": 2},
                                                       {"id": -1, "t": 2}, {"t": 1, "h": "N"}]}})");
    QCOMPARE(form->FL.size(), 1);
    QCOMPARE(form->FL.first()->t, 2);
    QVERIFY(form->FL.first()->h.isEmpty());
    QCOMPARE(form->extraFieldById(3), form->FL.first());
    QVERIFY(!form->extraFieldById(4));
    QCOMPARE(form->FL.first()->toXml(), QStringLiteral(R"(<F id="3" t="2" h="" />)"));
}

void tst_omformbal::settingFactory_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("built");
    // Types listed as true get a setting object; those in the next loop must give null. Type 2 is
    // refused here although it is accepted for an extra column.
    for (int type : {1, 8, 9, 10})
        QTest::addRow("code %d", type) << type << true;
    for (int type : {0, 2, 3, 5, 21, 26})
        QTest::addRow("code %d", type) << type << false;
}

void tst_omformbal::settingFactory()
{
    QFETCH(int, type);
    QFETCH(bool, built);
    // The factory returns a bare pointer that the caller owns, and null for a type it does not
    // build.
    std::unique_ptr<omFormBalField> setting(omFormBalField::create(type, 7));
    QCOMPARE(bool(setting), built);
    if (!setting)
        return;
    QCOMPARE(setting->id, 7);
    QCOMPARE(setting->t, type);
    // A new setting starts in mode 1, not 0.
    QCOMPARE(setting->f, 1);
    // No meta-object of their own: run-time casts see a plain QObject.
    QCOMPARE(QString(setting->metaObject()->className()), QStringLiteral("QObject"));
    // The clone is a separate object with its own owner, compared through its written XML.
    std::unique_ptr<omFormBalField> copy(omFormBalField::clone(setting.get()));
    QCOMPARE(copy->toXml(), setting->toXml());
    // The base class on its own writes nothing in either format; the output comes from the derived
    // settings.
    QVERIFY(omFormBalField().toXml().isEmpty());
    QVERIFY(omFormBalField().toJson().isEmpty());
}

void tst_omformbal::settingModeGatesTexts()
{
    omFormBalStringField read;
    // A missing "f" reads as 1, while an explicit 0 is kept and makes the reader ignore fini.
    read.fromJson(json(R"({"id": 7, "t": 1})"));
    QCOMPARE(read.f, 1);
    read.fromJson(json(R"({"id": 7, "t": 1, "f": 0, "fini": "x"})"));
    QCOMPARE(read.f, 0);
    QVERIFY(read.fini.isEmpty());

    // Mode 0 does not survive a round trip: the writer leaves out both f and fini, and the reader
    // then takes the missing f as 1.
    omFormBalStringField off(7);
    off.f = 0;
    off.fini = QStringLiteral("x");
    QCOMPARE(off.toJson(), json(R"({"id": 7, "t": 1})"));
    omFormBalStringField back;
    back.fromJson(off.toJson());
    QCOMPARE(back.f, 1);
    QVERIFY(back.fini.isEmpty());

    // In mode 2 the string setting writes fini_usr, and the empty fini is left out.
    omFormBalStringField user(7);
    user.f = 2;
    user.fini_usr = QStringLiteral("u");
    QCOMPARE(user.toJson(), json(R"({"id": 7, "t": 1, "f": 2, "fini_usr": "u"})"));
    QCOMPARE(user.toXml(), QStringLiteral(R"(<F id="7" t="1" f="2" fini_usr="u" />)"));

    // The radio setting keeps fini but not fini_usr, in JSON and in XML. The written id is -1
    // because neither input gives one, and type 8 comes from the class.
    omFormBalRadioField radio;
    radio.fromJson(json(R"({"f": 1, "fini": "a", "fini_usr": "u"})"));
    QCOMPARE(radio.fini, QStringLiteral("a"));
    QVERIFY(!radio.toJson().contains("fini_usr"));
    radio.fromXml(element(R"(<F f="1" fini="b" fini_usr="u" />)"));
    QCOMPARE(radio.toXml(), QStringLiteral(R"(<F id="-1" t="8" f="1" fini="b" />)"));
}

// Provides a main without a GUI application. The .moc include after it is needed because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_omformbal)
#include "tst_omformbal.moc"
