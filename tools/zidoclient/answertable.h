#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

// Readable forms of the list answers that the stand-in client prints: a batch request's list
// commands (kinds "L", "SL" and "T" of codes 4, 5 and 41) answer with pieces of the form
// kind||;total||;count||;page||;rows[||;sums], rows separated by "||:" and cells by "||,". The
// client knows the columns it asked for, and the login answer's structure names their fields,
// so each table is headed by the field names.
namespace AnswerTable {

// Field names by "<object id>.<field id>", read from a project structure as JSON (the login
// answer's "Struct", decoded): the objects of "OO"/"OL", each with its fields in "FF"/"FL".
// Empty for a text that is no structure.
QHash<QString, QString> fieldNames(const QByteArray &structureJson);

// The headings of a list command's column list (the command's field 3, specs separated by
// "||:"): for a plain column ("2||.1") the field's name, "Id" for field 0; for a path column
// ("2||.5||,1||.3") its steps' field names joined by ".". A field without a name in `names`
// is shown as "f<field id>".
QStringList headings(const QString &columnList, const QHash<QString, QString> &names = {});

// One list answer piece as lines: a summary line, then the rows under the headings with the
// cells in aligned columns (cells longer than maxCell characters are cut with "..."). Empty when
// the piece is not a list answer of that kind.
QStringList formatList(const QString &piece, const QStringList &headings, int maxCell = 40);

// The tables of a batch request's list commands in its joined answer (commands and results
// separated by "|||"), in command order. Empty when the request holds no list command or the
// answer is no joined list answer.
QStringList formatBatch(int code, const QByteArray &request, const QByteArray &answer,
                        const QHash<QString, QString> &names = {});

} // namespace AnswerTable
