// The field walk over links: path names and id paths through link fields, links back to the
// object the walk came from, circular references, the field types that get no entries, entries
// doubled by walking twice, and the look-ups by path name.

#include "core/translator.h"
#include "model/exporthelper.h"
#include "model/omobject.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <map>
#include <memory>

namespace {

using Entry = QPair<QString, QString>; // path name, id path

QJsonObject field(int id, int type, const QString &name, int oid = -1)
{
    QJsonObject f{{"id", id}, {"t", type}, {"n", name}};
    if (oid != -1)
        f.insert("oid", oid);
    return f;
}

QString circular(const QString &from, const QString &to)
{
    return QStringLiteral("Structure contains circular reference: object %1 has reference to "
                          "object %2")
        .arg(from, to);
}

// A loaded object model: objects read by the model's own reader, found by id.
class Model
{
public:
    void add(int id, const QString &name, const QJsonArray &fields)
    {
        auto object = std::make_unique<omObject>(-1, QString(), -1);
        object->fromJson(QJsonObject{
            {"id", id}, {"n", name}, {"t", 1}, {"FF", QJsonObject{{"nid", 1}, {"FL", fields}}}});
        objects[id] = std::move(object);
    }
    void addJson(const QJsonObject &json)
    {
        auto object = std::make_unique<omObject>(-1, QString(), -1);
        object->fromJson(json);
        const int id = object->id;
        objects[id] = std::move(object);
    }
    const omObject *byId(int id) const
    {
        const auto it = objects.find(id);
        return it == objects.end() ? nullptr : it->second.get();
    }
    ExportHelper::ObjectLookup lookup() const
    {
        return [this](int id) { return byId(id); };
    }
    // Walks every field of the object from outside, in field order, whose type passes.
    void walk(ExportHelper &walker, int id,
              const std::function<bool(const omField *)> &passes = nullptr) const
    {
        const omObject *object = byId(id);
        QVERIFY(object);
        for (int fieldId : omObject::getFieldIds(object)) {
            const omField *f = omObject::getField(object, fieldId);
            if (!passes || passes(f))
                walker.collectFields(object->id, object->fullName(), f, QString(), QString(), -1);
        }
    }

private:
    std::map<int, std::unique_ptr<omObject>> objects;
};

QList<Entry> entries(const ExportHelper &walker)
{
    QList<Entry> out;
    for (int i = 0; i < walker.count(); ++i)
        out << Entry(walker.pathNames.value(i), walker.pathIds.value(i));
    return out;
}

QStringList pathNames(const ExportHelper &walker)
{
    QStringList out;
    for (int i = 0; i < walker.count(); ++i)
        out << walker.pathNames.value(i);
    return out;
}

// The Orders/Clients example: Orders (5) has Date (1) and Client (2) linking to Clients (7),
// whose fields are Name (1) and a link back to Orders (2).
void addOrdersAndClients(Model &model)
{
    model.add(5, "Orders", {field(1, 3, "Date"), field(2, 10, "Client", 7)});
    model.add(7, "Clients", {field(1, 1, "Name"), field(2, 10, "Order", 5)});
}

} // namespace

using EntryList = QList<Entry>;
Q_DECLARE_METATYPE(EntryList)

class tst_exporthelper : public QObject
{
    Q_OBJECT

private slots:
    void ordersAndClients();
    void circularReferences_data();
    void circularReferences();
    void fieldTypesWithoutEntries_data();
    void fieldTypesWithoutEntries();
    void fixtureStructure();
    void walkingTwiceDoublesEntries();
};

void tst_exporthelper::ordersAndClients()
{
    Model model;
    addOrdersAndClients(model);
    ExportHelper walker(model.lookup());
    model.walk(walker, 5);

    QCOMPARE(entries(walker), (EntryList{{"Date", "5||+1"}, {"Client.Name", "5||+2||.7||+1"}}));
    QVERIFY(walker.errors.isEmpty());
    QCOMPARE(walker.locations.value(0), qMakePair(5, 1));
    QCOMPARE(walker.locations.value(1), qMakePair(7, 1));
    QCOMPARE(walker.pathFields.value(0), omObject::getField(model.byId(5), 1));
    QCOMPARE(walker.pathFields.value(1), omObject::getField(model.byId(7), 1));
    QCOMPARE(walker.byObject.values(5), (QList<QPair<int, int>>{{1, 0}}));
    QCOMPARE(walker.byObject.values(7), (QList<QPair<int, int>>{{1, 1}}));
    QCOMPARE(walker.byObject.size(), 2);
    // Each outside call pushed the start object, which stays; the linked one was popped.
    QCOMPARE(walker.objectStack, (QStringList{"Orders", "Orders"}));

    // Look-ups by path name.
    QCOMPARE(walker.indexOf("Client.Name"), 1);
    QCOMPARE(walker.fieldOf("Client.Name"), omObject::getField(model.byId(7), 1));
    QCOMPARE(walker.locationOf("Client.Name"), qMakePair(7, 1));
    QCOMPARE(walker.indexOf("Date"), 0);
    QCOMPARE(walker.locationOf("Date"), qMakePair(5, 1));
    for (const QString missing : {"Name", "Client", "Client.Order.Date", "date", ""}) {
        QCOMPARE(walker.indexOf(missing), -1);
        QCOMPARE(walker.fieldOf(missing), nullptr);
        QCOMPARE(walker.locationOf(missing), qMakePair(-1, -1));
    }

    // A walk started at Clients follows the link into Orders, whose link back is not followed.
    walker.clear();
    model.walk(walker, 7);
    QCOMPARE(entries(walker), (EntryList{{"Name", "7||+1"}, {"Order.Date", "7||+2||.5||+1"}}));
    QVERIFY(walker.errors.isEmpty());
}

void tst_exporthelper::circularReferences_data()
{
    QTest::addColumn<QList<QJsonArray>>("objects"); // object i + 1 named by its first field
    QTest::addColumn<EntryList>("expected");
    QTest::addColumn<QStringList>("errors");

    // Objects are A (1), B (2), C (3); the walk starts at A.
    QTest::newRow("link to itself")
        << QList<QJsonArray>{{field(1, 2, "x"), field(2, 10, "Self", 1), field(3, 2, "y")}}
        << EntryList{{"x", "1||+1"}, {"y", "1||+3"}} << QStringList{circular("A", "A")};
    QTest::newRow("A -> B -> C -> A")
        << QList<QJsonArray>{{field(1, 2, "a"), field(2, 10, "ToB", 2)},
                             {field(1, 2, "b"), field(2, 10, "ToC", 3)},
                             {field(1, 2, "c"), field(2, 10, "ToA", 1)}}
        << EntryList{{"a", "1||+1"},
                     {"ToB.b", "1||+2||.2||+1"},
                     {"ToB.ToC.c", "1||+2||.2||+2||.3||+1"}}
        << QStringList{circular("C", "A")};
    // A link back to the object just left is not followed and gives no message; one that
    // reaches an object further up the path does.
    QTest::newRow("A -> B -> A directly, B -> C -> B")
        << QList<QJsonArray>{{field(1, 10, "ToB", 2)},
                             {field(1, 10, "ToA", 1), field(2, 10, "ToC", 3), field(3, 2, "b")},
                             {field(1, 10, "ToB", 2), field(2, 10, "ToA", 1), field(3, 2, "c")}}
        << EntryList{{"ToB.ToC.c", "1||+1||.2||+2||.3||+3"}, {"ToB.b", "1||+1||.2||+3"}}
        << QStringList{circular("C", "A")};
    QTest::newRow("two links into one object are both walked")
        << QList<QJsonArray>{{field(1, 10, "First", 2), field(2, 10, "Second", 2)},
                             {field(1, 2, "b")}}
        << EntryList{{"First.b", "1||+1||.2||+1"}, {"Second.b", "1||+2||.2||+1"}} << QStringList();
    QTest::newRow("link to an object not in the model")
        << QList<QJsonArray>{{field(1, 10, "Ghost", 9), field(2, 10, "Nowhere"), field(3, 2, "a")}}
        << EntryList{{"a", "1||+3"}} << QStringList();
}

void tst_exporthelper::circularReferences()
{
    QFETCH(QList<QJsonArray>, objects);
    QFETCH(EntryList, expected);
    QFETCH(QStringList, errors);
    Model model;
    const QStringList names{"A", "B", "C"};
    for (int i = 0; i < objects.size(); ++i)
        model.add(i + 1, names.at(i), objects.at(i));
    ExportHelper walker(model.lookup());
    model.walk(walker, 1);
    QCOMPARE(entries(walker), expected);
    QCOMPARE(walker.errors, errors);
    QVERIFY(!walker.objectStack.isEmpty());
    QCOMPARE(walker.objectStack.count("A"), walker.objectStack.size());
}

void tst_exporthelper::fieldTypesWithoutEntries_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("entry");
    for (int type : {1, 2, 3, 4, 5, 8, 9, 21, 22, 24, 25, 28})
        QTest::addRow("type %d", type) << type << true;
    for (int type : {20, 23, 26, 27, 29, 30, 31})
        QTest::addRow("type %d", type) << type << false;
}

void tst_exporthelper::fieldTypesWithoutEntries()
{
    // Each type alone, walked from outside and reached through a link.
    QFETCH(int, type);
    QFETCH(bool, entry);
    Model model;
    model.add(1, "Start", {field(1, type, "F"), field(2, 10, "Link", 2)});
    model.add(2, "Other", {field(1, type, "G")});
    ExportHelper walker(model.lookup());
    model.walk(walker, 1);
    QCOMPARE(entries(walker),
             entry ? (EntryList{{"F", "1||+1"}, {"Link.G", "1||+2||.2||+1"}}) : EntryList());
    QVERIFY(walker.errors.isEmpty());
}

void tst_exporthelper::fixtureStructure()
{
    // The committed structure: every field type, prefixed names, a link object.
    QFile file(qEnvironmentVariable("ZIDO_SOURCE_DIR") +
               QStringLiteral("/tests/fixtures/model/structure.json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    Model model;
    const QJsonArray list =
        QJsonDocument::fromJson(file.readAll()).object()["OO"].toObject()["OL"].toArray();
    for (const QJsonValue &value : list)
        model.addJson(value.toObject());
    QVERIFY(model.byId(3));

    const QStringList customerFields{"Name",      "P&L Price <net> & tax",
                                     "Since",     "Notes",
                                     "Call at",   "Category",
                                     "Code",      "Tags",
                                     "img.Photo", "Score",
                                     "Age",       "Run",
                                     "Password"};
    ExportHelper walker(model.lookup());
    model.walk(walker, 1);
    QCOMPARE(pathNames(walker), customerFields);
    QCOMPARE(walker.pathIds.value(1), QStringLiteral("1||+3"));
    QCOMPARE(walker.fieldOf("img.Photo")->t, 22);

    // From the link object: Order leads to Orders, whose Customer leads on to the customers;
    // the object's own Customer link leads there directly.
    walker.clear();
    model.walk(walker, 3);
    QStringList through;
    for (const QString &name : customerFields)
        through << "Order.Customer." + name;
    QStringList direct;
    for (const QString &name : customerFields)
        direct << "Customer." + name;
    const QStringList expected =
        QStringList{"Order.Number"} + through + QStringList{"Order.Line", "Order.Slot"} + direct;
    QCOMPARE(pathNames(walker), expected);
    QCOMPARE(walker.pathIds.value(walker.indexOf("Order.Customer.Since")),
             QStringLiteral("3||+1||.2||+2||.1||+4"));
    QCOMPARE(walker.locationOf("Customer.Since"), qMakePair(1, 4));
    QVERIFY(walker.errors.isEmpty());
}

void tst_exporthelper::walkingTwiceDoublesEntries()
{
    Model model;
    addOrdersAndClients(model);
    model.add(8, "Loop", {field(1, 10, "Self", 8)});
    ExportHelper walker(model.lookup());
    model.walk(walker, 5);
    model.walk(walker, 8);
    model.walk(walker, 5);
    model.walk(walker, 8);

    QCOMPARE(entries(walker), (EntryList{{"Date", "5||+1"},
                                         {"Client.Name", "5||+2||.7||+1"},
                                         {"Date", "5||+1"},
                                         {"Client.Name", "5||+2||.7||+1"}}));
    QCOMPARE(walker.byObject.values(5).size(), 2);
    QCOMPARE(walker.byObject.values(7).size(), 2);
    QCOMPARE(walker.errors, (QStringList{circular("Loop", "Loop"), circular("Loop", "Loop")}));
    QCOMPARE(walker.objectStack,
             (QStringList{"Orders", "Orders", "Loop", "Orders", "Orders", "Loop"}));
    // The first entry of a path name answers its look-ups.
    QCOMPARE(walker.indexOf("Client.Name"), 1);

    walker.clear();
    QCOMPARE(walker.count(), 0);
    QVERIFY(walker.pathFields.isEmpty() && walker.locations.isEmpty() && walker.pathIds.isEmpty() &&
            walker.byObject.isEmpty());
    QVERIFY(walker.errors.isEmpty() && walker.objectStack.isEmpty());
    QCOMPARE(walker.indexOf("Date"), -1);
    model.walk(walker, 5);
    QCOMPARE(walker.indexOf("Client.Name"), 1);
    QCOMPARE(walker.count(), 2);
}

QTEST_GUILESS_MAIN(tst_exporthelper)
#include "tst_exporthelper.moc"
