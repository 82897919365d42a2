// The fixture's "VF" array read as the structure loader reads it: every form type, JSON and XML
// round trips against the fixtures, and copies that outlive their originals.

#include "tests/support/formfixture.h"

#include "forms/omformbal.h"
#include "forms/omformemailnotify.h"
#include "forms/omformhtml.h"
#include "forms/omformlink.h"
#include "forms/omformres.h"
#include "forms/omformsms.h"

#include <QDomDocument>
#include <QtTest>

#include <memory>

namespace {

// A copy of any form through its own class's copy.
omForm *copyOf(const omForm *form)
{
    switch (form->t) {
    case omForm::TypeTable:
        return static_cast<const omFormLink *>(form)->deepCopy();
    case omForm::TypeResults:
        return static_cast<const omFormRes *>(form)->deepCopy();
    case omForm::TypeBalance:
        return new omFormBal(*static_cast<const omFormBal *>(form));
    case omForm::TypeHtml:
        return new omFormHtml(*static_cast<const omFormHtml *>(form));
    case omForm::TypeSms:
        return new omFormSMS(*static_cast<const omFormSMS *>(form));
    case omForm::TypeEmailNotify:
        return new omFormEmailNotify(*static_cast<const omFormEmailNotify *>(form));
    }
    return nullptr;
}

QString compact(const QJsonObject &o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// Builds a form from one XML line as a caller of fromXml does: t, id, n and oid from the element.
omForm *formFromXml(const QString &line)
{
    QDomDocument doc;
    if (!doc.setContent(line))
        return nullptr;
    const QDomElement e = doc.documentElement();
    const int oid = e.hasAttribute("oid") ? e.attribute("oid").toInt() : -1;
    omForm *form =
        omForm::create(e.attribute("t").toInt(), e.attribute("id").toInt(), e.attribute("n"), oid);
    if (form)
        form->fromXml(e);
    return form;
}

} // namespace

class tst_formfixture : public QObject
{
    Q_OBJECT

private slots:
    void loaderReadsEveryFormInOrder();
    void jsonRoundTrip_data();
    void jsonRoundTrip();
    void xmlRoundTrip_data();
    void xmlRoundTrip();
    void copiesOutliveTheirOriginals_data();
    void copiesOutliveTheirOriginals();
    void copiesHoldTheirOwnParts();
};

void tst_formfixture::loaderReadsEveryFormInOrder()
{
    FormFixture::Loaded loaded;
    // Eleven elements: one results form without "n" and one of type 7 are skipped.
    QList<int> types, ids;
    for (const omForm *form : loaded.forms) {
        types << form->t;
        ids << form->id;
    }
    QCOMPARE(types, (QList<int>{1, 1, 2, 2, 2, 3, 4, 5, 6}));
    QCOMPARE(ids, (QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    QCOMPARE(loaded.forms.at(6)->oid, -1); // the HTML form has no object
    QCOMPARE(loaded.forms.at(0)->fullName(), QStringLiteral("Main.Clients"));
}

void tst_formfixture::jsonRoundTrip_data()
{
    QTest::addColumn<int>("index");
    FormFixture::Loaded loaded;
    for (int i = 0; i < loaded.forms.size(); ++i) {
        const omForm *form = loaded.forms.at(i);
        QTest::addRow("%d type %d %s", form->id, form->t, qPrintable(form->n)) << i;
    }
}

void tst_formfixture::jsonRoundTrip()
{
    QFETCH(int, index);
    FormFixture::Loaded loaded;
    QCOMPARE(compact(loaded.forms.at(index)->toJson()), compact(loaded.elements.at(index)));
}

void tst_formfixture::xmlRoundTrip_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("xml");
    QMap<int, QString> lines;
    for (const QByteArray &line : FormFixture::read(QStringLiteral("forms.xml")).split('\n')) {
        QDomDocument doc;
        if (doc.setContent(line))
            lines.insert(doc.documentElement().attribute("id").toInt(), QString::fromUtf8(line));
    }
    FormFixture::Loaded loaded;
    for (int i = 0; i < loaded.forms.size(); ++i) {
        const omForm *form = loaded.forms.at(i);
        QTest::addRow("%d type %d %s", form->id, form->t, qPrintable(form->n))
            << i << lines.value(form->id);
    }
}

void tst_formfixture::xmlRoundTrip()
{
    QFETCH(int, index);
    QFETCH(QString, xml);
    FormFixture::Loaded loaded;
    omForm *form = loaded.forms.at(index);
    if (form->t == omForm::TypeEmailNotify) {
        // A rule exists only as JSON.
        QVERIFY(xml.isEmpty());
        QVERIFY(form->toXml().isEmpty());
        return;
    }
    QCOMPARE(form->toXml(), xml);
    std::unique_ptr<omForm> reread(formFromXml(xml));
    QVERIFY(reread);
    QCOMPARE(reread->toXml(), xml);
    // What has no XML form is lost on the way: v of the HTML form, femp of object-link settings.
    QJsonObject expected = form->toJson();
    if (form->t == omForm::TypeHtml)
        expected.insert("v", 1);
    QJsonArray settings = expected.value("FF").toArray();
    for (auto it = settings.begin(); it != settings.end(); ++it) {
        QJsonObject setting = it->toObject();
        setting.remove("femp");
        *it = setting;
    }
    if (expected.value("FF").isArray())
        expected.insert("FF", settings);
    QCOMPARE(compact(reread->toJson()), compact(expected));
}

void tst_formfixture::copiesOutliveTheirOriginals_data()
{
    jsonRoundTrip_data();
}

void tst_formfixture::copiesOutliveTheirOriginals()
{
    QFETCH(int, index);
    FormFixture::Loaded loaded;
    const QString json = compact(loaded.elements.at(index));
    const QString xml = loaded.forms.at(index)->toXml();
    std::unique_ptr<omForm> copy(copyOf(loaded.forms.at(index)));
    QVERIFY(copy);
    // Destroy the original first: a part shared with it would be used after being freed.
    delete loaded.forms.takeAt(index);
    QCOMPARE(compact(copy->toJson()), json);
    QCOMPARE(copy->toXml(), xml);
}

void tst_formfixture::copiesHoldTheirOwnParts()
{
    FormFixture::Loaded loaded;
    auto *res = static_cast<omFormRes *>(loaded.forms.at(2));
    std::unique_ptr<omFormRes> copy(res->deepCopy());
    QVERIFY(copy->RL.first() != res->RL.first());
    QVERIFY(copy->RL.first()->CA.first() != res->RL.first()->CA.first());
    QVERIFY(copy->RL.first()->parent() == nullptr);
    copy->RL.first()->CA.first()->cond = QStringLiteral("[Changed]=1");
    copy->PC.first()->fla.clear();
    static_cast<omFormResFLinkField *>(copy->FF.at(2))->inner()->f = 9;
    QCOMPARE(res->RL.first()->CA.first()->cond, QStringLiteral("[Kind]=1,[Amount]>0"));
    QCOMPARE(res->PC.first()->fla, QStringLiteral("[Paid]-[Amount]"));
    QCOMPARE(static_cast<omFormResFLinkField *>(res->FF.at(2))->inner()->f, 0);

    auto *link = static_cast<omFormLink *>(loaded.forms.at(0));
    omFormLink assigned;
    assigned = *link;
    assigned = assigned; // self-assignment keeps the parts
    QCOMPARE(compact(assigned.toJson()), compact(loaded.elements.at(0)));
    QVERIFY(assigned.CC.first() != link->CC.first());
    auto *wrapper = static_cast<omFormLinkFLinkField *>(assigned.fieldById(6));
    QVERIFY(wrapper->inner() != static_cast<omFormLinkFLinkField *>(link->fieldById(6))->inner());
}

QTEST_GUILESS_MAIN(tst_formfixture)
#include "tst_formfixture.moc"
