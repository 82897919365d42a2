#pragma once

// Hostile texts in the fields of a request: the statements a request prepares with a hostile
// text in one field must be among those of the harmless request and of it with "1" or nothing
// in that field, since outside text never becomes part of a statement.
//
// A request is pieces joined by glue: glue[i] stands between pieces i and i + 1, so a field can
// be a whole request field or a part inside one (a key, an object id of a path step).

#include "tests/requests/batchfixture.h"
#include "tests/requests/statementtrace.h"

#include <QSet>

struct HostileRequest
{
    int code = 0;
    QStringList pieces;
    QStringList glue; // empty: "||;" everywhere

    QString text(int index = -1, const QString &replacement = QString()) const
    {
        QString out;
        for (int i = 0; i < pieces.size(); ++i) {
            if (i > 0)
                out += glue.isEmpty() ? QStringLiteral("||;") : glue.value(i - 1);
            out += i == index ? replacement : pieces.at(i);
        }
        return out;
    }
};
Q_DECLARE_METATYPE(HostileRequest)

// The statements of the harmless request and of it with "1", or nothing, in each piece.
inline QSet<QString> harmlessStatements(BatchFixture &f, const HostileRequest &request)
{
    StatementTrace trace(f.server->database());
    f.run(request.code, request.text());
    for (int i = 0; i < request.pieces.size(); ++i) {
        f.run(request.code, request.text(i, QStringLiteral("1")));
        f.run(request.code, request.text(i, QString()));
    }
    return QSet<QString>(trace.texts.cbegin(), trace.texts.cend());
}

// Runs the request with the hostile text in piece `index`; the statements not in `allowed`.
inline QStringList strayStatements(BatchFixture &f, const HostileRequest &request, int index,
                                   const QString &hostile, const QSet<QString> &allowed,
                                   QList<Answer> *answers = nullptr)
{
    StatementTrace trace(f.server->database());
    const QList<Answer> got = f.run(request.code, request.text(index, hostile));
    if (answers)
        *answers = got;
    QStringList stray;
    for (const QString &text : qAsConst(trace.texts)) {
        if (!allowed.contains(text))
            stray << text.left(200);
    }
    return stray;
}

// Every piece of the request with every hostile text: no stray statement, the database as it
// was, at most one answer each time. A request that writes (rewrites) runs harmless before the
// database is compared, so a hostile text that is merely stored as a value is written back.
inline void checkHostileRequest(BatchFixture &f, const HostileRequest &request,
                                const QString &hostile, bool rewrites = false)
{
    const QSet<QString> allowed = harmlessStatements(f, request);
    if (rewrites)
        f.run(request.code, request.text());
    const QByteArray before = f.databaseDigest();
    for (int i = 0; i < request.pieces.size(); ++i) {
        QList<Answer> answers;
        const QStringList stray = strayStatements(f, request, i, hostile, allowed, &answers);
        QVERIFY2(stray.isEmpty(),
                 qPrintable(
                     QStringLiteral("piece %1: %2").arg(i).arg(stray.join(QStringLiteral(" / ")))));
        QVERIFY2(answers.size() <= 1, qPrintable(QStringLiteral("piece %1").arg(i)));
        if (rewrites)
            f.run(request.code, request.text());
        QVERIFY2(f.databaseDigest() == before,
                 qPrintable(QStringLiteral("piece %1 changed the database").arg(i)));
    }
}

// The rows of a hostile test (columns "request" and "hostile"): every request with every hostile
// text.
inline void addHostileRows(const QList<HostileRequest> &requests)
{
    QTest::addColumn<HostileRequest>("request");
    QTest::addColumn<QString>("hostile");
    int n = 0;
    for (const HostileRequest &request : requests) {
        ++n;
        for (const auto &hostile : hostileTexts())
            QTest::addRow("request %d (code %d): %s", n, request.code, qPrintable(hostile.first))
                << request << hostile.second;
    }
}
