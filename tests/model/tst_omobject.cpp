/*
 * Loads a three-object structure once in each form and checks the object queries, both
 * serialisers, copying, default values and condition parsing against it. initTestCase reads the
 * JSON and XML fixtures; the objects built from the JSON are shared by the later slots, which only
 * read them or work on copies, because writing an object can change it. The round trips compare
 * text byte for byte, so the fixtures must be exactly what the writers produce. Slots that depend
 * on the time set the clock themselves, and cleanup() puts it back after each one.
 */
#include "core/clock.h"
#include "core/constants.h"
#include "model/omfields.h"
#include "model/omobject.h"

#include <QDomDocument>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <memory>

// The structure objects: reading the fixture structure, the queries on it, both serialisations
// round-tripping byte for byte, copies, and the edge cases of the readers.
class tst_omobject : public QObject
{
    Q_OBJECT

    QByteArray jsonBytes;
    // One object per line, in the same order as in the JSON fixture; jsonAndXmlAgree compares the
    // two by index.
    QStringList xmlLines;
    // The parsed but otherwise untouched JSON of the objects, so that a slot can load fresh ones.
    QJsonArray objectList;
    // Loaded once and owned by the test. Later slots rely on these being unchanged, so copy an
    // object before writing or altering it.
    QList<omObject *> objects;

    static QString fixture(const QString &name)
    {
        // The tests need ZIDO_SOURCE_DIR in the environment. Without it the path starts at the
        // root directory, and the check for empty bytes in initTestCase fails.
        return qEnvironmentVariable("ZIDO_SOURCE_DIR") + QStringLiteral("/tests/fixtures/model/") +
               name;
    }
    static QByteArray readFile(const QString &path)
    {
        // A file that cannot be opened gives the same result as an empty one, so the caller has to
        // check.
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return QByteArray();
        return file.readAll();
    }
    static QDomElement parseElement(const QString &text, QDomDocument &doc)
    {
        // The parser's message is logged because the element returned would not tell why a test
        // fails later on.
        QString error;
        if (!doc.setContent(text, &error))
            qWarning() << "XML does not parse:" << error;
        return doc.documentElement();
    }
    static std::unique_ptr<omObject> fromJsonText(const QByteArray &json)
    {
        // The constructor values are placeholders; id, name and the rest come from the reader.
        auto obj = std::make_unique<omObject>(-1, QString(), -1);
        obj->fromJson(QJsonDocument::fromJson(json).object());
        return obj;
    }
    static std::unique_ptr<omObject> fromXmlText(const QString &xml)
    {
        // The document lasts only for this call, so fromXml has to take everything it needs before
        // the function returns.
        QDomDocument doc;
        auto obj = std::make_unique<omObject>(-1, QString(), -1);
        obj->fromXml(parseElement(xml, doc));
        return obj;
    }
    // Gives null for an unknown id. The object stays owned by the list, so callers must not delete
    // it.
    omObject *byId(int id) const
    {
        for (omObject *obj : objects) {
            if (obj->id == id)
                return obj;
        }
        return nullptr;
    }

private slots:
    void initTestCase()
    {
        // Qt Test runs this slot before the others and skips them all if it fails, so they can
        // count on three loaded objects.
        jsonBytes = readFile(fixture(QStringLiteral("structure.json")));
        QVERIFY(!jsonBytes.isEmpty());
        const QString xml = QString::fromUtf8(readFile(fixture(QStringLiteral("structure.xml"))));
        // Skipping empty parts drops the one after the final newline, which would otherwise count
        // as a fourth line.
        xmlLines = xml.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(xmlLines.size(), 3);
        objectList = QJsonDocument::fromJson(jsonBytes)
                         .object()
                         .value(QStringLiteral("OO"))
                         .toObject()
                         .value(QStringLiteral("OL"))
                         .toArray();
        QCOMPARE(objectList.size(), 3);
        for (const QJsonValue &value : qAsConst(objectList)) {
            auto *obj = new omObject(-1, QString(), -1);
            obj->fromJson(value.toObject());
            objects << obj;
        }
    }
    // Runs once after the last slot, when nothing uses the shared objects any more.
    void cleanupTestCase() { qDeleteAll(objects); }
    // Runs after each slot, also after a failed one, so a time fixed by one test cannot leak into
    // the next.
    void cleanup() { Clock::reset(); }

    void fixtureLoadsEveryFieldClass()
    {
        QSet<int> codes;
        for (const omObject *obj : qAsConst(objects)) {
            for (const omField *field : obj->fields)
                codes << field->t;
        }
        // These are the codes that have a field class. The fixture must hold at least one field of
        // each, or the round-trip tests would silently pass over a class.
        const QSet<int> all{1,  2,  3,  4,  5,  8,  9,  10, 20, 21,
                            22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
        QCOMPARE(codes, all);

        const omObject *customers = byId(1);
        QVERIFY(customers);
        QCOMPARE(customers->n, QStringLiteral("Customers"));
        QCOMPARE(customers->fields.size(), 19);
        QCOMPARE(customers->nid, 20);
        QCOMPARE(customers->sf, 2);
        QVERIFY(customers->s);
        QVERIFY(!customers->s2);
        QCOMPARE(customers->ir.size(), 2);
        // The value has a single ";" and a ":" in it. In XML rows a double ";;" parts the cells
        // and the first ":" ends the field id, so this text must come through whole.
        QCOMPARE(customers->ir.at(1).value(2), QStringLiteral("Jones; Ltd: 1"));
        QVERIFY(!byId(2)->lp);
        QCOMPARE(byId(3)->t, 2);
    }

    void queries()
    {
        const omObject *customers = byId(1);
        const omObject *orders = byId(2);
        const omObject *link = byId(3);

        omField *price = omObject::getField(customers, 3);
        // The cast is needed to see the real class, since getField returns the base pointer.
        QVERIFY(dynamic_cast<omNumberField *>(price));
        // Both lookups give the very same object and not a copy, so a change through one is seen
        // through the other.
        QCOMPARE(customers->fieldById(3), price);
        QVERIFY(!omObject::getField(customers, 99));
        // A null object is allowed and gives null, so lookups can be chained without a check in
        // between.
        QVERIFY(!omObject::getField(nullptr, 3));

        QCOMPARE(price->fullName(), QStringLiteral("P&L Price <net> & tax"));
        QCOMPARE(omObject::getFieldByFullName(customers, QStringLiteral("P&L Price <net> & tax")),
                 price);
        // The name without its prefix does not match: full names have to be compared in full.
        QVERIFY(!omObject::getFieldByFullName(customers, QStringLiteral("Price <net> & tax")));
        QCOMPARE(customers->fullName(), QStringLiteral("CRM.Customers"));
        QCOMPARE(orders->fullName(), QStringLiteral("Orders"));

        // The first field is a label: the main field and the first non-label field are the next.
        QCOMPARE(omObject::getMainFieldId(customers), 2);
        QCOMPARE(omObject::getFirstNonLabelField(customers)->id, 2);
        QCOMPARE(omObject::getMainFieldId(nullptr), -1);
        QVERIFY(!omObject::getFirstNonLabelField(nullptr));

        // Both the fields and their ids come in list order, here 2 and then 19.
        const QList<omField *> strings = omObject::getFieldsByType(customers, 1);
        QCOMPARE(strings.size(), 2);
        QCOMPARE(strings.at(0)->id, 2);
        QCOMPARE(strings.at(1)->id, 19);
        QCOMPARE(omObject::getFieldIdsByType(customers, 1), (QList<int>{2, 19}));
        // In list order, not in the order of the codes.
        QCOMPARE(omObject::getFieldIds(orders), (QList<int>{1, 2, 3, 4, 5, 6, 7}));
        // The code 10 is passed twice on purpose: a repeated code must not list a field twice.
        QList<int> byTypes;
        for (const omField *field : omObject::getFieldsByTypes(orders, {10, 1, 10}))
            byTypes << field->id;
        QCOMPARE(byTypes, (QList<int>{1, 2}));
        // One of the 19 fields is a label (code 20), which leaves 18.
        QCOMPARE(omObject::getFieldsExceptType(customers, 20).size(), 18);
        QCOMPARE(omObject::fieldCount(customers, true), 19);
        // With true the count covers the whole list, 19 for Customers; with false Orders gives 6
        // of its 7 fields.
        QCOMPARE(omObject::fieldCount(orders, false), 6);
        QVERIFY(omObject::hasFieldOfType(customers, 22));
        QVERIFY(!omObject::hasFieldOfType(orders, 22));
        QVERIFY(omObject::hasFileFieldsBeyondSingle(customers));
        QCOMPARE(omObject::splitTd(customers), (QStringList{"2", "5"}));

        // Link fields: the plain link of Orders is not an in-link field.
        QVERIFY(omObject::getInLinkFields(orders).isEmpty());
        // getObjLinkFieldsTo goes by the object a link points to and finds the plain link that
        // getInLinkFields has just passed over.
        QCOMPARE(omObject::getObjLinkFieldsTo(orders, 1).size(), 1);
        const QList<omField *> inLinks = omObject::getInLinkFields(link);
        QCOMPARE(inLinks.size(), 2);
        QCOMPARE(omObject::getInLinkFieldTo(link, 1)->id, 2);
        // No in-link field points to object 5, so the answer is null.
        QVERIFY(!omObject::getInLinkFieldTo(link, 5));

        QCOMPARE(customers->tableName(), QStringLiteral("t1"));
        // An ordinary object is named after its own id, but this link object has id 3 and is named
        // after the two objects it joins, 1 and 2.
        QCOMPARE(link->tableName(), QStringLiteral("t1_2"));

        auto *calc = dynamic_cast<omCalcField *>(omObject::getField(customers, 12));
        QVERIFY(calc);
        // The arguments are listed as full names without brackets, in a form that
        // getFieldByFullName accepts; the loop below makes sure of that.
        QCOMPARE(calc->getFormulaArguments(),
                 (QStringList{QStringLiteral("P&L Price <net> & tax"), QStringLiteral("Since")}));
        for (const QString &argument : calc->getFormulaArguments())
            QVERIFY(omObject::getFieldByFullName(customers, argument));
    }

    void tableNameOfLinkObject_data()
    {
        QTest::addColumn<QList<int>>("oids");
        QTest::addColumn<QString>("name");
        // Sorting the two ids makes the name independent of the order of the fields, so 7 and 3
        // give t3_7.
        QTest::newRow("7 and 3 give the smaller first") << QList<int>{7, 3} << "t3_7";
        QTest::newRow("equal ids") << QList<int>{4, 4} << "t4_4";
        // The name needs exactly two in-link fields. With one or three there is no pair to name,
        // and the result is empty.
        QTest::newRow("one in-link field") << QList<int>{7} << "";
        QTest::newRow("three in-link fields") << QList<int>{1, 2, 3} << "";
        // An oid of -1 points to no object, so two fields are not enough if one of them is unset.
        QTest::newRow("an oid of -1") << QList<int>{-1, 3} << "";
    }
    void tableNameOfLinkObject()
    {
        QFETCH(QList<int>, oids);
        QFETCH(QString, name);
        omObject obj(9, QStringLiteral("link"), -1);
        // Type 2 marks a link object, the kind whose table name comes from its fields and not from
        // its id 9.
        obj.t = 2;
        int id = 1;
        for (const int oid : oids) {
            auto *field = new omObjLinkField(id++, QStringLiteral("l"));
            field->oid = oid;
            field->in_link = true;
            obj.fields << field;
        }
        // A link that is not an in-link field does not count.
        auto *plain = new omObjLinkField(id, QStringLiteral("plain"));
        plain->oid = 1;
        obj.fields << plain;
        QCOMPARE(obj.tableName(), name);
    }

    void jsonRoundTripIsByteExact()
    {
        QJsonArray written;
        for (const QJsonValue &value : qAsConst(objectList)) {
            omObject obj(-1, QString(), -1);
            obj.fromJson(value.toObject());
            written.append(obj.toJson());
        }
        // Only the list "OL" is replaced by what was written; the rest of the document comes from
        // the fixture, so a difference can lie only in the objects.
        QJsonObject doc = QJsonDocument::fromJson(jsonBytes).object();
        QJsonObject oo = doc.value(QStringLiteral("OO")).toObject();
        // Qt's JSON values are copies, so the changed inner object has to be put back into the
        // document as well.
        oo.insert(QStringLiteral("OL"), written);
        doc.insert(QStringLiteral("OO"), oo);
        // QJsonObject keeps its keys sorted, so the fixture must have sorted keys and Qt's own
        // indentation to match.
        const QByteArray out = QJsonDocument(doc).toJson(QJsonDocument::Indented);
        // The whole output is printed without quoting, so that it can be compared with the fixture
        // file directly.
        if (out != jsonBytes)
            qWarning().noquote() << out;
        QCOMPARE(out, jsonBytes);
    }

    void xmlRoundTripIsByteExact()
    {
        for (const QString &line : qAsConst(xmlLines)) {
            auto obj = fromXmlText(line);
            // Attribute order, escaping and the choice of which attributes to leave out must all
            // match the line, not just the values.
            QCOMPARE(obj->toXml(), line);
        }
    }

    void jsonAndXmlAgree()
    {
        // The same structure written as XML from its JSON form gives the XML fixture.
        for (int i = 0; i < objects.size(); ++i) {
            // The writer is given a copy because it can change the object, for instance the quotes
            // in field names or d of the main field, and the shared objects must stay as loaded.
            omObject copy(*objects.at(i));
            QCOMPARE(copy.toXml(), xmlLines.at(i));
        }
    }

    void copyHoldsItsOwnFields()
    {
        // Held by pointer so that it can be destroyed in the middle of the test.
        auto original = std::make_unique<omObject>(*byId(1));
        omObject copy(*original);
        omObject assigned(5, QStringLiteral("other"), -1);
        // The target already has a field, so the size check below would notice if assignment added
        // to the old list instead of replacing it.
        assigned.fields << new omStringField(1, QStringLiteral("old"));
        assigned = copy;
        assigned = assigned; // self-assignment keeps the fields
        QCOMPARE(assigned.fields.size(), original->fields.size());
        for (int i = 0; i < original->fields.size(); ++i) {
            // Different pointers at each index show that the fields themselves were cloned and not
            // just the list.
            QVERIFY(copy.fields.at(i) != original->fields.at(i));
            QVERIFY(assigned.fields.at(i) != copy.fields.at(i));
        }
        const QString before = copy.toXml();
        // Destroying the original must leave the copies whole (ASan would see a shared field).
        original.reset();
        QCOMPARE(copy.toXml(), before);
        QCOMPARE(assigned.toXml(), before);
        QCOMPARE(omObject::getField(&copy, 3)->fullName(), QStringLiteral("P&L Price <net> & tax"));
    }

    void readerEdgeCases_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("fieldCount");
        QTest::addColumn<int>("rowCount");
        // An "FF" without "nid" is ignored as a whole, and rows are not read when no field was
        // loaded.
        QTest::newRow("FF without nid: no fields, no rows")
            << QByteArray(R"({"FF":{"FL":[{"id":1,"t":1}]},"IR":[[{"fid":1,"val":"a"}]]})") << 0
            << 0;
        QTest::newRow("empty FL: rows are not read")
            << QByteArray(R"({"FF":{"nid":1,"FL":[]},"IR":[[{"fid":1,"val":"a"}]]})") << 0 << 0;
        QTest::newRow("FF not an object") << QByteArray(R"({"FF":[1,2]})") << 0 << 0;
        // Of the five entries only the one with id 3 loads: types 7 and 99 have no class, one has
        // no id, and 5 is not an object.
        QTest::newRow("type 7 and a field without id are skipped")
            << QByteArray(
                   R"({"FF":{"nid":1,"FL":[{"id":1,"t":7},{"t":1},{"id":3,"t":2},5,{"id":4,"t":99}]}})")
            << 1 << 0;
        // Row one skips the text "1" as a field id and then sees id 1 twice, leaving c. The empty
        // list is kept as a row, and so is the 7, which makes three.
        QTest::newRow("rows: fid as text skipped, empty row kept")
            << QByteArray(
                   R"({"FF":{"nid":1,"FL":[{"id":1,"t":1}]},"IR":[[{"fid":"1","val":"a"},{"fid":1,"val":"b"},{"fid":1,"val":"c"}],[],7]})")
            << 1 << 3;
    }
    void readerEdgeCases()
    {
        QFETCH(QByteArray, json);
        QFETCH(int, fieldCount);
        QFETCH(int, rowCount);
        const auto obj = fromJsonText(json);
        QCOMPARE(obj->fields.size(), fieldCount);
        QCOMPARE(obj->ir.size(), rowCount);
        // The contents below belong to the one data row that has cells; another row with a count
        // above 0 would need its own expected values.
        if (rowCount > 0) {
            // A later cell with the same field id replaces the earlier one.
            QCOMPARE(obj->ir.at(0), (omObject::Row{{1, QStringLiteral("c")}}));
            QVERIFY(obj->ir.at(1).isEmpty());
        }
    }

    void wrongKindsEverywhereReadAsZeroOrEmpty()
    {
        // Every key of every field but id and t given as an array: all fields still load, ints
        // read as 0 and texts as empty, and what is written reads back to the same text.
        for (const QJsonValue &value : qAsConst(objectList)) {
            QJsonObject o = value.toObject();
            QJsonObject ff = o.value(QStringLiteral("FF")).toObject();
            QJsonArray fl;
            // Each level is a copy: the field, the list and "FF" are changed and then inserted
            // again one after the other, or the change would be lost.
            for (const QJsonValue &fieldValue : ff.value(QStringLiteral("FL")).toArray()) {
                QJsonObject field = fieldValue.toObject();
                // keys() returns its own list, so inserting into the object inside the loop does
                // not disturb it.
                for (const QString &key : field.keys()) {
                    // Without a usable id and type a field would be skipped, and there would be
                    // nothing left to check.
                    if (key != QLatin1String("id") && key != QLatin1String("t"))
                        field.insert(key, QJsonArray{1, 2});
                }
                fl.append(field);
            }
            ff.insert(QStringLiteral("FL"), fl);
            o.insert(QStringLiteral("FF"), ff);
            omObject obj(-1, QString(), -1);
            obj.fromJson(o);
            QCOMPARE(obj.fields.size(), fl.size());
            for (const omField *field : qAsConst(obj.fields)) {
                // This has to come before the first toXml(), because writing sets d of the main
                // field to 1.
                QCOMPARE(field->d, 0);
                QVERIFY(field->n.isEmpty());
            }
            const QString xml = obj.toXml();
            auto back = fromXmlText(xml);
            // Once the bad values have become 0 or empty, writing and reading must change nothing
            // more; the first output is therefore the measure for both forms.
            QCOMPARE(back->toXml(), xml);
            omObject again(-1, QString(), -1);
            again.fromJson(obj.toJson());
            QCOMPARE(again.toXml(), xml);
        }
    }

    void defaultsAndMemberKinds()
    {
        omObject fresh(-1, QStringLiteral("x"), -1);
        // The -1 passed as id is not kept: a new object starts with id 1.
        QCOMPARE(fresh.id, 1);
        QCOMPARE(fresh.nid, 1);
        QCOMPARE(fresh.sf, -1);
        QVERIFY(fresh.s && fresh.s2 && fresh.lp);

        // Each value is of the wrong kind for its key: "4" is text, 5 is no text, 1 is no boolean
        // and 2.5 is not whole. They read as 0, empty and false.
        auto obj = fromJsonText(R"({"id":"4","n":5,"lp":1,"sf":2.5,"t_d":"a"})");
        QCOMPARE(obj->id, 0);
        QCOMPARE(obj->n, QString());
        QVERIFY(!obj->lp);
        QCOMPARE(obj->sf, 0);
        // The key is missing here, and the reader turns s off although the constructor had set it.
        QVERIFY(!obj->s);
        // Without fields "FF" is still written, and the empty object reads back without rows.
        obj->ir << omObject::Row{{1, QStringLiteral("a")}};
        const QJsonObject written = obj->toJson();
        QCOMPARE(
            written.value(QStringLiteral("FF")).toObject().value(QStringLiteral("nid")).toInt(), 1);
        omObject back(-1, QString(), -1);
        back.fromJson(written);
        QVERIFY(back.ir.isEmpty());

        // XML: "lp" by its integer, "t" from "eq_link" when absent.
        auto fromXml = fromXmlText(R"(<O id="3" lp="5" eq_link="1"><FF nid="2"/></O>)");
        // In XML any non-zero integer counts as true for lp, while JSON above refused the number
        // 1.
        QVERIFY(fromXml->lp);
        // With no "t" attribute, eq_link="1" makes it a link object of type 2; with neither
        // attribute the type is 1, as checked below.
        QCOMPARE(fromXml->t, 2);
        QCOMPARE(fromXml->nid, 2);
        fromXml = fromXmlText(R"(<O id="3" lp="0"/>)");
        QVERIFY(!fromXml->lp);
        QCOMPARE(fromXml->t, 1);
    }

    void textFieldFromStringWithSub2()
    {
        // A type 1 field with sub 2 is turned into a text field of type 4 on loading. The second
        // field gives sub as text, which does not count in JSON, so it stays a string field.
        auto obj = fromJsonText(
            R"({"FF":{"nid":1,"FL":[{"id":1,"t":1,"sub":2,"n":"a"},{"id":2,"t":1,"sub":"2"}]}})");
        QCOMPARE(obj->fields.size(), 2);
        QVERIFY(dynamic_cast<omTextField *>(obj->fields.at(0)));
        QCOMPARE(obj->fields.at(0)->t, 4);
        QVERIFY(dynamic_cast<omStringField *>(obj->fields.at(1)));

        // In XML all attributes are text, so sub="2" does count. The element without an id and the
        // one of type 7 are dropped, which leaves two of four.
        auto xml = fromXmlText(
            R"(<O id="1"><FF nid="1"><F id="1" t="1" sub="2" n="a"/><F t="1"/><F id="3" t="7"/><F id="4" t="2" n="b"/></FF></O>)");
        QCOMPARE(xml->fields.size(), 2);
        QCOMPARE(xml->fields.at(0)->t, 4);
        QCOMPARE(xml->fields.at(1)->n, QStringLiteral("b"));
    }

    void xmlRows()
    {
        // "v" decoded when it is base64; parts without ":" or with a bad field id are skipped.
        const QString plain = QStringLiteral("1:a;;x:b;;nocolon;;;;2:c:d");
        const QString xml =
            QStringLiteral(
                R"(<O id="1"><FF nid="1"><F id="1" t="1"/></FF><IR><I v="%1"/><I/><I v=""/></IR></O>)")
                .arg(Util::toBase64(plain));
        auto obj = fromXmlText(xml);
        // Of the three elements the first gives the cells, and of the two without any text only
        // one gives a row.
        QCOMPARE(obj->ir.size(), 2);
        QCOMPARE(obj->ir.at(0), (omObject::Row{{1, "a"}, {2, "c:d"}}));
        QVERIFY(obj->ir.at(1).isEmpty());
        // The empty row is not written.
        QVERIFY(obj->toXml().endsWith(
            QStringLiteral("<IR><I v=\"%1\"/></IR></O>").arg(Util::toBase64("1:a;;2:c:d"))));
    }

    void namesWithMarkupRoundTripInXml_data()
    {
        QTest::addColumn<QString>("name");
        // The quotes matter here: an object name keeps them, while a field name has them replaced
        // by apostrophes.
        QTest::newRow("markup") << QStringLiteral("A&B <\"q\">");
        // Place-holders of QString::arg are text of the name like any other.
        QTest::newRow("place-holders") << QStringLiteral("Orders %1 of %2 (%5)");
    }

    void namesWithMarkupRoundTripInXml()
    {
        QFETCH(QString, name);
        omObject obj(4, name, -1);
        // The prefix holds the literal characters "&lt;". Its ampersand has to be escaped too, or
        // reading would turn it into "<".
        obj.pr = QStringLiteral("&lt; \"p\"");
        obj.g = QStringLiteral("<g>");
        auto *field = new omStringField(1, QStringLiteral("x < y & z"));
        field->pr = QStringLiteral("\"&amp;\" ");
        obj.fields << field;
        const QString xml = obj.toXml();
        // A name with %1 or %2 in it must not be filled in by a later QString::arg call, so the
        // start of the element and the "t" attribute are checked on their own.
        QVERIFY2(xml.startsWith(QStringLiteral("<O id=\"4\" n=\"")), qPrintable(xml));
        QVERIFY2(xml.contains(QStringLiteral(" t=\"")), qPrintable(xml));
        auto back = fromXmlText(xml);
        QCOMPARE(back->n, name);
        // Writing must leave the object's own name alone.
        QCOMPARE(back->n, obj.n);
        QCOMPARE(back->pr, obj.pr);
        QCOMPARE(back->g, obj.g);
        QCOMPARE(back->fields.size(), 1);
        QCOMPARE(back->fields.at(0)->n, QStringLiteral("x < y & z"));
        QCOMPARE(back->fields.at(0)->pr, QStringLiteral("\"&amp;\" "));
        QCOMPARE(back->toXml(), xml);
    }

    void mainFieldIsWrittenWithD1()
    {
        omObject obj(1, QStringLiteral("o"), -1);
        // The label comes first to show that it is passed over: the main field is the number field
        // with id 2.
        obj.fields << new omLabelField(1, QStringLiteral("a label"));
        obj.fields << new omNumberField(2, QStringLiteral("n"));
        // Any value other than 1 would do; it has to be overwritten by the writer.
        obj.fields.at(1)->d = 3;
        const QJsonArray fl = obj.toJson()
                                  .value(QStringLiteral("FF"))
                                  .toObject()
                                  .value(QStringLiteral("FL"))
                                  .toArray();
        // The label keeps the 2 it was constructed with, as only the main field is forced to 1.
        QCOMPARE(fl.at(0).toObject().value(QStringLiteral("d")).toInt(), 2);
        QCOMPARE(fl.at(1).toObject().value(QStringLiteral("d")).toInt(), 1);
        // The new value is stored in the object as well as in the output, so writing is not free
        // of side effects.
        QCOMPARE(obj.fields.at(1)->d, 1);
    }

    void alignment()
    {
        // The numbers are Qt alignment flags added up: vertical centre is 128, with 1 for left, 2
        // for right and 4 for horizontal centre. So 132 is centred, 130 right and 129 left.
        QCOMPARE(int(omObject::alignmentForType(3)), 132);
        QCOMPARE(int(omObject::alignmentForType(8)), 132);
        QCOMPARE(int(omObject::alignmentForType(2)), 130);
        QCOMPARE(int(omObject::alignmentForType(24)), 129);

        const omObject *customers = byId(1);
        const omObject *orders = byId(2);
        // Without a field the result is left, so no check for null is needed beforehand.
        QCOMPARE(int(omObject::alignmentForField(nullptr, nullptr)), 129);
        QCOMPARE(int(omObject::alignmentForField(omObject::getField(customers, 6), nullptr)), 132);
        QCOMPARE(int(omObject::alignmentForField(omObject::getField(customers, 3), nullptr)), 130);
        QCOMPARE(int(omObject::alignmentForField(omObject::getField(customers, 4), nullptr)), 132);
        QCOMPARE(int(omObject::alignmentForField(omObject::getField(customers, 2), nullptr)), 129);
        // Field 12 is a calculated field. By type code alone it would align left (129), but with
        // the field at hand the result is right (130), so prefer this call when there is a field.
        QCOMPARE(int(omObject::alignmentForField(omObject::getField(customers, 12), nullptr)), 130);
        QCOMPARE(int(omObject::alignmentForField(omObject::getField(customers, 7), nullptr)), 132);
        omField *link = omObject::getField(orders, 2);
        // A link aligns as the main field of the object it points to; without it, left.
        QCOMPARE(int(omObject::alignmentForField(link, customers)), 129);
        QCOMPARE(int(omObject::alignmentForField(link, nullptr)), 129);
        omObject numbers(5, QStringLiteral("numbers"), -1);
        numbers.fields << new omNumberField(1, QStringLiteral("n"));
        // The link takes the alignment of the number field it leads to, which is right.
        QCOMPARE(int(omObject::alignmentForField(link, &numbers)), 130);
        // The main field of the link object is itself a link: no further lookup.
        QCOMPARE(int(omObject::alignmentForField(link, byId(3))), 129);
    }

    void defaultValues()
    {
        // With the clock fixed, the expected date and time are constants.
        Clock::setNow(QDateTime(QDate(2024, 3, 5), QTime(14, 30, 45)));
        const omObject *customers = byId(1);
        const omObject *orders = byId(2);
        QCOMPARE(omObject::defaultValue(omObject::getField(customers, 2), false, false), "Anon");
        QCOMPARE(omObject::defaultValue(omObject::getField(customers, 5), false, false),
                 "none yet");
        QCOMPARE(omObject::defaultValue(omObject::getField(customers, 3), false, false), "12.50");
        QCOMPARE(omObject::defaultValue(omObject::getField(orders, 4), false, false), "0");
        // With the third argument set, the "0" of the line above becomes an empty text.
        QCOMPARE(omObject::defaultValue(omObject::getField(orders, 4), false, true), "");
        // With the second argument set, a date is given as its Julian day number and not as
        // formatted text.
        QCOMPARE(omObject::defaultValue(omObject::getField(customers, 4), true, false),
                 QString::number(QDate(2024, 3, 5).toJulianDay()));
        // Without the utility singleton the date format falls back to dd.MM.yyyy.
        QCOMPARE(omObject::defaultValue(omObject::getField(customers, 4), false, false),
                 "05.03.2024");
        QCOMPARE(omObject::defaultValue(omObject::getField(customers, 7), false, false), "A");
        QCOMPARE(omObject::defaultValue(omObject::getField(orders, 2), false, false), "");
        QCOMPARE(omObject::defaultValue(omObject::getField(customers, 12), false, false), "");
        QCOMPARE(omObject::defaultValue(nullptr, false, false), "");

        omDateField date(1, QStringLiteral("d"));
        // With v set to 1 a date field has no default, even though the clock is set.
        date.v = 1;
        QCOMPARE(omObject::defaultValue(&date, false, false), "");

        omRadioField radio(1, QStringLiteral("r"));
        // With no initial value given, the first choice of the radio field is the default.
        radio.var = QStringList{"x", "y"};
        QCOMPARE(omObject::defaultValue(&radio, false, false), "x");
        radio.var.clear();
        // An initial value does not help when there are no choices: the result stays empty.
        radio.ini = QStringLiteral("z");
        QCOMPARE(omObject::defaultValue(&radio, false, false), "");
    }

    void timeDefaults_data()
    {
        QTest::addColumn<QString>("ini");
        QTest::addColumn<QString>("min");
        QTest::addColumn<QString>("max");
        QTest::addColumn<bool>("raw");
        QTest::addColumn<QString>("expected");
        // The clock stands at 14:30:45, and the seconds are dropped from the result.
        QTest::newRow("now within bounds") << ""
                                           << "0000"
                                           << "2359" << false << "14:30";
        QTest::newRow("now raw") << ""
                                 << "0000"
                                 << "2359" << true << "1430";
        QTest::newRow("ini used") << "09:15"
                                  << "0000"
                                  << "2359" << false << "09:15";
        // A dot instead of a colon does not parse as a time, so the clock is used as if nothing
        // had been given.
        QTest::newRow("invalid ini gives now") << "9.15"
                                               << "0000"
                                               << "2359" << false << "14:30";
        // The time is moved to the nearest bound and not rejected: 14:30 becomes 12:00 here, and
        // 07:00 becomes 08:00 in the next row.
        QTest::newRow("later than max") << ""
                                        << "0800"
                                        << "1200" << false << "12:00";
        QTest::newRow("earlier than min") << "07:00"
                                          << "0800"
                                          << "1200" << false << "08:00";
        // The bounds contradict each other. 14:30 is past the maximum of 10:00 and before the
        // minimum of 16:00, and the minimum has the last word.
        QTest::newRow("min later than max gives min") << ""
                                                      << "1600"
                                                      << "1000" << false << "16:00";
        // An empty text gives an invalid QTime, which compares as earlier than any valid time.
        // Without a check for validity each time would count as too late.
        QTest::newRow("invalid max bounds nothing") << ""
                                                    << "0000"
                                                    << "" << false << "14:30";
    }
    void timeDefaults()
    {
        QFETCH(QString, ini);
        QFETCH(QString, min);
        QFETCH(QString, max);
        QFETCH(bool, raw);
        QFETCH(QString, expected);
        Clock::setNow(QDateTime(QDate(2024, 3, 5), QTime(14, 30, 45)));
        omTimeField time(1, QStringLiteral("t"));
        time.ini = ini;
        // The bounds are written as four digits, while ini has a colon.
        time.min = QTime::fromString(min, QStringLiteral("HHmm"));
        time.max = QTime::fromString(max, QStringLiteral("HHmm"));
        QCOMPARE(omObject::defaultValue(&time, raw, false), expected);
        // With v set to 2 there is no default at all, whatever the initial value and the bounds
        // say.
        time.v = 2;
        QCOMPARE(omObject::defaultValue(&time, raw, false), QString());
    }

    void splitConditions_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("conditions");
        // The blank after the comma is not part of the second condition.
        QTest::newRow("two") << "[a]>=1, [b]=x" << QStringList{"[a]>=1", "[b]=x"};
        QTest::newRow("repeated listed once")
            << "[a]=1,[b]!=2,[a]=1" << QStringList{"[a]=1", "[b]!=2"};
        // One bad condition empties the whole result; the valid [a]=1 before it is not returned
        // either.
        QTest::newRow("unknown operator in the second") << "[a]=1,[b]~2" << QStringList{};
        QTest::newRow("no closing bracket") << "[a=1" << QStringList{};
        QTest::newRow("empty") << "" << QStringList{};
    }
    void splitConditions()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, conditions);
        QCOMPARE(omObject::splitConditions(text), conditions);
    }

    void parseCondition_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("parts");
        // The longer operator has to be tried first. If ">" were matched before ">=", the parts
        // would be Sum, ">" and "=10".
        QTest::newRow(">= before >") << "[Sum]>=10" << QStringList{"Sum", ">=", "10"};
        QTest::newRow("brackets removed from the value") << "[a]=[b]" << QStringList{"a", "=", "b"};
        // A missing operator still gives three parts, with the middle one empty and the rest of
        // the text as the value.
        QTest::newRow("no operator") << "[a]~1" << QStringList{"a", "", "~1"};
        // Without a closing bracket the list is empty, so callers must check its size before they
        // take a part by index.
        QTest::newRow("no closing bracket") << "[a>1" << QStringList{};
    }
    void parseCondition()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, parts);
        QCOMPARE(omObject::parseCondition(text), parts);
    }
};

// A core application is enough, as objects, fields and their serialisers are used here without any
// widgets.
QTEST_GUILESS_MAIN(tst_omobject)
#include "tst_omobject.moc"
