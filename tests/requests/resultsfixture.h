#pragma once

// The project of the results-form tests, served in process. Objects:
//   10 Customers: 1 Name, 2 Region (link to 12), 3 Since (date), 4 Credit
//   11 Orders: 1 Number, 2 Customer (link to 10), 3 Amount, 4 Date, 5 Product (link to 13)
//   12 Regions: 1 Name            13 Products: 1 Name, 2 Kind (link to 15)
//   14 Deliveries: 1 Order (link to 11), 2 Weight, 3 Order customer (field link: Order's
//      Customer)
//   15 Kinds: 1 Name              16 Void: 1 Name (no record)
//   17 Items: 1 Name, 2 Quantity (50 records, item i has quantity i); 18 Slow items, the same
//      through a view that calls zido_tick()
// Customers: 1 Acme (North, credit 3), 2 Bolt (South, 0), 3 Cobalt (North, 4), 4 Dyna (South,
// no credit). Orders (number, customer, amount, date, product): o1 1 10 2024-01-10 bolt,
// o2 1 3 2024-02-10 glue, o3 2 12.5 2024-03-10 bolt, o4 3 2.6 2024-04-10 glue,
// o5 3 3.4 2024-05-10 bolt, o6 2 20 2024-06-10 glue. Products: bolt (tools), glue (supplies).
// Deliveries (order, weight): o1 5, o3 7, o5 2.
//
// A results form carries one filter setting (a form without any reads no columns). Forms are
// given by the test (resultsForm() and its parts); answers are the datagrams sent to the LAN
// client 3.

#include "core/clock.h"
#include "core/constants.h"
#include "core/projectsettings.h"
#include "requests/germ.h"
#include "tests/requests/batchfixture.h"
#include "tests/support/demoproject.h"
#include "tests/support/loadedserver.h"

#include <QDate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDriver>

#include <sqlite3.h>

namespace ResultsFixture {

using ProjectFixture::field;

inline QString day(int y, int m, int d)
{
    return QString::number(QDate(y, m, d).toJulianDay());
}

// A source term: the sum of field sfid of object oid over the records whose lfid links to the
// row.
inline QJsonObject term(int oid, int lfid, int sfid, bool plus = true, const QString &cond = {},
                        const QString &dateField = {})
{
    QJsonObject t{{"oid", oid}, {"lfid", lfid}, {"sfid", sfid}};
    if (plus)
        t.insert("plus", 1);
    if (!cond.isEmpty())
        t.insert("cond", cond);
    if (!dateField.isEmpty())
        t.insert("date_f", dateField);
    return t;
}

inline QJsonObject resultColumn(int id, const QString &name, int dec, const QJsonArray &terms,
                                bool listed = true, int tot = 0, int cd = 1, int cp = 1)
{
    QJsonObject c{{"id", id}, {"n", name}, {"dec", dec}, {"CA", terms}, {"cd", cd}, {"cp", cp}};
    if (listed)
        c.insert("l", 1);
    if (tot)
        c.insert("tot", tot);
    return c;
}

inline QJsonObject postColumn(int id, const QString &name, int dec, const QString &formula,
                              int tot = 0)
{
    QJsonObject c{{"id", id}, {"n", name}, {"dec", dec}, {"fla", formula}};
    if (tot)
        c.insert("tot", tot);
    return c;
}

inline QJsonObject resultsForm(int id, int oid, const QJsonArray &columns,
                               const QJsonArray &post = {}, int rt = 1,
                               const QString &postConditions = {})
{
    QJsonObject rf{{"nrfid", 1}, {"rt", rt}, {"RL", columns}};
    if (!postConditions.isEmpty())
        rf.insert("pcf", postConditions);
    return QJsonObject{{"t", 2},
                       {"id", id},
                       {"n", QStringLiteral("Form%1").arg(id)},
                       {"oid", oid},
                       {"btn", ""},
                       {"etabs", ""},
                       {"FF", QJsonArray{QJsonObject{{"t", 1}, {"id", 1}}}},
                       {"RF", rf},
                       {"PC", post}};
}

inline QByteArray structureJson(const QJsonArray &forms)
{
    QJsonObject s = ProjectFixture::structure();
    QJsonObject oo = s.value("OO").toObject();
    QJsonArray list = oo.value("OL").toArray();
    using ProjectFixture::object;
    list.append(object(10, "Customers",
                       {field(1, 1, "Name", {{"sub", 1}}), field(2, 10, "Region", {{"oid", 12}}),
                        field(3, 3, "Since"), field(4, 2, "Credit", {{"dec", 2}})}));
    list.append(
        object(11, "Orders",
               {field(1, 1, "Number", {{"sub", 1}}), field(2, 10, "Customer", {{"oid", 10}}),
                field(3, 2, "Amount", {{"dec", 2}}), field(4, 3, "Date"),
                field(5, 10, "Product", {{"oid", 13}})}));
    list.append(object(12, "Regions", {field(1, 1, "Name", {{"sub", 1}})}));
    list.append(object(13, "Products",
                       {field(1, 1, "Name", {{"sub", 1}}), field(2, 10, "Kind", {{"oid", 15}})}));
    list.append(object(14, "Deliveries",
                       {field(1, 10, "Order", {{"oid", 11}}), field(2, 2, "Weight", {{"dec", 0}}),
                        field(3, 26, "Order customer", {{"olfid", 1}, {"fidlo", 2}})}));
    list.append(object(15, "Kinds", {field(1, 1, "Name", {{"sub", 1}})}));
    list.append(object(16, "Void", {field(1, 1, "Name", {{"sub", 1}})}));
    list.append(object(17, "Items",
                       {field(1, 1, "Name", {{"sub", 1}}), field(2, 2, "Quantity", {{"dec", 0}})}));
    // The items again, read through a view whose rows may move the injected clock.
    list.append(object(18, "Slow items",
                       {field(1, 1, "Name", {{"sub", 1}}), field(2, 2, "Quantity", {{"dec", 0}})}));
    oo.insert("OL", list);
    oo.insert("seq", "1,2,10,11,12,13,14,15,16,17,18");
    s.insert("OO", oo);
    QJsonArray vf = s.value("VF").toArray();
    for (const QJsonValue &form : forms)
        vf.append(form);
    s.insert("VF", vf);
    return QJsonDocument(s).toJson(QJsonDocument::Compact);
}

inline QStringList statements()
{
    QStringList s = ProjectFixture::defaultStatements();
    auto table = [](int id, int fields) {
        QString sql =
            QStringLiteral("CREATE TABLE t%1 (f0 INTEGER PRIMARY KEY AUTOINCREMENT").arg(id);
        for (int f = 1; f <= fields; ++f)
            sql += QStringLiteral(", f%1 TEXT").arg(f);
        return sql + QLatin1Char(')');
    };
    s << table(10, 4) << table(11, 5) << table(12, 1) << table(13, 2) << table(14, 3)
      << table(15, 1) << table(16, 1) << table(17, 2);
    s << "INSERT INTO t12 (f1) VALUES ('North'), ('South')"
      << "INSERT INTO t15 (f1) VALUES ('tools'), ('supplies')"
      << "INSERT INTO t13 (f1, f2) VALUES ('bolt', '1'), ('glue', '2')"
      << QStringLiteral("INSERT INTO t10 (f1, f2, f3, f4) VALUES ('Acme', '1', '%1', '3'), "
                        "('Bolt', '2', '%2', '0'), ('Cobalt', '1', '%3', '4'), "
                        "('Dyna', '2', '%4', NULL)")
             .arg(day(2023, 1, 5), day(2023, 2, 5), day(2023, 3, 5), day(2023, 4, 5));
    const QStringList orders{"'o1', '1', '10', '%1', '1'",   "'o2', '1', '3', '%2', '2'",
                             "'o3', '2', '12.5', '%3', '1'", "'o4', '3', '2.6', '%4', '2'",
                             "'o5', '3', '3.4', '%5', '1'",  "'o6', '2', '20', '%6', '2'"};
    for (int i = 0; i < orders.size(); ++i)
        s << QStringLiteral("INSERT INTO t11 (f1, f2, f3, f4, f5) VALUES (%1)")
                 .arg(orders.at(i).arg(day(2024, i + 1, 10)));
    s << "INSERT INTO t14 (f1, f2) VALUES ('1', '5'), ('3', '7'), ('5', '2')";
    for (int i = 1; i <= 50; ++i)
        s << QStringLiteral("INSERT INTO t17 (f1, f2) VALUES ('item%1', '%2')")
                 .arg(i, 2, 10, QLatin1Char('0'))
                 .arg(i);
    // zido_tick() is registered by the tests that time a request; it gives an empty text.
    s << "CREATE VIEW t18 AS SELECT f0, f1 || zido_tick() AS f1, f2 FROM t17";
    return s;
}

// Registers zido_tick() (the slow items' view calls it for each row) on the database: the first
// call after this moves the injected clock by `advance` ms, later ones leave it. True when
// registered.
inline bool armTick(const QSqlDatabase &db, qint64 advance)
{
    static qint64 pending = 0;
    pending = advance;
    auto *handle = *static_cast<sqlite3 *const *>(db.driver()->handle().data());
    auto tick = [](sqlite3_context *context, int, sqlite3_value **) {
        auto *advanceBy = static_cast<qint64 *>(sqlite3_user_data(context));
        if (*advanceBy != 0)
            Clock::advance(*advanceBy);
        *advanceBy = 0;
        sqlite3_result_text(context, "", 0, SQLITE_STATIC);
    };
    return sqlite3_create_function(handle, "zido_tick", 0, SQLITE_UTF8, &pending, tick, nullptr,
                                   nullptr) == SQLITE_OK;
}

// Makes the large demo project (make_demo_project, 100 000 orders) in the projects folder under
// that name with the results form added to its structure, and loads it with the LAN client 3
// "admin"; false when a step fails.
inline bool loadDemoWithForm(LoadedServer &f, const QString &name, const QJsonObject &form)
{
    const QString folder = QDir(f.projectsRoot()).filePath(name);
    if (!DemoProject::build(folder, 100000))
        return false;
    QJsonObject structure = DemoProject::structure();
    if (structure.isEmpty())
        return false;
    QJsonArray vf = structure.value("VF").toArray();
    vf.append(form);
    structure.insert("VF", vf);
    if (!ProjectFixture::writeStructureText(folder, QJsonDocument(structure).toJson()))
        return false;
    f.create(ProjectSettings::read(folder))->Load();
    if (!f.server->databaseLoaded())
        return false;
    f.addLanClient(3, "admin");
    return true;
}

// The served project and the answers of its requests.
class Project
{
public:
    bool setUp(const QJsonArray &forms)
    {
        if (!prepared && !(prepared = loaded.prepare()))
            return false;
        if (!loaded.load(QStringLiteral("Results%1").arg(++count), structureJson(forms),
                         statements()))
            return false;
        server = loaded.server;
        loaded.addLanClient(3, QStringLiteral("ann"));
        return true;
    }

    void tearDown()
    {
        loaded.stop();
        server = nullptr;
        Clock::reset();
    }

    // The answers of one batch of one command, and the batch's current record afterwards
    // (the batch starts with current record 99).
    QList<Answer> run(int code, const QString &command, int *recId = nullptr)
    {
        loaded.sent.clear();
        Germ batch(server, 3, false, 7, code, {command}, {}, 99);
        if (recId)
            *recId = batch.recId;
        return answers();
    }

    // The answers sent since the datagrams were last cleared.
    QList<Answer> answers() const { return answersOf(loaded.sent); }

    LoadedServer loaded;
    bool prepared = false;
    DBManager *server = nullptr;
    int count = 0;
};

} // namespace ResultsFixture
