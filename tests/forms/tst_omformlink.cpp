// Table forms, their child entries and their field settings.

#include "forms/omformlink.h"

#include "core/constants.h"
#include "tests/support/formfixture.h"

#include <QtTest>

#include <memory>

namespace {

using FormFixture::element;
using FormFixture::json;

// A table form read from JSON as the loader reads it.
std::unique_ptr<omFormLink> linkFromJson(const char *text)
{
    auto form = std::make_unique<omFormLink>(1, "F", 1);
    form->fromJson(json(text));
    return form;
}

// Reads the XML into a form constructed exactly as in linkFromJson, so the two readers can be
// compared on equal terms.
std::unique_ptr<omFormLink> linkFromXml(const QString &xml)
{
    auto form = std::make_unique<omFormLink>(1, "F", 1);
    form->fromXml(element(xml));
    return form;
}

} // namespace

// The first group of slots covers the form and its child entries, the second the settings of
// single fields. settingFactory_data is not a test but feeds rows to settingFactory.
class tst_omformlink : public QObject
{
    Q_OBJECT

private slots:
    void childEntriesNeedFieldSettings();
    void buttonAndTabLists();
    void flagsAreReadAsPresence();
    void lpIsATrueValue();
    void writersShowTheFirstSetting();
    void fieldLinkElements();
    void childEntryWritesDestinationTogether();
    void queries();

    void settingFactory_data();
    void settingFactory();
    void dateSettingNeedsMode();
    void numberSetting();
    void objectLinkSetting();
    void compositeFormulasInXml();
    void settingWithoutLIsHidden();
    void fieldLinkAroundRadio();
    void setInnerHandsOverLAndF();
};

void tst_omformlink::childEntriesNeedFieldSettings()
{
    // The two formats differ on an empty FF: in JSON an empty array keeps the child entries from
    // being read, while in XML it is enough that the element exists.
    auto fromJson = linkFromJson(
        R"({"FF": [], "CC": [{"n": "a", "c_oid": 2, "rel": 1}, {"n": "b", "c_oid": 3, "rel": 1}]})");
    QVERIFY(fromJson->CC.isEmpty());
    auto fromXml = linkFromXml(
        R"(<FR t="1" id="1" n="F" oid="1" ><FF></FF><CC><C n="a" c_oid="2" rel="1" /><C n="b" c_oid="3" rel="1" /></CC></FR>)");
    QCOMPARE(fromXml->CC.size(), 2);
    QCOMPARE(fromXml->CC.at(1)->c_oid, 3);
    // Without an FF element neither settings nor child entries are read.
    QVERIFY(linkFromXml(R"(<FR><CC><C n="a" c_oid="2" rel="1" /></CC></FR>)")->CC.isEmpty());
}

void tst_omformlink::buttonAndTabLists()
{
    // Empty and non-numeric parts are skipped in each list. btn keeps repeats, so "3,,3,x,5" gives
    // 3, 3, 5, while tabs and etabs keep just the first of equal numbers.
    auto form = linkFromJson(R"({"btn": "3,,3,x,5", "tabs": "3,,3,x,5", "etabs": "7,7"})");
    QCOMPARE(form->btn, (QList<int>{3, 3, 5}));
    QCOMPARE(form->tabs, (QList<int>{3, 5}));
    QCOMPARE(form->etabs, (QList<int>{7}));
    auto xml = linkFromXml(R"(<FR btn="3,,3,x,5" tabs="3,,3,x,5" />)");
    QCOMPARE(xml->btn, (QList<int>{3, 3, 5}));
    QCOMPARE(xml->tabs, (QList<int>{3, 5}));
    // A new form has no settings and no child entries; FF comes back empty and the CC key is left
    // out altogether.
    omFormLink empty(1, "F", 1);
    const QJsonObject written = empty.toJson();
    QCOMPARE(written.value("btn").toString(), QString());
    QCOMPARE(written.value("tabs").toString(), QString());
    QVERIFY(written.value("FF").toArray().isEmpty());
    QVERIFY(!written.contains("CC"));
}

void tst_omformlink::flagsAreReadAsPresence()
{
    // The constructor turns sc, sr, ec and er on and gv off. Reading replaces these values, so a
    // key that is absent turns its flag off even if the constructor had set it.
    omFormLink fresh;
    QVERIFY(fresh.sc && fresh.sr && fresh.ec && fresh.er && !fresh.gv);
    auto form = linkFromJson(R"({"sr": false, "gv": 0})");
    QVERIFY(!form->sc);
    QVERIFY(form->sr); // presence counts, not the value
    QVERIFY(!form->ec);
    QVERIFY(form->gv);
    // The XML reader follows the same rule: ec="0" and an empty hrc both switch the flag on, and
    // the missing sc is off.
    auto xml = linkFromXml(R"(<FR ec="0" hrc="" />)");
    QVERIFY(xml->ec && xml->hrc && !xml->sc);
}

void tst_omformlink::lpIsATrueValue()
{
    // Unlike the other flags, lp goes by its value and is on when the key is missing. In XML any
    // of the tested non-zero numbers counts as true, as "2" shows.
    QVERIFY(!linkFromJson(R"({"lp": false})")->lp);
    QVERIFY(!linkFromJson(R"({"lp": 1})")->lp); // not a JSON boolean
    QVERIFY(linkFromJson(R"({})")->lp);
    QVERIFY(!linkFromXml(R"(<FR lp="0" />)")->lp);
    QVERIFY(linkFromXml(R"(<FR lp="2" />)")->lp);
    omFormLink form;
    // False is written out explicitly in both formats. It has to be, since a missing lp would be
    // read back as true.
    form.lp = false;
    QCOMPARE(form.toJson().value("lp"), QJsonValue(false));
    QVERIFY(form.toXml().contains(R"(lp="0" )"));
}

void tst_omformlink::writersShowTheFirstSetting()
{
    auto form = linkFromJson(R"({"FF": [{"id": 1, "t": 1}, {"id": 2, "t": 1}]})");
    // Checked before the write because toJson itself sets l on the first setting of the form. The
    // second setting has no l and stays that way.
    QVERIFY(!form->FF.at(0)->l);
    const QJsonObject written = form->toJson();
    QVERIFY(form->FF.at(0)->l); // the change stays in the form
    QCOMPARE(written.value("FF").toArray().at(0).toObject().value("l"), QJsonValue(1));
    QVERIFY(!written.value("FF").toArray().at(1).toObject().contains("l"));
}

void tst_omformlink::fieldLinkElements()
{
    // Three entries remain: id 4 wraps a date setting (it 3), while ids 5 and 6 have no usable
    // "it" and are kept as empty wrappers. Type 20 is not built, and the last two have no valid
    // id.
    auto form = linkFromJson(R"({"FF": [{"id": 4, "t": 26, "it": 3, "f": 2, "f_l": "x"},
                                        {"id": 5, "t": 26, "it": -1},
                                        {"id": 6, "t": 26},
                                        {"id": 7, "t": 20}, {"t": 1}, {"id": -1, "t": 1}]})");
    QCOMPARE(form->FF.size(), 3);
    auto *wrapper = qobject_cast<omFormLinkFLinkField *>(form->FF.at(0));
    QVERIFY(wrapper);
    QCOMPARE(wrapper->t, 26);
    // The remaining keys of the element belong to the inner setting, which also receives the
    // wrapper's id. The mode is visible on both, so wrapper->f is 2 as well.
    auto *inner = qobject_cast<omFormLinkDateField *>(wrapper->inner());
    QVERIFY(inner);
    QCOMPARE(inner->id, 4);
    QCOMPARE(inner->f_l, QStringLiteral("x"));
    QCOMPARE(wrapper->f, 2);
    // A wrapper with nothing inside stays in the list but writes nothing in either format.
    auto *bare = qobject_cast<omFormLinkFLinkField *>(form->FF.at(1));
    QVERIFY(bare && !bare->inner());
    QVERIFY(bare->toJson().isEmpty());
    QVERIFY(bare->toXml().isEmpty());
}

void tst_omformlink::childEntryWritesDestinationTogether()
{
    // don_coid is set while d_oid is not, so neither it nor df_oid is written. The basic ids c_oid
    // and rel are written even at -1.
    omFormChild child;
    child.n = QStringLiteral("c");
    child.don_coid = 4;
    QVERIFY(!child.toJson().contains("don_coid"));
    QVERIFY(!child.toJson().contains("df_oid"));
    QCOMPARE(child.toXml(), QStringLiteral(R"(<C n="c" c_oid="-1" rel="-1" />)"));
    // Setting d_oid releases the whole group, including df_oid, which is still -1.
    child.d_oid = 2;
    child.ctrl = true;
    // The comparison is exact down to the spacing: there is no blank before the closing slash once
    // the destination group is written.
    QCOMPARE(child.toXml(),
             QStringLiteral(
                 R"(<C n="c" c_oid="-1" rel="-1" ctrl="1" d_oid="2" don_coid="4" df_oid="-1"/>)"));
}

void tst_omformlink::queries()
{
    // FF must have entries here, otherwise the child entries would not be read. Both children
    // point to object 7 so that the lookup has to choose.
    auto form = linkFromJson(R"({"FF": [{"id": 1, "t": 1}, {"id": 2, "t": 3}, {"id": 3, "t": 1}],
                                 "CC": [{"n": "a", "c_oid": 7}, {"n": "b", "c_oid": 7}]})");
    QCOMPARE(form->fieldById(2)->t, 3);
    QVERIFY(!form->fieldById(9));
    QCOMPARE(form->fieldsByType(1).size(), 2);
    QVERIFY(form->fieldsByType(5).isEmpty());
    // The types act as a filter, not as a sort order: {3, 1} still returns id 1 first, as in FF.
    // An empty filter matches nothing.
    QCOMPARE(form->fieldsByTypes({3, 1}).size(), 3);
    QCOMPARE(form->fieldsByTypes({3, 1}).first()->id, 1); // list order
    QVERIFY(form->fieldsByTypes({}).isEmpty());
    // With two children for the same object the first one wins; an object without a child gives
    // null.
    QCOMPARE(form->childByObjectId(7)->n, QStringLiteral("a"));
    QVERIFY(!form->childByObjectId(8));
}

void tst_omformlink::settingFactory_data()
{
    QTest::addColumn<int>("type");
    // An empty class name marks a type for which the factory must return null.
    QTest::addColumn<QString>("className");
    const QList<QPair<int, QString>> rows = {{1, "omFormLinkStringField"},
                                             {2, "omFormLinkNumberField"},
                                             {3, "omFormLinkDateField"},
                                             {4, "omFormLinkTextField"},
                                             {5, "omFormLinkTimeField"},
                                             {8, "omFormLinkRadioField"},
                                             {9, "omFormLinkCompositeField"},
                                             {10, "omFormLinkObjField"},
                                             {21, "omFormLinkCombiField"},
                                             {22, "omFormLinkFileField"},
                                             {24, "omFormLinkCalcField"},
                                             {25, "omFormLinkPeriodField"},
                                             {26, "omFormLinkFLinkField"},
                                             {29, "omFormLinkHintField"},
                                             {0, ""},
                                             {20, ""},
                                             {23, ""},
                                             {27, ""},
                                             {28, ""},
                                             {30, ""},
                                             {31, ""},
                                             {6, ""}};
    // The code number becomes part of the row name, so a failing type can be read straight from
    // the test output.
    for (const auto &row : rows)
        QTest::addRow("code %d", row.first) << row.first << row.second;
}

void tst_omformlink::settingFactory()
{
    QFETCH(int, type);
    QFETCH(QString, className);
    // The test owns what the factory returns, and the unique_ptr frees it on each way out,
    // including a failed check.
    std::unique_ptr<omFormLinkField> setting(omFormLinkField::create(type, 7));
    if (className.isEmpty()) {
        QVERIFY(!setting);
        return;
    }
    // These settings have meta-objects of their own, so the class can be told at run time and
    // qobject_cast works on them.
    QCOMPARE(QString::fromLatin1(setting->metaObject()->className()), className);
    QCOMPARE(setting->t, type);
    QCOMPARE(setting->id, 7);
    // A new setting is visible and in mode 0, which differs from one read without "l".
    QVERIFY(setting->l);
    QCOMPARE(setting->f, 0);
    // The clone builds the same class again; a hint stays a hint.
    setting->l = false;
    // l and f are moved away from their starting values so that a clone built afresh without
    // copying them could be noticed.
    setting->f = 3;
    std::unique_ptr<omFormLinkField> copy(omFormLinkField::clone(setting.get()));
    QCOMPARE(QString::fromLatin1(copy->metaObject()->className()), className);
    QCOMPARE(copy->toJson(), setting->toJson());
    QCOMPARE(copy->toXml(), setting->toXml());
    // Read back as a table-form element, a setting writes what it read.
    const QJsonObject written = setting->toJson();
    // A field link without an inner setting writes an empty object, which has no id or type to be
    // read back from, so that type is left out of this part.
    if (!written.isEmpty()) {
        omFormLink form;
        form.fromJson(QJsonObject{{"FF", QJsonArray{written}}});
        QCOMPARE(form.FF.size(), 1);
        // l is brought into line first, so the comparison rests on the other keys.
        form.FF.first()->l = setting->l;
        QCOMPARE(form.FF.first()->toJson(), written);
    }
}

void tst_omformlink::dateSettingNeedsMode()
{
    // f_l depends on the mode: with f at 0 neither key is written, even though the text is set.
    omFormLinkDateField date(4);
    date.f_l = QStringLiteral("x");
    QVERIFY(!date.toJson().contains("f"));
    QVERIFY(!date.toJson().contains("f_l"));
    QVERIFY(!date.toXml().contains("f_l"));
    omFormLinkDateField read;
    // The reader applies the same rule, so the text is ignored without "f" and taken once a mode
    // is given.
    read.fromJson(json(R"({"id": 4, "t": 3, "f_l": "x"})"));
    QVERIFY(read.f_l.isEmpty());
    read.fromJson(json(R"({"id": 4, "t": 3, "f": 2, "f_l": "x"})"));
    QCOMPARE(read.f_l, QStringLiteral("x"));
}

void tst_omformlink::numberSetting()
{
    // One of the two ids is enough for both to be written, with the unset c_fid as -1.
    omFormLinkNumberField number(2);
    number.c_oid = 7;
    QJsonObject o = number.toJson();
    QCOMPARE(o.value("c_oid"), QJsonValue(7));
    QCOMPARE(o.value("c_fid"), QJsonValue(-1));
    // A mode alone brings out "f" but not the fini1 keys, which stay away while they have no
    // value.
    number.f = 1;
    o = number.toJson();
    QCOMPARE(o.value("f"), QJsonValue(1));
    QVERIFY(!o.contains("fini1_t") && !o.contains("fini1_v"));
    QCOMPARE(number.toXml(),
             QStringLiteral(R"(<F id="2" t="2" l="1" f="1" c_oid="7" c_fid="-1" />)"));
    // fini1_t is accepted because f is given, and the missing c_oid reads as -1.
    omFormLinkNumberField read;
    read.fromJson(json(R"({"f": 1, "fini1_t": 3, "c_fid": 4})"));
    QCOMPARE(read.fini1_t, 3);
    QCOMPARE(read.c_oid, -1);
    QCOMPARE(read.c_fid, 4);
}

void tst_omformlink::objectLinkSetting()
{
    omFormLinkObjField obj;
    // A user name without brackets gets them on reading, so "Login" becomes "[Login]". fini_usr is
    // only considered when a mode is present.
    obj.fromJson(json(R"({"ini_usr": "Login", "fini_usr": "Boss"})"));
    QCOMPARE(obj.ini_usr, QStringLiteral("[Login]"));
    QVERIFY(obj.fini_usr.isEmpty()); // no "f"
    // Existing brackets are not doubled. femp goes by presence, so 0 still switches it on; it is
    // written as a JSON true and does not appear in the XML.
    obj.fromJson(json(R"({"ini_usr": "[Login]", "f": 2, "fini_usr": "Boss", "femp": 0})"));
    QCOMPARE(obj.ini_usr, QStringLiteral("[Login]"));
    QCOMPARE(obj.fini_usr, QStringLiteral("[Boss]"));
    QVERIFY(obj.femp);
    QCOMPARE(obj.toJson().value("femp"), QJsonValue(true));
    QVERIFY(!obj.toXml().contains("femp"));
    // The XML reader adds the brackets in the same way for both names.
    omFormLinkObjField xml;
    xml.fromXml(element(R"(<F ini_usr="Me" f="1" fini_usr="You" />)"));
    QCOMPARE(xml.ini_usr, QStringLiteral("[Me]"));
    QCOMPARE(xml.fini_usr, QStringLiteral("[You]"));
}

void tst_omformlink::compositeFormulasInXml()
{
    // The formula is base64 in the XML and plain text in the JSON. With l off, the expected XML
    // has two blanks after the type, and the comparison depends on them.
    omFormLinkCompositeField composite(9);
    composite.fla = QStringLiteral("[Name] & [Sum]");
    composite.l = false;
    const QString xml = composite.toXml();
    QCOMPARE(xml,
             QStringLiteral(R"(<F id="9" t="9"  fla="%1" />)").arg(Util::toBase64(composite.fla)));
    QCOMPARE(composite.toJson().value("fla").toString(), composite.fla);
    omFormLinkCompositeField read;
    read.fromXml(element(xml));
    QCOMPARE(read.fla, composite.fla);
    // Brackets are not base64 characters, so a formula stored as plain text is recognised and left
    // undecoded.
    read.fromXml(element(R"(<F post_fla="[a]+[b]" />)"));
    QCOMPARE(read.post_fla, QStringLiteral("[a]+[b]")); // fails the base64 test: kept
}

void tst_omformlink::settingWithoutLIsHidden()
{
    // A setting starts visible, but reading JSON without "l" hides it. In the XML the attribute
    // only has to exist, so l="0" makes it visible again.
    omFormLinkStringField setting;
    QVERIFY(setting.l);
    setting.fromJson(json(R"({"ini": "x"})"));
    QVERIFY(!setting.l);
    setting.fromXml(element(R"(<F l="0" />)"));
    QVERIFY(setting.l);
}

void tst_omformlink::fieldLinkAroundRadio()
{
    // l and f are changed on the radio after it has been handed over, and they still appear in
    // what the wrapper writes. The type stays 26 for the wrapper, and "it" carries 8 for the radio
    // inside.
    omFormLinkFLinkField wrapper(6);
    auto *radio = new omFormLinkRadioField(6);
    wrapper.setInner(radio);
    radio->l = true;
    radio->f = 3;
    radio->fini = QStringLiteral("x");
    const QJsonObject written = wrapper.toJson();
    QCOMPARE(written, json(R"({"id": 6, "t": 26, "it": 8, "l": 1, "f": 3, "fini": "x"})"));
    QCOMPARE(wrapper.f, 3);
    QCOMPARE(wrapper.toXml(), QStringLiteral(R"(<F id="6" t="26" it="8" l="1" f="3" fini="x" />)"));

    // The written object is read back through a whole form, since the wrapper has to pick the
    // inner class from "it". value(0) gives null on an empty list, which the check below catches.
    omFormLink form;
    form.fromJson(QJsonObject{{"FF", QJsonArray{written}}});
    auto *reread = qobject_cast<omFormLinkFLinkField *>(form.FF.value(0));
    QVERIFY(reread);
    QCOMPARE(QString(reread->inner()->metaObject()->className()), "omFormLinkRadioField");
    QCOMPARE(reread->toJson(), written);
    // The XML takes the same path inside FR and FF and must end in the same JSON as the direct
    // route.
    omFormLink fromXml;
    fromXml.fromXml(element("<FR><FF>" + wrapper.toXml() + "</FF></FR>"));
    QCOMPARE(fromXml.FF.value(0)->toJson(), written);
}

void tst_omformlink::setInnerHandsOverLAndF()
{
    omFormLinkFLinkField wrapper(1);
    // A string setting built on its own would have l on. setInner overwrites l and f with those of
    // the previous inner setting, and with none there they become false and 0.
    auto *first = wrapper.setInner(new omFormLinkStringField(1));
    QVERIFY(!first->l); // there was no inner setting: false and 0
    QVERIFY(!wrapper.l);
    first->l = true;
    first->f = 2;
    // The values set on the first setting, true and 2, pass to its replacement and to the wrapper.
    // The first pointer is not used again after this call.
    auto *second = wrapper.setInner(new omFormLinkRadioField(1));
    QVERIFY(second->l && wrapper.l);
    QCOMPARE(second->f, 2);
    QCOMPARE(wrapper.f, 2);
    // Copying the wrapper also copies the setting inside it, so removing the original's inner
    // setting below leaves the copy's in place.
    omFormLinkFLinkField copy(wrapper);
    QVERIFY(copy.inner() && copy.inner() != wrapper.inner());
    QVERIFY(!wrapper.setInner(nullptr));
    QVERIFY(copy.inner());
}

// Supplies the program's main; qExec runs the slots in the order in which the class declares them.
QTEST_GUILESS_MAIN(tst_omformlink)
#include "tst_omformlink.moc"
