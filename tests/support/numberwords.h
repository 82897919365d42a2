#pragma once

#include <QFile>
#include <QList>
#include <QStringList>

// The reference words of tests/fixtures/words/number_words.tsv (made from num2words by the
// generator beside it): for each row of the kind ("word" for language-table rows, "number" for
// whole numbers) its language, key or value, and the expected words. Empty when the file is
// missing.
inline QList<QStringList> numberWordRows(const QString &kind)
{
    QList<QStringList> rows;
    QFile f(qEnvironmentVariable("ZIDO_SOURCE_DIR") +
            QStringLiteral("/tests/fixtures/words/number_words.tsv"));
    if (!f.open(QIODevice::ReadOnly))
        return rows;
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QStringList cells = QString::fromUtf8(line).split(QLatin1Char('\t'));
        if (cells.size() == 4 && cells.at(1) == kind)
            rows << QStringList{cells.at(0), cells.at(2), cells.at(3)};
    }
    return rows;
}
