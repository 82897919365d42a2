#pragma once

// The results fixture with one more object for the record-text command (42):
//   20 Notes: 1 Title, 2 Amount (number, 2 decimals), 3 Customer (link to 10 Customers),
//      4 Author (link to 1 Users, whose field 2 is the password), 5 Text (composite), 6 Hint,
//      7 Secret (a password field of its own), 8 Place (composite), 9 Tail (composite)
// Templates: Text "[Amount] for [Customer.Name], [Title] and [Title] [Nope]",
//   Hint "[Author.Name]:[Author.Password]:[Secret]", Place "[Customer.Region.Name]",
//   Tail "[Amount]/[Customer.Credit]".
// Notes: 1 ("n1", 12.5, Acme, ann, "hush"), 2 ("n2", 3, Dyna, no author).

#include "tests/requests/resultsfixture.h"

namespace RecordTextFixture {

// forms: results forms of the fixture to serve beside the notes.
inline QByteArray structureJson(const QJsonArray &forms = {})
{
    using ProjectFixture::field;
    QJsonObject s = QJsonDocument::fromJson(ResultsFixture::structureJson(forms)).object();
    QJsonObject oo = s.value("OO").toObject();
    QJsonArray list = oo.value("OL").toArray();
    list.append(ProjectFixture::object(
        20, "Notes",
        {field(1, 1, "Title", {{"sub", 1}}), field(2, 2, "Amount", {{"dec", 2}}),
         field(3, 10, "Customer", {{"oid", 10}}), field(4, 10, "Author", {{"oid", 1}}),
         field(5, 9, "Text", {{"fla", "[Amount] for [Customer.Name], [Title] and [Title] [Nope]"}}),
         field(6, 29, "Hint", {{"fla", "[Author.Name]:[Author.Password]:[Secret]"}}),
         field(7, 1, "Secret", {{"sub", 6}}),
         field(8, 9, "Place", {{"fla", "[Customer.Region.Name]"}}),
         field(9, 9, "Tail", {{"fla", "[Amount]/[Customer.Credit]"}})}));
    oo.insert("OL", list);
    oo.insert("seq", oo.value("seq").toString() + ",20");
    s.insert("OO", oo);
    return QJsonDocument(s).toJson(QJsonDocument::Compact);
}

inline QStringList statements()
{
    QStringList s = ResultsFixture::statements();
    s << "CREATE TABLE t20 (f0 INTEGER PRIMARY KEY AUTOINCREMENT, f1 TEXT, f2 TEXT, f3 TEXT, "
         "f4 TEXT, f5 TEXT, f6 TEXT, f7 TEXT, f8 TEXT, f9 TEXT)"
      << "INSERT INTO t20 (f1, f2, f3, f4, f7) VALUES ('n1', '12.5', '1', '1', 'hush'), "
         "('n2', '3', '4', NULL, 'hush')";
    return s;
}

} // namespace RecordTextFixture
