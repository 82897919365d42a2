// E-mail notification rules: validity, the JSON keys of a rule and its field settings.

#include "forms/omformemailnotify.h"
#include "tests/support/formfixture.h"

#include <QtTest>

#include <memory>

namespace {

using FormFixture::element;
using FormFixture::json;

// Takes an object instead of text so that a test can change single keys of the complete rule
// before it is read.
std::unique_ptr<omFormEmailNotify> ruleFromJson(const QJsonObject &o)
{
    auto rule = std::make_unique<omFormEmailNotify>(3, "Rule", 1);
    rule->fromJson(o);
    return rule;
}

// A rule that passes isValid. Each id has a different number, so two fields swapped in reading or
// writing would show up in a comparison.
const char *complete = R"({"emailServer": "a@b.c", "recipientFid": 1, "emailFid": 2,
    "subjectFid": 3, "bodyFid": 4, "doneFid": 5, "dateFid": 6, "timeFid": 7, "resultFid": 8,
    "conditionFid": 9})";

} // namespace

// Most slots build their rule through ruleFromJson; the setting classes are also tested on their
// own, without a rule around them.
class tst_omformemailnotify : public QObject
{
    Q_OBJECT

private slots:
    void isValid_data();
    void isValid();
    void defaultRuleWritesTheFixedKeys();
    void rulesRoundTrip();
    void lists();
    void fieldSettings();
    void firstSettingIsShownWhenWritten();
    void settingFlagsAndModes();
    void objectSettingXml();
    void copyHoldsCopies();
};

void tst_omformemailnotify::isValid_data()
{
    // "unset" names the one key to blank in the complete rule; an empty string leaves the rule as
    // it is.
    QTest::addColumn<QString>("unset");
    QTest::addColumn<bool>("valid");
    QTest::newRow("complete") << "" << true;
    // Each of these ids is required by itself: setting just one to -1 makes the rule invalid.
    for (const char *key : {"dateFid", "timeFid", "recipientFid", "emailFid", "bodyFid"})
        QTest::addRow("%s -1", key) << key << false;
    QTest::newRow("no e-mail server") << "emailServer" << false;
    // These four ids may be -1 without any effect on validity.
    for (const char *key : {"subjectFid", "doneFid", "resultFid", "conditionFid"})
        QTest::addRow("%s -1 plays no part", key) << key << true;
}

void tst_omformemailnotify::isValid()
{
    QFETCH(QString, unset);
    QFETCH(bool, valid);
    QJsonObject o = json(complete);
    // The server is text and is blanked with an empty string; the ids are blanked with -1.
    if (!unset.isEmpty())
        o.insert(unset, unset == "emailServer" ? QJsonValue("") : QJsonValue(-1));
    QCOMPARE(ruleFromJson(o)->isValid(), valid);
    // Subject, done and result unset together still leave a valid rule.
    o.insert("subjectFid", -1);
    o.insert("doneFid", -1);
    o.insert("resultFid", -1);
    // The expected result is still the row's own: a valid rule stays valid, and an invalid one is
    // not repaired by the further changes.
    QCOMPARE(ruleFromJson(o)->isValid(), valid);
}

void tst_omformemailnotify::defaultRuleWritesTheFixedKeys()
{
    // Even a rule with nothing set writes these nine keys. The list is alphabetical because
    // QJsonObject returns its keys sorted.
    omFormEmailNotify rule(3, "Rule", 1);
    QVERIFY(!rule.isValid());
    QCOMPARE(rule.toJson().keys(),
             (QStringList{"FF", "btn", "etabs", "id", "lp", "n", "oid", "t", "tabs"}));
    QCOMPARE(rule.toJson().value("t"), QJsonValue(6));
    QCOMPARE(rule.toJson().value("FF"), QJsonValue(QJsonArray()));
    // hrc does not reach the JSON even when it is true, and a rule has no XML form at all.
    rule.hrc = true;
    QVERIFY(!rule.toJson().contains("hrc"));
    QVERIFY(rule.toXml().isEmpty());
}

void tst_omformemailnotify::rulesRoundTrip()
{
    // Starts from the complete rule and adds the optional texts, so the comparison below covers
    // each key that was read.
    QJsonObject o = json(complete);
    o.insert("doneValue", "1");
    o.insert("doneResultValue", "ok");
    o.insert("pr", "P.");
    o.insert("g", "G");
    o.insert("lp", false);
    auto rule = ruleFromJson(o);
    QCOMPARE(rule->doneValue, QStringLiteral("1"));
    QCOMPARE(rule->conditionFid, 9);
    QVERIFY(!rule->lp);
    // The expected output is the input plus what the writer adds: the type, the constructor's id,
    // name and object, and the lists that are written even when empty.
    QJsonObject expected = o;
    expected.insert("t", 6);
    expected.insert("id", 3);
    expected.insert("n", "Rule");
    expected.insert("oid", 1);
    expected.insert("btn", "");
    expected.insert("etabs", "");
    expected.insert("tabs", "");
    expected.insert("FF", QJsonArray());
    QCOMPARE(rule->toJson(), expected);
    // The number 1 is not a JSON boolean, so lp reads as false. hrc is not taken from the JSON
    // either.
    QVERIFY(!ruleFromJson(json(R"({"lp": 1})"))->lp);
    QVERIFY(!ruleFromJson(json(R"({"hrc": 1})"))->hrc);
}

void tst_omformemailnotify::lists()
{
    // All the lists skip empty and non-numeric parts, but only tabs drops repeats: "3,,x,3" gives
    // 3, 3 for btn, while "2,1,2" gives 2, 1 for tabs, the first occurrence keeping its place.
    auto rule = ruleFromJson(json(R"({"btn": "3,,x,3", "tabs": "2,1,2", "etabs": ""})"));
    QCOMPARE(rule->btn, (QList<int>{3, 3}));
    QCOMPARE(rule->tabs, (QList<int>{2, 1}));
    QVERIFY(rule->etabs.isEmpty());
}

void tst_omformemailnotify::fieldSettings()
{
    // Five of the seven entries fall out: one without id, one without type, one with id -1, one
    // with type -1, and id 3 because type 4 is not built for a rule. The rest keep their order.
    auto rule = ruleFromJson(json(R"({"FF": [{"t": 1}, {"id": 1}, {"id": -1, "t": 1},
        {"id": 2, "t": -1}, {"id": 3, "t": 4}, {"id": 4, "t": 10}, {"id": 5, "t": 2}]})"));
    QCOMPARE(rule->FF.size(), 2);
    QCOMPARE(rule->FF.at(0)->id, 4);
    QCOMPARE(rule->FF.at(1)->id, 5);
    QCOMPARE(rule->fieldById(5), rule->FF.at(1));
    QVERIFY(!rule->fieldById(3));
    // Each buildable type is cloned after f has been changed, and the class name is compared too,
    // which would catch a clone that fell back to a common base class.
    for (int type : {1, 2, 3, 5, 8, 9, 10}) {
        std::unique_ptr<omFormEmailField> setting(omFormEmailField::create(type, 1));
        QVERIFY(setting);
        QCOMPARE(setting->t, type);
        setting->f = 2;
        std::unique_ptr<omFormEmailField> copy(omFormEmailField::clone(setting.get()));
        QCOMPARE(QString(copy->metaObject()->className()),
                 QString(setting->metaObject()->className()));
        QCOMPARE(copy->toJson(), setting->toJson());
    }
    // Types outside the supported set give null, so a caller has to check the result.
    QVERIFY(!omFormEmailField::create(4, 1));
    QVERIFY(!omFormEmailField::create(21, 1));
}

void tst_omformemailnotify::firstSettingIsShownWhenWritten()
{
    auto rule = ruleFromJson(json(R"({"FF": [{"id": 1, "t": 1}, {"id": 2, "t": 1}]})"));
    // toJson changes the rule it writes: l of the first setting is false before the call and true
    // after it. The order of these checks matters, and the second setting is left alone.
    QVERIFY(!rule->FF.first()->l);
    const QJsonArray ff = rule->toJson().value("FF").toArray();
    QVERIFY(rule->FF.first()->l);
    QCOMPARE(ff.at(0).toObject().value("l"), QJsonValue(1));
    QVERIFY(!ff.at(1).toObject().contains("l"));
}

void tst_omformemailnotify::settingFlagsAndModes()
{
    omFormEmailStringField string;
    string.fromJson(json(R"({"id": 5, "t": 1, "l": false})"));
    QVERIFY(string.l); // presence counts
    // Reading again without the key clears l, so a reused setting does not keep the old flag.
    string.fromJson(json(R"({"id": 5, "t": 1})"));
    QVERIFY(!string.l);
    omFormEmailRadioField radio;
    // Without "f" the mode is 0 and fini is not read. Set by hand it is still held back from both
    // writers until f is non-zero.
    radio.fromJson(json(R"({"fini": "x"})"));
    QVERIFY(radio.fini.isEmpty());
    radio.fini = QStringLiteral("x");
    QVERIFY(!radio.toJson().contains("fini"));
    QCOMPARE(radio.toXml(), QStringLiteral(R"(<F id="-1" t="8" />)"));
    radio.f = 1;
    radio.l = true;
    QCOMPARE(radio.toXml(), QStringLiteral(R"(<F id="-1" t="8" l="1" f="1" fini="x" />)"));
    omFormEmailNumberField number;
    // The number setting takes no mode from the JSON: f stays 0 although 3 is given, and only id,
    // type and l are written.
    number.fromJson(json(R"({"l": 1, "f": 3})"));
    QCOMPARE(number.f, 0);
    QCOMPARE(number.toJson(), json(R"({"id": -1, "t": 2, "l": 1})"));
}

void tst_omformemailnotify::objectSettingXml()
{
    omFormEmailObjField obj;
    // A non-empty fini_usr replaces fini and becomes a user reference. Brackets around it are
    // removed first, so "[7]" and a bare "7" would give the same [~User.7].
    obj.fromXml(element(R"(<F f="2" fini="x" fini_usr="[7]" goto="3" />)"));
    QCOMPARE(obj.fini, QStringLiteral("[~User.7]"));
    QCOMPARE(obj.goto_, 3);
    obj.fromXml(element(R"(<F f="2" fini="x" fini_usr="abc" />)"));
    QCOMPARE(obj.fini, QStringLiteral("[~User.abc]"));
    // An empty fini_usr does not replace anything, so fini keeps its own value.
    obj.fromXml(element(R"(<F f="2" fini="x" fini_usr="" />)"));
    QCOMPARE(obj.fini, QStringLiteral("x"));
    // The same object is read again on purpose: with f 0 the fini left by the previous read stays,
    // as the reader does not clear it.
    obj.fromXml(element(R"(<F f="0" fini="y" fini_usr="z" />)"));
    QCOMPARE(obj.fini, QStringLiteral("x")); // f 0: neither is read
    omFormEmailObjField fromJson;
    // The JSON reader makes no such replacement, so the same three values leave fini as "x".
    fromJson.fromJson(json(R"({"f": 2, "fini": "x", "fini_usr": "[7]"})"));
    QCOMPARE(fromJson.fini, QStringLiteral("x"));
    // The ampersand must be escaped in the attribute for the XML to stay well formed.
    fromJson.fini = QStringLiteral("a&b");
    QCOMPARE(fromJson.toXml(), QStringLiteral(R"(<F id="-1" t="10" f="2" fini="a&amp;b" />)"));
}

void tst_omformemailnotify::copyHoldsCopies()
{
    QJsonObject o = json(complete);
    o.insert("FF", QJsonArray{json(R"({"id": 4, "t": 10, "goto": 2, "f": 1, "fini": "x"})")});
    auto rule = ruleFromJson(o);
    const QJsonObject written = rule->toJson();
    // The copy must own its settings. The original is destroyed before the copy is written, so a
    // shared pointer in FF would be left dangling at that point.
    omFormEmailNotify copy(*rule);
    QVERIFY(copy.FF.first() != rule->FF.first());
    rule.reset();
    QCOMPARE(copy.toJson(), written);
    QVERIFY(copy.isValid());
}

// A main without a GUI is enough, since the rules are tested as plain data.
QTEST_GUILESS_MAIN(tst_omformemailnotify)
#include "tst_omformemailnotify.moc"
