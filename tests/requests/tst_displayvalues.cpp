// Display values of stored fields: numbers, dates, times, choice lists, calculated fields and
// the walk over object links and field links, under two system locales.

#include "core/usefulfunctions.h"
#include "model/omobject.h"
#include "requests/displayvalues.h"

#include <QtTest>

#include <QJsonArray>
#include <QJsonObject>
#include <memory>
#include <vector>

namespace {

// The fixed keys are inserted after the copy of extra, so they win over equal keys in it; extra
// can only add settings such as oid, dec or fla.
QJsonObject field(int id, int type, const QString &name, const QJsonObject &extra = {})
{
    QJsonObject f = extra;
    f.insert("id", id);
    f.insert("t", type);
    f.insert("n", name);
    f.insert("d", 2);
    f.insert("tab", 0);
    return f;
}

// The value nid is one above the field count. Field ids run from 1 without gaps in each object
// here, so it lies above every id in use: Orders with 13 fields gets 14.
QJsonObject object(int id, const QString &name, const QJsonArray &fields)
{
    return QJsonObject{{"id", id},
                       {"n", name},
                       {"t", 1},
                       {"FF", QJsonObject{{"nid", fields.size() + 1}, {"FL", fields}}}};
}

// 1 Orders: every kind of field; 2 Cities: a date as main field and a number; 3 Empty: no field
// that can name a record; 4 and 5: main fields that link to each other; 6 Visits: its main field
// links to 1, whose main field is a link to 2 (a chain).
QList<QJsonObject> structure()
{
    // Population goes through field 1, City, to field 2 of Cities, while Broken names field 2,
    // Amount, which is a number and no link. No object has id 99, so Nowhere has no target. The
    // rows of displayText_data refer to these ids and must change together with them.
    return {
        object(1, "Orders",
               {field(1, 10, "City", {{"oid", 2}}), field(2, 2, "Amount", {{"dec", 2}}),
                field(3, 3, "Due"), field(4, 5, "At"), field(5, 21, "Colours"),
                field(6, 24, "Deadline", {{"res", 2}, {"fla", "[Due]+1"}}),
                field(7, 24, "Share", {{"res", 1}, {"dec", 2}, {"fla", "[Amount]/3"}}),
                field(8, 10, "Nowhere", {{"oid", 99}}), field(9, 10, "Blank", {{"oid", 3}}),
                field(10, 26, "Population", {{"olfid", 1}, {"fidlo", 2}}),
                field(11, 26, "Broken", {{"olfid", 2}, {"fidlo", 2}}), field(12, 1, "Note"),
                field(13, 10, "Ring", {{"oid", 4}})}),
        object(2, "Cities", {field(1, 3, "Founded"), field(2, 2, "People", {{"dec", 0}})}),
        object(3, "Empty", {}),
        object(4, "Left", {field(1, 10, "To right", {{"oid", 5}})}),
        object(5, "Right", {field(1, 10, "To left", {{"oid", 4}})}),
        object(6, "Visits", {field(1, 10, "Order", {{"oid", 1}})}),
    };
}

} // namespace

// The objects are built once and then only read. Each row of displayText sets its own locale,
// picks an object and a field by id and compares the text made for one stored value.
class tst_displayvalues : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void displayText_data();
    void displayText();
    void nullObjectOrFieldKeepsValue();

private:
    const omObject *objectById(int id) const;
    // Owns the objects. Each sits behind its own pointer, so addresses handed out by objectById do
    // not move when the vector grows.
    std::vector<std::unique_ptr<omObject>> objects;
    std::unique_ptr<usefulFunctions> functions;
};

void tst_displayvalues::initTestCase()
{
    for (const QJsonObject &json : structure()) {
        auto o = std::make_unique<omObject>();
        o->fromJson(json);
        objects.push_back(std::move(o));
    }
    QCOMPARE(objects.size(), size_t(6));
    // Field 13 is the last one of Orders, so finding it shows that the field list was read to its
    // end.
    QVERIFY(objectById(1)->fieldById(13));
    functions = std::make_unique<usefulFunctions>();
    // Expected dates such as 31.05.2020 are written in this format, also in the rows that run
    // under the US locale.
    functions->dateFormat = "dd.MM.yyyy";
}

void tst_displayvalues::cleanupTestCase()
{
    // displayText changes the default locale of the whole process, so it is set to the C locale at
    // the end.
    QLocale::setDefault(QLocale::c());
}

// Serves as the lookup given to DisplayValues. An unknown id such as 99 gives null, which is how
// the rows play an object that is not loaded. The pointer stays owned by objects.
const omObject *tst_displayvalues::objectById(int id) const
{
    for (const auto &o : objects)
        if (o->id == id)
            return o.get();
    return nullptr;
}

void tst_displayvalues::displayText_data()
{
    // The columns must keep the order in which each row is streamed at the end of this method, and
    // their names must match the QFETCH calls.
    QTest::addColumn<QString>("locale");
    QTest::addColumn<int>("objectId");
    QTest::addColumn<int>("fieldId");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("expected");

    const char *us = "en_US";
    const char *de = "de_DE";
    struct Row
    {
        const char *name;
        const char *locale;
        int objectId;
        int fieldId;
        const char *value;
        const char *expected;
    };
    // Values are passed in as stored, so the formulas are not worked out here: Share only rounds
    // 3.14159 to its two decimals. In the chain row, Visits leads to Orders, whose main field City
    // leads to Cities, whose main field is a date, hence 31.05.2020. In the ring rows objects 4
    // and 5 point at each other, so the walk has to end by itself and give back 42.
    const Row rows[] = {
        {"number in the C locale, US", us, 1, 2, "1234.5", "1,234.50"},
        {"number in the C locale, German", de, 1, 2, "1234.5", "1.234,50"},
        {"number with a decimal comma read by the system locale", de, 1, 2, "12,5", "12,50"},
        {"number neither locale reads", us, 1, 2, "abc", "0.00"},
        {"negative number rounded", us, 1, 2, "-0.005", "-0.01"},
        {"date of a Julian day", us, 1, 3, "2459001", "31.05.2020"},
        {"date 0 is empty", us, 1, 3, "0", ""},
        {"date that is no day number", us, 1, 3, "2020-05-31", "2020-05-31"},
        {"time 0930", us, 1, 4, "0930", "09:30"},
        {"time of three digits", us, 1, 4, "930", "930"},
        {"time 2500", us, 1, 4, "2500", "2500"},
        {"choice list of two", us, 1, 5, "#red##green#", "red, green"},
        {"choice list of one", us, 1, 5, "#a#", "a"},
        {"calculated date", us, 1, 6, "2459001", "31.05.2020"},
        {"calculated date that is no number", us, 1, 6, "abc", "abc"},
        {"calculated number", de, 1, 7, "3.14159", "3,14"},
        {"link shown by the linked main field", us, 1, 1, "2459001", "31.05.2020"},
        {"link to an object that is not loaded", us, 1, 8, "17", "17"},
        {"link to an object without a main field", us, 1, 9, "17", "17"},
        {"field link through its object link", us, 1, 10, "1234567", "1,234,567"},
        {"field link whose link field is no object link", us, 1, 11, "5", "5"},
        {"chain of main fields that are links", us, 6, 1, "2459001", "31.05.2020"},
        {"ring of main fields that are links", us, 1, 13, "42", "42"},
        {"ring entered at its own object", us, 4, 1, "42", "42"},
        {"text field", us, 1, 12, "#as is#", "#as is#"},
        {"empty value", us, 1, 2, "", ""},
    };
    for (const Row &r : rows)
        QTest::newRow(r.name) << r.locale << r.objectId << r.fieldId << r.value << r.expected;
}

void tst_displayvalues::displayText()
{
    QFETCH(QString, locale);
    QFETCH(int, objectId);
    QFETCH(int, fieldId);
    QFETCH(QString, value);
    QFETCH(QString, expected);
    // Set in each row before the conversion, so that no row depends on the locale left by the one
    // before.
    QLocale::setDefault(QLocale(locale));
    const omObject *o = objectById(objectId);
    QVERIFY(o);
    const omField *f = o->fieldById(fieldId);
    QVERIFY(f);
    const QString text =
        DisplayValues::fieldValueText(value, o, f, [this](int id) { return objectById(id); });
    QCOMPARE(text, expected);
}

void tst_displayvalues::nullObjectOrFieldKeepsValue()
{
    const omObject *o = objectById(1);
    const auto lookup = [this](int id) { return objectById(id); };
    // Field 3 is a date that shows this value as 31.05.2020 when its object is given, so getting
    // the digits back proves that nothing was formatted.
    QCOMPARE(DisplayValues::fieldValueText("2459001", nullptr, o->fieldById(3), lookup),
             QString("2459001"));
    QCOMPARE(DisplayValues::fieldValueText("2459001", o, nullptr, lookup), QString("2459001"));
    // Without a lookup, links cannot be followed.
    QCOMPARE(DisplayValues::fieldValueText("2459001", o, o->fieldById(1), nullptr),
             QString("2459001"));
}

QTEST_GUILESS_MAIN(tst_displayvalues)
#include "tst_displayvalues.moc"
